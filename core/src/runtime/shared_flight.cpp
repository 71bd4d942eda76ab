/*
 * Implements the flight signal: finish sets the done word and wakes sleepers only when one
 * registered, while wait spins first and then sleeps.
 */
#include "runtime/shared_flight.hpp"

#include <climits>

#include "runtime/futex.hpp"
#include "runtime/spin_mutex.hpp"

namespace quarnel_core::runtime {

void FlightSignal::finish() {
  done_.store(1);
  if (sleepers_.load() != 0) detail::futex_wake(done_, INT_MAX);
}

void FlightSignal::wait() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (done_.load(std::memory_order_acquire) != 0) return;
    detail::cpu_relax();
  }
  // Counting itself before sleeping lets finish see this waiter and wake it.
  sleepers_.fetch_add(1);
  while (done_.load() == 0) detail::futex_wait(done_, 0);
}

}  // namespace quarnel_core::runtime
