// The HTTP surface as a whole: the input's bytes go over a loopback connection to the real server
// (Beast's parser, the router, the pipeline and the handlers over an engine on a temporary data
// root), and what comes back is read until the server closes.
//
// Checked for every input: the server closes the connection within a bound; everything it sent
// is a sequence of well-formed responses (a reset, or the end of a streamed body, may cut the last
// one short); no response is a 500; and unless the input carries a write-capable token, no world
// and no counter changed. With QUARNEL_FUZZ_SHOW set, each exchange is printed.
//
// The tokens are unknown to the fuzzer (and compared in constant time, so comparisons cannot leak
// them); an input presents one only through a placeholder that is replaced before sending:
// "{R}" the read token, "{W}" the write token, "{A}" the approve token, "{B}" Basic credentials
// carrying the write token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "engine_test_access.hpp"
#include "fuzz_support.hpp"
#include "server/http/header_controls.hpp"
#include "server/startup.hpp"
#include "server/state.hpp"
#include "state.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kReadToken = "r7Qm2xVd9LpKw4Zt8NcYh3BsF6JgEa1U";
constexpr std::string_view kWriteToken = "w5Hn8TqZ2RkXv7MdC4PjL9GyB3SfWe6A";
constexpr std::string_view kApproveToken = "a2Fk9WmQ6ZtLx3VcN8HrJ5DyP7BgSu4E";
// "Basic " then the Base64 of "fuzz:" and the write token.
constexpr std::string_view kBasicWrite =
    "Basic ZnV6ejp3NUhuOFRxWjJSa1h2N01kQzRQakw5R3lCM1NmV2U2QQ==";

// How long the server may take to answer everything and close; a hang fails the input.
constexpr auto kCloseBound = std::chrono::seconds(20);

