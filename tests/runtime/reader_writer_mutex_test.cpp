#include "runtime/reader_writer_mutex.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/scoped_lock.hpp"

namespace quarnel_core::runtime {
namespace {

enum class Held { Nothing, Exclusive, Shared };

struct TryCase {
  Held held;
  bool exclusive_taken;
  bool shared_taken;
};

class ReaderWriterMutexTryTest : public ::testing::TestWithParam<TryCase> {};

// What another thread's attempts get while this thread holds the mutex one way or the other.
TEST_P(ReaderWriterMutexTryTest, AttemptsFromAnotherThread) {
  const TryCase& c = GetParam();
  ReaderWriterMutex mutex;
  std::optional<ScopedLock<ReaderWriterMutex>> exclusive;
  std::optional<ReaderLock<ReaderWriterMutex>> shared;
  if (c.held == Held::Exclusive) exclusive.emplace(mutex);
  if (c.held == Held::Shared) shared.emplace(mutex);

  auto attempts = std::async(std::launch::async, [&mutex] {
    std::pair<bool, bool> taken{false, false};
    if (mutex.try_lock()) {
      taken.first = true;
      mutex.unlock();
    }
    if (mutex.try_lock_shared()) {
      taken.second = true;
      mutex.unlock_shared();
    }
    return taken;
  });
  const auto [exclusive_taken, shared_taken] = attempts.get();
  EXPECT_EQ(exclusive_taken, c.exclusive_taken);
  EXPECT_EQ(shared_taken, c.shared_taken);
}

INSTANTIATE_TEST_SUITE_P(Holds, ReaderWriterMutexTryTest,
                         ::testing::Values(TryCase{Held::Nothing, true, true},
                                           TryCase{Held::Exclusive, false, false},
                                           TryCase{Held::Shared, false, true}));

// Plain fields written under the exclusive hold and read under the shared one: the readers never
// see half a write, and a ThreadSanitizer build sees the lock order every access.
TEST(ReaderWriterMutexTest, OrdersWritersAndReaders) {
  ReaderWriterMutex mutex;
  long first = 0;
  long second = 0;
  constexpr int kWriters = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  threads.reserve(std::size_t{2} * kWriters);
  std::vector<int> torn(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ScopedLock hold(mutex);
        ++first;
        ++second;
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ReaderLock hold(mutex);
        if (first != second) ++torn[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(torn, std::vector<int>(kWriters, 0));
}

}  // namespace
}  // namespace quarnel_core::runtime
