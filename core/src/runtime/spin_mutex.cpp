/*
 * Implements the three-state lock word: lock and try_lock take a free word with one
 * compare-exchange, contended waiters spin and then sleep with the word at 2, and unlock wakes one
 * sleeper only when the word said 2.
 */
#include "runtime/spin_mutex.hpp"

#include "runtime/futex.hpp"

namespace quarnel_core::runtime {

void SpinMutex::lock() {
  std::uint32_t expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return;
  }
  lock_contended();
}

bool SpinMutex::try_lock() {
  std::uint32_t expected = 0;
  return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void SpinMutex::lock_contended() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    detail::cpu_relax();
    if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
  }
  // From here on the word says 2 while this thread may sleep, so the unlock wakes it.
  while (state_.exchange(2, std::memory_order_acquire) != 0) detail::futex_wait(state_, 2);
}

void SpinMutex::unlock() {
  // A woken waiter retakes the word as 2, so its own unlock wakes the next sleeper too.
  if (state_.exchange(0, std::memory_order_release) == 2) detail::futex_wake(state_, 1);
}

}  // namespace quarnel_core::runtime
