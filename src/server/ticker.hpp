// Ticker: runs a job once a period, on a strand of its own, until it is stopped.
//
// It owns its timer and the task that waits on it; the job decides nothing about the ticker.
// `stop` may be called from any thread and ends the ticker even when a tick is already due: a
// timer cancel alone misses a wait that has completed but whose task has not resumed yet, and
// that task would tick on for ever. No job starts after `stop` has taken effect on the strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/watch_channel.hpp"

namespace quarnel_core::server {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> start(const boost::asio::any_io_executor& executor,
                                       std::chrono::steady_clock::duration period,
                                       std::function<void()> job);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void stop();
  // Completes once the ticker's task has ended; after `stop`, that is soon.
  boost::asio::awaitable<void> finished();

 private:
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
         std::function<void()> job, runtime::WatchReceiver<bool> finished);
  static boost::asio::awaitable<void> run(std::shared_ptr<Ticker> self,
                                          runtime::WatchSender<bool> finished);

  boost::asio::steady_timer timer_;  // on the strand; so is everything below it but `finished_`
  std::chrono::steady_clock::duration period_;
  std::function<void()> job_;
  bool stopping_ = false;
  runtime::WatchReceiver<bool> finished_;
};

}  // namespace quarnel_core::server
