#include "server/http/connection_threads.hpp"

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace quarnel_core::server {

namespace asio = boost::asio;

ConnectionThreads::ConnectionThreads(std::size_t count) {
  using Clock = std::chrono::steady_clock;
  using Timer =
      asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;
  if (count == 0) count = std::max<unsigned>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
    // A loop's reactor (three descriptors of its own) is built with its first I/O object. Built
    // now, it is not left to the accept that first hands the loop a connection, which would
    // throw when no descriptor is free.
    Timer reactor_builder(loops_.back()->get_executor());
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

void ConnectionThreads::stop() {
  guards_.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace quarnel_core::server
