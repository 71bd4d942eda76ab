// Requests whose body the server does not use, through the real router over a real engine: a
// request refused whatever its body, and one whose handler never reads a body, is answered
// without waiting for that body (and without an interim 100 Continue), and its connection then
// closes; a write that will be served still gets its interim answer and stores its body.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "server/http/serve.hpp"
#include "server/startup.hpp"
#include "server/state.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Far beyond the two seconds the server discards an unread body for after its answer, far below
// the minute a body may go without a byte.
constexpr auto kMaxTestWait = 20s;
constexpr std::uint64_t kMaxWorldBytes = 1 << 20;
// Within the cap: refusing it is not the body cap's doing.
constexpr std::string_view kAnnounced = "Content-Length: 100000\r\n";

constexpr std::string_view kWriteToken = "write-token";
constexpr std::string_view kApproveToken = "approve-token";

// The real router over an engine with a write and an approve token, served on 127.0.0.1.
class AppServer {
 public:
  AppServer() {
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    config.tokens.write = SecretBuffer(kWriteToken);
    config.tokens.approve = SecretBuffer(kApproveToken);
    config.max_world_bytes = kMaxWorldBytes;
    config.blocking_pool = &pool_;
    auto opened = open_engine(std::move(config));
    if (!opened.has_value()) throw std::runtime_error(opened.error().to_string());
    engine_ = *opened;
    app_ =
        make_app_state(engine_, kMaxWorldBytes, HeaderNameSet::parse(""), HeaderNameSet::parse(""));

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto shutdown = [](asio::steady_timer& signal,
                       std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
      co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
      engine->signal_shutdown();
    }(stop_signal_, engine_);
    ServeOptions options;
    options.connection_threads = 2;
    served_ = asio::co_spawn(io_,
                             serve_http(std::move(acceptor), io_.get_executor(),
                                        make_app_router(app_), std::move(shutdown), options),
                             asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  // A throw while stopping fails the test run, which is what a test wants.
  ~AppServer() {  // NOLINT(bugprone-exception-escape)
    asio::post(io_, [this] { stop_signal_.cancel(); });
    EXPECT_EQ(served_.wait_for(kMaxTestWait), std::future_status::ready);
    work_.reset();
    thread_.join();
    pool_.join();
  }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  test_support::TempDir dir_;
  asio::thread_pool pool_{2};
  std::shared_ptr<Engine> engine_;
  AppState app_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer stop_signal_{io_, asio::steady_timer::time_point::max()};
  std::future<Result<void, std::string>> served_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// A client connection on a blocking socket, read with a deadline.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // False once the server has closed the connection (a send after its close is reset).
  bool try_send(std::string_view bytes) {
    return ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything the server sends until it closes; nothing when it has not closed by `deadline`.
  std::optional<std::string> read_to_close(std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd watched{socket_.native_handle(), POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return out;  // closed (or reset after the answer)
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads until `out` holds `count` bytes (or the server closed, or `deadline` passed).
  std::string read_some(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{socket_.native_handle(), POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n =
          ::recv(socket_.native_handle(), buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

TEST(UnreadBody, RequestsThatDoNotUseTheirBodyAreAnsweredWithoutIt) {
  const struct Case {
    const char* name;
    std::string head;  // request line and fields, before the announced length
    const char* status_line;
    const char* body_start;
  } cases[] = {
      {"PUT without a token", "PUT /home/a HTTP/1.1\r\n", "HTTP/1.1 401",
       "auth required: write requires token"},
      {"POST without a token", "POST /home/a HTTP/1.1\r\n", "HTTP/1.1 401",
       "auth required: write requires token"},
      {"PUT to a protected world with the write token",
       "PUT /etc/a HTTP/1.1\r\n" + bearer(kWriteToken), "HTTP/1.1 401",
       "auth required: write requires token"},
      {"POST to a protected world with the write token",
       "POST /var/log/x HTTP/1.1\r\n" + bearer(kWriteToken), "HTTP/1.1 401",
       "auth required: write requires token"},
      {"DELETE with the write token", "DELETE /home/a HTTP/1.1\r\n" + bearer(kWriteToken),
       "HTTP/1.1 401", "auth required: delete requires token"},
      {"DELETE of the ledger", "DELETE /var/log/deletes HTTP/1.1\r\n" + bearer(kApproveToken),
       "HTTP/1.1 401", "auth required: delete ledger is append-only"},
      {"PUT to a bad path", "PUT /a/../b HTTP/1.1\r\n" + bearer(kWriteToken), "HTTP/1.1 400",
       "bad request: world path contains dot"},
      {"PUT to a reserved root", "PUT /tmp HTTP/1.1\r\n" + bearer(kWriteToken), "HTTP/1.1 400",
       "bad request: world path is a reserved namespace root"},
      {"PUT with an If-Match it cannot read",
       "PUT /home/a HTTP/1.1\r\nIf-Match: \"x\x7f\"\r\n" + bearer(kWriteToken), "HTTP/1.1 400",
       "bad request: If-Match holds a byte"},
      {"POST with an If-None-Match it cannot read",
       "POST /home/a HTTP/1.1\r\nIf-None-Match: \"\x80\"\r\n" + bearer(kWriteToken), "HTTP/1.1 400",
       "bad request: If-None-Match holds a byte"},
      {"a method a world does not take", "PATCH /home/a HTTP/1.1\r\n" + bearer(kWriteToken),
       "HTTP/1.1 405", "method not allowed"},
      {"GET with a body", "GET /home/a HTTP/1.1\r\n", "HTTP/1.1 404", "world not found"},
      {"HEAD with a body", "HEAD /home/a HTTP/1.1\r\n", "HTTP/1.1 404", ""},
      {"OPTIONS with a body", "OPTIONS /home/a HTTP/1.1\r\n", "HTTP/1.1 204", ""},
      {"a world the data root cannot hold",
       "PUT /home/" + std::string(300, 'w') + " HTTP/1.1\r\n" + bearer(kWriteToken), "HTTP/1.1 400",
       "bad request: world path is too long"},
      {"a status resource with a body", "GET /proc/version HTTP/1.1\r\n", "HTTP/1.1 200", ""},
      {"a listen stream with a body", "HEAD /listen/home/a HTTP/1.1\r\n", "HTTP/1.1 405", ""},
  };
  AppServer server;
  // Every request at once, so that a server waiting for bodies keeps them all waiting together.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(c.head + "Host: x\r\n" + std::string(kAnnounced) +
                         "Expect: 100-continue\r\n\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    const std::optional<std::string> raw = clients[i]->read_to_close(deadline);
    if (!raw) {
      ADD_FAILURE() << c.name << ": not answered and closed";
      continue;
    }
    EXPECT_EQ(raw->rfind(c.status_line, 0), 0u) << c.name << ": " << *raw;
    EXPECT_EQ(raw->find("100 Continue"), std::string::npos) << c.name << ": " << *raw;
    const std::size_t body = raw->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.name << ": " << *raw;
    const std::string_view start(c.body_start);
    EXPECT_EQ(raw->substr(body + 4, start.size()), start) << c.name << ": " << *raw;
  }
}

TEST(UnreadBody, ABodyTrickledAfterARefusalDoesNotHoldTheConnection) {
  AppServer server;
  Client client(server.port());
  client.send("PUT /home/a HTTP/1.1\r\nHost: x\r\n" + std::string(kAnnounced) + "\r\n");
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  EXPECT_EQ(client.read_some(12, deadline), "HTTP/1.1 401");
  // What still arrives is discarded for a bounded while only, however slowly it comes.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !client.try_send("x");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
}

// A body that came whole with its header costs nothing to skip: the connection serves on.
TEST(UnreadBody, ARefusalWhoseBodyCameWithItsHeaderKeepsTheConnection) {
  AppServer server;
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  for (const char* head :
       {"PUT /home/a HTTP/1.1\r\n", "GET /home/a HTTP/1.1\r\n", "DELETE /home/a HTTP/1.1\r\n"}) {
    Client client(server.port());
    client.send(std::string(head) + "Host: x\r\nContent-Length: 5\r\n\r\nhello" +
                "OPTIONS /home/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::optional<std::string> raw = client.read_to_close(deadline);
    ASSERT_TRUE(raw.has_value()) << head;
    EXPECT_NE(raw->find("HTTP/1.1 204"), std::string::npos) << head << *raw;
  }
}

TEST(UnreadBody, LengthBeyondTheCapIsStill413BeforeAnyOtherCheck) {
  AppServer server;
  for (const char* method : {"PUT", "GET"}) {
    Client client(server.port());
    client.send(std::string(method) + " /home/a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(kMaxWorldBytes + 1) + "\r\n\r\n");
    const std::optional<std::string> raw =
        client.read_to_close(std::chrono::steady_clock::now() + kMaxTestWait);
    ASSERT_TRUE(raw.has_value()) << method;
    EXPECT_EQ(raw->rfind("HTTP/1.1 413", 0), 0u) << method << ": " << *raw;
  }
}

TEST(UnreadBody, AWriteThatWillBeServedGetsItsInterimAnswerAndStoresItsBody) {
  AppServer server;
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  Client writer(server.port());
  writer.send("PUT /home/a HTTP/1.1\r\nHost: x\r\n" + bearer(kWriteToken) +
              "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(writer.read_some(kContinue.size(), deadline), kContinue);
  writer.send("hello");
  const std::string created = writer.read_some(12, deadline);
  EXPECT_EQ(created, "HTTP/1.1 201");

  Client reader(server.port());
  reader.send("GET /home/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::optional<std::string> raw = reader.read_to_close(deadline);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->rfind("HTTP/1.1 200", 0), 0u) << *raw;
  EXPECT_EQ(raw->substr(raw->size() - 9), "\r\n\r\nhello") << *raw;
}

}  // namespace
}  // namespace quarnel_core::server
