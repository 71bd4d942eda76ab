/*
 * Runs the server binary as a forked child with an environment built only from env_ plus the
 * sanitizer option variables. Its standard error goes through a pipe into stderr_, which a reader
 * thread fills and announces through a condition variable, while stdout and stdin go to /dev/null.
 * The constructor fills in a missing key, data root and port, then calls spawn. wait_until_serving
 * waits for the summary text, starts again when a picked port was taken, and then checks that the
 * serving loop answers. wait_exit reaps the child and joins the reader. The free functions pick
 * ports and drive one HTTP/1.1 exchange or one curl run.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <vector>

namespace quarnel_core::e2e {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Below the kernel's ephemeral range (32768 and up here), which every client socket of every test
// draws its source port from: a port picked there could be taken by a connection before the
// server binds it. Here only another pick can take it, and a server start retries on that.
constexpr unsigned kFirstPickedPort = 20000;
// Exclusive upper bound, so picks fall in 20000..32767.
constexpr unsigned kPastPickedPorts = 32768;

// Tries up to 100 random ports, binding a loopback probe to each. The first bind that succeeds
// returns its port, and the probe closes on return, so the port is free but not held.
template <class Protocol>
unsigned short pick_free_port() {
  // Mixing in the pid gives test processes started at the same moment different sequences;
  // thread_local keeps threads from sharing one engine.
  thread_local std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> port(kFirstPickedPort, kPastPickedPorts - 1);
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    typename Protocol::socket probe(io);
    boost::system::error_code ec;
    probe.open(Protocol::v4(), ec);
    const auto picked = static_cast<unsigned short>(port(draw));
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), picked}, ec);
    if (!ec) return picked;
  }
  // After 100 failed tries the kernel picks the port (port 0), and that port lies inside the
  // ephemeral range the picks avoid.
  typename Protocol::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

}  // namespace

unsigned short free_port() { return pick_free_port<tcp>(); }

unsigned short free_udp_port() { return pick_free_port<asio::ip::udp>(); }

// A function-local static returned by reference, so a test can swap in its own picker and put the
// usual one back afterwards.
ServerProcess::PortPicker& ServerProcess::port_picker() {
  static PortPicker picker = free_port;
  return picker;
}

ServerProcess::ServerProcess(Env env, bool bare, std::optional<rlimit> open_file_limit,
                             std::optional<uid_t> run_as)
    : env_(std::move(env)), open_file_limit_(open_file_limit), run_as_(run_as) {
  if (!bare) {
    if (!env_.count("QUARNEL_KEY")) env_["QUARNEL_KEY"] = test_support::kTestKey;
    if (!env_.count("QUARNEL_DATA")) {
      // The TempDir lives as long as this object; the data root is its "data" subdirectory.
      data_dir_ = std::make_unique<test_support::TempDir>();
      env_["QUARNEL_DATA"] = (data_dir_->path() / "data").string();
    }
    if (!env_.count("QUARNEL_PORT")) {
      env_["QUARNEL_PORT"] = std::to_string(port_picker()());
      // Only a port picked here may be replaced on respawn; a port the caller set is never
      // changed.
      port_picked_ = true;
    }
  }
  // data_root_ stays empty for a bare start that names no data root.
  if (auto it = env_.find("QUARNEL_DATA"); it != env_.end()) data_root_ = it->second;
  spawn();
}

void ServerProcess::spawn() {
  // atoi yields 0 for a value that is not a number.
  if (auto it = env_.find("QUARNEL_PORT"); it != env_.end()) {
    port_ = static_cast<unsigned short>(std::atoi(it->second.c_str()));
  }
  std::vector<std::string> entries;
  entries.reserve(env_.size());
  for (const auto& [name, value] : env_)
    entries.push_back(std::string(name).append("=").append(value));
  // Sanitizer builds keep their runtime options; the program itself never reads these.
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // envp points into the buffers of entries, so entries must not change until after execve.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the read end out of the program; the write end survives as stderr only
  // because the descriptor dup2 creates does not carry that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, the exit codes 126 (rlimit), 125 (identity switch) and 127 (exec) stand apart
  // from the program's own 0 and 1.
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDIN_FILENO);
    if (open_file_limit_ && ::setrlimit(RLIMIT_NOFILE, &*open_file_limit_) != 0) ::_exit(126);
    // Supplementary groups and the gid have to be dropped before setuid, because they cannot be
    // changed once root is given up.
    if (run_as_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*run_as_) != 0 || ::setuid(*run_as_) != 0)) {
      ::_exit(125);
    }
    char* argv[] = {const_cast<char*>(QUARNEL_BINARY), nullptr};
    ::execve(QUARNEL_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The write end was closed just above, so the reader sees end of file once the child's copy
  // closes.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
}

// Starts again only for a picked port, fewer than 4 times, and only when the child exited with
// status 1 after reporting "Address already in use".
bool ServerProcess::respawn_on_a_taken_port() {
  constexpr int kMaxRespawns = 4;
  if (!port_picked_ || respawns_ >= kMaxRespawns) return false;
  if (stderr_text().find("Address already in use") == std::string::npos) return false;
  // wait_exit also joins the old reader thread, which must happen before spawn assigns reader_ a
  // new thread.
  if (wait_exit() != 1) return false;  // a start that cannot bind its port exits at once
  {
    std::lock_guard lock(mutex_);
    stderr_.clear();
    stderr_closed_ = false;
  }
  // Cleared so that wait_exit and the destructor act on the new child.
  exit_status_.reset();
  ++respawns_;
  env_["QUARNEL_PORT"] = std::to_string(port_picker()());
  spawn();
  return true;
}

// Only a child that has not been reaped is killed; the reader then ends because the child's death
// closes the pipe.
ServerProcess::~ServerProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::read_stderr(int fd) {
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried; any other error, like end of file, ends capture.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      // The closed flag lets waiters stop early rather than sit out their timeout.
      stderr_closed_ = true;
      changed_.notify_all();
      break;
    }
    stderr_.append(buf.data(), static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait ends on the text, on the pipe closing, or on the timeout; the second find turns
  // "closed without the text" into false.
  return changed_.wait_for(lock, timeout, [&] {
    return stderr_.find(text) != std::string::npos || stderr_closed_;
  }) && stderr_.find(text) != std::string::npos;
}

bool ServerProcess::wait_until_serving() {
  // Another test may take the picked port between the pick and the server's bind.
  while (!wait_for_stderr("auth:\n")) {
    if (!respawn_on_a_taken_port()) return false;
  }
  // The listener is bound before the banner; a connection that the server closes after the
  // HTTP/2 preface proves the serving loop (and with it the interrupt handler) is running,
  // without drawing a request id.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return false;
  // A 20-second receive timeout keeps a server that never closes the connection from hanging the
  // test; the timeout error then fails the check below.
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  asio::write(socket, asio::buffer(kPreface.data(), kPreface.size()), ec);
  if (ec) return false;
  char scratch[64];
  while (!ec) socket.read_some(asio::buffer(scratch), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string ServerProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Polls waitpid every 10 ms until the deadline. A finished status is cached; a timeout returns -1
// without caching, so a later call can still reap the child.
int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit by signal is recorded as -1.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (reader_.joinable()) reader_.join();
      if (WIFSIGNALED(status)) {
        // Say which signal ended it and what it printed, so that a failing test shows the cause.
        std::cerr << "server process ended by signal " << WTERMSIG(status)
                  << "; its standard error:\n"
                  << stderr_text() << std::endl;
      }
      return *exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::interrupt_and_wait() {
  ::kill(pid_, SIGINT);
  return wait_exit();
}

int ServerProcess::terminate_and_wait() {
  ::kill(pid_, SIGTERM);
  return wait_exit();
}

// The connect and write overloads used here throw on failure.
HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers)
    request.append(name).append(": ").append(value).append("\r\n");
  // PUT and POST always carry Content-Length, so an empty body is sent as Content-Length: 0.
  if (!body.empty() || method == "PUT" || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Removes Beast's default body limit so that large bodies can be read.
  parser.body_limit(boost::none);
  // A HEAD response may announce a Content-Length with no body following, so body parsing is
  // skipped.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // Names are lowercased and a repeated name overwrites the earlier value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers[name] = std::string(field.value());
  }
  response.body = parser.get().body();
  return response;
}

std::string run_curl(const std::string& args) {
  // args go into a shell command as they are, so callers do their own quoting; 2>&1 puts the
  // errors that -S shows into the returned text.
  std::string command = "curl -s -S -i " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace quarnel_core::e2e
