#include "server/ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` until the ticker has finished, for at most `limit` of io time.
bool finishes_within(asio::io_context& io, Ticker& ticker, std::chrono::milliseconds limit) {
  bool finished = false;
  asio::co_spawn(io, ticker.finished(),
                 [&finished](const std::exception_ptr&) { finished = true; });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && io.run_one_until(deadline) != 0) {
  }
  return finished;
}

TEST(Ticker, TicksOncePerPeriodUntilStopped) {
  asio::io_context io;
  int ticks = 0;
  auto ticker = Ticker::start(io.get_executor(), 5ms, [&ticks] { ++ticks; });
  while (ticks < 3) io.run_one();
  ticker->stop();
  EXPECT_TRUE(finishes_within(io, *ticker, 5s));
  const int at_stop = ticks;
  io.restart();
  io.run_for(30ms);
  EXPECT_EQ(ticks, at_stop);
}

// A stop may arrive at any point of a tick that is already due, also after the timer's wait has
// completed and before the task resumed, where a cancel finds no wait to cancel: the ticker ends
// at every one of them.
TEST(Ticker, AStopAtAnyPointOfADueTickEndsIt) {
  for (int handlers_before_stop = 0; handlers_before_stop < 8; ++handlers_before_stop) {
    asio::io_context io;
    auto ticker = Ticker::start(io.get_executor(), 10ms, [] {});
    io.poll();  // the task waits on its timer
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < handlers_before_stop; ++i) io.poll_one();
    ticker->stop();
    EXPECT_TRUE(finishes_within(io, *ticker, 1s)) << handlers_before_stop << " handlers first";
  }
}

}  // namespace
}  // namespace quarnel_core::server
