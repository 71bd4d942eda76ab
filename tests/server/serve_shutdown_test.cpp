// Shutdown of the serving loop: while work handed to another thread still holds a connection
// thread's event loop, serving ends only after that work let go, so nothing touches a loop that
// is gone; an idle connection whose read has already completed is closed all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "server/http/serve.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves on `acceptor` until `stop_signal` is cancelled.
auto start_serving(asio::io_context& io, tcp::acceptor acceptor, HttpRouter router,
                   asio::steady_timer& stop_signal, ServeOptions options) {
  auto shutdown = [](asio::steady_timer& signal) -> asio::awaitable<void> {
    co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }(stop_signal);
  return asio::co_spawn(io,
                        serve_http(std::move(acceptor), io.get_executor(), std::move(router),
                                   std::move(shutdown), std::move(options)),
                        asio::use_future);
}

TEST(ServeShutdown, WaitsForWorkThatStillHoldsAConnectionLoop) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::steady_timer stop_signal(io, asio::steady_timer::time_point::max());
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();

  // Like a blocking job handing its result back: the helper thread keeps the connection loop's
  // work counted until a moment after the response went out.
  std::atomic<bool> released{false};
  std::thread helper;
  HttpRouter router = [&](Request& request, BodyCollector&) -> asio::awaitable<RoutedResponse> {
    auto held = asio::prefer(co_await asio::this_coro::executor,
                             asio::execution::outstanding_work_t::tracked);
    helper = std::thread([held = std::move(held), &released]() mutable {
      std::this_thread::sleep_for(300ms);
      // Marked first: serving may end the instant the work is released.
      released = true;
      held = {};
    });
    Response response{http::status::ok, request.version()};
    response.body() = "ok";
    co_return response;
  };
  ServeOptions options;
  options.connection_threads = 2;
  auto served =
      start_serving(io, std::move(acceptor), std::move(router), stop_signal, std::move(options));
  std::thread runner([&io] { io.run(); });

  {
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n"
                                                 "Connection: close\r\n\r\n")));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(client, buffer, response);
    EXPECT_EQ(response.body(), "ok");
  }
  asio::post(io, [&stop_signal] { stop_signal.cancel(); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(released) << "serving ended while a connection loop still had work counted";
  EXPECT_NO_THROW(EXPECT_TRUE(served.get().has_value()));

  helper.join();
  work.reset();
  runner.join();
}

// Holds the connection's loop on its first reading of the header clock, right before its first
// header read begins, until the test lets it go.
std::promise<void> clock_entered;
std::shared_future<void> clock_released;
std::atomic<bool> clock_held{false};

std::chrono::steady_clock::time_point holding_clock() {
  if (!clock_held.exchange(true)) {
    clock_entered.set_value();
    clock_released.wait();
  }
  return std::chrono::steady_clock::now();
}

TEST(ServeShutdown, ClosesAnIdleConnectionWhoseReadCompletedAsTheStopCame) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::steady_timer stop_signal(io, asio::steady_timer::time_point::max());
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint address = acceptor.local_endpoint();

  clock_entered = std::promise<void>();
  std::promise<void> release;
  clock_released = release.get_future().share();
  clock_held = false;
  HttpRouter router = [](Request& request, BodyCollector&) -> asio::awaitable<RoutedResponse> {
    co_return Response{http::status::ok, request.version()};
  };
  ServeOptions options;
  options.connection_threads = 1;
  options.header_timeout = std::chrono::hours(1);  // only the stop may end the connection
  options.header_clock = &holding_clock;
  auto served =
      start_serving(io, std::move(acceptor), std::move(router), stop_signal, std::move(options));
  std::thread runner([&io] { io.run(); });

  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(address);
  clock_entered.get_future().wait();
  // Part of a header is waiting when the read begins, so that read completes at once: its
  // completion and then the next read come after the stop.
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
  asio::post(io, [&stop_signal] { stop_signal.cancel(); });
  // The listener closes just before the connections are told to stop.
  for (;;) {
    tcp::socket probe(client_io);
    beast::error_code refused;
    probe.connect(address, refused);
    if (refused) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  release.set_value();

  const bool ended = served.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "serving still waits for the idle connection";
  if (ended) {
    EXPECT_NO_THROW(EXPECT_TRUE(served.get().has_value()));
    char byte = 0;
    beast::error_code read_ec;
    client.read_some(asio::buffer(&byte, 1), read_ec);
    EXPECT_EQ(read_ec, asio::error::eof);
  } else {
    client.close();  // ends the connection that was never stopped
    served.wait();
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace quarnel_core::server
