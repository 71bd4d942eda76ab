#include "server/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quarnel_core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After an answer that left part of a request body unread, the connection reads and discards
// what the client still sends for a while, so that closing does not reset the connection before
// the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 64 * 1024 * 1024;

// The parser's own default (8 KiB for the whole header) would drop a request whose Authorization
// value alone is near its permitted 8192 bytes. The limit keeps every answer header built from the
// request (a world path percent-encoded into Link or Location grows up to threefold) below the
// 64 KiB that the header container holds for one field.
constexpr std::uint32_t kHeaderLimitBytes = 16 * 1024;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;
  // Both are touched only on the connection's strand.
  bool idle = false;      // waiting for the next request header
  bool stopping = false;  // shutdown: finish the running request, then close
};

// Every open connection, so that shutdown can tell each one to finish and then wait for the last.
class ConnectionGroup : public std::enable_shared_from_this<ConnectionGroup> {
 public:
  explicit ConnectionGroup(asio::any_io_executor waiter) : wake_(std::move(waiter)) {}

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    live_.emplace(connection.get(), connection);
  }

  void remove(Connection* connection) {
    std::shared_ptr<Connection> released;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(connection);
      if (it == live_.end()) return;
      released = std::move(it->second);
      live_.erase(it);
      wake = draining_ && live_.empty();
    }
    if (wake)
      asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  // Idle connections are closed at once; busy ones close after their running request.
  void stop_all() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [raw, connection] : live_) {
      asio::post(connection->stream.get_executor(), [connection = connection] {
        connection->stopping = true;
        if (connection->idle) connection->stream.cancel();
      });
    }
  }

  // Runs on the waiter's executor; completes when no connection is left.
  asio::awaitable<void> wait_empty() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (live_.empty()) co_return;
      }
      // The timeout only guards against a wake-up posted before the wait began.
      wake_.expires_after(std::chrono::seconds(1));
      co_await wake_.async_wait(kAwait);
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
  bool draining_ = false;
  asio::steady_timer wake_;
};

class ParserBodyCollector final : public BodyCollector {
 public:
  ParserBodyCollector(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                      http::request_parser<http::empty_body>& header)
      : stream_(stream), buffer_(buffer), header_(header) {}

  // True when nothing of the request is left on the connection.
  bool complete() const { return collected_ ? complete_ : header_.is_done(); }

  asio::awaitable<Result<std::string, BodyError>> collect(std::uint64_t limit) override {
    if (collected_) co_return Err{BodyError{BodyError::Kind::Failed, "body already collected"}};
    collected_ = true;
    if (header_.is_done()) {
      complete_ = true;
      co_return std::string{};
    }
    if (auto announced = header_.content_length(); announced && *announced > limit) {
      co_return Err{BodyError{BodyError::Kind::TooLarge, {}}};
    }
    if (beast::iequals(header_.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(
          stream_, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
      if (ec) co_return Err{BodyError{BodyError::Kind::Failed, ec.message()}};
    }
    http::request_parser<http::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kAwait);
    if (ec == http::error::body_limit) co_return Err{BodyError{BodyError::Kind::TooLarge, {}}};
    if (ec) co_return Err{BodyError{BodyError::Kind::Failed, ec.message()}};
    complete_ = true;
    co_return std::move(parser.get().body());
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& header_;
  bool collected_ = false;
  bool complete_ = false;
};

// A client that opens with the HTTP/2 connection preface ("PRI * HTTP/2.0").
bool is_http2_preface(const http::request<http::empty_body>& header) {
  return header.method_string() == "PRI" && header.target() == "*" && header.version() == 20;
}

bool status_has_no_body(unsigned code) { return code / 100 == 1 || code == 204 || code == 304; }

void prepare_for_write(Response& response, const Request& request, bool keep_alive) {
  response.version(request.version());
  response.keep_alive(keep_alive);
  if (status_has_no_body(response.result_int())) {
    response.body().clear();
  } else if (request.method() == http::verb::head) {
    if (!response.has_content_length() && !response.chunked()) {
      response.content_length(response.body().size());
    }
  } else if (response[http::field::content_length] != std::to_string(response.body().size())) {
    // Setting it moves the field to the end; one the handler placed correctly stays where it is.
    response.content_length(response.body().size());
  }
}

asio::awaitable<void> linger_and_close(Connection& connection, bool drain) {
  beast::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) {
    connection.stream.expires_after(kLingerTime);
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (total < kLingerMaxBytes) {
      auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      total += n;
    }
  }
  connection.stream.close();
}

asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection,
                                      std::shared_ptr<const HttpRouter> router,
                                      ServeOptions options) {
  beast::flat_buffer buffer;
  bool drain = false;
  while (!connection->stopping) {
    http::request_parser<http::empty_body> header;
    header.body_limit(boost::none);  // the route decides the body's cap
    header.header_limit(kHeaderLimitBytes);
    connection->idle = true;
    connection->stream.expires_after(options.header_timeout);
    auto [read_ec, n] =
        co_await http::async_read_header(connection->stream, buffer, header, kAwait);
    connection->idle = false;
    if (read_ec) break;  // closed, timed out, malformed, or an idle connection told to stop
    connection->stream.expires_never();
    if (is_http2_preface(header.get())) break;

    Request request;
    request.base() = header.get().base();
    ParserBodyCollector body(connection->stream, buffer, header);
    Response response = co_await (*router)(request, body);

    bool body_left = !body.complete();
    bool keep_alive = request.keep_alive() && !body_left && !connection->stopping;
    prepare_for_write(response, request, keep_alive);
    http::response_serializer<http::string_body> serializer(response);
    beast::error_code write_ec;
    if (request.method() == http::verb::head) {
      auto [ec, written] =
          co_await http::async_write_header(connection->stream, serializer, kAwait);
      write_ec = ec;
    } else {
      auto [ec, written] = co_await http::async_write(connection->stream, serializer, kAwait);
      write_ec = ec;
    }
    if (write_ec) break;
    if (!keep_alive) {
      drain = body_left;
      break;
    }
  }
  co_await linger_and_close(*connection, drain);
}

