/*
 * Checks SpinMutex: try_lock succeeds on a free mutex and fails while it is held, then 8 threads
 * each increment a plain counter 20000 times under ScopedLock. A final count of 8 × 20000 = 160000
 * shows no increment was lost, and a last try_lock shows every holder released the mutex.
 */
#include "runtime/spin_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/scoped_lock.hpp"

namespace quarnel_core::runtime {
namespace {

TEST(SpinMutexTest, ExcludesWhileHeldAndHandsOver) {
  SpinMutex mutex;
  if (!mutex.try_lock()) FAIL() << "try_lock refused a free mutex";
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();

  // Waiters spin, then sleep; every increment is made by exactly one holder.
  long counter = 0;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ScopedLock hold(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8L * 20000L);
  if (mutex.try_lock()) {
    mutex.unlock();
  } else {
    ADD_FAILURE() << "try_lock refused the mutex every holder released";
  }
}

}  // namespace
}  // namespace quarnel_core::runtime