// The engine and the server on a loopback port, built once for the whole run and never torn down.
class Server {
 public:
  Server() {
    std::string root = (std::filesystem::temp_directory_path() / "quarnel-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    data_root_ = root;

    EngineConfig config;
    config.data_root = data_root_ / "data";
    config.key = SecretBuffer("0123456789abcdef0123456789abcdef");
    config.tokens.read = SecretBuffer(kReadToken);
    config.tokens.write = SecretBuffer(kWriteToken);
    config.tokens.approve = SecretBuffer(kApproveToken);
    config.max_storage_bytes = 4 << 20;
    config.max_world_bytes = 16 << 10;
    config.max_memory_bytes = 1 << 20;
    config.max_listen_connections = 4;
    config.listen_replay_max = 16;
    config.read_cache_max_entries = 64;
    config.blocking_pool = &pool_;
    auto opened = open_engine(std::move(config));
    if (!opened.has_value()) {
      std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
      std::abort();
    }
    engine_ = *opened;
    app_ = make_app_state(engine_, 16 << 10, HeaderNameSet::parse("x-keep-*, x-one"),
                          HeaderNameSet::parse("x-keep-denied"));

    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    ServeOptions options;
    options.connection_threads = 1;
    auto never = [](asio::steady_timer& forever) -> asio::awaitable<void> {
      co_await forever.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io_,
                   serve_http(std::move(acceptor), io_.get_executor(), make_app_router(app_),
                              never(forever_), options),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    thread_.detach();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() = delete;  // lives until the process exits

  unsigned short port() const { return port_; }

  // What a write changes: the stored figures and the number of published changes.
  struct Written {
    StorageFigures figures;
    std::uint64_t published = 0;
    friend bool operator==(const Written&, const Written&) = default;
  };
  Written written() const {
    auto figures = engine_->storage_figures(true);
    if (!figures.has_value()) std::abort();
    return {*figures, test_support::engine_state(*engine_).listen_hub->sequence.load()};
  }

 private:
  std::filesystem::path data_root_;
  asio::thread_pool pool_{2};
  asio::io_context io_;
  asio::steady_timer forever_{io_, asio::steady_timer::time_point::max()};
  std::shared_ptr<Engine> engine_;
  AppState app_;
  unsigned short port_ = 0;
  std::thread thread_;
};

Server& running_server() {
  static Server* const instance = new Server();
  return *instance;
}

// The input with its placeholders replaced; `may_write` tells whether a write-capable one was.
std::string expand_tokens(std::string_view input, bool& may_write) {
  std::string out;
  may_write = false;
  for (std::size_t at = 0; at < input.size(); ++at) {
    const std::string_view next = input.substr(at, 3);
    std::string_view replacement;
    if (next == "{R}") replacement = kReadToken;
    if (next == "{W}") replacement = kWriteToken;
    if (next == "{A}") replacement = kApproveToken;
    if (next == "{B}") replacement = kBasicWrite;
    if (replacement.empty()) {
      out += input[at];
      continue;
    }
    may_write = may_write || next != "{R}";
    out += replacement;
    at += 2;
  }
  return out;
}

// The whole exchange on one connection: `request` sent (then the sending side shut), everything
// the server sends read until it closes. `reset` tells whether it ended with a reset.
std::string exchange(std::string_view request, unsigned short port, bool& reset) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that libFuzzer's timer signal cannot interrupt the connect half-way.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR);
    pollfd connecting{fd, POLLOUT, 0};
    while (::poll(&connecting, 1, -1) < 0) FUZZ_CHECK(errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0);
    if (error != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      FUZZ_CHECK(!"the server takes no connection");
    }
  }
  // Closed with a reset once everything is read, so that no port waits out TIME_WAIT: a long run
  // would otherwise use up the loopback's ephemeral ports.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);

  std::string answer;
  std::size_t sent = 0;
  bool shut = false;
  reset = false;
  const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  for (;;) {
    if (!shut && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0 && "the server neither answered nor closed");
    if (::poll(&watch, 1, static_cast<int>(left.count())) < 0) continue;
    if ((watch.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The server closed before taking everything: what is left is never read.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size();
    }
    if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        reset = true;
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// The methods of the requests in `request`, as the server's parser frames them (after the same
// scan of control bytes in header values), up to the first it cannot frame.
std::vector<http::verb> request_methods(std::string request) {
  std::vector<http::verb> methods;
  std::span<char> bytes(request);
  while (!bytes.empty()) {
    while (std::string_view(bytes.data(), bytes.size()).starts_with("\r\n")) {
      bytes = bytes.subspan(2);
    }
    HeaderControlScan controls;
    controls.scan(bytes);
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    parser.header_limit(16 * 1024);
    beast::error_code ec;
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) break;
    methods.push_back(parser.get().method());
    bytes = bytes.subspan(used);
    if (parser.is_done()) continue;
    // Skip the body with a parser that keeps none of it.
    http::request_parser<http::string_body> body(std::move(parser));
    body.body_limit(boost::none);
    body.eager(true);
    used = body.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !body.is_done()) break;
    bytes = bytes.subspan(used);
  }
  return methods;
}

// Every byte the server sent belongs to a well-formed response; only a reset may cut the last.
void check_answers(std::string_view answer, const std::vector<http::verb>& methods, bool reset) {
  std::size_t final_responses = 0;
  while (!answer.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    parser.eager(true);
    const bool head =
        final_responses < methods.size() && methods[final_responses] == http::verb::head;
    parser.skip(head);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(answer.data(), answer.size()), ec);
    if (ec == http::error::need_more || (!ec && !parser.is_done())) {
      // A body that runs to the close, or one cut short. A streamed (chunked) body ends where the
      // server noticed the client's shut sending side and took it for the client going away.
      const bool streamed = parser.is_header_done() && parser.chunked();
      parser.put_eof(ec);
      if (ec) FUZZ_CHECK((reset || streamed) && "a response cut short");
      break;
    }
    FUZZ_CHECK(!ec && "a malformed response");
    const unsigned status = parser.get().result_int();
    FUZZ_CHECK(status >= 100 && status <= 599);
    FUZZ_CHECK(status != 500 && "an internal error");
    const unsigned version = parser.get().version();
    FUZZ_CHECK(version == 10 || version == 11);
    if (status >= 200) ++final_responses;
    answer.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = running_server();
  bool may_write = false;
  const std::string request = expand_tokens(fuzz::input_text(data, size), may_write);
  const Server::Written before = s.written();
  bool reset = false;
  const std::string answer = exchange(request, s.port(), reset);
  static const bool show = std::getenv("QUARNEL_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, ">>>>\n%s\n<<<<\n%s\n", request.c_str(), answer.c_str());
  check_answers(answer, request_methods(request), reset);
  if (!may_write) FUZZ_CHECK(s.written() == before && "a write without a write token");
  return 0;
}
