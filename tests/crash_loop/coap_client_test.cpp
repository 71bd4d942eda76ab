// The crash loop's CoAP client: what it sends must parse as the PUT it means, only the reply to
// its own request may count as an answer, and a server that goes away must leave it unanswered.
#include "coap_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/coap/codec.hpp"

namespace quarnel_core::crash_loop {
namespace {

using server::parse_coap_message;

// The reply tests below build their datagrams from this message id (0xA1B2) and token ("tok1").
CoapPut sample_put() {
  CoapPut put;
  put.message_id = 0xA1B2;
  put.token = "tok1";
  put.world = "home/crash/c0/w1";
  put.auth_token = "crash-loop-writer";
  put.payload = "c0-y1-p0-n2|abc";
  return put;
}

TEST(CoapPutEncode, ParsesAsThePutItMeans) {
  struct Case {
    std::string world;
    std::optional<std::uint16_t> content_format;
    std::string auth_token;
  };
  const std::string long_segment(300, 's');  // a two-byte option length
  // The cases cover: no content format; two known formats; a 300-byte segment that needs a
  // two-byte option length; and 0x1234, whose uint value takes two bytes.
  const Case cases[] = {
      {"home/crash/c0/w1", std::nullopt, "crash-loop-writer"},
      {"home/crash/c0/w1", server::kCoapTextPlain, "t"},
      {"a/" + long_segment + "/b", server::kCoapOctetStream, std::string(20, 'k')},
      {"x", 0x1234, "crash-loop-writer"},
  };
  for (const Case& c : cases) {
    CoapPut put = sample_put();
    put.world = c.world;
    put.content_format = c.content_format;
    put.auth_token = c.auth_token;
    const std::string bytes = encode_coap_put(put);
    const auto parsed = parse_coap_message(bytes);
    ASSERT_TRUE(parsed.has_value()) << c.world << ": " << parsed.error();
    EXPECT_EQ(parsed->message_type, server::CoapMessageType::Confirmable);
    EXPECT_EQ(parsed->code, server::kCoapPut);
    EXPECT_EQ(parsed->message_id, put.message_id);
    EXPECT_EQ(parsed->token, put.token);
    std::string path;
    // Joining the parsed segments with '/' should rebuild the world exactly, empty segments
    // included.
    for (const std::string& segment : parsed->uri_path) path += (path.empty() ? "" : "/") + segment;
    EXPECT_EQ(path, c.world);
    // A path with n slashes is n + 1 Uri-Path options: "a/<300 s>/b" gives 3.
    EXPECT_EQ(parsed->uri_path.size(), std::count(c.world.begin(), c.world.end(), '/') + 1u);
    EXPECT_EQ(parsed->content_format, c.content_format) << c.world;
    EXPECT_EQ(parsed->auth_token, c.auth_token);
    EXPECT_EQ(parsed->payload, put.payload);
  }
}

// A reply as the server encodes it.
std::string reply(std::uint16_t message_id, std::string_view token, server::CoapCode code,
                  server::CoapMessageType type = server::CoapMessageType::Confirmable) {
  server::CoapRequest request;
  request.message_id = message_id;
  request.token = token;
  request.message_type = type;
  // For a confirmable request the encoder gives the piggy-backed Ack the client looks for. The "a
  // NON reply" case passes another request type, so its reply is not an Ack and is ignored.
  return server::encode_coap_response(request, {code, std::nullopt, {}});
}

TEST(CoapReplyStatus, OnlyTheReplyToThePutCounts) {
  using server::CoapCode;
  const CoapPut put = sample_put();
  const std::string reset = {0x70, 0x00, static_cast<char>(0xA1), static_cast<char>(0xB2)};
  // Only the message id differs from the put's Reset: 0xA1B2 ^ 0x8000 is 0x21B2, the id coap_put
  // gives its ping, so a reset of the ping does not count as an answer.
  const std::string other_reset = {0x70, 0x00, 0x21, static_cast<char>(0xB2)};
  // An Ack without a response code is not an answer, so it must not be read as a status.
  const std::string empty_ack = {0x60, 0x00, static_cast<char>(0xA1), static_cast<char>(0xB2)};
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<unsigned> status;
  };
  const Case cases[] = {
      {"created", reply(0xA1B2, "tok1", CoapCode::Created), 201},
      {"changed", reply(0xA1B2, "tok1", CoapCode::Changed), 200},
      {"unauthorized", reply(0xA1B2, "tok1", CoapCode::Unauthorized), 401},
      {"full disk", reply(0xA1B2, "tok1", CoapCode::InsufficientStorage), 507},
      {"reset of the put", reset, 0},
      {"another message id", reply(0xA1B3, "tok1", CoapCode::Created), std::nullopt},
      {"another token", reply(0xA1B2, "tok2", CoapCode::Created), std::nullopt},
      {"a NON reply", reply(0xA1B2, "tok1", CoapCode::Created, server::CoapMessageType::Ack),
       std::nullopt},
      {"reset of the ping", other_reset, std::nullopt},
      {"empty ACK", empty_ack, std::nullopt},
      {"garbage", "\x01\x02", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(coap_reply_status(c.datagram, put), c.status) << c.name;
}

// A UDP endpoint on 127.0.0.1 that plays the server.
class FakeServer {
 public:
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // Leaving the port zero lets the kernel pick a free one, which getsockname then reads back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~FakeServer() { close(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const { return port_; }

  // Receives one datagram; `answers` go back to its sender in order.
  std::string receive_and_answer(const std::vector<std::string>& answers) {
    std::array<char, 2048> buffer;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &size);
    for (const std::string& answer : answers) {
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), size);
    }
    // A failed receive returns an empty string, which makes the caller's comparison with the
    // request fail.
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
  }

