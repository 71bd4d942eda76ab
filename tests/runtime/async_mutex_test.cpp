/*
 * Tests AsyncMutex, a coroutine lock whose ownership lives in an AsyncMutexGuard, on single
 * io_contexts driven step by step with poll, run and run_one, and on a two-thread AsyncRuntime.
 * Waiters are started through spawn_watched, which turns each coroutine's end into a future so a
 * test can see whether it finished and with which exception, while lock_and_record logs the order
 * in which waiters got the lock. The cases cover try_lock, first-come handoff that a late try_lock
 * cannot overtake, and waiters that lose a race, are cancelled, or are destroyed while queued or
 * just after the lock was handed to them.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <optional>
#include <vector>

#include "run_coro.hpp"
#include "runtime/runtime.hpp"

namespace quarnel_core::runtime {
namespace {

using test_support::run_coro;
using namespace boost::asio::experimental::awaitable_operators;

// Waiter `id`: takes the lock, records `id`, holds the lock across one suspension, releases it.
asio::awaitable<void> lock_and_record(std::shared_ptr<AsyncMutex> mutex, int id,
                                      std::vector<int>& order) {
  // The guard keeps the lock until the coroutine returns and the guard is destroyed.
  AsyncMutexGuard guard = co_await mutex->lock();
  order.push_back(id);
  // Posting yields once with the lock still held, so the next waiter cannot get it before this one
  // has finished and released.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Spawns `coro` on `io` and reports its exception (or none) through the returned future.
std::future<std::exception_ptr> spawn_watched(asio::io_context& io, asio::awaitable<void> coro,
                                              asio::cancellation_slot slot = {}) {
  // The promise sits behind a shared_ptr so the completion lambda can be copied, while the caller
  // keeps the only future.
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = promise->get_future();
  // With the default empty slot the spawned coroutine cannot be cancelled from outside; a test
  // passes a signal's slot to cancel it.
  asio::co_spawn(io, std::move(coro),
                 asio::bind_cancellation_slot(
                     slot, [promise](const std::exception_ptr& e) { promise->set_value(e); }));
  return future;
}

bool is_ready(const std::future<std::exception_ptr>& f) {
  // A zero wait checks readiness without blocking.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// True only when the coroutine ended with a system_error carrying operation_aborted; a clean end
// or any other error gives false. get() consumes the future, so call this once.
bool failed_with_abort(std::future<std::exception_ptr>& f) {
  try {
    if (auto e = f.get()) std::rethrow_exception(e);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  auto mutex = AsyncMutex::create();
  EXPECT_FALSE(mutex->is_locked());
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(mutex->is_locked());
  EXPECT_FALSE(mutex->try_lock().has_value());
  // Unlocking through the guard leaves it owning nothing and frees the mutex for the next
  // try_lock.
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_TRUE(mutex->try_lock().has_value());
}

TEST(AsyncMutex, FreeLockIsTakenWithoutWaiting) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  // An uncontested lock completes without any other handler having to run first.
  AsyncMutexGuard guard = run_coro(io, mutex->lock());
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_TRUE(mutex->is_locked());
}

TEST(AsyncMutex, GuardKeepsTheMutexAlive) {
  auto mutex = AsyncMutex::create();
  std::weak_ptr<AsyncMutex> weak = mutex;
  // The guard holds a strong reference, so the mutex outlives the last shared_ptr the test holds.
  auto guard = mutex->try_lock();
  mutex.reset();
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  auto held = mutex->try_lock();
  std::vector<int> order;
  std::vector<std::future<std::exception_ptr>> waiters;
  waiters.reserve(5);
  for (int id = 0; id < 5; ++id) {
    waiters.push_back(spawn_watched(io, lock_and_record(mutex, id, order)));
  }
  // poll runs each waiter up to its suspension inside lock(); none can take the lock while `held`
  // owns it.
  io.poll();
  EXPECT_TRUE(order.empty());

  // Releasing hands the lock straight to waiter 0, so the mutex stays locked even though no waiter
  // has run yet.
  held.reset();
  // A late arrival cannot overtake the queue, not even for a moment.
  EXPECT_FALSE(mutex->try_lock().has_value());
  waiters.push_back(spawn_watched(io, lock_and_record(mutex, 5, order)));
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& w : waiters) EXPECT_EQ(w.get(), nullptr);
  EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, WaiterThatLosesARaceLeavesTheQueue) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  auto held = mutex->try_lock();
  std::vector<int> order;

  // The timer is already due, so the lock branch loses and is cancelled.
  auto loser = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(0));
    // The || operator starts both and cancels whichever loses; the already-due timer wins with
    // index 1, so the lock() wait is the one cancelled.
    auto winner = co_await (mutex->lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  };
  run_coro(io, loser());

  // If the cancelled wait had stayed in the queue, the release below would hand it the lock and
  // waiter 1 would never record.
  auto next = spawn_watched(io, lock_and_record(mutex, 1, order));
  io.poll();
  EXPECT_TRUE(order.empty());
  held.reset();
  io.run();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(next.get(), nullptr);
  EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, LockHandedToACancelledWaiterPassesOn) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  auto held = mutex->try_lock();
  std::vector<int> order;
  asio::cancellation_signal cancel;
  auto first = spawn_watched(io, lock_and_record(mutex, 0, order), cancel.slot());
  auto second = spawn_watched(io, lock_and_record(mutex, 1, order));
  io.poll();

  // The cancellation reaches the waiter's wait first (one handler: the emission, which co_spawn
  // forwards through the executor); the lock is handed to the same waiter right after, before
  // the waiter could run and leave the queue.
  cancel.emit(asio::cancellation_type::terminal);
  // Exactly one handler runs here: the forwarded cancellation, leaving the waiter cancelled but
  // still queued.
  EXPECT_EQ(io.run_one(), 1u);
  // This release hands the lock to the cancelled waiter, which must pass it on to `second` instead
  // of keeping it.
  held.reset();
  io.run();
  EXPECT_TRUE(failed_with_abort(first));
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, DestroyedWaiterLeavesTheQueue) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  auto held = mutex->try_lock();
  std::vector<int> order;
  {
    // Destroying this context destroys the suspended coroutine without ever resuming it.
    asio::io_context doomed;
    auto lost = spawn_watched(doomed, lock_and_record(mutex, 0, order));
    doomed.poll();
    EXPECT_FALSE(is_ready(lost));
  }  // destroys the waiting coroutine without resuming it
  auto next = spawn_watched(io, lock_and_record(mutex, 1, order));
  io.poll();
  held.reset();
  io.run();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, LockHandedToADestroyedWaiterPassesOn) {
  asio::io_context io;
  auto mutex = AsyncMutex::create();
  auto held = mutex->try_lock();
  std::vector<int> order;
  {
    asio::io_context doomed;
    auto lost = spawn_watched(doomed, lock_and_record(mutex, 0, order));
    doomed.poll();
    auto next = spawn_watched(io, lock_and_record(mutex, 1, order));
    io.poll();
    // The mutex stays locked because the handoff went to a waiter that will be destroyed, not to
    // `next`.
    held.reset();  // handed to the doomed waiter, whose resumption never runs
    EXPECT_TRUE(mutex->is_locked());
  }
  io.run();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, SerialisesTasksAcrossWorkerThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  // Two worker threads, so tasks resume on different threads and contend for real.
  AsyncRuntime runtime(2);
  auto mutex = AsyncMutex::create();
  long counter = 0;  // guarded by `mutex` alone
  std::atomic<int> remaining{kTasks};
  std::promise<void> all_done;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      AsyncMutexGuard guard = co_await mutex->lock();
      const long seen = counter;
      // The yield between reading and writing `counter` lets other tasks run; without mutual
      // exclusion two tasks could read the same value and increments would be lost, leaving the
      // total under 16 × 200 = 3200.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
    }
    // Only the last of the 16 tasks to finish sees 1 from fetch_sub and fulfils the promise.
    if (remaining.fetch_sub(1) == 1) all_done.set_value();
  };
  for (int t = 0; t < kTasks; ++t) spawn_task(runtime.executor(), task());
  ASSERT_EQ(all_done.get_future().wait_for(test_support::kMaxTestWait), std::future_status::ready);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(mutex->is_locked());
}

}  // namespace
}  // namespace quarnel_core::runtime
