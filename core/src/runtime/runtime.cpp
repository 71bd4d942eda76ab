#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <stdexcept>

namespace quarnel_core::runtime {

struct AsyncRuntime::WorkGuard {
  explicit WorkGuard(asio::io_context& io) : guard(io.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

AsyncRuntime::AsyncRuntime(std::size_t blocking_threads) {
  const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  io_ = std::make_unique<asio::io_context>(static_cast<int>(workers));
  pool_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
  work_ = std::make_unique<WorkGuard>(*io_);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([io = io_.get()] { io->run(); });
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

asio::any_io_executor AsyncRuntime::executor() const { return io_->get_executor(); }

asio::thread_pool& AsyncRuntime::blocking_pool() { return *pool_; }

void AsyncRuntime::shutdown() {
  ScopedLock lock(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_->stop();
  for (auto& worker : workers_) worker.join();
  // Jobs already handed to the pool run to their end; their completions queue on the stopped
  // io_context.
  pool_->join();
  pool_.reset();
  // Destroying the io_context destroys every suspended task without resuming it.
  io_.reset();
}

void AsyncRuntime::block_on_void(asio::awaitable<void> task) {
  std::future<void> done;
  {
    ScopedLock lock(shutdown_mutex_);
    if (shut_down_) throw std::runtime_error("block_on after the runtime was shut down");
    std::promise<void> promise;
    done = promise.get_future();
    // The promise lives in the completion handler: a task dropped at shutdown breaks it.
    asio::co_spawn(asio::make_strand(io_->get_executor()), std::move(task),
                   [promise = std::move(promise)](const std::exception_ptr& error) mutable {
                     if (error) {
                       promise.set_exception(error);
                     } else {
                       promise.set_value();
                     }
                   });
  }
  done.get();
}

namespace {

void report_task_failure(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarnel-core: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quarnel-core: task failed: %s\n", "unknown exception");
  }
  std::fflush(stderr);
  std::terminate();
}

}  // namespace

void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task),
                 [](const std::exception_ptr& error) { report_task_failure(error); });
}

namespace detail {
namespace {

// A job on the blocking pool that owns the caller's completion handler: the handler is posted
// back to the caller's executor once the job ran, or, when the pool destroys the job unrun,
// with `ran` false.
template <class Handler>
class BlockingJob {
 public:
  BlockingJob(std::function<void()> job, Handler handler)
      : job_(std::move(job)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work_t::tracked)) {}
  BlockingJob(BlockingJob&& other) noexcept
      : job_(std::move(other.job_)),
        handler_(std::exchange(other.handler_, std::nullopt)),
        work_(std::move(other.work_)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  // Only an allocation failure in posting can throw here, and terminating on it is intended.
  ~BlockingJob() {  // NOLINT(bugprone-exception-escape)
    if (handler_) complete(nullptr, false);
  }

  void operator()() {
    std::exception_ptr error;
    try {
      job_();
    } catch (...) {
      error = std::current_exception();
    }
    complete(error, true);
  }

 private:
  void complete(std::exception_ptr error, bool ran) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::post(work_, asio::append(std::move(handler), std::move(error), ran));
    work_ = asio::any_io_executor();
  }

  std::function<void()> job_;
  std::optional<Handler> handler_;
  asio::any_io_executor work_;
};

struct InitiateBlockingJob {
  template <class Handler>
  void operator()(Handler&& handler, asio::thread_pool* pool, std::function<void()> job) const {
    asio::post(pool->get_executor(),
               BlockingJob<std::decay_t<Handler>>(std::move(job), std::forward<Handler>(handler)));
  }
};

}  // namespace

asio::awaitable<bool> run_blocking_job(asio::thread_pool& pool, std::function<void()> job) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, bool)>(
      InitiateBlockingJob{}, asio::use_awaitable, &pool, std::move(job));
}

}  // namespace detail
}  // namespace quarnel_core::runtime
