// A CoAP PUT or GET over a harness's engine, through the CoAP surface's own datagram handler: the
// request goes in as the bytes of a datagram and the reply is read off a loopback socket, so the
// codec, the write path and the error table all take part. Shared by the storage fault and
// power-loss tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "coap_option.hpp"
#include "run_coro.hpp"
#include "runtime/semaphore.hpp"
#include "server/coap/codec.hpp"
#include "server/coap/serve.hpp"
#include "server/settings.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server::test_harness {

// The reply's code and payload; code 0 when no reply came or it did not parse.
struct CoapAnswer {
  std::uint8_t code = 0;
  std::string payload;
};

// A confirmable request with the write token: a PUT of `body` to `world` ("home/a") as
// text/plain, or a GET of `world`.
inline std::string coap_datagram(std::uint8_t method, std::string_view world,
                                 std::string_view body) {
  std::string out{static_cast<char>(0x41), static_cast<char>(method), static_cast<char>(0x12),
                  static_cast<char>(0x34), 't'};
  std::uint32_t last = 0;
  std::string_view rest = world;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    test_support::append_coap_option(out, last, kCoapUriPathOption, rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  if (method == kCoapPut) {
    test_support::append_coap_option(out, last, kCoapContentFormatOption, {});  // 0: text/plain
  }
  test_support::append_coap_option(out, last, kCoapAuthTokenOption, kWriteToken);
  if (!body.empty()) out.append(1, static_cast<char>(0xFF)).append(body);
  return out;
}

inline std::string coap_put_datagram(std::string_view world, std::string_view body) {
  return coap_datagram(kCoapPut, world, body);
}

// Sends `datagram` through the surface's handler; the reply.
inline CoapAnswer coap_exchange(WorldHarness& harness, std::string datagram) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  asio::io_context& io = harness.io();
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  udp::socket client(io, loopback);
  LineSink unexpected = [](std::string_view line) { ADD_FAILURE() << line; };
  auto server = std::make_shared<CoapSocket>(udp::socket(io, loopback), std::move(unexpected));
  auto permit = runtime::Semaphore::create(1)->try_acquire();
  if (!permit) throw std::runtime_error("no in-flight permit");
  test_support::run_coro(
      io, coap_handle_datagram(std::move(datagram), client.local_endpoint(), std::move(*permit),
                               harness.app().engine, server));
  // The handler ends only after its reply was sent.
  pollfd ready{client.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return {};
  std::string reply(kCoapMaxDatagram, '\0');
  udp::endpoint from;
  reply.resize(client.receive_from(asio::buffer(reply), from));
  auto parsed = parse_coap_message(reply);
  if (!parsed.has_value()) return {};
  return {parsed->code, std::string(parsed->payload)};
}

inline CoapAnswer coap_put(WorldHarness& harness, std::string_view world, std::string_view body) {
  return coap_exchange(harness, coap_put_datagram(world, body));
}

inline CoapAnswer coap_get(WorldHarness& harness, std::string_view world) {
  return coap_exchange(harness, coap_datagram(kCoapGet, world, {}));
}

}  // namespace quarnel_core::server::test_harness
