#include "world_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_events.hpp"
#include "engine.hpp"
#include "sqlite.hpp"
#include "state.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Records the steps a write reports, in order.
class StepLog final : public WriteStepObserver {
 public:
  void lock_acquired() override { steps.push_back("lock"); }
  void quota_check(std::uint64_t used, std::uint64_t quota) override {
    steps.push_back("quota " + std::to_string(used) + "/" + std::to_string(quota));
  }
  void committed(std::string_view etag) override {
    steps.push_back("committed " + std::string(etag.substr(0, 5)));
  }
  void notify_sent() override { steps.push_back("notified"); }
  std::vector<std::string> steps;
};

TEST(StorageReservation, MovesTheCounterOrRefusesWithoutChange) {
  static const struct {
    std::uint64_t used;
    std::optional<std::uint64_t> quota;
    std::uint64_t released;
    std::uint64_t added;
    bool ok;
    std::uint64_t after;  // the counter afterwards, or the refused total
  } cases[] = {
      {90, 100, 0, 10, true, 100},   // exactly the quota
      {90, 100, 0, 11, false, 101},  // one byte over
      {90, 100, 20, 30, true, 100},  // replace 20 by 30
      {90, 100, 20, 31, false, 101},
      {5, 100, 20, 3, true, 3},                    // the release stops at zero
      {kMax - 1, std::nullopt, 0, 5, true, kMax},  // the addition saturates
      {7, std::nullopt, 0, 1000, true, 1007},
      {0, 0, 0, 0, true, 0},
      {0, 0, 0, 1, false, 1},
  };
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> used{c.used};
    StepLog log;
    auto r = reserve_storage(used, c.quota, c.released, c.added, log);
    EXPECT_EQ(r.has_value(), c.ok) << c.used << " " << c.added;
    if (c.ok) {
      EXPECT_EQ(used.load(), c.after);
    } else {
      EXPECT_EQ(used.load(), c.used);
      EXPECT_EQ(r.error(), (QuotaError{c.used, *c.quota, c.after}));
    }
    EXPECT_EQ(log.steps.size(), c.quota ? 1u : 0u);
  }
}

TEST(StorageReservation, RollbackUndoesTheMove) {
  std::atomic<std::uint64_t> used{90};
  StepLog log;
  ASSERT_TRUE(reserve_storage(used, 100, 20, 30, log).has_value());
  rollback_storage(used, 20, 30);
  EXPECT_EQ(used.load(), 90u);

  std::atomic<std::uint64_t> small{2};
  rollback_storage(small, 1, 10);  // (2 - 10 -> 0) + 1
  EXPECT_EQ(small.load(), 1u);
}

TEST(WriteGate, NeedFollowsTheNamespace) {
  static const struct {
    const char* world;
    TokenTier tier;
    bool granted;
    AuthNeed need;
  } cases[] = {
      {"home/a", TokenTier::Write, true, AuthNeed::Write},
      {"home/a", TokenTier::Read, false, AuthNeed::Write},
      {"tmp/a", TokenTier::Anon, false, AuthNeed::Write},
      {"etc/a", TokenTier::Write, false, AuthNeed::WriteApprove},
      {"etc/a", TokenTier::Approve, true, AuthNeed::WriteApprove},
      {"var/log/deletes", TokenTier::Approve, true, AuthNeed::WriteApprove},
      {"var/lib/a", TokenTier::Write, true, AuthNeed::Write},
  };
  for (const auto& c : cases) {
    const WorldPath world = *WorldPath::parse(c.world);
    auto permit = grant_write(c.tier, world);
    ASSERT_EQ(permit.has_value(), c.granted) << c.world;
    if (c.granted) {
      EXPECT_EQ(permit->gate, c.need);
      EXPECT_EQ(permit->world, world);
    } else {
      EXPECT_EQ(permit.error().kind, WriteOpError::Kind::Unauthorized);
      EXPECT_EQ(permit.error().need, c.need);
    }
  }
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  context.run();
  return std::move(*out);
}

class WorldOps : public ::testing::Test {
 protected:
  void open(std::optional<std::uint64_t> quota = std::nullopt) {
    EngineConfig config;
    config.data_root = dir_.path() / "data";
    config.key = SecretBuffer(test_support::kTestKey);
    config.max_storage_bytes = quota;
    config.max_world_bytes = 1000;
    config.max_memory_bytes = 1000;
    config.max_listen_connections = 4;
    config.listen_replay_max = 8;
    config.read_cache_max_entries = 8;
    auto opened = open_engine(std::move(config));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    engine_ = *opened;
  }
  const EngineState& state() const { return *engine_->state; }

