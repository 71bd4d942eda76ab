// Clients that hold a connection by being slow: a body that trickles in, a response the client
// stops taking, every connection busy when a new client comes, and a stop that such clients would
// hold open. Deadlines are read on a clock that moves only when a test moves it; the watchdog
// still wakes on the real one, once per header timeout, so each step gives it a few looks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/serve.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kMaxTestWait = 10s;
constexpr auto kTimeout = 50ms;  // the header timeout: the watchdog looks at least this often
constexpr auto kWatchdogLooks = 2 * kTimeout;
constexpr std::size_t kBigBytes = std::size_t{8} * 1024 * 1024;  // far more than sockets hold

std::atomic<std::int64_t> g_clock_ns{0};

std::chrono::steady_clock::time_point manual_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_clock_ns.load()));
}

void advance_clock(std::chrono::steady_clock::duration by) {
  g_clock_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

// A streamed body that never ends: one piece after another, as fast as they are taken.
class EndlessStream final : public BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    co_return std::string(std::size_t{16} * 1024, 'e');
  }
};

class ServeSlowClientTest : public ::testing::Test {
 protected:
  // "/body" collects its body and answers with its size, "/big" answers far more than a socket
  // holds, "/endless" streams without end, "/slow" waits until the test opens the gate; anything
  // else is answered "ok".
  void start(ServeOptions options) {
    options.header_clock = &manual_clock;
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto shutdown = [](asio::steady_timer& signal) -> asio::awaitable<void> {
      co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }(stop_signal_);
    HttpRouter router = [this](Request& request,
                               BodyCollector& body) -> asio::awaitable<RoutedResponse> {
      ++handled_;
      Response response{http::status::ok, request.version()};
      const std::string_view target = request.target();
      if (target == "/body") {
        auto collected = co_await body.collect(std::uint64_t{1} << 20);
        if (!collected.has_value()) co_return body_error_response(collected.error(), 11);
        response.body() = "got " + std::to_string(collected->size());
      } else if (target == "/big") {
        response.body().assign(kBigBytes, 'b');
      } else if (target == "/endless") {
        co_return RoutedResponse(std::move(response), std::make_unique<EndlessStream>());
      } else if (target == "/slow") {
        slow_entered_.set_value();
        co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        slow_finished_ = true;
      } else {
        response.body() = "ok";
      }
      co_return response;
    };
    served_ = asio::co_spawn(io_,
                             serve_http(std::move(acceptor), io_.get_executor(), std::move(router),
                                        std::move(shutdown), std::move(options)),
                             asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    open_gate();
    stop();
    if (served_.valid()) {
      EXPECT_EQ(served_.wait_for(kMaxTestWait), std::future_status::ready);
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void stop() {
    asio::post(io_, [this] { stop_signal_.cancel(); });
  }
  void open_gate() {
    asio::post(io_, [this] { gate_.cancel(); });
  }

  // A client whose receive buffer is as small as the system allows, so that a response it does
  // not read soon fills everything between it and the server.
  tcp::socket connect(bool small_receive_buffer = false) {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    if (small_receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  static void send(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  }

  // A share of two: one connection whose handler runs, one whose body of 100,000 bytes has had
  // `sent` of them when the clock has moved 3 s past its start (500 bytes a second, no grace).
  tcp::socket fill_house_with_a_body(std::size_t sent) {
    ServeOptions options;
    options.max_connections = 2;
    options.header_timeout = std::chrono::hours(1);  // only the share ends a connection
    options.body_grace = std::chrono::hours(1);
    options.body_min_rate = 500;
    start(options);
    busy_ = connect();
    send(*busy_, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(slow_entered_.get_future().wait_for(kMaxTestWait), std::future_status::ready);
    tcp::socket body = connect();
    send(body, "PUT /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    send(body, std::string(sent, 'x'));
    std::this_thread::sleep_for(kWatchdogLooks);  // the server has read what was sent
    advance_clock(std::chrono::seconds(3));
    return body;
  }

  // What has arrived, without waiting; true once the server has closed the connection.
  static bool take_arrived(tcp::socket& socket, std::string& out) {
    socket.non_blocking(true);
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
    }
  }

  // Reads until the server closes (true), or until `wait` has passed (false).
  static bool read_to_close(tcp::socket& socket, std::string& out,
                            std::chrono::steady_clock::duration wait = kMaxTestWait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < give_up) {
      if (take_arrived(socket, out)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Moves the clock by `step` and gives the watchdog time to look, until `done` or the test's
  // wait has passed; `done`'s last answer.
  template <class Done>
  static bool step_until(std::chrono::steady_clock::duration step, Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kMaxTestWait;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done()) return true;
      advance_clock(step);
      std::this_thread::sleep_for(kWatchdogLooks);
    }
    return done();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer stop_signal_{io_, asio::steady_timer::time_point::max()};
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
  std::promise<void> slow_entered_;
  std::atomic<bool> slow_finished_{false};
  std::atomic<int> handled_{0};
  std::future<Result<void, std::string>> served_;
  std::thread thread_;
  asio::io_context client_io_;
  std::optional<tcp::socket> busy_;
  unsigned short port_ = 0;
};

// Every framing and method of a request with a body: one that keeps sending a byte well within
// the wait for a next byte, but falls behind the minimum rate, is closed without an answer once
// its grace has passed; one that keeps up is served, however long it takes.
TEST_F(ServeSlowClientTest, BodyFallingBehindTheMinimumRateIsClosedWithoutAnAnswer) {
  ServeOptions options;
  options.header_timeout = std::chrono::hours(1);  // no wait for a next byte passes it
  options.body_grace = 4 * kTimeout;
  options.body_min_rate = 1000;  // a step of half a timeout earns 25 bytes
  start(options);
  struct Case {
    const char* name;
    std::string header;
    std::size_t bytes_per_step;
    bool served;
  };
  const std::string length = "Content-Length: 100000\r\n\r\n";
  const Case cases[] = {
      {"GET with a body", "GET /body HTTP/1.1\r\nHost: x\r\n" + length, 1, false},
      {"PUT with a token",
       "PUT /body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer writer\r\n" + length, 1, false},
      {"POST in chunks",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n", 1, false},
      {"DELETE with a body", "DELETE /body HTTP/1.1\r\nHost: x\r\n" + length, 1, false},
      {"PUT that keeps up",
       "PUT /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n", 100,
       true},
  };
  struct Client {
    tcp::socket socket;
    std::string arrived;
    std::size_t sent = 0;
    bool closed = false;
  };
  std::vector<Client> clients;
  for (const Case& c : cases) {
    clients.push_back({connect(), {}});
    send(clients.back().socket, c.header);
  }
  const bool all_closed = step_until(kTimeout / 2, [&] {
    bool all = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      if (!client.closed) client.closed = take_arrived(client.socket, client.arrived);
      if (client.closed) continue;
      all = false;
      const std::size_t total = cases[i].served ? 2000 : 100000;
      const std::size_t n = std::min(cases[i].bytes_per_step, total - client.sent);
      boost::system::error_code ec;  // the server may have closed meanwhile
      asio::write(client.socket, asio::buffer(std::string(n, 'x')), ec);
      client.sent += n;
    }
    return all;
  });
  EXPECT_TRUE(all_closed);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (cases[i].served) {
      EXPECT_EQ(clients[i].arrived.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cases[i].name;
      EXPECT_TRUE(clients[i].arrived.ends_with("got 2000")) << cases[i].name;
      // Well past the grace: the body's pace, not its time, decided.
      EXPECT_GT(clients[i].sent / cases[i].bytes_per_step, 8u) << cases[i].name;
    } else {
      EXPECT_EQ(clients[i].arrived, "") << cases[i].name;
    }
  }
}

// A response whose client takes nothing closes after the send timeout, a whole one as well as a
// streamed one (a listen stream is one). The stop is what shows it: with a grace far longer than
// the test, only the send timeout can end those connections.
TEST_F(ServeSlowClientTest, ResponseTheClientStopsTakingIsClosed) {
  ServeOptions options;
  options.header_timeout = std::chrono::hours(1);
  options.send_timeout = 4 * kTimeout;
  options.stop_grace = std::chrono::hours(1);
  start(options);
  const char* const targets[] = {"/big", "/endless"};
  std::vector<tcp::socket> clients;
  for (const char* target : targets) {
    clients.push_back(connect(/*small_receive_buffer=*/true));
    send(clients.back(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string start(12, '\0');
    asio::read(clients.back(), asio::buffer(start));
    EXPECT_EQ(start, "HTTP/1.1 200") << target;
  }
  stop();
  EXPECT_TRUE(step_until(kTimeout, [this] {
    return served_.wait_for(0s) == std::future_status::ready;
  })) << "a response nobody reads still holds its connection";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string rest;
    EXPECT_TRUE(read_to_close(clients[i], rest)) << targets[i];
    EXPECT_LT(rest.size(), kBigBytes) << targets[i];
  }
}

// With every connection of the share busy, whatever it is busy with, a new client is answered
// 503 at once instead of waiting for one of them to end; the busy ones go on.
TEST_F(ServeSlowClientTest, ClientBeyondAShareOfBusyConnectionsGets503AtOnce) {
  ServeOptions options;
  options.max_connections = 4;
  options.header_timeout = std::chrono::hours(1);  // only the test ends a connection
  start(options);
  tcp::socket running = connect();
  send(running, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered_.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  tcp::socket body_due = connect();
  send(body_due,
       "PUT /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(body_due, asio::buffer(interim));
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  std::vector<tcp::socket> writing;
  for (const char* target : {"/big", "/endless"}) {
    writing.push_back(connect(/*small_receive_buffer=*/true));
    send(writing.back(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string start(12, '\0');
    asio::read(writing.back(), asio::buffer(start));
    ASSERT_EQ(start, "HTTP/1.1 200") << target;
  }
  const int handled = handled_;

  for (int i = 0; i < 2; ++i) {
    tcp::socket refused = connect();
    boost::system::error_code ec;  // the answer may come before the request is sent
    asio::write(refused, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::string answer;
    ASSERT_TRUE(read_to_close(refused, answer)) << i << ": no answer";
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ntoo many connections\n")) << answer;
  }
  EXPECT_EQ(handled_.load(), handled);

  send(body_due, "0123456789");
  std::string answered;
  open_gate();
  send(running, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(read_to_close(running, answered));
  EXPECT_NE(answered.find("\r\n\r\nok"), std::string::npos) << answered;
  std::string body_answer;
  body_due.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(read_to_close(body_due, body_answer));
  EXPECT_TRUE(body_answer.ends_with("got 10")) << body_answer;
}

// At a full house a body gets no grace: one behind the minimum pace counted from its start makes
// room for the new client and is closed without an answer; one that keeps the pace stays, and
// the new client is refused instead.
TEST_F(ServeSlowClientTest, AtAFullHouseABodyBehindThePaceMakesRoom) {
  tcp::socket body = fill_house_with_a_body(1);
  tcp::socket newcomer = connect();
  send(newcomer, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer;
  EXPECT_FALSE(read_to_close(newcomer, answer, 2 * kWatchdogLooks)) << answer;
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
  std::string nothing;
  EXPECT_TRUE(read_to_close(body, nothing));
  EXPECT_EQ(nothing, "");
}

TEST_F(ServeSlowClientTest, AtAFullHouseABodyThatKeepsThePaceStays) {
  tcp::socket body = fill_house_with_a_body(5000);
  tcp::socket newcomer = connect();
  boost::system::error_code ec;  // the refusal may come before the request is sent
  asio::write(newcomer, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  std::string answer;
  ASSERT_TRUE(read_to_close(newcomer, answer)) << "no answer";
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  std::string nothing;
  EXPECT_FALSE(take_arrived(body, nothing)) << nothing;  // still open, still reading
}

// After the stop's grace every connection still open is closed, whatever its client does: one
// that reads nothing of its answer, one that reads an endless stream as fast as it comes, and one
// whose handler still runs; that handler still goes on to its end.
TEST_F(ServeSlowClientTest, StopClosesEveryConnectionLeftAfterItsGrace) {
  ServeOptions options;
  options.header_timeout = std::chrono::hours(1);
  options.send_timeout = std::chrono::hours(1);  // only the grace ends a connection
  options.stop_grace = 200ms;
  start(options);
  tcp::socket running = connect();
  send(running, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered_.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  tcp::socket unread = connect(/*small_receive_buffer=*/true);
  send(unread, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  tcp::socket reading = connect();
  send(reading, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string start(12, '\0');
  asio::read(reading, asio::buffer(start));
  ASSERT_EQ(start, "HTTP/1.1 200");

  stop();
  std::string streamed;
  EXPECT_TRUE(read_to_close(reading, streamed)) << "the endless stream was never closed";
  std::string rest;
  EXPECT_TRUE(read_to_close(unread, rest)) << "the unread answer was never closed";
  EXPECT_LT(rest.size(), kBigBytes);
  std::string cut;
  EXPECT_TRUE(read_to_close(running, cut)) << "the running request's connection stayed open";
  EXPECT_EQ(cut, "");
  EXPECT_FALSE(slow_finished_);

  open_gate();
  ASSERT_EQ(served_.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_TRUE(slow_finished_);
  EXPECT_TRUE(served_.get().has_value());
  served_ = {};
}

}  // namespace
}  // namespace quarnel_core::server
