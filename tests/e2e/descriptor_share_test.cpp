// The real binary under a low open-file limit with many idle clients beside active ones, or with
// every connection busy, and the ways it stops: every request gets an answer, 2xx or 503 (never
// 500, never silence); a request body that never completes, or an answer nobody reads, does not
// hold up a stop; SIGTERM drains like the interrupt.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::HasSubstr;

// DELETE needs the approve tier, which includes writing.
const ServerProcess::Env kTokens = {{"QUARNEL_WRITE_TOKEN", "writer"},
                                    {"QUARNEL_APPROVE_TOKEN", "approver"}};

// A socket that closes itself.
class Client {
 public:
  // Connected to 127.0.0.1:port; reads wait at most `read_timeout_s` seconds. A
  // `receive_buffer` above 0 sets the socket's receive buffer to that many bytes.
  Client(unsigned short port, int read_timeout_s, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    timeval limit{read_timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  bool connected() const { return fd_ >= 0; }

  bool send_all(std::string_view bytes) {
    while (connected() && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected();
  }

  // Up to `most` bytes, or less when the peer closed or the wait ran out.
  std::string read_up_to(std::size_t most) {
    std::string out;
    char buf[64 * 1024];
    while (connected() && out.size() < most) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string read_to_close() { return read_up_to(std::string::npos); }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The status of an answer, 0 when none (or only part of one) came.
unsigned status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  if (answer.find("\r\n\r\n") == std::string::npos) return 0;
  return static_cast<unsigned>(std::stoi(answer.substr(9, 3)));
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& body = {}) {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer approver\r\n"
                     "Connection: close\r\n";
  if (method == "PUT" || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// Half the server's 60 seconds for a request header: an answer that waits for a silent client's
// connection to time out counts as none.
constexpr int kAnswerWaitSeconds = 30;

// One request on a new connection; the answer's status, 0 for none in time.
unsigned exchange(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
  Client client(port, kAnswerWaitSeconds);
  if (!client.send_all(request_text(method, target, body))) return 0;
  return status_of(client.read_to_close());
}

// The test's own limit must hold its idle clients.
void raise_own_open_file_limit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

struct LimitCase {
  rlim_t open_file_limit;
  int idle_clients;
};

class DescriptorShare : public ::testing::TestWithParam<LimitCase> {};

// Each active client puts, reads and deletes worlds of its own. What a refused PUT leaves out
// makes the GET and DELETE after it 404; everything else is 2xx or 503.
TEST_P(DescriptorShare, IdleClientsLeaveEveryActiveRequestAnswered2xxOr503) {
  const LimitCase limits = GetParam();
  raise_own_open_file_limit();
  ServerProcess server(kTokens, false, rlimit{limits.open_file_limit, limits.open_file_limit});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  std::vector<Client> idle;
  idle.reserve(static_cast<std::size_t>(limits.idle_clients));
  for (int i = 0; i < limits.idle_clients; ++i)
    idle.emplace_back(server.port(), kAnswerWaitSeconds);

  constexpr int kThreads = 16;
  constexpr int kRounds = 8;
  std::mutex mutex;
  std::map<std::string, int> wrong;  // "METHOD status" -> count
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string world = "/home/t" + std::to_string(t) + "/w" + std::to_string(round);
        const unsigned put = exchange(server.port(), "PUT", world, "body " + world);
        const bool stored = put / 100 == 2;
        const unsigned get = exchange(server.port(), "GET", world);
        const unsigned del = exchange(server.port(), "DELETE", world);
        const unsigned df = exchange(server.port(), "GET", "/proc/df");
        auto fine = [stored](unsigned status) {
          return status / 100 == 2 || status == 503 || (!stored && status == 404);
        };
        std::lock_guard lock(mutex);
        for (auto [method, status] : {std::pair{"PUT", put}, std::pair{"GET", get},
                                      std::pair{"DELETE", del}, std::pair{"GET /proc/df", df}}) {
          if (fine(status)) {
            ok += status / 100 == 2 ? 1 : 0;
          } else {
            ++wrong[std::string(method) + " " + std::to_string(status)];
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::map<std::string, int>{}));
  EXPECT_GT(ok.load(), 0);
  idle.clear();
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_THAT(server.stderr_text(), ::testing::Not(HasSubstr("terminate")));
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorShare,
                         ::testing::Values(LimitCase{256, 300}, LimitCase{1024, 900}),
                         [](const ::testing::TestParamInfo<LimitCase>& param_info) {
                           return "Limit" + std::to_string(param_info.param.open_file_limit);
                         });

// Every connection of the share busy with a listen stream (reads are public): a new client is
// still answered, at once, never left silent in the backlog.
TEST(FullHouse, ConnectionsBusyWithListenStreamsLeaveANewClientAnswered) {
  raise_own_open_file_limit();
  ServerProcess server(kTokens, false, rlimit{256, 256});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::size_t share = 256 / 4;
  std::vector<Client> streams;
  streams.reserve(share);
  for (std::size_t i = 0; i < share; ++i) {
    streams.emplace_back(server.port(), kAnswerWaitSeconds);
    ASSERT_TRUE(streams.back().send_all("GET /listen/home/* HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string start = streams.back().read_up_to(12);
    // A stream beyond the listen streams' own part of the share may be refused.
    EXPECT_TRUE(start == "HTTP/1.1 200" || start == "HTTP/1.1 503") << i << ": " << start;
  }
  for (int i = 0; i < 3; ++i) {
    const unsigned status = exchange(server.port(), "GET", "/home/a");
    EXPECT_TRUE(status == 503 || status == 404) << i << ": " << status;
  }
  streams.clear();
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

// A client that reads nothing of a large answer cannot hold the stop open.
TEST(ServerStop, SigtermEndsWhileAClientReadsNothingOfItsAnswer) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string body(std::size_t{16} * 1024 * 1024, 'x');
  ASSERT_EQ(exchange(server.port(), "PUT", "/home/big", body), 201u);
  Client unread(server.port(), kAnswerWaitSeconds, /*receive_buffer=*/4096);
  ASSERT_TRUE(unread.send_all(request_text("GET", "/home/big")));
  ASSERT_EQ(status_of(unread.read_up_to(4096)), 200u);

  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 0);
}

TEST(ServerStop, InterruptClosesARequestWhoseBodyIsStillDue) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  Client client(server.port(), kAnswerWaitSeconds);
  // The interim answer shows that the server is reading the body.
  ASSERT_TRUE(client.send_all(
      "PUT /home/stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer approver\r\n"
      "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(client.read_up_to(interim.size()), interim);
  ASSERT_TRUE(client.send_all("0123456789"));

  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_EQ(client.read_to_close(), "");
  EXPECT_EQ(exchange(server.port(), "GET", "/home/stalled"), 0u);  // nobody serves any more
}

TEST(ServerStop, SigtermLetsEveryRequestInFlightFinishAndExitsZero) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // Far larger than the socket buffers take: each answer is still being written at the signal.
  const std::string body(std::size_t{16} * 1024 * 1024, 'x');
  ASSERT_EQ(exchange(server.port(), "PUT", "/home/big", body), 201u);

  constexpr int kClients = 8;
  constexpr std::size_t kFirstRead = 4096;
  std::vector<Client> clients;
  std::vector<std::size_t> header_sizes;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.port(), kAnswerWaitSeconds);
    ASSERT_TRUE(clients.back().send_all(request_text("GET", "/home/big")));
    const std::string first = clients.back().read_up_to(kFirstRead);
    ASSERT_EQ(status_of(first), 200u) << i;
    header_sizes.push_back(first.find("\r\n\r\n") + 4);
  }
  ::kill(server.pid(), SIGTERM);
  // Read at once, as real clients would: the stop gives the answers a bounded time to finish.
  std::vector<std::future<std::string>> rests;
  rests.reserve(clients.size());
  for (Client& client : clients) {
    rests.push_back(std::async(std::launch::async, [&client] { return client.read_to_close(); }));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string rest = rests[i].get();
    // Every byte of the body arrives: the first read took the header and the body's beginning.
    EXPECT_EQ(rest.size(), body.size() - (kFirstRead - header_sizes[i])) << i;
    EXPECT_EQ(rest.find_first_not_of('x'), std::string::npos) << i;
  }
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_THAT(server.stderr_text(), HasSubstr("quarnel-core: shutdown signal received\n"));
}

}  // namespace
}  // namespace quarnel_core::e2e