  Result<WriteDone, WriteOpError> put(std::string_view world, std::string_view body, StepLog& log) {
    const WritePermit permit{*WorldPath::parse(std::string(world)), AuthNeed::Write};
    return run(replace_world(state(), permit, {body, "text/plain", headers_, none_}, log));
  }
  Result<WriteDone, WriteOpError> append(std::string_view world, std::string_view bytes,
                                         StepLog& log) {
    const WritePermit permit{*WorldPath::parse(std::string(world)), AuthNeed::Write};
    return run(append_to_world(state(), permit, bytes, none_, log));
  }

  test_support::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  HeaderPairs headers_;
  Preconditions none_;
};

TEST_F(WorldOps, ReplaceReportsItsStepsInOrder) {
  open(1000);
  StepLog log;
  auto done = put("home/a", "hello", log);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->existed);
  EXPECT_EQ(done->etag.substr(0, 5), "hmac-");
  EXPECT_EQ(log.steps,
            (std::vector<std::string>{"lock", "quota 0/1000", "committed hmac-", "notified"}));
  EXPECT_EQ(state().storage_used->load(), 5u);
}

TEST_F(WorldOps, FailedWriteLeavesCountersAsTheyWere) {
  open();
  StepLog log;
  ASSERT_TRUE(put("home/a", "0123456789", log).has_value());
  const std::uint64_t worlds = state().world_count->load();
  ASSERT_EQ(state().storage_used->load(), 10u);
  {
    // Break the chain: the next write verifies it and refuses.
    auto conn = open_or_create_world_db(state().data_root, "home/a");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("UPDATE events SET hmac = 'tampered';").has_value());
  }
  test_support::CaptureEvents events;
  StepLog failed_log;
  auto failed = put("home/a", "0123", failed_log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, WriteOpError::Kind::ChainBroken);
  EXPECT_EQ(failed.error().op, "storage/audit");
  EXPECT_EQ(state().storage_used->load(), 10u);
  EXPECT_EQ(state().world_count->load(), worlds);
  // Nothing was announced for the failed write.
  EXPECT_EQ(failed_log.steps, (std::vector<std::string>{"lock"}));
  std::lock_guard<std::mutex> lock(state().replay->mutex);
  EXPECT_EQ(state().replay->events.size(), 1u);
}

TEST_F(WorldOps, AppendReservesOnlyTheAppendedBytes) {
  open(12);
  StepLog log;
  ASSERT_TRUE(put("home/a", "0123456789", log).has_value());
  auto appended = append("home/a", "ab", log);
  ASSERT_TRUE(appended.has_value());
  EXPECT_TRUE(appended->existed);
  EXPECT_EQ(state().storage_used->load(), 12u);
  auto refused = append("home/a", "c", log);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WriteOpError::Kind::QuotaExceeded);
  EXPECT_EQ(refused.error().quota, (QuotaError{12, 12, 13}));
  EXPECT_EQ(state().storage_used->load(), 12u);
}

TEST_F(WorldOps, ConcurrentWritesNeverPassTheQuotaTogether) {
  open(30);  // room for three of the eight 10-byte worlds
  boost::asio::thread_pool pool(4);
  std::mutex results_mutex;
  std::vector<bool> results;
  for (int i = 0; i < 8; ++i) {
    const WritePermit permit{*WorldPath::parse("home/w" + std::to_string(i)), AuthNeed::Write};
    boost::asio::co_spawn(
        pool,
        [&, permit]() -> boost::asio::awaitable<void> {
          StepLog log;
          auto r = co_await replace_world(state(), permit,
                                          {"0123456789", "text/plain", headers_, none_}, log);
          if (!r.has_value()) {
            EXPECT_EQ(r.error().kind, WriteOpError::Kind::QuotaExceeded);
          }
          std::lock_guard<std::mutex> lock(results_mutex);
          results.push_back(r.has_value());
        },
        boost::asio::detached);
  }
  pool.join();
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 3);
  EXPECT_EQ(state().storage_used->load(), 30u);
}

TEST_F(WorldOps, GateIsCheckedAgainBeforeTheWrite) {
  open();
  StepLog log;
  const WritePermit forged{*WorldPath::parse("etc/a"), AuthNeed::Write};
  auto r = run(replace_world(state(), forged, {"x", "text/plain", headers_, none_}, log));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WriteOpError::Kind::Internal);
  EXPECT_EQ(r.error().text, "write permit gate mismatch");
  EXPECT_TRUE(log.steps.empty());
}

}  // namespace
}  // namespace quarnel_core
