// The listen stream through the real binary and a real client: `curl -N` follows live events,
// reconnects with Last-Event-ID and gets the missed ones replayed, each event once; Ctrl-C ends
// the open stream so that the server still exits with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_process.hpp"
#include "sse_stream.hpp"

namespace quarnel_core::e2e {
namespace {

using test_support::SseMessage;
using test_support::SseReader;

// `curl -N -v` as a child whose output is read while it runs: the body from its standard output,
// the answer's header from its trace on standard error (curl holds back a header it prints on
// standard output until the body's first bytes, which would hide when the stream was opened).
class CurlStream {
 public:
  explicit CurlStream(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      std::vector<std::string> all = {"curl", "-N", "-s", "-S", "-v"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      argv.reserve(all.size() + 1);
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("curl", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~CurlStream() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  // Reads until `done` holds; false when the output ended or time ran out first.
  bool read_until(const std::function<bool(const CurlStream&)>& done,
                  std::chrono::milliseconds timeout = kProcessWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (ended_ || left.count() <= 0) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, err_ended_ ? short{0} : short{POLLIN}, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      if (p[1].revents != 0) {
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) err_ended_ = true;
        if (n > 0) trace_.append(buf, static_cast<std::size_t>(n));
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) ended_ = true;
        if (n > 0) sse_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    return true;
  }

  // Waits for curl to end by itself; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds timeout = kProcessWait) {
    read_until([](const CurlStream& c) { return c.ended_; }, timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_status_;
      }
      ::usleep(10'000);
    }
    return -1;
  }

  // The client goes away.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exit_status_ = -1;
  }

  // The answer's header lines as curl traced them ("< name: value"), once the empty line that
  // ends them has come.
  bool header_done() const { return trace_.find("\n< \r\n") != std::string::npos; }
  std::string header() const {
    std::string lines;
    for (std::size_t at = trace_.find("\n< "); at != std::string::npos;
         at = trace_.find("\n< ", at + 1)) {
      lines += trace_.substr(at + 3, trace_.find('\n', at + 1) - at - 2);
    }
    return lines;
  }
  const std::vector<SseMessage>& events() const { return sse_.messages(); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  bool err_ended_ = false;
  std::string trace_;
  std::optional<int> exit_status_;
  SseReader sse_;
};

const ServerProcess::Env kTokens = {{"QUARNEL_WRITE_TOKEN", "writer"}};

// PUTs a small body; the world's entity tag as events carry it (the ETag without its quotes).
std::string put(const ServerProcess& server, const std::string& world) {
  const HttpResponse answer =
      http_request(server.port(), "PUT", "/" + world, "x", {{"Authorization", "Bearer writer"}});
  EXPECT_EQ(answer.status / 100, 2u) << world;
  const std::string etag = answer.headers.count("etag") ? answer.headers.at("etag") : "";
  return etag.size() >= 2 ? etag.substr(1, etag.size() - 2) : etag;
}

std::vector<std::string> ids_of(const std::vector<SseMessage>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const SseMessage& e : events) ids.push_back(e.id.value_or("none"));
  return ids;
}

TEST(ListenHttp, CurlFollowsLiveEventsThenResumesWithLastEventId) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/listen/tmp/*";

  std::vector<std::string> etags;
  {
    CurlStream live({url});
    // The answer's header comes once the subscription is open.
    ASSERT_TRUE(live.read_until([](const CurlStream& c) { return c.header_done(); }));
    std::string header = live.header();
    for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(header.rfind("http/1.1 200 ok\r\n", 0), 0u) << header;
    EXPECT_NE(header.find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << header;

    put(server, "home/not-matched");
    for (const char* world : {"tmp/e1", "tmp/e2", "tmp/e3"}) etags.push_back(put(server, world));
    ASSERT_TRUE(live.read_until([](const CurlStream& c) { return c.events().size() >= 3; }));
    ASSERT_EQ(ids_of(live.events()), (std::vector<std::string>{"2", "3", "4"}));
    for (std::size_t i = 0; i < 3; ++i) {
      const SseMessage& e = live.events()[i];
      EXPECT_EQ(e.event, "put");
      EXPECT_EQ(e.data,
                "path: /tmp/e" + std::to_string(i + 1) + "\nmethod: PUT\netag: " + etags[i]);
    }
    live.kill();
  }

  // Missed while no client listened.
  etags.push_back(put(server, "tmp/e4"));
  etags.push_back(put(server, "tmp/e5"));

  CurlStream resumed({"-H", "Last-Event-ID: 4", url});
  ASSERT_TRUE(resumed.read_until([](const CurlStream& c) { return c.events().size() >= 2; }));
  put(server, "tmp/e6");
  ASSERT_TRUE(resumed.read_until([](const CurlStream& c) { return c.events().size() >= 3; }));
  EXPECT_EQ(ids_of(resumed.events()), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(resumed.events()[0].data, "path: /tmp/e4\nmethod: PUT\netag: " + etags[3]);
  EXPECT_EQ(resumed.events()[2].data.rfind("path: /tmp/e6\n", 0), 0u);

  // Ctrl-C ends the open stream: curl sees a complete body, the server drains and exits 0.
  EXPECT_EQ(server.interrupt_and_wait(), 0) << server.stderr_text();
  EXPECT_EQ(resumed.wait_exit(), 0);
  EXPECT_EQ(resumed.events().size(), 3u);
}

TEST(ListenHttp, ABadLastEventIdMeansNoReplay) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  put(server, "tmp/a");
  CurlStream stream({"-H", "Last-Event-ID: -1",
                     "http://127.0.0.1:" + std::to_string(server.port()) + "/listen/*"});
  ASSERT_TRUE(stream.read_until([](const CurlStream& c) { return c.header_done(); }));
  put(server, "tmp/b");
  ASSERT_TRUE(stream.read_until([](const CurlStream& c) { return !c.events().empty(); }));
  EXPECT_EQ(ids_of(stream.events()), (std::vector<std::string>{"2"}));
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_EQ(stream.wait_exit(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
