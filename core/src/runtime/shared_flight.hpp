// SharedFlight: one computation whose result several waiting threads share.
//
// The flight owns its result and the signal that it is final. Its leader stores `result` (or
// leaves it null when the computation failed) and then calls `finish`; every thread that joined
// the flight calls `wait` and reads `result` afterwards. Waiters spin briefly, then sleep on a
// futex. Who leads, who joins and when a flight begins is the user's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarnel_core::runtime {

// The "result is final" signal of a flight: set once, waited for by any number of threads.
class FlightSignal {
 public:
  // Marks the result final (release) and wakes every sleeping waiter.
  void finish();
  // Returns once `finish` was called (acquire).
  void wait();

 private:
  std::atomic<std::uint32_t> done_{0};
  std::atomic<std::uint32_t> sleepers_{0};  // waiters that may sleep on `done_`
};

template <class T>
class SharedFlight {
 public:
  // Written by the leader before `finish`, read by the joined threads after `wait`; null when the
  // computation failed.
  std::shared_ptr<const T> result;

  void finish() { signal_.finish(); }
  void wait() { signal_.wait(); }

 private:
  FlightSignal signal_;
};

}  // namespace quarnel_core::runtime
