// Floods of reports and verifications whose clients leave at once, against the real binary:
// afterwards a write to another world and a report are still answered and the reports that
// nobody waited for were never worked out; with many clients still waiting for reports, the
// interrupt still ends the process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit_chain.hpp"
#include "digest.hpp"
#include "server_process.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A world whose chain holds `events` events, written straight into its database.
void seed_world(const std::filesystem::path& root, std::string_view world, int events) {
  auto db = open_or_create_world_db(root, world);
  ASSERT_TRUE(db) << db.error().to_string();
  // The data root is the test's own: no power loss to survive.
  ASSERT_TRUE(db->execute_batch("PRAGMA synchronous=OFF; BEGIN"));
  const std::string body_sha = sha256_hex("body");
  for (int i = 0; i < events; ++i) {
    auto hmac = append_audit_event(*db, test_support::kTestKey, "put", world, body_sha, 4,
                                   "text/plain", {});
    ASSERT_TRUE(hmac) << hmac.error().to_string();
  }
  ASSERT_TRUE(db->execute_batch("UPDATE stage_meta SET body=x'626f6479'; COMMIT"));
}

// `count` small worlds home/w<i>, copies of one database: serving never holds a world's events
// against its name.
void seed_small_worlds(const std::filesystem::path& root, int count) {
  seed_world(root, "home/w0", 1);
  const std::filesystem::path first = world_db_path(root, "home/w0");
  for (int i = 1; i < count; ++i) {
    const std::filesystem::path copy = world_db_path(root, "home/w" + std::to_string(i));
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(first, copy);
  }
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends `request` on `count` new connections and leaves them open.
std::vector<int> send_requests(unsigned short port, const std::string& request, int count) {
  const sockaddr_in address = loopback(port);
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    sockets.push_back(fd);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  return sockets;
}

// Closes every socket with a reset (SO_LINGER 0), as a client that gives up does.
void reset_all(const std::vector<int>& sockets) {
  for (const int fd : sockets) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
}

// Sends `request` on `count` new connections and, once all are sent, resets them, `batch` at a
// time.
void send_and_reset(unsigned short port, const std::string& request, int count, int batch) {
  for (int sent = 0; sent < count; sent += batch) {
    reset_all(send_requests(port, request, std::min(batch, count - sent)));
  }
}

// The status of the answer to `request` on a new connection, or 0 when none came within
// `limit`: a bound against a server that no longer answers, not a measure of speed.
unsigned status_within(unsigned short port, const std::string& request,
                       std::chrono::seconds limit) {
  const std::vector<int> sockets = send_requests(port, request, 1);
  if (sockets.empty()) return 0;
  const int fd = sockets.front();
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

// The value of one "/proc/pool" line.
std::uint64_t pool_value(const std::string& pool, const std::string& name) {
  const std::size_t at = pool.find(name + ' ');
  if (at == std::string::npos) return 0;
  return std::stoull(pool.substr(at + name.size() + 1));
}

struct Flood {
  const char* name;
  const char* target;
  int requests;
  int worlds;         // small worlds besides home/hist, so that a listing has work to do
  bool reads_worlds;  // each job reads through the read cache once
};

class ReportFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(ReportFlood, LeavesWritesAndTheInterruptUnblocked) {
  const Flood& flood = GetParam();
  test_support::TempDir data;
  // A chain long enough that walking it costs tens of milliseconds.
  seed_world(data.path(), "home/hist", 40000);
  if (flood.worlds > 0) seed_small_worlds(data.path(), flood.worlds);
  ServerProcess server({{"QUARNEL_DATA", data.path().string()}, {"QUARNEL_WRITE_TOKEN", "writer"}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string pool_before = http_request(server.port(), "GET", "/proc/pool").body;

  const std::string report = std::string("GET ") + flood.target + " HTTP/1.1\r\nHost: q\r\n\r\n";
  send_and_reset(server.port(), report, flood.requests, 500);

  constexpr auto kAnswerBound = std::chrono::seconds(30);
  EXPECT_EQ(status_within(server.port(),
                          "PUT /home/other HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer writer\r\n"
                          "Content-Length: 1\r\n\r\nx",
                          kAnswerBound),
            201u);
  EXPECT_EQ(status_within(server.port(), "GET /proc/df HTTP/1.1\r\nHost: q\r\n\r\n", kAnswerBound),
            200u);
  if (flood.reads_worlds) {
    // A job per abandoned request would read as often as requests were sent.
    const std::string pool_after = http_request(server.port(), "GET", "/proc/pool").body;
    const auto reads = [](const std::string& pool) {
      return pool_value(pool, "read_cache_hits") + pool_value(pool, "read_cache_misses");
    };
    EXPECT_LT(reads(pool_after) - reads(pool_before),
              static_cast<std::uint64_t>(flood.requests / 4));
  }

  // Clients that still wait when the interrupt comes: queued reports do not hold the stop.
  const std::vector<int> waiting =
      send_requests(server.port(), report, std::min(flood.requests, 900));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets the server read them
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  reset_all(waiting);
  EXPECT_THAT(server.stderr_text(), EndsWith("quarnel-core: shutdown signal received\n"));
  EXPECT_THAT(server.stderr_text(), Not(HasSubstr("terminate")));
}

INSTANTIATE_TEST_SUITE_P(
    AbandonedRequests, ReportFlood,
    ::testing::Values(Flood{"Verifications", "/proc/audit/home/hist/verify", 3000, 0, true},
                      Flood{"DiskUsage", "/proc/du", 200, 2000, false}),
    [](const ::testing::TestParamInfo<Flood>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quarnel_core::e2e
