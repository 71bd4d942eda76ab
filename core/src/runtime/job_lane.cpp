#include "runtime/job_lane.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel_core::runtime {

struct JobLane::Waiter {
  virtual ~Waiter() = default;
  // Hands the end to the waiting request on its own executor; called once, without the lock.
  virtual void complete(LaneEnd end, Value value) = 0;

  // Both guarded by the lane's mutex: the flight waited for (null once the wait has ended) and
  // this waiter's place in its list.
  Flight* flight = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

struct JobLane::Flight {
  std::string key;
  Job job;
  bool started = false;
  std::list<std::shared_ptr<Waiter>> waiters;
  std::list<std::shared_ptr<Flight>>::iterator position;  // in the queue, while not started
};

namespace {

using Waiter = JobLane::Waiter;

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work_t::tracked)) {}

  void complete(LaneEnd end, JobLane::Value value) override {
    asio::any_io_executor work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), end, value = std::move(value)]() mutable {
      // The wait is over: a later cancellation has nothing to take back.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(end, std::move(value));
    });
  }

  Handler& handler() { return handler_; }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // keeps the waiter's event loop running until the end is handed
};

// Installed in the waiting request's cancellation slot. Weak on both sides, so that the slot
// keeps neither the lane nor a finished wait alive.
struct CancelWait {
  std::weak_ptr<JobLane> lane;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto held_lane = lane.lock();
    auto held_waiter = waiter.lock();
    if (held_lane && held_waiter) held_lane->abandon(held_waiter);
  }
};

// The key and the job are moved on; tidy misses that inside the template.
// NOLINTBEGIN(performance-unnecessary-value-param)
struct InitiateLaneWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<JobLane> lane, std::string key,
                  JobLane::Job job) const {
    auto waiter =
        std::make_shared<WaiterFor<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    auto slot = asio::get_associated_cancellation_slot(waiter->handler());
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{lane, waiter});
    lane->enqueue(waiter, std::move(key), std::move(job));
  }
};
// NOLINTEND(performance-unnecessary-value-param)

}  // namespace

std::shared_ptr<JobLane> JobLane::create(asio::thread_pool& pool, std::size_t max_running) {
  return std::shared_ptr<JobLane>(new JobLane(pool, std::max<std::size_t>(1, max_running)));
}

std::size_t JobLane::default_max_running() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

JobLane::JobLane(asio::thread_pool& pool, std::size_t max_running)
    : pool_(pool), max_running_(max_running) {}

asio::awaitable<std::tuple<LaneEnd, JobLane::Value>> JobLane::run(std::string key, Job job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(LaneEnd, Value)>(
      InitiateLaneWait{}, asio::use_awaitable, shared_from_this(), std::move(key), std::move(job));
}

void JobLane::enqueue(const std::shared_ptr<Waiter>& waiter, std::string key, Job job) {
  {
    ScopedLock lock(mutex_);
    if (!closed_) {
      auto found = flights_.find(key);
      if (found == flights_.end()) {
        auto flight = std::make_shared<Flight>();
        flight->key = key;
        flight->job = std::move(job);
        flight->position = queue_.insert(queue_.end(), flight);
        found = flights_.emplace(std::move(key), std::move(flight)).first;
      }
      Flight& flight = *found->second;
      waiter->flight = &flight;
      waiter->position = flight.waiters.insert(flight.waiters.end(), waiter);
      if (running_ < max_running_ && !queue_.empty()) post_drainer();
      return;
    }
  }
  waiter->complete(LaneEnd::Closed, nullptr);
}

void JobLane::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::shared_ptr<Flight> dropped;  // released after the lock: its job may hold much
  {
    ScopedLock lock(mutex_);
    Flight* flight = waiter->flight;
    if (flight == nullptr) return;  // its end is on the way already
    waiter->flight = nullptr;
    flight->waiters.erase(waiter->position);
    if (!flight->started && flight->waiters.empty()) {
      auto entry = flights_.find(flight->key);
      dropped = std::move(entry->second);
      flights_.erase(entry);
      queue_.erase(flight->position);
    }
  }
  waiter->complete(LaneEnd::Abandoned, nullptr);
}

void JobLane::close() {
  std::list<std::shared_ptr<Flight>> dropped;
  {
    ScopedLock lock(mutex_);
    closed_ = true;
    dropped = take_queue();
  }
  end_waits(dropped, LaneEnd::Closed);
}

std::list<std::shared_ptr<JobLane::Flight>> JobLane::take_queue() {
  std::list<std::shared_ptr<Flight>> taken;
  taken.swap(queue_);
  for (const std::shared_ptr<Flight>& flight : taken) {
    flights_.erase(flight->key);
    for (const std::shared_ptr<Waiter>& waiter : flight->waiters) waiter->flight = nullptr;
  }
  return taken;
}

void JobLane::end_waits(const std::list<std::shared_ptr<Flight>>& flights, LaneEnd end) {
  for (const std::shared_ptr<Flight>& flight : flights) {
    for (const std::shared_ptr<Waiter>& waiter : flight->waiters) waiter->complete(end, nullptr);
  }
}

std::size_t JobLane::queued() const {
  ScopedLock lock(mutex_);
  return queue_.size();
}

std::size_t JobLane::running() const {
  ScopedLock lock(mutex_);
  return running_;
}

namespace {

// A drainer on the pool. One that the pool destroys unrun (a stopped pool) tells the lane.
class Drainer {
 public:
  explicit Drainer(std::shared_ptr<JobLane> lane) : lane_(std::move(lane)) {}
  Drainer(Drainer&& other) noexcept = default;
  Drainer& operator=(Drainer&&) = delete;
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() {
    if (lane_) lane_->drainer_dropped();
  }

  void operator()() { std::exchange(lane_, nullptr)->drain(); }

 private:
  std::shared_ptr<JobLane> lane_;
};

}  // namespace

void JobLane::post_drainer() {
  ++running_;
  asio::post(pool_, Drainer(shared_from_this()));
}

void JobLane::drainer_dropped() {
  std::list<std::shared_ptr<Flight>> failed;
  {
    ScopedLock lock(mutex_);
    --running_;
    // Another drainer may still take them; the last one to go unrun fails them.
    if (running_ > 0) return;
    failed = take_queue();
  }
  end_waits(failed, LaneEnd::Failed);
}

void JobLane::drain() {
  for (;;) {
    std::shared_ptr<Flight> flight;
    {
      ScopedLock lock(mutex_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      flight = std::move(queue_.front());
      queue_.pop_front();
      flight->started = true;
    }
    LaneEnd end = LaneEnd::Finished;
    Value value;
    try {
      value = flight->job();
    } catch (...) {
      end = LaneEnd::Failed;
    }
    std::list<std::shared_ptr<Waiter>> waiters;
    {
      ScopedLock lock(mutex_);
      flights_.erase(flight->key);
      waiters = std::move(flight->waiters);
      for (const std::shared_ptr<Waiter>& waiter : waiters) waiter->flight = nullptr;
    }
    // The job and what it captured go before anyone is told, so nothing of it outlives the wait.
    flight->job = nullptr;
    for (const std::shared_ptr<Waiter>& waiter : waiters) waiter->complete(end, value);
  }
}

}  // namespace quarnel_core::runtime
