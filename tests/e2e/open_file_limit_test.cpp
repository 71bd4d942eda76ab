// The real binary and its open-file limit: start-up raises the soft limit to the hard one, and
// under a low limit that it cannot raise, far more worlds than that limit could keep open are
// created and read, every response is checked, and the interrupt still ends the process with
// status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Low enough that a few dozen worlds' connections (three descriptors each) would take every
// descriptor, with room for the event loops of one connection thread per processor.
unsigned open_file_limit() { return 256 + 6 * std::thread::hardware_concurrency(); }

std::string world_path(int i) { return "/home/w" + std::to_string(i); }
std::string world_body(int i) { return "body of world " + std::to_string(i); }

TEST(OpenFileLimit, ManyMoreWorldsThanTheLimitKeepsOpenAreServed) {
  const unsigned limit = open_file_limit();
  // Twice as many worlds as the whole limit could keep open.
  const int worlds = static_cast<int>(2 * limit / 3);
  // Soft and hard alike, so that the program cannot raise it.
  ServerProcess server({{"QUARNEL_WRITE_TOKEN", "writer"}}, false, rlimit{limit, limit});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  // Wrong responses are gathered, so that a failing run reports a few lines, not hundreds.
  std::string wrong;
  auto check = [&wrong](const std::string& what, const HttpResponse& response, unsigned status,
                        const std::string& body) {
    if (response.status != status || response.body != body) {
      wrong += what + ": " + std::to_string(response.status) + " " + response.body + "\n";
    }
  };
  for (int i = 0; i < worlds; ++i) {
    check("PUT " + world_path(i),
          http_request(server.port(), "PUT", world_path(i), world_body(i),
                       {{"Authorization", "Bearer writer"}}),
          201, "");
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < worlds; ++i) {
      check("GET " + world_path(i), http_request(server.port(), "GET", world_path(i)), 200,
            world_body(i));
    }
  }
  EXPECT_EQ(wrong.substr(0, 2000), "");

  EXPECT_EQ(server.interrupt_and_wait(), 0);
  const std::string printed = server.stderr_text();
  EXPECT_THAT(printed, EndsWith("quarnel-core: shutdown signal received\n"));
  EXPECT_THAT(printed, Not(HasSubstr("terminate")));
}

// The "Max open files" line of /proc/<pid>/limits: soft and hard limit.
std::string open_files_line(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

TEST(OpenFileLimit, StartUpRaisesTheSoftLimitToTheHardOne) {
  ServerProcess server({}, false, rlimit{256, 1024});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_THAT(open_files_line(server.pid()), MatchesRegex("Max open files +1024 +1024 +files *"));
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
