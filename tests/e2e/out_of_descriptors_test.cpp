// The real binary at an open-file limit of 256 under a mixed load of keep-alive clients that read,
// replace and size hundreds of existing worlds: whatever runs out of descriptors answers 503 with
// Retry-After, never 500, and an existing world is never answered 404.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed as both the soft and the hard limit, so the server cannot raise it while 500 worlds and
// 60 keep-alive connections compete for its descriptors.
constexpr rlim_t kOpenFileLimit = 256;
constexpr int kWorlds = 500;
constexpr int kClients = 60;
// Setup thread c creates worlds c, c+10, c+20 and so on, so the 10 threads split the 500 worlds
// into 50 each.
constexpr int kSetupClients = 10;
constexpr auto kRunTime = std::chrono::seconds(6);

std::string world_path(int i) { return "/home/mix/w" + std::to_string(i); }

// One connection kept across requests; a new one replaces it when the server closed it.
class KeepAliveClient {
 public:
  // No connection is made here; the first send opens one.
  explicit KeepAliveClient(unsigned short port) : port_(port) {}

  // The answer, or none when no connection could carry the request.
  std::optional<http::response<http::string_body>> send(http::verb method,
                                                        const std::string& target,
                                                        const std::string& body = {}) {
    // Version 11 is HTTP/1.1, where connections stay open by default; every request carries the
    // write token, GETs included.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer writer");
    if (method == http::verb::put) {
      request.body() = body;
      // Sets Content-Length from the body.
      request.prepare_payload();
    }
    // A connection the server closed while it idled fails the first try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      beast::error_code ec;
      // The socket is closed at first, after the server ended the connection, or after a failed
      // attempt, and each case reconnects here.
      if (!socket_.is_open()) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (ec) {
          // Closing after a failed connect lets the next attempt start from a fresh socket; the
          // close's own error lands in ec and is not checked.
          socket_.close(ec);
          continue;
        }
      }
      http::write(socket_, request, ec);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // Removes the parser's default cap on body size, so a long /proc/du report is read whole.
      parser.body_limit(boost::none);
      // The read is skipped when the write already failed, and that failure falls through to the
      // close below.
      if (!ec) http::read(socket_, buffer, parser, ec);
      if (ec) {
        socket_.close(ec);
        continue;
      }
      // When the server announces it will not keep the connection, closing it makes the next send
      // reconnect.
      if (!parser.get().keep_alive()) socket_.close(ec);
      return parser.release();
    }
    // Both attempts failed; record() stores this as status "none", which every check treats as
    // wrong.
    return std::nullopt;
  }

 private:
  unsigned short port_;
  asio::io_context io_;
  // Only synchronous calls are made, so the private io_context is never run.
  tcp::socket socket_{io_};
};

TEST(OutOfDescriptors, MixedLoadAnswersEveryRequestWithoutA500OrAWrong404) {
  ServerProcess server({{"QUARNEL_WRITE_TOKEN", "writer"}}, false,
                       rlimit{kOpenFileLimit, kOpenFileLimit});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  std::mutex mutex;
  // The key holds the body too, so distinct failures are counted apart; counts is keyed by method
  // and status only.
  std::map<std::string, int> wrong;  // "METHOD status body" -> count
  std::map<std::string, int> counts;
  auto record = [&](const std::string& what,
                    const std::optional<http::response<http::string_body>>& answer, bool fine) {
    // Every client thread records into the same two maps.
    std::lock_guard lock(mutex);
    const std::string status = answer ? std::to_string(answer->result_int()) : "none";
    ++counts[what + " " + status];
    if (!fine) ++wrong[what + " " + status + " " + (answer ? answer->body() : "")];
  };
  auto refused = [](const http::response<http::string_body>& answer) {
    // A 503 is fine only with Retry-After exactly "1"; any other 503 counts as wrong.
    return answer.result_int() == 503 && answer[http::field::retry_after] == "1";
  };

  // Every world exists before the mixed load starts; a refused creation is tried again.
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int c = 0; c < kSetupClients; ++c) {
    threads.emplace_back([&, c] {
      KeepAliveClient client(server.port());
      for (int i = c; i < kWorlds; i += kSetupClients) {
        std::optional<http::response<http::string_body>> answer;
        // Up to 50 tries 20 ms apart, about one second, while the answer is 503; any other status
        // or no answer ends the loop.
        for (int attempt = 0; attempt < 50; ++attempt) {
          answer = client.send(http::verb::put, world_path(i), "first " + std::to_string(i));
          if (!answer || answer->result_int() != 503) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Creation must end in 201; a 200, a final 503 or no answer is wrong.
        record("setup PUT", answer, answer && answer->result_int() == 201);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Stops before the load, because the load treats any 404 as wrong and so needs every world to
  // exist.
  ASSERT_EQ(wrong, (std::map<std::string, int>{}));

  const auto end = std::chrono::steady_clock::now() + kRunTime;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Seeding with the client index gives each client its own repeatable sequence of draws.
      std::mt19937 draw(static_cast<unsigned>(c));
      std::uniform_int_distribution<int> pick_world(0, kWorlds - 1);
      std::uniform_int_distribution<int> pick_kind(0, 99);
      KeepAliveClient client(server.port());
      while (std::chrono::steady_clock::now() < end) {
        const int world = pick_world(draw);
        const int kind = pick_kind(draw);
        // Values 0–44 read, 45–89 replace and 90–99 size, so 45%, 45% and 10%.
        if (kind < 45) {
          auto answer = client.send(http::verb::get, world_path(world));
          record("GET", answer, answer && (answer->result_int() == 200 || refused(*answer)));
        } else if (kind < 90) {
          auto answer =
              client.send(http::verb::put, world_path(world), "body " + std::to_string(c));
          // Setup created every world, so a replacement must answer 200, never 201.
          record("PUT", answer, answer && (answer->result_int() == 200 || refused(*answer)));
        } else {
          auto answer = client.send(http::verb::get, "/proc/du");
          record("/proc/du", answer, answer && (answer->result_int() == 200 || refused(*answer)));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(wrong, (std::map<std::string, int>{})) << server.stderr_text();
  // Ensures the load got some real work through rather than only refusals.
  EXPECT_GT(counts["GET 200"], 0);
  EXPECT_GT(counts["PUT 200"], 0);
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  const std::string printed = server.stderr_text();
  EXPECT_THAT(printed, Not(HasSubstr("terminate")));
}

}  // namespace
}  // namespace quarnel_core::e2e
