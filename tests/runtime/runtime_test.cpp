/*
 * Tests AsyncRuntime and run_blocking, mostly by driving coroutines through block_on or through
 * run_coro on a local io_context. block_on runs a coroutine on a runtime worker and hands back its
 * value or rethrows its exception. run_blocking posts a job to a thread pool and resumes the
 * awaiting coroutine on the executor it came from, yielding an optional that stays empty when the
 * pool drops the job. The shutdown tests check that suspended tasks are destroyed unresumed, that
 * pool jobs already queued finish before shutdown returns, and that a task that throws ends the
 * process with a message.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "run_coro.hpp"
#include "runtime/watch_channel.hpp"

namespace quarnel_core::runtime {
namespace {

using test_support::kMaxTestWait;
using test_support::run_coro;

TEST(AsyncRuntime, OneWorkerPerLogicalProcessor) {
  AsyncRuntime runtime(1);
  // The expected count is hardware_concurrency clamped to at least 1, because the standard lets
  // that call return 0 when the count is unknown.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(runtime.worker_count(), processors);
}

TEST(AsyncRuntime, BlockOnReturnsTheResultOrRethrows) {
  AsyncRuntime runtime(1);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  auto main_thread = std::this_thread::get_id();
  // Comparing thread ids shows block_on runs the coroutine on a runtime worker, not on the thread
  // that called it.
  const auto ran_on = runtime.block_on(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(ran_on, main_thread);
  // The exception escapes the coroutine and block_on rethrows it in the caller.
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(RunBlocking, ResumesOnTheCallersExecutor) {
  asio::io_context io;
  // Two pool threads, so the job runs on a thread other than the one driving io.
  asio::thread_pool pool(2);
  auto coro = [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const std::optional<std::thread::id> job =
        co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    EXPECT_EQ(std::this_thread::get_id(), caller);  // only this thread runs `io`
    EXPECT_TRUE(job.has_value());
    // value_or keeps the comparison defined even if the optional is empty, a case the check above
    // already reports as a failure.
    EXPECT_NE(job.value_or(caller), caller);
  };
  run_coro(io, coro());
}

TEST(RunBlocking, ResumesOnTheTasksStrandInTheRuntime) {
  AsyncRuntime runtime(2);
  auto coro = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    std::thread::id job_thread;
    co_await run_blocking(runtime.blocking_pool(),
                          [&] { job_thread = std::this_thread::get_id(); });
    // Comparing the executor handle before and after the await shows the coroutine came back to
    // the same executor, while the job ran elsewhere.
    co_return job_thread != std::this_thread::get_id() &&
        executor == co_await asio::this_coro::executor;
  };
  EXPECT_TRUE(runtime.block_on(coro()));
}

TEST(RunBlocking, VoidJobReportsThatItRanAndMoveOnlyJobsWork) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto owned = std::make_unique<int>(7);
  int seen = 0;
  // The job captures a unique_ptr, so run_blocking must accept move-only callables; a void job
  // yields a bool that says whether it ran.
  const bool ran = run_coro(io, run_blocking(pool, [p = std::move(owned), &seen] { seen = *p; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, 7);
}

TEST(RunBlocking, JobExceptionIsRethrownInTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // The job's exception crosses back to the awaiting coroutine and out through run_coro.
  EXPECT_THROW(run_coro(io, run_blocking(pool, []() -> int { throw std::logic_error("bad"); })),
               std::logic_error);
}

// A pool thread lets go of its hold on the io_context just after posting the completion; when
// that was the io_context's last work it stops it, which may land after the next run has begun.
// Runs one after another on one io_context must not lose their coroutine to that late stop.
TEST(RunBlocking, BackToBackRunsOnOneIoContextOutliveThePoolsLateRelease) {
  asio::io_context io;
  asio::thread_pool pool(2);
  // Many repetitions make the narrow window for the late stop likely to be hit at least once.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(run_coro(io, run_blocking(pool, [] {}))) << "run " << i;
  }
}

TEST(RunBlocking, JobDroppedByAStoppedPoolGivesNothing) {
  asio::io_context io;
  // Held in a unique_ptr so the pool can be destroyed partway through; stopped first, so the
  // posted job is queued but never run.
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  bool called = false;
  std::optional<std::optional<int>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await run_blocking(*pool, [&] {
          called = true;
          return 1;
        });
      },
      asio::detached);
  // poll runs the coroutine only up to its co_await, so no result exists yet.
  io.poll();
  EXPECT_FALSE(outcome.has_value());
  pool.reset();  // destroys the queued job unrun
  // With the job gone, run() delivers nullopt; the outer optional tells that apart from never
  // completing.
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(called);
}

// Sets its flag when destroyed.
struct DropFlag {
  std::atomic<bool>* dropped;
  ~DropFlag() { dropped->store(true); }
};

TEST(AsyncRuntime, ShutdownDropsSuspendedTasksWithoutResumingThem) {
  std::atomic<bool> started{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> dropped{false};
  // The sender is never updated, so changed() stays suspended until shutdown.
  auto never = make_watch<int>(0);
  auto receiver = never.subscribe();
  {
    AsyncRuntime runtime(1);
    std::promise<void> waiting;
    // The values are passed as parameters rather than captured, so they live in the coroutine
    // frame and not in a lambda temporary that dies once the call returns.
    spawn_task(runtime.executor(),
               [](WatchReceiver<int> changes, std::atomic<bool>& started_flag,
                  std::atomic<bool>& resumed_flag, std::atomic<bool>& dropped_flag,
                  std::promise<void>& is_waiting) -> asio::awaitable<void> {
                 // A local of the coroutine frame, so its destructor runs only when the suspended
                 // frame is destroyed.
                 DropFlag flag{&dropped_flag};
                 started_flag = true;
                 is_waiting.set_value();
                 co_await changes.changed();
                 resumed_flag = true;
               }(receiver, started, resumed, dropped, waiting));
    // Bounded wait: a task that never reaches its co_await fails the test instead of hanging it.
    ASSERT_EQ(waiting.get_future().wait_for(kMaxTestWait), std::future_status::ready);
    runtime.shutdown();
    EXPECT_TRUE(dropped.load());
    runtime.shutdown();  // a second call does nothing
    // Once shut down, block_on throws runtime_error rather than running the coroutine.
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> { co_return; }()),
                 std::runtime_error);
  }
  EXPECT_TRUE(started.load());
  // The frame was destroyed at its co_await, so the line after it never ran.
  EXPECT_FALSE(resumed.load());
}

TEST(AsyncRuntime, ShutdownRunsEveryJobGivenToThePool) {
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  AsyncRuntime runtime(1);
  auto blocked_job = [&]() -> asio::awaitable<void> {
    co_await run_blocking(runtime.blocking_pool(), [&] {
      first_started.set_value();
      released.wait();
      finished.fetch_add(1);
    });
  };
  spawn_task(runtime.executor(), blocked_job());
  ASSERT_EQ(first_started.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  // Queued behind the first job on the pool's single thread.
  asio::post(runtime.blocking_pool(), [&] { finished.fetch_add(1); });

  int finished_at_return = -1;
  // shutdown runs on its own thread because it blocks until the pool's jobs finish, and this
  // thread still has to release the first one.
  std::thread stopper([&] {
    runtime.shutdown();
    finished_at_return = finished.load();
  });
  release.set_value();
  stopper.join();
  // Both the running job and the one queued behind it finished before shutdown returned.
  EXPECT_EQ(finished_at_return, 2);
}

TEST(AsyncRuntimeDeathTest, FailedTaskEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the death check instead of forking a process
  // that already has runtime threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AsyncRuntime runtime(1);
        spawn_task(runtime.executor(), []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        }());
        std::promise<void> never;
        never.get_future().wait();
      },
      "quarnel-core: task failed: boom");
}

}  // namespace
}  // namespace quarnel_core::runtime
