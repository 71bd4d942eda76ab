// BroadcastChannel: every value sent reaches every receiver attached at the time, in order.
//
// The channel owns a ring of the last `capacity` values (a power of two), the global send
// position and the list of receivers waiting for a value; each receiver owns its own position.
// Senders never wait: a send with no receiver attached drops the value, and a receiver that
// fell more than `capacity` values behind has lost the oldest ones; it is told exactly how many
// (`Lagged`) and goes on with the oldest value still held. The channel closes when the last
// sender handle goes away; receivers still get every held value before `Closed`. Values are
// copied out to each receiver outside the channel's lock. Safe to use from any threads; a single
// receiver is used by one task at a time. A task that waits on the channel and on other things at
// once arms the receiver with its own WakeSignal (`take_ready_or_arm`) instead of racing waits
// that must then be cancelled.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/mutex.hpp"
#include "runtime/scoped_lock.hpp"
#include "runtime/wake_signal.hpp"

namespace quarnel_core::runtime {

// The receiver missed `missed` values that were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and every held value was received.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
// A received value as the sender made it, shared with every other receiver.
template <class T>
using SharedRecvResult = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity);

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity), mask(capacity - 1) {}

  Mutex mutex;
  std::vector<std::shared_ptr<const T>> ring GUARDED_BY(mutex);
  const std::uint64_t mask;
  std::uint64_t tail GUARDED_BY(mutex) = 0;  // position of the next value sent
  std::size_t receivers GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  WaitList waiters GUARDED_BY(mutex);
  std::atomic<std::size_t> senders{1};
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), armed_(std::move(other.armed_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
      next_ = other.next_;
      armed_ = std::move(other.armed_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next result when one is ready now, without waiting.
  std::optional<RecvResult<T>> try_recv() {
    std::shared_ptr<const T> item;
    {
      ScopedLock lock(state_->mutex);
      const std::uint64_t tail = state_->tail;
      if (next_ == tail) {
        if (state_->closed) return RecvResult<T>(Closed{});
        return std::nullopt;
      }
      const std::uint64_t capacity = state_->mask + 1;
      const std::uint64_t oldest = tail > capacity ? tail - capacity : 0;
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return RecvResult<T>(Lagged{missed});
      }
      item = state_->ring[next_ & state_->mask];
      ++next_;
    }
    return RecvResult<T>(std::in_place_index<0>, *item);
  }

  // Appends up to `max` results that are ready now to `out`, in order, and answers how many; when
  // none is ready, arms `signal`, which the next send or the close then notifies once (arming
  // again meanwhile only changes the signal). One lock for all of it; the values are copied out
  // after it is released.
  std::size_t take_ready_or_arm(std::vector<RecvResult<T>>& out, std::size_t max,
                                const std::shared_ptr<WakeSignal>& signal) {
    std::vector<SharedRecvResult<T>> taken;
    if (take_shared_ready_or_arm(taken, max, signal) == 0) return 0;
    for (auto& one : taken) {
      if (const auto* item = std::get_if<0>(&one)) {
        out.emplace_back(std::in_place_index<0>, **item);
      } else if (const auto* lag = std::get_if<Lagged>(&one)) {
        out.emplace_back(*lag);
      } else {
        out.emplace_back(Closed{});
      }
    }
    return taken.size();
  }

  // As `take_ready_or_arm`, but the values are not copied: every receiver is handed the one value
  // the sender made, so what a reader derives from it can be shared with the others.
  std::size_t take_shared_ready_or_arm(std::vector<SharedRecvResult<T>>& out, std::size_t max,
                                       const std::shared_ptr<WakeSignal>& signal) {
    const std::size_t before = out.size();
    ScopedLock lock(state_->mutex);
    const std::uint64_t tail = state_->tail;
    const std::uint64_t capacity = state_->mask + 1;
    const std::uint64_t oldest = tail > capacity ? tail - capacity : 0;
    if (next_ < oldest && max > 0) {
      out.emplace_back(Lagged{oldest - next_});
      next_ = oldest;
    }
    while (next_ != tail && out.size() - before < max) {
      out.emplace_back(std::in_place_index<0>, state_->ring[next_++ & state_->mask]);
    }
    if (next_ == tail && state_->closed && out.size() - before < max) out.emplace_back(Closed{});
    if (out.size() == before) {
      if (!armed_) armed_ = std::make_unique<detail::WaitNode>();
      armed_->signal = signal;
      if (!armed_->linked) state_->waiters.push_back(armed_.get());
    }
    return out.size() - before;
  }

  // Waits for the next result. Cancellable (usable as a branch of `||`): a cancelled receive
  // throws system_error(operation_aborted) and consumes nothing.
  asio::awaitable<RecvResult<T>> recv() {
    co_await detail::yield_once();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<WakeSignal> signal;
    for (;;) {
      co_await detail::throw_if_cancelled();
      if (auto result = try_recv()) co_return std::move(*result);
      if (!signal) signal = std::make_shared<WakeSignal>(executor);
      detail::WaitNode node;
      node.signal = signal;
      detail::ScopedWait registered(*state_, node);
      {
        ScopedLock lock(state_->mutex);
        if (next_ != state_->tail || state_->closed) continue;
        state_->waiters.push_back(&node);
      }
      co_await signal->wait();
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  void detach() noexcept {
    if (!state_) return;
    {
      ScopedLock lock(state_->mutex);
      --state_->receivers;
      if (armed_) state_->waiters.remove(armed_.get());
    }
    state_.reset();
    armed_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;                   // position of the next value this receiver reads
  std::unique_ptr<detail::WaitNode> armed_;  // the receiver's place in the waiters; stays put
};

// A sending handle; copies share the channel, which closes when the last copy goes away.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends `value` to every attached receiver and returns how many there were; with none the
  // value is dropped. Never waits for receivers.
  std::size_t send(T value) {
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> overwritten;  // destroyed after the lock is released
    std::vector<std::shared_ptr<WakeSignal>> wake;
    std::size_t receivers = 0;
    {
      ScopedLock lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      overwritten = std::exchange(state_->ring[state_->tail & state_->mask], std::move(item));
      ++state_->tail;
      state_->waiters.take_all(wake);
    }
    detail::notify_all(wake);
    return receivers;
  }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    ScopedLock lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t capacity() const { return static_cast<std::size_t>(state_->mask + 1); }

 private:
  friend BroadcastSender<T> make_broadcast<T>(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::vector<std::shared_ptr<WakeSignal>> wake;
      {
        ScopedLock lock(state_->mutex);
        state_->closed = true;
        state_->waiters.take_all(wake);
      }
      detail::notify_all(wake);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel holding the last `capacity` values, rounded up to a power of two (at least 1).
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  constexpr std::size_t kLargest = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  if (capacity > kLargest) {
    std::fputs("quarnel-core: broadcast capacity too large\n", stderr);
    std::terminate();
  }
  const std::size_t rounded = std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity);
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(rounded));
}

}  // namespace quarnel_core::runtime
