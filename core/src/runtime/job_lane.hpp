// JobLane: a bounded lane on the blocking pool for jobs that any client may ask for and that no
// write may wait behind (reports, verifications).
//
// The lane owns a queue of flights, each one job under a key together with the requests waiting
// for its result. At most `max_running` pool threads run the lane's jobs at once, so the rest of
// the pool stays free for writes however many requests queue here. A request for a key whose
// flight is queued or running joins that flight and shares its result. A request that stops
// waiting (its wait is cancelled) leaves its flight; a queued flight that nobody waits for any
// more is dropped unrun. `close` drops every queued flight and refuses new ones, while running
// jobs finish. What a waiting request costs is its own wait; the lane never copies a result.
// It never decides what a key means or what a result holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "runtime/mutex.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace quarnel_core::runtime {

namespace asio = boost::asio;

// How a wait in the lane ended.
enum class LaneEnd : std::uint8_t {
  Finished = 0,   // the job ran; its result is given
  Failed = 1,     // the job threw, or the pool dropped it unrun
  Closed = 2,     // the lane was closed before the job started
  Abandoned = 3,  // the wait was cancelled
};

class JobLane : public std::enable_shared_from_this<JobLane> {
 public:
  using Value = std::shared_ptr<const void>;
  using Job = std::function<Value()>;

  // `pool` must outlive every job handed to it; `max_running` is at least 1.
  static std::shared_ptr<JobLane> create(asio::thread_pool& pool, std::size_t max_running);
  // Half the processors, at least one.
  static std::size_t default_max_running();

  JobLane(const JobLane&) = delete;
  JobLane& operator=(const JobLane&) = delete;

  // Waits for the flight under `key`, queueing `job` as that flight when none is queued or
  // running. Completes on the caller's executor. Cancellable: a cancelled wait leaves its
  // flight at once (the job, when running, runs on) and ends `Abandoned`.
  asio::awaitable<std::tuple<LaneEnd, Value>> run(std::string key, Job job);

  // Drops the queued flights (their waits end `Closed`) and ends every later wait so; running
  // jobs finish and hand their result to whoever still waits. Idempotent, any thread.
  void close();

  // Snapshots for tests and reports.
  std::size_t queued() const;
  std::size_t running() const;

  // One waiting request and one job with its waiters; defined where the lane is.
  struct Waiter;
  struct Flight;

  // Puts `waiter` on the flight under `key`, queueing `job` as a new flight when there is none.
  void enqueue(const std::shared_ptr<Waiter>& waiter, std::string key, Job job);
  // Takes `waiter` off its flight, dropping a queued flight left without waiters.
  void abandon(const std::shared_ptr<Waiter>& waiter);
  // Runs queued flights on a pool thread until none is left.
  void drain();
  // A drainer was destroyed unrun (the pool stopped): with none left, the queued flights fail.
  void drainer_dropped();

 private:
  JobLane(asio::thread_pool& pool, std::size_t max_running);

  void post_drainer() REQUIRES(mutex_);
  // Empties the queue, every flight in it detached from the lane.
  std::list<std::shared_ptr<Flight>> take_queue() REQUIRES(mutex_);
  // Ends every wait on `flights`, which the lane no longer holds.
  static void end_waits(const std::list<std::shared_ptr<Flight>>& flights, LaneEnd end);

  asio::thread_pool& pool_;
  const std::size_t max_running_;
  mutable Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // drainers on the pool
  std::list<std::shared_ptr<Flight>> queue_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mutex_);
};

// A wait's end with the job's result, typed.
template <class T>
struct LaneOutcome {
  LaneEnd end = LaneEnd::Closed;
  std::shared_ptr<const T> value;  // set when `end` is Finished
};

// `fn()` as the lane's flight under `key`; every key must always carry the same result type T.
template <class T, class Fn>
asio::awaitable<LaneOutcome<T>> run_in_lane(JobLane& lane, std::string key, Fn fn) {
  JobLane::Job job = [fn = std::move(fn)]() -> JobLane::Value {
    return std::make_shared<const T>(fn());
  };
  auto [end, value] = co_await lane.run(std::move(key), std::move(job));
  co_return LaneOutcome<T>{end, std::static_pointer_cast<const T>(std::move(value))};
}

}  // namespace quarnel_core::runtime