struct Listener {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  bool stopping = false;  // touched only on the accept strand
};

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener,
                                  std::shared_ptr<ConnectionGroup> group,
                                  asio::any_io_executor connection_executor,
                                  std::shared_ptr<const HttpRouter> router, ServeOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!listener->stopping) {
    asio::any_io_executor strand = asio::make_strand(connection_executor);
    auto [ec, socket] = co_await listener->acceptor.async_accept(strand, kAwait);
    if (listener->stopping) break;
    if (ec) {
      // Running out of descriptors and the like pass; the listener keeps going.
      pause.expires_after(options.accept_retry_pause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    group->add(connection);
    asio::co_spawn(strand, connection_task(connection, router, options),
                   [group, connection](std::exception_ptr error) {
                     group->remove(connection.get());
                     if (error) std::rethrow_exception(error);
                   });
  }
  beast::error_code ignored;
  listener->acceptor.close(ignored);
  group->stop_all();
  co_await group->wait_empty();
}

}  // namespace

Response body_error_response(const BodyError& error, unsigned version) {
  bool too_large = error.kind == BodyError::Kind::TooLarge;
  Response response{too_large ? http::status::payload_too_large : http::status::bad_request,
                    version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "Failed to buffer the request body: ";
  response.body() += too_large ? std::string("length limit exceeded") : error.text;
  return response;
}

asio::awaitable<Result<void, std::string>> serve_http(tcp::acceptor listener_socket,
                                                      asio::any_io_executor connection_executor,
                                                      HttpRouter router,
                                                      asio::awaitable<void> shutdown,
                                                      ServeOptions options) {
  if (!listener_socket.is_open()) co_return Err{std::string("listener is not open")};

  // Accepting, the stop and the wait all run on one strand, whatever the caller's executor is.
  asio::any_io_executor accept_strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listener = std::make_shared<Listener>(std::move(listener_socket));
  auto group = std::make_shared<ConnectionGroup>(accept_strand);
  auto shared_router = std::make_shared<const HttpRouter>(std::move(router));

  asio::co_spawn(
      connection_executor,
      [](asio::awaitable<void> signal, std::shared_ptr<Listener> target,
         asio::any_io_executor strand) -> asio::awaitable<void> {
        co_await std::move(signal);
        asio::post(strand, [target] {
          target->stopping = true;
          beast::error_code ignored;
          target->acceptor.cancel(ignored);
        });
      }(std::move(shutdown), listener, accept_strand),
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });

  co_await asio::co_spawn(accept_strand,
                          accept_loop(listener, group, connection_executor, shared_router, options),
                          asio::use_awaitable);
  co_return Result<void, std::string>{};
}

}  // namespace quarnel_core::server
