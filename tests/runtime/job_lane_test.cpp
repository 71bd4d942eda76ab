#include "runtime/job_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_coro.hpp"

namespace quarnel_core::runtime {
namespace {

using test_support::kMaxTestWait;

// Jobs that hold their pool thread until the test opens the gate, counting who runs.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Blocks the calling job until `open`; counts it among the running meanwhile.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    ++active_;
    most_active_ = std::max(most_active_, active_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --active_;
  }
  // Waits (bounded, against hangs only) until `count` jobs have entered.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kMaxTestWait, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_active() {
    std::lock_guard lock(mutex_);
    return most_active_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int active_ = 0;
  int most_active_ = 0;
};

// One request's wait, spawned on the test's io_context and cancellable by the test.
struct Wait {
  std::optional<LaneOutcome<int>> outcome;
  asio::cancellation_signal cancel;
};

// NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its arguments by value
asio::awaitable<void> wait_in(JobLane& lane, std::string key, std::function<int()> job,
                              Wait& wait) {
  wait.outcome = co_await run_in_lane<int>(lane, std::move(key), std::move(job));
}

class JobLaneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.open();
    pool_.join();
  }

  std::shared_ptr<JobLane> lane(std::size_t max_running) {
    return JobLane::create(pool_, max_running);
  }

  // Starts a wait for `key` whose job returns `value` after passing the gate (`gated`) and
  // counts itself in `runs`.
  Wait& start(JobLane& lane, const std::string& key, int value, bool gated = true) {
    waits_.push_back(std::make_unique<Wait>());
    Wait& wait = *waits_.back();
    auto job = [this, value, gated, key] {
      {
        std::lock_guard lock(runs_mutex_);
        runs_.push_back(key);
      }
      if (gated) gate_.pass();
      if (value < 0) throw std::runtime_error("job failed");
      return value;
    };
    asio::co_spawn(
        io_, wait_in(lane, key, std::move(job), wait),
        asio::bind_cancellation_slot(wait.cancel.slot(), [](const std::exception_ptr&) {}));
    io_.poll();
    return wait;
  }

  void cancel(Wait& wait) {
    asio::post(io_, [&wait] { wait.cancel.emit(asio::cancellation_type::terminal); });
    io_.poll();
  }

  // Runs the io_context until every started wait has its outcome (bounded against hangs only).
  bool finish_all() {
    const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
    for (;;) {
      bool all = true;
      for (const auto& wait : waits_) all = all && wait->outcome.has_value();
      if (all) return true;
      io_.restart();
      if (io_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  std::vector<std::string> runs() {
    std::lock_guard lock(runs_mutex_);
    return runs_;
  }

  asio::io_context io_;
  asio::thread_pool pool_{8};
  Gate gate_;
  std::mutex runs_mutex_;
  std::vector<std::string> runs_;
  std::vector<std::unique_ptr<Wait>> waits_;
};

TEST_F(JobLaneTest, RunsAtMostItsBoundOfJobsAtOnce) {
  auto jobs = lane(2);
  for (int i = 0; i < 6; ++i) start(*jobs, "key" + std::to_string(i), i);
  ASSERT_TRUE(gate_.wait_entered(2));
  EXPECT_EQ(jobs->queued(), 4u);
  gate_.open();
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(gate_.most_active(), 2);
  EXPECT_EQ(runs().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(waits_[i]->outcome->end, LaneEnd::Finished);
    EXPECT_EQ(*waits_[i]->outcome->value, i);
  }
  pool_.join();  // a drainer tells its waiters before it looks for more work and ends
  EXPECT_EQ(jobs->running(), 0u);
}

TEST_F(JobLaneTest, AWaitThatIsGoneBeforeItsJobStartsNeverRunsIt) {
  auto jobs = lane(1);
  start(*jobs, "busy", 1);
  ASSERT_TRUE(gate_.wait_entered(1));
  Wait& left = start(*jobs, "left", 2);
  Wait& shared_left = start(*jobs, "shared", 3);
  Wait& shared_stays = start(*jobs, "shared", 4);
  cancel(left);
  cancel(shared_left);
  EXPECT_EQ(jobs->queued(), 1u);  // "left" is gone; "shared" still has a waiter
  gate_.open();
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(runs(), (std::vector<std::string>{"busy", "shared"}));
  EXPECT_EQ(left.outcome->end, LaneEnd::Abandoned);
  EXPECT_EQ(shared_left.outcome->end, LaneEnd::Abandoned);
  ASSERT_EQ(shared_stays.outcome->end, LaneEnd::Finished);
  EXPECT_EQ(*shared_stays.outcome->value, 3);  // the flight's own job, not the joiner's
}

TEST_F(JobLaneTest, AWaitThatLeavesARunningJobEndsAtOnceAndTheJobFinishes) {
  auto jobs = lane(1);
  Wait& running = start(*jobs, "running", 1);
  ASSERT_TRUE(gate_.wait_entered(1));
  cancel(running);
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  while (!running.outcome && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_one_until(deadline);
  }
  ASSERT_TRUE(running.outcome.has_value());
  EXPECT_EQ(running.outcome->end, LaneEnd::Abandoned);
  EXPECT_EQ(jobs->running(), 1u);  // still passing the gate
  gate_.open();
  Wait& after = start(*jobs, "after", 2, false);
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(after.outcome->end, LaneEnd::Finished);
}

TEST_F(JobLaneTest, RequestsForOneKeyShareOneJob) {
  auto jobs = lane(1);
  Wait& first = start(*jobs, "report", 7);
  ASSERT_TRUE(gate_.wait_entered(1));
  // Joining while the job runs: the running job's result, no second job.
  Wait& joined = start(*jobs, "report", 8);
  gate_.open();
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(runs(), std::vector<std::string>{"report"});
  ASSERT_EQ(first.outcome->end, LaneEnd::Finished);
  ASSERT_EQ(joined.outcome->end, LaneEnd::Finished);
  EXPECT_EQ(first.outcome->value, joined.outcome->value);  // one result, not a copy
  // Once the flight has ended, the key starts afresh.
  Wait& later = start(*jobs, "report", 9, false);
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(*later.outcome->value, 9);
}

TEST_F(JobLaneTest, CloseDropsQueuedJobsAndRefusesNewOnesWhileRunningOnesFinish) {
  auto jobs = lane(1);
  Wait& running = start(*jobs, "running", 1);
  ASSERT_TRUE(gate_.wait_entered(1));
  Wait& queued = start(*jobs, "queued", 2);
  Wait& joined = start(*jobs, "running", 3);
  jobs->close();
  Wait& after = start(*jobs, "after", 4, false);
  EXPECT_EQ(jobs->queued(), 0u);
  gate_.open();
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(runs(), std::vector<std::string>{"running"});
  EXPECT_EQ(queued.outcome->end, LaneEnd::Closed);
  EXPECT_EQ(after.outcome->end, LaneEnd::Closed);
  ASSERT_EQ(running.outcome->end, LaneEnd::Finished);
  ASSERT_EQ(joined.outcome->end, LaneEnd::Finished);
  EXPECT_EQ(*joined.outcome->value, 1);
}

TEST_F(JobLaneTest, AJobThatThrowsEndsItsWaitsFailedAndTheLaneGoesOn) {
  auto jobs = lane(1);
  Wait& failed = start(*jobs, "fails", -1, false);
  Wait& next = start(*jobs, "next", 5, false);
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(failed.outcome->end, LaneEnd::Failed);
  EXPECT_EQ(failed.outcome->value, nullptr);
  ASSERT_EQ(next.outcome->end, LaneEnd::Finished);
  EXPECT_EQ(*next.outcome->value, 5);
}

}  // namespace
}  // namespace quarnel_core::runtime
