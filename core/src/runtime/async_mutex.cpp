/*
 * AsyncMutex gives coroutines a lock that suspends them instead of blocking a thread. lock() takes
 * a free mutex at once; otherwise it queues a WaitNode that lives in the coroutine's frame and
 * waits on a WakeSignal bound to the coroutine's executor. unlock() hands ownership straight to
 * the oldest waiter by marking it granted. An inner mutex_ guards locked_ and the queue, and a
 * waiter is notified only after it is released. AsyncMutexGuard holds the mutex by shared_ptr and
 * unlocks it once.
 */
#include "runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/scoped_lock.hpp"

namespace quarnel_core::runtime {

// Releases the lock this guard already held; moving the pointer leaves `other` empty, so it never
// unlocks twice.
AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() noexcept {
  // Taking the pointer out first makes later calls, such as the destructor's, do nothing.
  if (auto mutex = std::move(mutex_)) mutex->unlock();
}

std::shared_ptr<AsyncMutex> AsyncMutex::create() {
  return std::shared_ptr<AsyncMutex>(new AsyncMutex());
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  {
    ScopedLock lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
  }
  return AsyncMutexGuard(shared_from_this());
}

bool AsyncMutex::is_locked() const {
  ScopedLock lock(mutex_);
  return locked_;
}

void AsyncMutex::unlock() noexcept {
  std::shared_ptr<WakeSignal> next;
  {
    ScopedLock lock(mutex_);
    if (detail::WaitNode* node = waiters_.pop_front()) {
      // Ownership moves to the oldest waiter without the lock ever being free.
      node->granted = true;
      next = node->signal;
    } else {
      locked_ = false;
    }
  }
  if (next) next->notify();
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  auto self = shared_from_this();
  detail::WaitNode node;
  {
    ScopedLock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return AsyncMutexGuard(std::move(self));
    }
  }
  node.signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  {
    ScopedLock lock(mutex_);
    // The lock may have been freed while the signal was being made, so the state is checked again
    // before queuing.
    if (!locked_) {
      locked_ = true;
      co_return AsyncMutexGuard(std::move(self));
    }
    waiters_.push_back(&node);
  }

  // Settles a waiter that leaves without taking the guard (cancelled, or its coroutine
  // destroyed): unlinked when still queued, passing the lock on when it was handed over.
  struct Settle {
    AsyncMutex* mutex;
    detail::WaitNode* node;
    bool taken = false;
    ~Settle() {
      if (taken) return;
      bool granted = false;
      {
        ScopedLock lock(mutex->mutex_);
        mutex->waiters_.remove(node);
        granted = node->granted;
      }
      // A grant that arrived before the waiter left is passed on; otherwise the lock would stay
      // held for ever.
      if (granted) mutex->unlock();
    }
  } settle{this, &node};

  for (;;) {
    co_await node.signal->wait();
    ScopedLock lock(mutex_);
    // A wake without a grant goes back to waiting.
    if (node.granted) {
      settle.taken = true;
      break;
    }
  }
  co_return AsyncMutexGuard(std::move(self));
}

}  // namespace quarnel_core::runtime
