#include "coap_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "coap_option.hpp"
#include "loopback_socket.hpp"
#include "server/coap/codec.hpp"

namespace quarnel_core::crash_loop {

namespace {

using server::CoapMessageType;

// How long a reply is awaited before the server is asked whether it still runs.
constexpr auto kPingEvery = std::chrono::milliseconds(100);

// A uint option's value: big-endian without leading zero bytes, so 0 is empty.
std::string uint_value(std::uint16_t value) {
  if (value == 0) return {};
  if (value < 256) return std::string(1, static_cast<char>(value));
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string empty_confirmable(std::uint16_t message_id) {
  return {static_cast<char>(0x40), static_cast<char>(0x00), static_cast<char>(message_id >> 8),
          static_cast<char>(message_id & 0xFF)};
}

}  // namespace

std::string encode_coap_put(const CoapPut& put) {
  std::string out;
  out.push_back(static_cast<char>(0x40 | (put.token.size() & 0x0F)));  // version 1, CON
  out.push_back(static_cast<char>(server::kCoapPut));
  out.push_back(static_cast<char>(put.message_id >> 8));
  out.push_back(static_cast<char>(put.message_id & 0xFF));
  out.append(put.token);
  std::uint32_t last = 0;
  for (std::size_t start = 0; start <= put.world.size();) {
    std::size_t end = put.world.find('/', start);
    if (end == std::string::npos) end = put.world.size();
    test_support::append_coap_option(out, last, server::kCoapUriPathOption,
                                     std::string_view(put.world).substr(start, end - start));
    start = end + 1;
  }
  if (put.content_format) {
    test_support::append_coap_option(out, last, server::kCoapContentFormatOption,
                                     uint_value(*put.content_format));
  }
  test_support::append_coap_option(out, last, server::kCoapAuthTokenOption, put.auth_token);
  if (!put.payload.empty()) {
    out.push_back(static_cast<char>(0xFF));
    out.append(put.payload);
  }
  return out;
}

std::optional<unsigned> coap_reply_status(std::string_view datagram, const CoapPut& put) {
  const auto reply = server::parse_coap_message(datagram);
  if (!reply.has_value() || reply->message_id != put.message_id) return std::nullopt;
  // A Reset says the request was refused unread; 0 is no status the model expects.
  if (reply->message_type == CoapMessageType::Reset) return 0;
  if (reply->message_type != CoapMessageType::Ack || reply->token != put.token ||
      (reply->code >> 5) == 0) {
    return std::nullopt;
  }
  // A replacing PUT is 200 over HTTP.
  if (reply->code == static_cast<std::uint8_t>(server::CoapCode::Changed)) return 200;
  return (reply->code >> 5) * 100u + (reply->code & 0x1Fu);
}

std::optional<unsigned> coap_put(unsigned short port, const CoapPut& put,
                                 std::chrono::milliseconds limit) {
  LoopbackSocket socket(SOCK_DGRAM);
  if (socket.fd() < 0) return std::nullopt;
  socket.limit_waits(kPingEvery, false);
  // Connected, so that a datagram to a port nobody holds comes back as ECONNREFUSED.
  if (!socket.connect(port)) return std::nullopt;
  const std::string request = encode_coap_put(put);
  if (::send(socket.fd(), request.data(), request.size(), 0) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  // A dead server's port answers the ping with ICMP; a live one with a Reset that is ignored.
  const std::string ping = empty_confirmable(static_cast<std::uint16_t>(put.message_id ^ 0x8000));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, server::kCoapMaxDatagram + 1> buffer;
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
      if (auto status = coap_reply_status(datagram, put)) return status;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;  // refused: gone
    if (::send(socket.fd(), ping.data(), ping.size(), 0) < 0 && errno == ECONNREFUSED) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quarnel_core::crash_loop
