/*
 * Tests Semaphore, made through a factory that returns a shared_ptr, whose try_acquire yields an
 * optional move-only SemaphorePermit that gives its permit back when destroyed. The cases cover
 * running out of permits, move construction and move assignment each returning a permit exactly
 * once, permits keeping the semaphore alive, and a multithreaded run that bounds how many permits
 * are held at the same time.
 */
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarnel_core::runtime {
namespace {

TEST(Semaphore, TakesUntilEmptyThenFails) {
  auto semaphore = Semaphore::create(2);
  auto first = semaphore->try_acquire();
  auto second = semaphore->try_acquire();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(semaphore->available(), 0u);
  EXPECT_FALSE(semaphore->try_acquire().has_value());
}

TEST(Semaphore, ReleasedPermitIsReturnedOnce) {
  auto semaphore = Semaphore::create(1);
  {
    auto permit = semaphore->try_acquire();
    ASSERT_TRUE(permit.has_value());
    SemaphorePermit moved = std::move(*permit);
    permit.reset();  // the moved-from permit holds nothing to return
    EXPECT_EQ(semaphore->available(), 0u);
  }
  // Leaving the scope destroys moved, which returns the single permit, so the count goes 0 to 1
  // and not to 2.
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_TRUE(semaphore->try_acquire().has_value());
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(Semaphore, MoveAssignmentReturnsTheOverwrittenPermit) {
  auto semaphore = Semaphore::create(2);
  auto a = semaphore->try_acquire();
  auto b = semaphore->try_acquire();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_EQ(semaphore->available(), 1u);
  a.reset();
  b.reset();
  // Only a's reset returns a permit, since b was emptied by the move: 1 to 2.
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(Semaphore, PermitKeepsTheSemaphoreAlive) {
  auto semaphore = Semaphore::create(1);
  std::weak_ptr<Semaphore> weak = semaphore;
  auto permit = semaphore->try_acquire();
  // The caller's last shared_ptr goes, but the permit still references the semaphore until it is
  // reset.
  semaphore.reset();
  EXPECT_FALSE(weak.expired());
  permit.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Semaphore, ZeroPermitsNeverGrants) {
  auto semaphore = Semaphore::create(0);
  EXPECT_FALSE(semaphore->try_acquire().has_value());
}

TEST(Semaphore, NeverGrantsMoreThanItsPermitsAcrossThreads) {
  constexpr std::uint64_t kPermits = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  auto semaphore = Semaphore::create(kPermits);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> most_held{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = semaphore->try_acquire();
        if (!permit) continue;
        granted.fetch_add(1);
        // now counts the holders including this thread.
        const std::uint64_t now = held.fetch_add(1) + 1;
        std::uint64_t seen = most_held.load();
        // Raises most_held to now unless another thread already stored a larger value; a failed
        // compare_exchange_weak reloads seen, so the loop re-checks against the newer maximum.
        while (now > seen && !most_held.compare_exchange_weak(seen, now)) {
        }
        // Decremented before the permit is destroyed at the end of the iteration, so held never
        // counts more than the permits actually held.
        held.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_held.load(), kPermits);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(semaphore->available(), kPermits);
}

}  // namespace
}  // namespace quarnel_core::runtime
