// AsyncRuntime: the threads that run tasks, and the pool that runs blocking jobs.
//
// It owns one io_context run by one worker thread per logical processor, and a pool of threads
// for work that blocks (file removal, ledger writes, slow system calls). It never decides what
// runs: callers spawn tasks (`spawn_task`), hand jobs to the pool (`run_blocking`) or drive one
// coroutine from a plain thread (`block_on`). Every task gets its own strand, so the branches of
// an `||` inside it never run in parallel and cancellation between them is race-free. A task
// that throws ends the process, as any unhandled failure does. `shutdown` (or the destructor)
// stops the workers, lets the blocking pool finish every job it was given, joins every thread,
// and then destroys the tasks still suspended without resuming them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/mutex.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quarnel_core::runtime {

namespace asio = boost::asio;

class AsyncRuntime {
 public:
  static constexpr std::size_t kDefaultBlockingThreads = 64;

  explicit AsyncRuntime(std::size_t blocking_threads = kDefaultBlockingThreads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The workers' executor. Valid until `shutdown`.
  asio::any_io_executor executor() const;
  // The blocking pool. Valid until `shutdown`.
  asio::thread_pool& blocking_pool();
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the workers and waits on the calling thread for its result, rethrowing what it
  // threw. For the main thread only: calling it from a worker can deadlock the runtime. Throws
  // std::runtime_error after `shutdown` and std::future_error when `shutdown` drops the task.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Idempotent; must not be called from a worker or pool thread.
  void shutdown();

 private:
  void block_on_void(asio::awaitable<void> task);

  Mutex shutdown_mutex_;
  bool shut_down_ GUARDED_BY(shutdown_mutex_) = false;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::thread_pool> pool_;
  struct WorkGuard;
  std::unique_ptr<WorkGuard> work_;
  std::vector<std::thread> workers_;
};

// Starts `task` detached on its own strand of `executor`. An exception escaping it prints
// "quarnel-core: task failed: {what}" on stderr and ends the process.
void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);

namespace detail {

// Runs `job` on `pool` and resumes the caller on its own executor with whether the job ran
// (false: the pool destroyed it unrun, for example because it was stopped). An exception thrown
// by the job is rethrown in the caller.
asio::awaitable<bool> run_blocking_job(asio::thread_pool& pool, std::function<void()> job);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `fn()` on the blocking pool; the caller resumes on its own executor with the result, or
// nullopt when the job was dropped without running (the pool was stopped). When `fn` returns
// void the result is whether it ran. An exception thrown by `fn` is rethrown in the caller.
template <class Fn, class R = std::invoke_result_t<Fn&>>
auto run_blocking(asio::thread_pool& pool, Fn fn)
    -> asio::awaitable<std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>> {
  // The job refers into this frame, which stays suspended until the pool is done with the job;
  // that way `fn` may be move-only.
  if constexpr (std::is_void_v<R>) {
    co_return co_await detail::run_blocking_job(pool, [&fn] { fn(); });
  } else {
    std::optional<R> result;
    const bool ran =
        co_await detail::run_blocking_job(pool, [&result, &fn] { result.emplace(fn()); });
    if (!ran) co_return std::nullopt;
    co_return result;
  }
}

template <class T>
T AsyncRuntime::block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> result;
    block_on_void(detail::store_result(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace quarnel_core::runtime
