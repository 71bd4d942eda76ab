// ReaderWriterMutex: Abseil's absl::Mutex held through the capability annotations that clang's
// -Wthread-safety reads and the std names that runtime/scoped_lock.hpp's holders call.
//
// Writers are preferred: once a writer waits, new readers queue behind it, and try_lock_shared
// fails. A waiter spins before it sleeps. In a ThreadSanitizer build each call also tells TSan
// where the lock is taken and given back: the system's libabsl is not instrumented, so TSan would
// otherwise see no ordering between the holders. Other builds call absl::Mutex and nothing else.
#pragma once

#include "absl/base/config.h"
#include "absl/synchronization/mutex.h"
#include "runtime/thread_annotations.hpp"

#if defined(ABSL_HAVE_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace quarnel_core::runtime {

namespace reader_writer_mutex_detail {

enum class Hold : unsigned char { Exclusive, Shared };

#if defined(ABSL_HAVE_THREAD_SANITIZER)
inline unsigned hold_flags(Hold hold) { return hold == Hold::Shared ? __tsan_mutex_read_lock : 0U; }
inline void created(void* mutex) { __tsan_mutex_create(mutex, __tsan_mutex_not_static); }
inline void destroyed(void* mutex) { __tsan_mutex_destroy(mutex, __tsan_mutex_not_static); }
inline void before_lock(void* mutex, Hold hold) { __tsan_mutex_pre_lock(mutex, hold_flags(hold)); }
inline void after_lock(void* mutex, Hold hold) {
  __tsan_mutex_post_lock(mutex, hold_flags(hold), 0);
}
inline void before_try_lock(void* mutex, Hold hold) {
  __tsan_mutex_pre_lock(mutex, hold_flags(hold) | __tsan_mutex_try_lock);
}
inline void after_try_lock(void* mutex, Hold hold, bool locked) {
  const unsigned failed = locked ? 0U : __tsan_mutex_try_lock_failed;
  __tsan_mutex_post_lock(mutex, hold_flags(hold) | __tsan_mutex_try_lock | failed, 0);
}
inline void before_unlock(void* mutex, Hold hold) {
  __tsan_mutex_pre_unlock(mutex, hold_flags(hold));
}
inline void after_unlock(void* mutex, Hold hold) {
  __tsan_mutex_post_unlock(mutex, hold_flags(hold));
}
#else
inline void created(void*) {}
inline void destroyed(void*) {}
inline void before_lock(void*, Hold) {}
inline void after_lock(void*, Hold) {}
inline void before_try_lock(void*, Hold) {}
inline void after_try_lock(void*, Hold, bool) {}
inline void before_unlock(void*, Hold) {}
inline void after_unlock(void*, Hold) {}
#endif

}  // namespace reader_writer_mutex_detail

class CAPABILITY("mutex") ReaderWriterMutex {
  using Hold = reader_writer_mutex_detail::Hold;

 public:
  ReaderWriterMutex() { reader_writer_mutex_detail::created(&mutex_); }
  ~ReaderWriterMutex() { reader_writer_mutex_detail::destroyed(&mutex_); }
  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  void lock() ACQUIRE() {
    reader_writer_mutex_detail::before_lock(&mutex_, Hold::Exclusive);
    mutex_.WriterLock();
    reader_writer_mutex_detail::after_lock(&mutex_, Hold::Exclusive);
  }
  bool try_lock() TRY_ACQUIRE(true) {
    reader_writer_mutex_detail::before_try_lock(&mutex_, Hold::Exclusive);
    const bool locked = mutex_.WriterTryLock();
    reader_writer_mutex_detail::after_try_lock(&mutex_, Hold::Exclusive, locked);
    return locked;
  }
  void unlock() RELEASE() {
    reader_writer_mutex_detail::before_unlock(&mutex_, Hold::Exclusive);
    mutex_.WriterUnlock();
    reader_writer_mutex_detail::after_unlock(&mutex_, Hold::Exclusive);
  }

  void lock_shared() ACQUIRE_SHARED() {
    reader_writer_mutex_detail::before_lock(&mutex_, Hold::Shared);
    mutex_.ReaderLock();
    reader_writer_mutex_detail::after_lock(&mutex_, Hold::Shared);
  }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    reader_writer_mutex_detail::before_try_lock(&mutex_, Hold::Shared);
    const bool locked = mutex_.ReaderTryLock();
    reader_writer_mutex_detail::after_try_lock(&mutex_, Hold::Shared, locked);
    return locked;
  }
  void unlock_shared() RELEASE_SHARED() {
    reader_writer_mutex_detail::before_unlock(&mutex_, Hold::Shared);
    mutex_.ReaderUnlock();
    reader_writer_mutex_detail::after_unlock(&mutex_, Hold::Shared);
  }

 private:
  absl::Mutex mutex_;
};

}  // namespace quarnel_core::runtime
