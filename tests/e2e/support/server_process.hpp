// The real quarnel-core binary as a child process for end-to-end tests: started with exactly the
// given environment (nothing inherited but the sanitizers' option variables), a fresh data root
// and a free port unless the caller sets them, its standard error captured, stopped with SIGINT
// or SIGTERM.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace quarnel_core::e2e {

inline constexpr auto kProcessWait = std::chrono::seconds(20);

// A TCP port nobody listened on a moment ago, outside the range the kernel gives client sockets.
unsigned short free_port();
// The same for UDP.
unsigned short free_udp_port();

class ServerProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // QUARNEL_KEY, QUARNEL_DATA and QUARNEL_PORT get test values unless `env` has them;
  // `bare` starts the binary with `env` alone. `open_file_limit` sets the child's RLIMIT_NOFILE
  // (soft and hard) before the program starts. `run_as` runs the program as that user and group
  // id, without supplementary groups (the test must be privileged to switch).
  explicit ServerProcess(Env env, bool bare = false,
                         std::optional<rlimit> open_file_limit = std::nullopt,
                         std::optional<uid_t> run_as = std::nullopt);
  ~ServerProcess();  // kills a child that is still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error holds `text`; false when the process ended or time ran out.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = kProcessWait);
  // Waits for the banner (serving has begun). A server whose picked port another test took
  // before it could bind starts again on another port.
  bool wait_until_serving();
  std::string stderr_text();

  // Sends SIGINT and waits for the exit; returns the exit status (-1 after a signal/timeout).
  int interrupt_and_wait();
  // The same with SIGTERM, as a service manager stops a service.
  int terminate_and_wait();
  // Waits for the exit without signalling.
  int wait_exit(std::chrono::milliseconds timeout = kProcessWait);

  unsigned short port() const { return port_; }

  // Where a server's port comes from when `env` names none (`free_port`); tests of this class
  // replace it.
  using PortPicker = std::function<unsigned short()>;
  static PortPicker& port_picker();
  pid_t pid() const { return pid_; }
  const std::string& data_root() const { return data_root_; }
  const Env& env() const { return env_; }

 private:
  void spawn();
  // After a start that found its picked port taken, starts again on another; false otherwise.
  bool respawn_on_a_taken_port();
  void read_stderr(int fd);

  std::unique_ptr<test_support::TempDir> data_dir_;
  Env env_;
  std::optional<rlimit> open_file_limit_;
  std::optional<uid_t> run_as_;
  bool port_picked_ = false;  // QUARNEL_PORT was picked here, so another may replace it
  int respawns_ = 0;
  std::string data_root_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

// One HTTP/1.1 exchange on a new connection to 127.0.0.1:port.
struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lowercase names; the last value wins
  std::string body;
};
HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::map<std::string, std::string>& headers = {});

// Runs curl with `args` (after "-s -S -i") and returns its standard output.
std::string run_curl(const std::string& args);

}  // namespace quarnel_core::e2e
