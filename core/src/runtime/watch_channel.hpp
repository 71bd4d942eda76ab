// WatchChannel: one shared value whose changes wake the tasks that wait for them.
//
// The channel owns the value, its version (advanced by every change) and the list of waiting
// receivers, all under one reader-writer lock. The single sender changes the value; each
// receiver remembers the version it has seen and `changed()` completes once per version move,
// so every waiter is woken by a change exactly once and a no-op update wakes nobody. Dropping
// the sender closes the channel and wakes every receiver. Receivers are cheap to copy, and a
// copy remembers the same seen version (but not an arming). A task that waits on the channel and
// on other things at once arms its receiver with its own WakeSignal (`arm`). Safe to use from any
// threads.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/mutex.hpp"
#include "runtime/scoped_lock.hpp"
#include "runtime/wake_signal.hpp"

namespace quarnel_core::runtime {

template <class T>
class WatchSender;
template <class T>
WatchSender<T> make_watch(T initial);

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable SharedMutex mutex;
  T value GUARDED_BY(mutex);
  std::uint64_t version GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  WaitList waiters GUARDED_BY(mutex);
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    disarm();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
    armed_ = std::move(other.armed_);
    return *this;
  }
  ~WatchReceiver() { disarm(); }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    ReaderLock lock(state_->mutex);
    return state_->value;
  }

  // Whether the value changed since this receiver last saw it (also after the sender is gone).
  bool has_changed() const {
    ReaderLock lock(state_->mutex);
    return state_->version != seen_;
  }

  // Has `signal` notified at the next change or when the sender goes, and answers true; answers
  // false, arming nothing, when a change is unseen or the sender is gone already. The arming
  // lasts until the notification or the receiver's end. Marks nothing seen; never waits.
  bool arm(std::shared_ptr<WakeSignal> signal) {
    if (!armed_) armed_ = std::make_unique<detail::WaitNode>();
    {
      // Armed already with this signal, the usual case: the shared lock suffices to see it.
      ReaderLock lock(state_->mutex);
      if (state_->version != seen_ || state_->closed) return false;
      if (armed_->linked && armed_->signal == signal) return true;
    }
    ScopedLock lock(state_->mutex);
    if (state_->version != seen_ || state_->closed) return false;
    armed_->signal = std::move(signal);
    if (!armed_->linked) state_->waiters.push_back(armed_.get());
    return true;
  }

  // True once the value changed since it was last seen (and marks it seen); false when the
  // sender is gone and no unseen change remains. Cancellable (usable as a branch of `||`): a
  // cancelled wait throws system_error(operation_aborted) and marks nothing seen.
  asio::awaitable<bool> changed() {
    co_await detail::yield_once();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<WakeSignal> signal;
    for (;;) {
      co_await detail::throw_if_cancelled();
      detail::WaitNode node;
      detail::ScopedWait registered(*state_, node);
      {
        ScopedLock lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
        if (!signal) signal = std::make_shared<WakeSignal>(executor);
        node.signal = signal;
        state_->waiters.push_back(&node);
      }
      co_await signal->wait();
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  void disarm() noexcept {
    if (!armed_ || !state_) return;
    ScopedLock lock(state_->mutex);
    state_->waiters.remove(armed_.get());
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
  std::unique_ptr<detail::WaitNode> armed_;  // the place `arm` keeps in the waiters; stays put
};

// The one sending side; its destruction closes the channel.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    ReaderLock lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

  // Calls `modify(value)` under the write lock. When it returns true the version advances and,
  // after unlocking, every waiting receiver is woken; when it returns false nothing changes and
  // nobody is woken. Returns what `modify` returned.
  template <class Modify>
  bool send_if_modified(Modify&& modify) {
    std::vector<std::shared_ptr<WakeSignal>> wake;
    {
      ScopedLock lock(state_->mutex);
      if (!modify(state_->value)) return false;
      ++state_->version;
      state_->waiters.take_all(wake);
    }
    detail::notify_all(wake);
    return true;
  }

  // Replaces the value (always a change) and returns the previous one.
  T send_replace(T value) {
    send_if_modified([&value](T& current) {
      std::swap(current, value);
      return true;
    });
    return value;
  }

 private:
  friend WatchSender<T> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeSignal>> wake;
    {
      ScopedLock lock(state_->mutex);
      state_->closed = true;
      state_->waiters.take_all(wake);
    }
    detail::notify_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
WatchSender<T> make_watch(T initial) {
  return WatchSender<T>(std::make_shared<detail::WatchState<T>>(std::move(initial)));
}

}  // namespace quarnel_core::runtime
