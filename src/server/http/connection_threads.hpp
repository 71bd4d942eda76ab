// The threads that run HTTP connections: one single-threaded event loop each, handed out in turn
// to the accept loop, so that the completions of a connection never pass through a lock shared by
// all threads or a hand-over between threads. It owns the loops and their threads, from start to
// the last join.
//
// It never accepts, reads or writes a connection, and never decides when to stop: the accept loop
// calls `stop` once no connection is left.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quarnel_core::server {

class ConnectionThreads {
 public:
  // `count` 0 means one per hardware thread.
  explicit ConnectionThreads(std::size_t count);
  ~ConnectionThreads() { stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ConnectionThreads(ConnectionThreads&&) = delete;
  ConnectionThreads& operator=(ConnectionThreads&&) = delete;

  // The loops in turn.
  boost::asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }

  // Called once no connection is left. Each loop runs until its work is done, completions of
  // ended connections included: a blocking job still handing its result back counts as work on
  // the loop it posts to, so no loop is destroyed under it.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;  // touched only by the accept loop
};

}  // namespace quarnel_core::server
