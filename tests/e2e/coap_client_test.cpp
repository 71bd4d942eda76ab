// The real binary with its CoAP surface on, driven by libcoap's command-line client: worlds
// created, replaced and read with their Content-Format, a refused write, a world too large for
// one datagram, a body the client sends in blocks, a conditional write, a flood of bad packets on
// standard error, a CoAP port that cannot be bound, and Ctrl-C. The tests that drive the client are
// skipped where it is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::HasSubstr;
using ::testing::Not;

// Every write in these tests authenticates with this token. It is also passed to the server
// through its environment.
constexpr const char* kWriteToken = "coap-write-token";

// Runs coap-client-notls with `args` (verbose enough to show the reply's header) and returns what
// it printed, standard error included.
std::string run_coap_client(const std::string& args) {
  // -B 10 bounds the client's wait in seconds. -v 6 makes it print message headers such as "t:ACK
  // c:2.01" that the tests match. 2>&1 folds standard error into the captured text.
  const std::string command = "coap-client-notls -B 10 -v 6 " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen throws. A failure of the client itself shows only in the returned text, because
  // pclose's status is ignored.
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// command -v reports through the shell's exit status whether the client is on PATH.
bool coap_client_installed() {
  return std::system("command -v coap-client-notls >/dev/null 2>&1") == 0;
}

// A macro, because GTEST_SKIP must return from the test body itself.
#define SKIP_WITHOUT_COAP_CLIENT()                                               \
  if (!coap_client_installed()) {                                                \
    GTEST_SKIP() << "coap-client-notls (Debian package libcoap3-bin) is absent"; \
  }

class CoapServer {
 public:
  // coap_port_ is declared before server_, so it is already set when server_'s initializer puts it
  // into the environment.
  CoapServer()
      : coap_port_(free_udp_port()),
        server_(ServerProcess::Env{{"QUARNEL_COAP_PORT", std::to_string(coap_port_)},
                                   {"QUARNEL_WRITE_TOKEN", kWriteToken}}) {}

  // Waits for the exact listening line, newline included, that names this server's CoAP port.
  bool wait_until_listening() {
    return server_.wait_for_stderr(
        "scoap: listening on coap://127.0.0.1:" + std::to_string(coap_port_) + "/\n");
  }
  std::string uri(const std::string& path) const {
    return "coap://127.0.0.1:" + std::to_string(coap_port_) + "/" + path;
  }
  // Every PUT sends the write token in option 65001. options adds the Content-Format (-t) and the
  // payload (-e or -f).
  std::string put(const std::string& path, const std::string& options) {
    return run_coap_client("-m put -O 65001," + std::string(kWriteToken) + " " + options + " " +
                           uri(path));
  }
  std::string get(const std::string& path) { return run_coap_client(uri(path)); }
  unsigned short port() const { return coap_port_; }

  ServerProcess& process() { return server_; }

 private:
  unsigned short coap_port_;
  ServerProcess server_;
};

TEST(CoapClient, PutCreatesThenReplacesATextWorld) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  // c:2.01 for the create and c:2.04 for the replace, which the crash loop reads as HTTP 201 and
  // 200.
  EXPECT_THAT(server.put("notes", "-t 0 -e hello"), HasSubstr("t:ACK c:2.01"));
  EXPECT_THAT(server.put("notes", "-t 0 -e again"), HasSubstr("t:ACK c:2.04"));
  const std::string read = server.get("notes");
  EXPECT_THAT(read, HasSubstr("c:2.05"));
  EXPECT_THAT(read, HasSubstr("[ Content-Format:text/plain ] :: 'again'"));
  // The HTTP surface reads the same world.
  HttpResponse http = http_request(server.process().port(), "GET", "/home/notes");
  // The CoAP world "notes" is read at /home/notes over HTTP.
  EXPECT_EQ(http.status, 200u);
  EXPECT_EQ(http.body, "again");
  // Content-Format 0 is stored with a charset, the same type as kCoapTextType.
  EXPECT_EQ(http.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

TEST(CoapClient, BinaryWorldReadsAsContentFormat42) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  // -e takes percent-escaped bytes, and the read prints them back in hex.
  EXPECT_THAT(server.put("tmp/bin", "-t application/octet-stream -e %00%01%FF"),
              HasSubstr("c:2.01"));
  const std::string read = server.get("tmp/bin");
  EXPECT_THAT(read, HasSubstr("c:2.05"));
  EXPECT_THAT(read, HasSubstr("[ Content-Format:application/octet-stream ]"));
  EXPECT_THAT(read, HasSubstr("<<0001ff>>"));
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

TEST(CoapClient, PutWithoutATokenIsRefused) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  // No token option is sent, so the server answers 4.01, and HTTP still finds no world.
  const std::string refused = run_coap_client("-m put -e x " + server.uri("notes"));
  EXPECT_THAT(refused, HasSubstr("c:4.01"));
  EXPECT_THAT(refused, Not(HasSubstr("c:2.01")));
  EXPECT_EQ(http_request(server.process().port(), "GET", "/home/notes").status, 404u);
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

TEST(CoapClient, WorldTooLargeForOneDatagram) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  // The 2000-byte world is stored over HTTP, so only the CoAP read is put to the test.
  HttpResponse stored =
      http_request(server.process().port(), "PUT", "/home/big", std::string(2000, 'b'),
                   {{"Authorization", std::string("Bearer ") + kWriteToken}});
  ASSERT_EQ(stored.status, 201u);
  const std::string read = server.get("big");
  // The read fails with 4.13 and a text naming the reason.
  EXPECT_THAT(read, HasSubstr("c:4.13"));
  EXPECT_THAT(read, HasSubstr("world too large for coap"));
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

TEST(CoapClient, BodyLargerThanOneBlockIsRefusedAndStoresNothing) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  const std::map<std::string, std::string> auth{
      {"Authorization", std::string("Bearer ") + kWriteToken}};
  // An existing world whose body must survive the refused block PUT.
  ASSERT_EQ(http_request(server.process().port(), "PUT", "/home/big", "kept", auth).status, 201u);
  const test_support::TempDir dir;
  const std::string file = (dir.path() / "big").string();
  // -f reads the payload from this file, so 2000 bytes reach the client.
  std::ofstream(file) << std::string(2000, 'b');
  // The client sends a body above 1024 bytes in blocks (Block1, more to follow).
  for (const char* world : {"big", "new"}) {
    SCOPED_TRACE(world);
    const std::string refused = server.put(world, "-t 0 -f " + file);
    // "Block1:0/M/" is the client's first block with more to follow. The server refuses it with
    // 4.02, and no 2.0x success appears.
    EXPECT_THAT(refused, HasSubstr("Block1:0/M/"));
    EXPECT_THAT(refused, HasSubstr("c:4.02"));
    EXPECT_THAT(refused, Not(HasSubstr("c:2.0")));
  }
  // Neither the replace of "big" nor the create of "new" stored anything.
  EXPECT_EQ(http_request(server.process().port(), "GET", "/home/big").body, "kept");
  EXPECT_EQ(http_request(server.process().port(), "GET", "/home/new").status, 404u);
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

TEST(CoapClient, ConditionalPutIsRefusedAndStoresNothing) {
  SKIP_WITHOUT_COAP_CLIENT();
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  const std::map<std::string, std::string> auth{
      {"Authorization", std::string("Bearer ") + kWriteToken}};
  ASSERT_EQ(http_request(server.process().port(), "PUT", "/home/kept", "kept", auth).status, 201u);
  // Each case gives the option sent, how the verbose client prints it, and the diagnostic the
  // refusal must carry.
  const struct {
    const char* option;
    const char* shown;  // how the client prints the option it sent
    const char* text;
  } cases[] = {
      {"-O 1,0x01020304", "If-Match:0x01020304", "If-Match option not supported"},
      {"-O 1,", "If-Match:", "If-Match option not supported"},
      {"-O 5", "If-None-Match:", "If-None-Match option not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    for (const char* world : {"kept", "new"}) {
      SCOPED_TRACE(world);
      // Both an existing and an absent world are tried, so neither a conditional replace nor a
      // conditional create may store.
      const std::string refused = server.put(world, std::string(c.option) + " -t 0 -e overwritten");
      EXPECT_THAT(refused, HasSubstr(c.shown));
      EXPECT_THAT(refused, HasSubstr("c:4.02"));
      EXPECT_THAT(refused, HasSubstr(c.text));
      EXPECT_THAT(refused, Not(HasSubstr("c:2.0")));
    }
  }
  EXPECT_EQ(http_request(server.process().port(), "GET", "/home/kept").body, "kept");
  EXPECT_EQ(http_request(server.process().port(), "GET", "/home/new").status, 404u);
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
}

// The lines that name a peer, and the counts held back, that standard error holds for bad packets.
struct BadPacketLines {
  // How many report lines matched.
  std::size_t lines = 0;
  // Bad packets the lines account for: one per line that names a peer, plus every held-back count.
  std::uint64_t reported = 0;
};
BadPacketLines bad_packet_lines(const std::string& text) {
  // A line either names a peer, optionally followed by a held-back count, or gives only a
  // held-back count. Group 1 is the head and group 3 is the trailing count.
  static const std::regex kLine(
      R"(scoap: (bad packet from [^\n;]*|\d+ more bad packets? since the last line)(; (\d+) more bad packets? since the last line)?\n)");
  BadPacketLines found;
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    const std::smatch& line = *it;
    ++found.lines;
    const std::string head = line[1].str();
    // A head that names no peer starts with its count, which stoull reads up to the first space.
    // For example, "bad packet from …; 5 more bad packets since the last line" adds 6.
    found.reported += head.starts_with("bad packet") ? 1 : std::stoull(head);
    if (line[3].matched) found.reported += std::stoull(line[3].str());
  }
  return found;
}

TEST(CoapClient, AFloodOfBadPacketsGetsALineASecond) {
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint target(asio::ip::address_v4::loopback(), server.port());
  // A fixed five-byte datagram that the server reports as a bad packet. 0xF0 needs a cast because
  // char may be signed.
  const std::string bad = {0x40, 0x01, 0x00, 0x01, static_cast<char>(0xF0)};
  constexpr int kFlood = 2000;
  const auto start = std::chrono::steady_clock::now();
  // All 2000 datagrams are sent before any waiting, so they arrive as one burst.
  for (int i = 0; i < kFlood; ++i) client.send_to(asio::buffer(bad), target);
  // Waits for the first report before interrupting, so at least one line naming a peer exists.
  ASSERT_TRUE(server.process().wait_for_stderr("scoap: bad packet from "));
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
  // Whole seconds, truncated, from the start of the flood to the server's exit. They bound how
  // many lines are allowed.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const BadPacketLines found = bad_packet_lines(server.process().stderr_text());
  // A line a second at most, and one more at the stop for what was held back; the kernel may
  // drop some of the flood, but what arrived is all counted.
  EXPECT_LE(found.lines, static_cast<std::size_t>(seconds.count()) + 2);
  EXPECT_GE(found.lines, 2u);
  EXPECT_GT(found.reported, 1u);
  EXPECT_LE(found.reported, static_cast<std::uint64_t>(kFlood));
}

TEST(CoapClient, UnboundPortLeavesHttpServing) {
  asio::io_context io;
  // Holding a bound UDP socket on an ephemeral port keeps the server from binding that port.
  udp::socket holder(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(holder.local_endpoint().port());
  ServerProcess server(ServerProcess::Env{{"QUARNEL_COAP_PORT", port}});
  ASSERT_TRUE(server.wait_for_stderr("scoap: failed to bind coap://127.0.0.1:" + port +
                                     "/: Address already in use\n"))
      << server.stderr_text();
  // HTTP still serves and answers 404 for an absent world.
  EXPECT_EQ(http_request(server.port(), "GET", "/tmp/x").status, 404u);
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  // The listening line must not appear after the bind fails.
  EXPECT_THAT(server.stderr_text(), Not(HasSubstr("scoap: listening")));
}

// Both the main process and the CoAP loop log the signal, and the process exits with status 0.
TEST(CoapClient, InterruptEndsTheLoopAndExitsZero) {
  CoapServer server;
  ASSERT_TRUE(server.wait_until_listening()) << server.process().stderr_text();
  EXPECT_EQ(server.process().interrupt_and_wait(), 0);
  EXPECT_THAT(server.process().stderr_text(),
              HasSubstr("quarnel-core: shutdown signal received\n"));
  EXPECT_THAT(server.process().stderr_text(), HasSubstr("scoap: shutdown signal received\n"));
}

}  // namespace
}  // namespace quarnel_core::e2e
