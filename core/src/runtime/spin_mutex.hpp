// SpinMutex: a mutex for sections of a few microseconds that many threads enter, such as one
// read on a shared database connection.
//
// A waiter spins for a while before it sleeps on a futex: putting a thread to sleep and waking
// it again costs more than several such sections. It owns only its lock word; it is not fair and
// not recursive.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread_annotations.hpp"

namespace quarnel_core::runtime {

// Spins of a waiter before it sleeps: about as long as a few reads of a world take.
inline constexpr int kSpinsBeforeSleep = 2000;

class CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();

 private:
  void lock_contended() NO_THREAD_SAFETY_ANALYSIS;  // takes the word itself, which is the lock
  // 0: free; 1: held; 2: held, and a thread may sleep on it.
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace quarnel_core::runtime
