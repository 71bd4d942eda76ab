// The real binary under a low open-file limit: listen streams take at most a quarter of the client
// connection share, the next one gets 503 at once, and anonymous writes that announce a large
// body are refused without it, so that neither holds the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

constexpr auto kMaxTestWait = std::chrono::seconds(20);

// A socket that closes itself; reads wait until a deadline.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send_all(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // Reads until what arrived holds `end` (returned up to and with it), or until the server
  // closed or `deadline` passed (what arrived, with `closed` telling which).
  std::string read_until(std::string_view end, std::chrono::steady_clock::time_point deadline,
                         bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    if (closed != nullptr) *closed = false;
    while (fd_ >= 0 && (end.empty() || out.find(end) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// 256 descriptors: a client connection share of 64, so 16 listen streams at most.
constexpr rlim_t kOpenFileLimit = 256;
constexpr int kListenStreams = 16;

TEST(HeldConnections, ListenStreamsBeyondAQuarterOfTheConnectionShareGet503) {
  ServerProcess server({}, false, rlimit{kOpenFileLimit, kOpenFileLimit});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  const std::string request = "GET /listen/home/* HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kListenStreams; ++i) {
    streams.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(streams.back()->send_all(request)) << i;
    const std::string header = streams.back()->read_until("\r\n\r\n", deadline);
    ASSERT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << "stream " << i << ": " << header;
  }

  Client refused(server.port());
  ASSERT_TRUE(refused.send_all(request));
  const std::string answer = refused.read_until("too many listen connections\n", deadline);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\ntoo many listen connections\n"), std::string::npos) << answer;

  // A stream that ends gives its place back.
  streams.pop_back();
  std::string header;
  for (auto wait = std::chrono::steady_clock::now(); wait < deadline;
       wait = std::chrono::steady_clock::now()) {
    Client again(server.port());
    ASSERT_TRUE(again.send_all(request));
    header = again.read_until("\r\n\r\n", deadline);
    if (header.rfind("HTTP/1.1 200", 0) == 0) break;
  }
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;

  streams.clear();
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(HeldConnections, AnonymousWritesAnnouncingLargeBodiesAreRefusedWithoutThem) {
  ServerProcess server({{"QUARNEL_WRITE_TOKEN", "writer"}}, false,
                       rlimit{kOpenFileLimit, kOpenFileLimit});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  // More than the connection share: each is answered and closed, none holds its place.
  std::vector<std::unique_ptr<Client>> writers;
  for (int i = 0; i < 80; ++i) {
    writers.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(
        writers.back()->send_all("PUT /home/m" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"))
        << i;
    bool closed = false;
    const std::string answer = writers.back()->read_until({}, deadline, &closed);
    ASSERT_TRUE(closed) << i << ": " << answer;
    ASSERT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << i << ": " << answer;
  }
  Client reader(server.port());
  ASSERT_TRUE(reader.send_all("GET /proc/version HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(reader.read_until("\r\n\r\n", deadline).rfind("HTTP/1.1 200", 0), 0u);
  writers.clear();
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
