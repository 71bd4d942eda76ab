// The CoAP surface over UDP: the serve loop that owns the socket and the in-flight limit, and the
// task that answers one datagram (GET and PUT of worlds through the engine; POST and DELETE
// refused).
//
// Every line it prints goes to standard error and begins "scoap: "; those a datagram sets off
// follow the one-line-a-second rule (server/coap/lines.hpp). It answers only requests:
// acknowledgements, resets and response codes get no reply, so that two endpoints can never
// answer each other's replies for ever. A thread of the loop's own receives, so that no datagram
// task, not even one that waits on SQLite (a GET reads inline, as an HTTP GET does; a PUT takes
// the engine's write path), holds up its receiving. Asio calls on the socket run on the loop's
// strand only, since an Asio socket is not safe for concurrent calls: the receiving thread and the
// datagram tasks use the descriptor with non-blocking recvmmsg(2) and sendto(2), and leave a reply
// to the strand only when the send buffer is full. Nothing here knows HTTP.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine_types.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch_channel.hpp"
#include "server/coap/codec.hpp"
#include "server/coap/lines.hpp"
#include "server/line_rate.hpp"
#include "server/settings.hpp"

namespace quarnel_core {
class Engine;
}  // namespace quarnel_core

namespace quarnel_core::server {

struct CoapServeConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint64_t max_in_flight = kDefaultCoapMaxInFlight;  // at most Semaphore::kMaxPermits
  LineSink out;  // where the "scoap: " lines go; standard error when empty
  LineRate::Now now = &LineRate::Clock::now;  // the clock of the one-line-a-second rule
};

// The loop's socket and its lines, shared by the loop and its datagram tasks; the socket stays
// open until the last of them lets go.
struct CoapSocket {
  CoapSocket(boost::asio::ip::udp::socket bound, LineSink out,
             LineRate::Now now = &LineRate::Clock::now)
      : socket(std::move(bound)), lines(std::move(out), now) {}

  boost::asio::ip::udp::socket socket;
  CoapLines lines;
};

// The answer to an engine error, one row per kind: the GET code and text, and the PUT code (a
// PUT's text is always "error\n").
struct CoapErrorAnswer {
  CoapCode get;
  std::string_view get_text;
  CoapCode put;
};
CoapErrorAnswer coap_error_answer(EngineErrorKind::Code code);

// Binds the socket, then receives on a thread of its own until the shutdown flag is set or its
// sender is gone. Each acceptable datagram takes one in-flight permit; a batch of them goes to
// `workers` as one job, which answers GETs and refusals in turn and makes each PUT (which may wait
// for its world's lock) a `coap_handle_datagram` task. A bind failure is printed and ends the loop;
// nothing else of the program depends on it. Datagram tasks still running at the end finish and
// send their replies.
boost::asio::awaitable<void> coap_serve_loop(boost::asio::any_io_executor workers,
                                             CoapServeConfig config, std::shared_ptr<Engine> engine,
                                             runtime::WatchReceiver<bool> shutdown);

// Parses one datagram, acts on it and sends the reply (if any) to `peer`; the permit and the
// other references are released only after the send.
boost::asio::awaitable<void> coap_handle_datagram(std::string datagram,
                                                  boost::asio::ip::udp::endpoint peer,
                                                  runtime::SemaphorePermit permit,
                                                  std::shared_ptr<Engine> engine,
                                                  std::shared_ptr<CoapSocket> socket);

}  // namespace quarnel_core::server
