// AsyncMutex: a first-come-first-served lock for tasks, held across suspensions.
//
// It owns the lock state and the queue of waiting tasks; it never blocks a thread and never
// resumes a waiter inline. `unlock` hands the lock straight to the oldest waiter and posts that
// waiter's resumption to the waiter's executor, so no later arrival can overtake it. A waiter
// that is cancelled (for example the losing branch of `lock() || timer`) or whose coroutine is
// destroyed leaves the queue and takes nothing; a lock handed to it in that instant passes on
// to the next waiter. The mutex is always owned through a shared_ptr and each guard keeps it
// alive, so a guard may outlive every other reference (the per-world locks live in a map).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "runtime/mutex.hpp"
#include "runtime/wake_signal.hpp"

namespace quarnel_core::runtime {

class AsyncMutex;

// Proof of holding an AsyncMutex; releasing it (destruction or `unlock`) unlocks.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard();

  // Unlocks now; the guard is empty afterwards. Does nothing on an empty guard.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
  std::shared_ptr<AsyncMutex> mutex_;
};

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  static std::shared_ptr<AsyncMutex> create();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits, in arrival order, until the lock is this caller's. Cancellable; a cancelled lock
  // throws system_error(operation_aborted) and holds nothing.
  asio::awaitable<AsyncMutexGuard> lock();

  // Takes the lock when it is free and nobody waits; never waits.
  std::optional<AsyncMutexGuard> try_lock();

  // A snapshot: true while a guard (or a waiter it was handed to) holds the lock.
  bool is_locked() const;

 private:
  friend class AsyncMutexGuard;
  AsyncMutex() = default;
  void unlock() noexcept;

  mutable Mutex mutex_;
  bool locked_ GUARDED_BY(mutex_) = false;
  detail::WaitList waiters_ GUARDED_BY(mutex_);
};

}  // namespace quarnel_core::runtime
