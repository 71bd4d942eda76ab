// WakeProbe: a task that waits once on a WakeSignal, so a test can ask whether a notification
// reached it.
//
// The waiting task is spawned on `io` at construction; `woken()` runs whatever `io` has ready
// (without waiting for anything) and answers whether the wait has completed. A probe whose signal
// is never notified leaves its task suspended until `io` is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "runtime/wake_signal.hpp"

namespace quarnel_core::test_support {

class WakeProbe {
 public:
  WakeProbe(boost::asio::io_context& io, std::shared_ptr<runtime::WakeSignal> signal) : io_(io) {
    boost::asio::co_spawn(io, wait_once(std::move(signal), woken_), boost::asio::detached);
  }

  bool woken() {
    io_.restart();
    io_.poll();
    return *woken_;
  }

 private:
  static boost::asio::awaitable<void> wait_once(std::shared_ptr<runtime::WakeSignal> signal,
                                                std::shared_ptr<bool> woken) {
    co_await signal->wait();
    *woken = true;
  }

  boost::asio::io_context& io_;
  std::shared_ptr<bool> woken_ = std::make_shared<bool>(false);
};

}  // namespace quarnel_core::test_support