  // Setting fd_ to -1 makes a second call do nothing, so a test that closes early is not closed
  // twice by the destructor.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(CoapPutCall, TakesTheReplyToItsRequestAmongOthers) {
  FakeServer server;
  const CoapPut put = sample_put();
  std::string received;
  auto serve = [&server, &received] {
    // The first two replies have the wrong message id and the wrong token, and the client must
    // skip them. Only the third, a 2.04, should end the call as 200.
    received = server.receive_and_answer({reply(0x0001, "tok1", server::CoapCode::Created),
                                          reply(0xA1B2, "zzzz", server::CoapCode::Created),
                                          reply(0xA1B2, "tok1", server::CoapCode::Changed)});
  };
  std::thread thread(serve);
  const std::optional<unsigned> status = coap_put(server.port(), put, std::chrono::seconds(60));
  thread.join();
  // The server got exactly one datagram, equal to the encoded put, so the request went out once
  // and unchanged.
  EXPECT_EQ(received, encode_coap_put(put));
  EXPECT_EQ(status, 200u);
}

// A server killed with the request unanswered: the client must learn it from the closed port,
// not wait out its limit (as long as a serving server may take to answer).
TEST(CoapPutCall, LeavesThePutUnansweredWhenTheServerGoes) {
  FakeServer server;
  // The server reads the put and closes without a reply. The client's next ping to the closed port
  // then comes back refused.
  auto serve_then_die = [&server] {
    server.receive_and_answer({});
    server.close();
  };
  std::thread thread(serve_then_die);
  const auto limit = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
  const std::optional<unsigned> status = coap_put(server.port(), sample_put(), limit);
  const auto took = std::chrono::steady_clock::now() - started;
  thread.join();
  EXPECT_FALSE(status.has_value());
  // Finishing well under the 60-second limit shows that the closed port ended the wait, not the
  // deadline.
  EXPECT_LT(took, limit);
}

}  // namespace
}  // namespace quarnel_core::crash_loop
