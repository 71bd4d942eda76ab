// Mutex and SharedMutex: std::mutex and std::shared_mutex carrying the capability annotations
// that clang's -Wthread-safety reads (libstdc++'s own carry none).
//
// They add no behaviour: each call goes straight to the standard mutex. Fields a mutex protects
// say so with GUARDED_BY, so a clang build finds an access made without the lock; hold them with
// the scoped locks of runtime/scoped_lock.hpp.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "runtime/scoped_lock.hpp"
#include "runtime/thread_annotations.hpp"

namespace quarnel_core::runtime {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

}  // namespace quarnel_core::runtime
