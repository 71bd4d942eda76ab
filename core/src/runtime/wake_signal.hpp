// WakeSignal and WaitList: how a suspended task is woken by another thread.
//
// A WakeSignal is a one-slot wake-up channel bound to the waiting task's executor: `notify` never
// waits and may be called from any thread; a notification sent while nobody waits is kept for
// the next `wait`, and further ones are merged into it. A WaitList is an intrusive FIFO of
// waiters owned by a primitive and guarded by that primitive's own mutex; a waiter's node lives
// in its coroutine frame. Neither knows what the waiter waits for: the primitives (AsyncMutex,
// the broadcast and watch channels) re-check their state after every wake-up, so a stale or
// merged notification is harmless. Nothing here ever blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "runtime/scoped_lock.hpp"

namespace quarnel_core::runtime {

namespace asio = boost::asio;

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the current or the next waiter. Thread-safe; never waits and never resumes the waiter
  // inline (its resumption is posted to its executor).
  void notify() noexcept;

  // Completes once a notification is available, consuming it. Cancellable through the calling
  // coroutine's cancellation slot: a cancelled wait throws system_error(operation_aborted).
  asio::awaitable<void> wait();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

namespace detail {

// One waiter's place in a WaitList. `granted` is used by primitives that hand something over
// (the mutex); the list itself never reads it.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  bool granted = false;
  std::shared_ptr<WakeSignal> signal;
};

// Intrusive FIFO of WaitNodes. Not synchronised: every call happens under the owner's mutex.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void push_back(WaitNode* node) {
    node->prev = tail_;
    node->next = nullptr;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    node->linked = true;
  }

  void remove(WaitNode* node) {
    if (!node->linked) return;
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
    node->prev = node->next = nullptr;
    node->linked = false;
  }

  WaitNode* pop_front() {
    WaitNode* node = head_;
    if (node) remove(node);
    return node;
  }

  // Unlinks every waiter and collects their signals, to be notified after the owner's mutex is
  // released.
  void take_all(std::vector<std::shared_ptr<WakeSignal>>& out) {
    while (WaitNode* node = pop_front()) out.push_back(node->signal);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Unlinks `node` from `state.waiters` (under `state.mutex`) when the waiting coroutine leaves
// its wait in any way: woken, cancelled, or destroyed while suspended.
template <class State>
class ScopedWait {
 public:
  ScopedWait(State& state, WaitNode& node) : state_(state), node_(node) {}
  ~ScopedWait() {
    ScopedLock lock(state_.mutex);
    state_.waiters.remove(&node_);
  }
  ScopedWait(const ScopedWait&) = delete;
  ScopedWait& operator=(const ScopedWait&) = delete;

 private:
  State& state_;
  WaitNode& node_;
};

inline void notify_all(const std::vector<std::shared_ptr<WakeSignal>>& signals) {
  for (const auto& signal : signals) signal->notify();
}

// Suspends once through the executor so that a result taken afterwards is handed to the caller
// in the same run of its strand, and fails when the caller was cancelled meanwhile. Consuming
// waits (a broadcast receive, a watch change) call `yield_once` on entry and
// `throw_if_cancelled` right before they take anything: when they race as branches of `||`, the
// first to take something cancels the other before it can take anything, so nothing is lost.
asio::awaitable<void> yield_once();
asio::awaitable<void> throw_if_cancelled();

}  // namespace detail
}  // namespace quarnel_core::runtime
