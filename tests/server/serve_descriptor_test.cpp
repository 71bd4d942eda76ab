// Accepting while the process has no file descriptor left: the server keeps serving once one is
// free again, and one handed back by `release_descriptor`, or by closing an idle connection, is
// used at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "descriptor_fill.hpp"
#include "runtime/mutex.hpp"
#include "server/http/serve.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

class ServeWithoutDescriptors : public ::testing::Test {
 protected:
  void start(ServeOptions options) {
    options.connection_threads = 4;
    options.accept_retry_pause = 10ms;
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto shutdown = [](asio::steady_timer& signal) -> asio::awaitable<void> {
      co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }(stop_signal_);
    HttpRouter router = [](Request& request, BodyCollector&) -> asio::awaitable<RoutedResponse> {
      Response response{http::status::ok, request.version()};
      response.body() = "served " + std::string(request.target());
      co_return response;
    };
    served_ = asio::co_spawn(io_,
                             serve_http(std::move(acceptor), io_.get_executor(), std::move(router),
                                        std::move(shutdown), std::move(options)),
                             asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    release_fill();
    asio::post(io_, [this] { stop_signal_.cancel(); });
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(EXPECT_TRUE(served_.get().has_value()));
    work_.reset();
    thread_.join();
  }

  // A client socket whose descriptor exists before the process runs out of them.
  tcp::socket open_client() {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }

  void send_request(tcp::socket& socket, const std::string& target) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
  }

  // The fill is shared with the accept loop's thread, which gives back a descriptor on request.
  void take_every_descriptor() {
    runtime::ScopedLock hold(fill_mutex_);
    fill_.emplace();
  }
  void release_fill() {
    runtime::ScopedLock hold(fill_mutex_);
    fill_.reset();
  }
  bool release_one_descriptor() {
    runtime::ScopedLock hold(fill_mutex_);
    return fill_ && fill_->release(1);
  }

  static std::string read_body(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    return ec ? "read failed: " + ec.message() : response.body();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer stop_signal_{io_, asio::steady_timer::time_point::max()};
  std::future<Result<void, std::string>> served_;
  std::thread thread_;
  asio::io_context client_io_;
  unsigned short port_ = 0;
  runtime::Mutex fill_mutex_;
  std::optional<test_support::DescriptorFill> fill_ GUARDED_BY(fill_mutex_);
};

TEST_F(ServeWithoutDescriptors, AcceptingGoesOnOnceADescriptorIsFree) {
  start({});
  tcp::socket first = open_client();
  send_request(first, "/first");
  ASSERT_EQ(read_body(first), "served /first");

  tcp::socket waiting = open_client();
  take_every_descriptor();
  send_request(waiting, "/waiting");
  // Accepts fail meanwhile, one connection thread after the other.
  std::this_thread::sleep_for(200ms);
  release_fill();
  EXPECT_EQ(read_body(waiting), "served /waiting");
}

// Without a free descriptor every accept fails, a client waiting or not; only a waiting client
// may cost an idle connection, and only one for each client let in.
TEST_F(ServeWithoutDescriptors, OnlyAWaitingClientCostsAnIdleConnection) {
  start({});
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(open_client());
    send_request(idle.back(), "/idle" + std::to_string(i));
    ASSERT_EQ(read_body(idle.back()), "served /idle" + std::to_string(i));
  }
  tcp::socket waiting = open_client();
  take_every_descriptor();
  send_request(waiting, "/waiting");
  std::this_thread::sleep_for(300ms);
  release_fill();
  EXPECT_EQ(read_body(waiting), "served /waiting");
  // One idle connection made room and the two others still serve. Which one is left to the
  // share's own test: the server marks a connection idle once its answer has left, which under
  // load can come after the client has read the answer and sent the next request elsewhere.
  int serving = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string request = "GET /again" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    beast::error_code ec;
    asio::write(idle[i], asio::buffer(request), ec);
    if (read_body(idle[i]) == "served /again" + std::to_string(i)) ++serving;
  }
  EXPECT_EQ(serving, 2);
}

TEST_F(ServeWithoutDescriptors, ADescriptorReleasedOnRequestIsUsedAtOnce) {
  std::atomic<int> calls{0};
  ServeOptions options;
  options.release_descriptor = [this, &calls] {
    ++calls;
    return release_one_descriptor();
  };
  // The descriptors stay taken: only the released one lets the connection in.
  start(std::move(options));
  tcp::socket first = open_client();
  send_request(first, "/first");
  ASSERT_EQ(read_body(first), "served /first");

  tcp::socket waiting = open_client();
  take_every_descriptor();
  send_request(waiting, "/waiting");
  EXPECT_EQ(read_body(waiting), "served /waiting");
  EXPECT_GE(calls.load(), 1);
}

TEST_F(ServeWithoutDescriptors, AnIdleConnectionIsClosedToLetANewOneIn) {
  ServeOptions options;
  options.header_timeout = std::chrono::hours(1);  // the idle connection does not end by itself
  start(std::move(options));
  tcp::socket idle = open_client();
  send_request(idle, "/idle");
  ASSERT_EQ(read_body(idle), "served /idle");

  tcp::socket waiting = open_client();
  take_every_descriptor();
  send_request(waiting, "/waiting");
  // The descriptors stay taken: only the idle connection's own lets the new one in.
  EXPECT_EQ(read_body(waiting), "served /waiting");
  EXPECT_EQ(read_body(idle), "read failed: end of stream");
}

}  // namespace
}  // namespace quarnel_core::server
