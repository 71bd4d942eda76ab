// A world directory the server's user may not search, with the real binary run as an unprivileged
// user: start-up leaves the world out and says so, and each request that fails on it says which
// world failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;
const std::map<std::string, std::string> kWrite = {{"Authorization", "Bearer write-token"}};
const std::map<std::string, std::string> kApprove = {{"Authorization", "Bearer approve-token"}};

// Whether `user` is kept out of `path` (it cannot look at its metadata), checked by a child
// process that takes that user's ids.
bool kept_out(uid_t user, const std::filesystem::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct stat st {};
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(::stat(path.c_str(), &st) != 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UnreadableWorld, IsLeftOutWithAStartUpLineAndEachFailedRequestNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as an unprivileged user";
  test_support::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  const std::string data_root = (dir.path() / "data").string();
  const ServerProcess::Env env = {{"QUARNEL_DATA", data_root},
                                  {"QUARNEL_WRITE_TOKEN", "write-token"},
                                  {"QUARNEL_APPROVE_TOKEN", "approve-token"}};
  {
    ServerProcess first(env, false, std::nullopt, kNobody);
    ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
    for (const char* world : {"/home/locked", "/home/open"}) {
      ASSERT_EQ(http_request(first.port(), "PUT", world, "stored", kWrite).status, 201);
    }
    ASSERT_EQ(first.interrupt_and_wait(), 0);
  }
  const std::filesystem::path locked = std::filesystem::path(data_root) / "home%2Flocked";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (!kept_out(kNobody, locked / "universe.db")) {
    GTEST_SKIP() << "the unprivileged user can still read a directory of mode 000";
  }

  ServerProcess server(env, false, std::nullopt, kNobody);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_TRUE(server.wait_for_stderr(
      "  warning: world home/locked left out: its database cannot be read (Permission denied)\n"))
      << server.stderr_text();
  EXPECT_EQ(http_request(server.port(), "GET", "/proc/worlds").body, "home/open\n");
  EXPECT_THAT(http_request(server.port(), "GET", "/proc/df").body, HasSubstr("worlds\t1\t"));

  // One request a second, since the lines are held to one a second.
  struct Case {
    const char* method;
    std::map<std::string, std::string> headers;
    const char* body;
    const char* operation;
  };
  const Case cases[] = {{"GET", {}, "", "read"},
                        {"PUT", kWrite, "new", "write_audit"},
                        {"DELETE", kApprove, "", "delete"}};
  const std::string line = "quarnel-core: storage failure on world home/locked (";
  std::size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const HttpResponse response =
        http_request(server.port(), c.method, "/home/locked", c.body, c.headers);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "internal error: storage failure\n");
    ++lines;
    EXPECT_TRUE(server.wait_for_stderr(line + c.operation + "): ")) << server.stderr_text();
    EXPECT_EQ(count_of(server.stderr_text(), line), lines) << server.stderr_text();
  }
  // Failures within a second of the last line are held back; with no later failure to carry
  // their count, it gets a line of its own once the second has passed.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(http_request(server.port(), "GET", "/home/locked").status, 500);
  }
  const std::string held_back = " more storage failures since the last line\n";
  ASSERT_TRUE(server.wait_for_stderr(held_back)) << server.stderr_text();
  const std::string text = server.stderr_text();
  const std::size_t end = text.find(held_back);
  const std::size_t start =
      text.rfind("quarnel-core: ", end) + std::string("quarnel-core: ").size();
  EXPECT_GE(std::stoul(text.substr(start, end - start)), 3u) << text;
  EXPECT_EQ(http_request(server.port(), "GET", "/home/open").body, "stored");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_THAT(server.stderr_text(), HasSubstr("(Permission denied)"));
  EXPECT_THAT(server.stderr_text(), Not(HasSubstr("home/open")));
}

}  // namespace
}  // namespace quarnel_core::e2e
