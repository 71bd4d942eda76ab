// The scoped locks of the annotated mutexes (Mutex, SharedMutex, SpinMutex, ReaderWriterMutex):
// RAII holders that clang's -Wthread-safety follows, as std::lock_guard and std::unique_lock are
// not annotated.
#pragma once

#include <mutex>

#include "runtime/thread_annotations.hpp"

namespace quarnel_core::runtime {

// Holds `M` exclusively for its scope.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ScopedLock() RELEASE() { mutex_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mutex_;
};

// Holds `M` exclusively, and may let it go and take it again before its scope ends.
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
    held_ = true;
  }
  // Takes over a lock the caller already holds.
  UniqueLock(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex), held_(true) {}
  ~UniqueLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool held_ = false;
};

// Holds `M` shared for its scope.
template <class M>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mutex_;
};

}  // namespace quarnel_core::runtime
