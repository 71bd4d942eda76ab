// The HTTP/1.1 server: the accept loop, the connection threads (each running an event loop of its
// own), one connection task per TCP connection serving requests one after another, the writing of
// responses, the collection of a request body under a cap, the deadlines that keep a slow client
// from holding its connection, and graceful shutdown (stop accepting, close idle connections, let
// running requests finish, close what is still open after a grace time).
//
// It knows no route and no world: each request header is handed to the router with a
// `BodyCollector`, and whatever response the router gives is written back. Nothing here prints.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "result.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/http_types.hpp"

namespace quarnel_core::server {

// Why a request body could not be collected.
struct BodyError {
  // Busy: the budget of buffered bodies had no room for it within the wait allowed.
  enum class Kind : std::uint8_t { TooLarge = 0, Failed = 1, Busy = 2 };
  Kind kind = Kind::Failed;
  std::string text;  // the connection's or the transfer coding's error, for Failed
};

// The connection of the request being served, as a handler that waits long before answering
// sees it.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // Completes once the client has closed or reset the connection (or reading from it failed);
  // the request is then closed without an answer, whatever the handler returns. Cancellable, so
  // a handler awaits it beside its work (`||`); what the client sends meanwhile is kept for
  // after the answer. Never to be awaited while the body is being collected.
  virtual boost::asio::awaitable<void> client_gone() = 0;
};

// The body of the request being served; it stays on the connection until a handler collects it.
class BodyCollector : public ClientWatch {
 public:
  // True when the request has no body at all: collecting would give the empty text at once.
  virtual bool has_no_body() const = 0;
  // The body's length as the request's Content-Length announces it; nothing for a chunked body
  // and once the body has been collected. Known without reading anything of the body.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
  // Reads the whole body; refused once more than `limit` bytes have arrived (or are announced).
  // The bytes are reserved in the server's body budget before they are read, and held until the
  // request is done. At most one call per request.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> collect(std::uint64_t limit) = 0;
};

// The response of a body that could not be collected: 413 "Failed to buffer the request body:
// length limit exceeded", 503 with Retry-After "1" when the body budget had no room, or 400 with
// the error's text.
Response body_error_response(const BodyError& error, unsigned version);

// What serves one request: the request's header (its body empty) and the way to its body. A
// streamed answer goes out with chunked transfer coding (read until close for HTTP/1.0), each
// piece as one chunk; meanwhile the connection watches for the client going away.
using HttpRouter = std::function<boost::asio::awaitable<RoutedResponse>(Request&, BodyCollector&)>;

// The clock a connection's deadlines are read on.
using HeaderClock = std::chrono::steady_clock::time_point (*)();

struct ServeOptions {
  // How long a connection may take to send a complete request header, waiting between requests
  // included; also how long a request body may go without a byte.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  // A request body gets `body_grace`, plus one second for every `body_min_rate` bytes of it that
  // have arrived; a body still due after that is closed like one that stopped. A real client, on
  // the slowest link, sends far faster; a client that trickles bytes to hold its connection does
  // not.
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(20);
  std::uint64_t body_min_rate = 500;  // bytes a second, more than 0
  // How long a response may wait for the client to take any of its bytes (a listen stream's
  // included) before the connection is closed.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // After the stop, how long open connections have to finish their responses; then every one
  // still open is closed (a running handler still completes, its answer is not sent).
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(10);
  // Deadlines are measured on this clock; the watchdog that compares them wakes on the real one,
  // at least once per `header_timeout`.
  HeaderClock header_clock = &std::chrono::steady_clock::now;
  // Pause after a failed accept before the next one.
  std::chrono::steady_clock::duration accept_retry_pause = std::chrono::milliseconds(100);
  // Threads that run connections, each with its own event loop; 0: one per logical processor.
  std::size_t connection_threads = 0;
  // Called when accepting failed for want of file descriptors and no connection was idle: closes
  // one kept elsewhere and says whether it did, in which case the accept is tried again at once,
  // without the pause.
  std::function<bool()> release_descriptor;
  // The connections open at once (the descriptor share of client connections); 0: no limit. At
  // the share the longest-idle connection is closed; with none idle a new client is answered 503
  // with Retry-After at once and closed (a few such answers at a time, beside the share).
  std::size_t max_connections = 0;
  // What the bodies being received may hold in memory together; null: no bound but each body's
  // cap. A body waits for room before it is read (no read deadline runs meanwhile), at most
  // `body_budget_wait`; then it is answered 503 and its connection closed.
  std::shared_ptr<BodyBudget> body_budget;
  std::chrono::steady_clock::duration body_budget_wait = std::chrono::seconds(5);
};

// The bytes of a response's start line and header fields, in the fields' order, ending with the
// empty line; `out` is overwritten.
void serialize_response_header(const Response& response, std::string& out);

// Serves `router` on `listener` (bound and listening) until `shutdown` completes, then drains:
// idle connections and those still receiving a request body close at once, without a response;
// the others finish their running request, and those still open after `stop_grace` are closed.
// Accepting runs on the caller's executor and the shutdown future on `connection_executor`; the
// connections are dealt in turn to the connection threads, which serving starts and, after
// draining, stops and joins. A connection stays on its thread, so its requests never wait for a
// hand-over between threads. Completes with success after draining.
boost::asio::awaitable<Result<void, std::string>> serve_http(
    boost::asio::ip::tcp::acceptor listener, boost::asio::any_io_executor connection_executor,
    HttpRouter router, boost::asio::awaitable<void> shutdown, ServeOptions options = {});

}  // namespace quarnel_core::server
