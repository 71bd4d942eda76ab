// The real binary killed (SIGKILL) while first writes to new worlds are in flight: every restart
// serves, no acknowledged write is lost, and a world whose write was cut short is either absent
// or holds exactly the body that write sent, never an empty or half-made world.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::e2e {
namespace {

constexpr int kCycles = 12;
constexpr int kWriters = 4;

// What the writers of one run sent: each world once, with a body of its own.
struct Sent {
  std::mutex mutex;
  std::map<std::string, std::string> acknowledged;  // world -> body, answered 201
  std::map<std::string, std::string> in_flight;     // world -> body, no response
};

void write_new_worlds(unsigned short port, int cycle, int writer, std::atomic<bool>& stop,
                      Sent& sent) {
  for (int i = 0; !stop.load(); ++i) {
    const std::string world =
        "home/c" + std::to_string(cycle) + "-w" + std::to_string(writer) + "-" + std::to_string(i);
    const std::string body = "body of " + world;
    {
      std::lock_guard lock(sent.mutex);
      sent.in_flight[world] = body;
    }
    std::optional<unsigned> status;
    try {
      status =
          http_request(port, "PUT", "/" + world, body, {{"Authorization", "Bearer writer"}}).status;
    } catch (const std::exception&) {
      return;  // the server is gone; this write stays in flight
    }
    std::lock_guard lock(sent.mutex);
    if (*status == 201) {
      sent.in_flight.erase(world);
      sent.acknowledged[world] = body;
    } else {
      ADD_FAILURE() << world << " answered " << *status;
      return;
    }
  }
}

// Checks what a killed run sent against the restarted server and adds what is stored to `stored`:
// every acknowledged write is there; a write cut short landed whole or not at all, and a world
// that did not land is created anew by the next PUT.
void check_after_restart(unsigned short port, const Sent& sent,
                         std::map<std::string, std::string>& stored) {
  for (const auto& [world, body] : sent.acknowledged) {
    const HttpResponse read = http_request(port, "GET", "/" + world);
    EXPECT_EQ(read.status, 200u) << world;
    EXPECT_EQ(read.body, body) << world;
    stored[world] = body;
  }
  for (const auto& [world, body] : sent.in_flight) {
    const HttpResponse read = http_request(port, "GET", "/" + world);
    if (read.status == 200u) {
      EXPECT_EQ(read.body, body) << world;
      stored[world] = body;
      continue;
    }
    EXPECT_EQ(read.status, 404u) << world;
    const HttpResponse put =
        http_request(port, "PUT", "/" + world, body, {{"Authorization", "Bearer writer"}});
    EXPECT_EQ(put.status, 201u) << world;
    stored[world] = body;
  }
}

TEST(CreationCrash, KilledFirstWritesLeaveNoWorldThatStartUpRefusesOrServesHalfMade) {
  test_support::TempDir data;
  const ServerProcess::Env env = {{"QUARNEL_WRITE_TOKEN", "writer"},
                                  {"QUARNEL_DATA", (data.path() / "data").string()}};
  std::map<std::string, std::string> stored;
  Sent previous;
  int cut_short = 0;
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto server = std::make_unique<ServerProcess>(env);
    ASSERT_TRUE(server->wait_until_serving()) << server->stderr_text();
    const unsigned short port = server->port();
    check_after_restart(port, previous, stored);
    if (cycle == kCycles) {
      for (const auto& [world, body] : stored) {
        const HttpResponse read = http_request(port, "GET", "/" + world);
        EXPECT_EQ(read.status, 200u) << world;
        EXPECT_EQ(read.body, body) << world;
      }
      EXPECT_EQ(server->interrupt_and_wait(), 0);
      break;
    }

    Sent sent;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] { write_new_worlds(port, cycle, w, stop, sent); });
    }
    // Killed at another point of the writes in every cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * cycle));
    server.reset();  // SIGKILL
    stop = true;
    for (auto& t : writers) t.join();
    cut_short += static_cast<int>(sent.in_flight.size());
    previous.acknowledged = std::move(sent.acknowledged);
    previous.in_flight = std::move(sent.in_flight);
  }
  // The kills did meet writes in flight.
  EXPECT_GT(cut_short, 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
