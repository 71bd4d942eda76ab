/*
 * Tests the engine's write path for worlds: the helpers that move the storage counter, the
 * namespace gate, and replace_world and append_to_world run against a real engine in a temporary
 * data directory. A write reports its steps to a StepObserver (lock_acquired, quota_check,
 * sqlite_committed, notify_sent), reserves bytes on the shared atomic storage counter, and commits
 * to the world's SQLite database. The tests expect a failed or refused write to leave the counters
 * as they were. The fixture opens an engine with small limits and drives the coroutines with
 * run_coro. Other tests use thread pools to check that the quota and the per-world lock hold under
 * concurrency, that disk steps move to the blocking pool, and when the writer cache keeps, reuses
 * or closes a connection.
 */
#include "world_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_events.hpp"
#include "engine.hpp"
#include "engine_test_access.hpp"
#include "failing_vfs.hpp"
#include "run_coro.hpp"
#include "sqlite.hpp"
#include "state.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;
using test_support::run_coro;

// The saturating case expects the counter to end at this value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Records the steps a write reports, in order, as "name detail".
class StepLog final : public StepObserver {
 public:
  // Answers true on every call; the tests below expect every step to be reported to this log.
  bool following() const override { return true; }
  void step(std::string_view name, std::optional<std::string_view> detail) override {
    // Joins the name and the detail with one space, for example "quota_check used=0 quota=1000".
    steps.push_back(detail ? std::string(name) + " " + std::string(*detail) : std::string(name));
  }
  // The steps in the order they were reported; tests compare the whole vector.
  std::vector<std::string> steps;
};

TEST(StorageReservation, MovesTheCounterOrRefusesWithoutChange) {
  // Each row gives the counter before the call, the quota (nullopt for none), the bytes released
  // by a replacement and the bytes added.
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
  // Worked rows: 90 - 20 + 30 = 100 fits a quota of 100; 5 - 20 stops at 0 and then adds 3; with
  // no quota, kMax - 1 + 5 stops at kMax.
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> used{c.used};
    StepLog log;
    auto r = reserve_storage(used, c.quota, c.released, c.added, log);
    EXPECT_EQ(r.has_value(), c.ok) << c.used << " " << c.added;
    if (c.ok) {
      EXPECT_EQ(used.load(), c.after);
    } else {
      // On refusal the counter is untouched, and the error holds used, quota and the total that
      // would have resulted.
      EXPECT_EQ(used.load(), c.used);
      EXPECT_EQ(r.error(), (QuotaError{c.used, *c.quota, c.after}));
    }
    // A quota_check step is reported only when a quota is set.
    EXPECT_EQ(log.steps.size(), c.quota ? 1u : 0u);
  }
}

TEST(StorageReservation, RollbackUndoesTheMove) {
  std::atomic<std::uint64_t> used{90};
  StepLog log;
  ASSERT_TRUE(reserve_storage(used, 100, 20, 30, log).has_value());
  // Subtracts the added bytes, stopping at zero, then adds back the released ones: 100 - 30 + 20 =
  // 90.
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
  // home, tmp and var/lib need only Write, while etc and var/log/deletes need WriteApprove, which
  // only the Approve tier passes. A refusal reports Unauthorized together with the need.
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

// Each test can call open again after engine_.reset() and removing the data directory, which
// starts the engine over from an empty directory.
class WorldOps : public ::testing::Test {
 protected:
  void open(std::optional<std::uint64_t> quota = std::nullopt,
            boost::asio::thread_pool* blocking_pool = nullptr) {
    // Data lives under "data" in the temp directory; a nullopt quota means no storage limit, and
    // the other limits are kept small.
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    config.blocking_pool = blocking_pool;
    config.max_storage_bytes = quota;
    config.max_world_bytes = 1000;
    config.max_memory_bytes = 1000;
    config.max_listen_connections = 4;
    config.listen_replay_max = 8;
    config.read_cache_max_entries = 8;
    auto opened = open_engine(std::move(config));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    engine_ = *opened;
  }
  // Reads the engine's internal state through the test access helper.
  const EngineState& state() const { return engine_state(*engine_); }

  Result<WriteDone, WriteOpError> put(std::string_view world, std::string_view body, StepLog& log,
                                      const HeaderPairs& headers = {}) {
    // Builds the permit directly with the Write gate, skipping grant_write; callers pass only
    // home/ worlds, which need no more than Write.
    const WritePermit permit{*WorldPath::parse(std::string(world)), AuthNeed::Write};
    // none_ is a default-constructed Preconditions value, and the headers default to empty.
    return run_coro(replace_world(state(), permit, {body, "text/plain", headers, none_}, log));
  }
  Result<WriteDone, WriteOpError> append(std::string_view world, std::string_view bytes,
                                         StepLog& log) {
    const WritePermit permit{*WorldPath::parse(std::string(world)), AuthNeed::Write};
    return run_coro(append_to_world(state(), permit, bytes, none_, log));
  }

  test_support::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  // An empty header list for the tests that call replace_world themselves.
  HeaderPairs headers_;
  Preconditions none_;
};

TEST_F(WorldOps, ReplaceReportsItsStepsInOrder) {
  open(1000);
  StepLog log;
  auto done = put("home/a", "hello", log);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->existed);
  // The etag starts with "hmac-", and the commit step shows its first 16 characters.
  EXPECT_EQ(done->etag.substr(0, 5), "hmac-");
  // The steps come in this order: lock, quota check with the counter at 0 and the quota at 1000,
  // commit, then notification. After that the counter holds the 5 body bytes.
  EXPECT_EQ(log.steps, (std::vector<std::string>{
                           "lock_acquired", "quota_check used=0 quota=1000",
                           "sqlite_committed etag=" + done->etag.substr(0, 16), "notify_sent"}));
  EXPECT_EQ(state().storage_used->load(), 5u);
}

// The entries of the data root besides the writer lock and the (empty) creation directory.
std::vector<std::string> data_root_entries(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // The creation directory is skipped only while it is empty, so anything left inside it shows
    // up in the list.
    if (name == std::string(kWriterLockFileName)) continue;
    if (name == kCreationDirName && std::filesystem::is_empty(entry.path())) continue;
    names.push_back(name);
  }
  // Sorted so the result does not depend on the order in which the directory is read.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WorldOps, AFirstWriteThatFailsLeavesNoWorldAndStartUpServes) {
  using test_support::VfsStep;
  // SQLite extended I/O result codes, each formed as the base SQLITE_IOERR (10) with a subcode in
  // the second byte: write, fsync and shared-memory size.
  constexpr int kIoErrWrite = 10 | (3 << 8);
  constexpr int kIoErrFsync = 10 | (4 << 8);
  constexpr int kIoErrShmSize = 10 | (19 << 8);
  static const struct {
    const char* what;
    test_support::VfsFault fault;
    WriteOpError::Kind kind;
  } cases[] = {
      // A full disk met while growing the shared-memory index is reported as an I/O error.
      {"shared memory growth",
       {VfsStep::ShmMap, kIoErrShmSize, ENOSPC, ""},
       WriteOpError::Kind::Full},
      {"switch to the log, over quota",
       {VfsStep::Write, kIoErrWrite, EDQUOT, "-journal"},
       WriteOpError::Kind::Full},
      {"first commit",
       {VfsStep::Write, kIoErrWrite, EIO, "-wal"},
       WriteOpError::Kind::AuditStorage},
      {"sync of the first commit",
       {VfsStep::Sync, kIoErrFsync, EIO, "-wal"},
       WriteOpError::Kind::AuditStorage},
  };
  // For each case: a fresh data directory and one kept world of 4 bytes, then a first write of
  // home/new made while the VFS fails as set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    std::filesystem::remove_all(dir_.path() / "data");
    open();
    StepLog log;
    ASSERT_TRUE(put("home/kept", "kept", log).has_value());
    {
      test_support::FailingVfs vfs;
      // The failure is armed only for this one write and disarmed straight after, so reopening
      // later runs on working I/O.
      vfs.arm(c.fault);
      auto failed = put("home/new", "new body", log);
      vfs.disarm();
      EXPECT_GT(vfs.failures(), 0);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().kind, c.kind);
      ASSERT_TRUE(failed.error().error.has_value());
      // The errno is checked only for the Full cases; for AuditStorage the test only requires that
      // some error is attached.
      if (c.kind == WriteOpError::Kind::Full) {
        EXPECT_EQ(failed.error().error->system_errno, c.fault.system_errno);
      }
      // Still one world and 4 bytes ("kept"), with no directory beside home%2Fkept, so the failed
      // creation left nothing behind.
      EXPECT_EQ(state().world_count->load(), 1u);
      EXPECT_EQ(state().storage_used->load(), 4u);
      EXPECT_EQ(data_root_entries(state().data_root), std::vector<std::string>{"home%2Fkept"});
      engine_.reset();  // its connections go before the VFS they were opened through
    }
    // Reopening on the same data root counts only the kept world, and the same write then succeeds
    // as a new 8-byte world.
    open();
    EXPECT_EQ(state().world_count->load(), 1u);
    auto done = put("home/new", "new body", log);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->existed);
    EXPECT_EQ(*world_body_len(state().data_root, "home/new"), std::optional<std::uint64_t>(8));
  }
}

TEST_F(WorldOps, FirstWritesMeetWhatEarlierOnesLeftInTheirWay) {
  const std::filesystem::path root = dir_.path() / "data";
  static const struct {
    const char* what;
    const char* dir;   // under the data root
    const char* file;  // made in `dir`
  } cases[] = {
      // An earlier process ended in the middle of a creation.
      {"unfinished creation", ".quarnel-creating/home%2Fnew", "universe.db"},
      // A plain file where the creation directory belongs is removed at start-up too.
      {"creation directory blocked", "", ".quarnel-creating"},
      // A removal cut short left the world's directory without its database.
      {"world directory without database", "home%2Fnew", "universe.db-wal"},
  };
  // Each case plants one file before open; start-up has to clear it, so that the count is 0 and
  // the first write creates home/new.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / c.dir);
    std::ofstream(root / c.dir / c.file) << "left over";
    open();
    EXPECT_EQ(state().world_count->load(), 0u);
    StepLog log;
    auto done = put("home/new", "new body", log);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->existed);
    EXPECT_EQ(*world_body_len(state().data_root, "home/new"), std::optional<std::uint64_t>(8));
    // Only the new world's directory is left, so what had been planted under the creation
    // directory is gone.
    EXPECT_EQ(data_root_entries(root), std::vector<std::string>{"home%2Fnew"});
    // The planted -wal held the 9 bytes "left over"; it must not survive unchanged beside the new
    // database.
    EXPECT_FALSE(std::filesystem::exists(root / "home%2Fnew" / "universe.db-wal") &&
                 std::filesystem::file_size(root / "home%2Fnew" / "universe.db-wal") == 9);
  }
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
    // Overwriting every event's hmac makes the chain check of the next write on home/a fail.
    ASSERT_TRUE(conn->execute_batch("UPDATE events SET hmac = 'tampered';").has_value());
  }
  test_support::CaptureEvents events;
  StepLog failed_log;
  auto failed = put("home/a", "0123", failed_log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, WriteOpError::Kind::ChainBroken);
  EXPECT_EQ(failed.error().op, "storage/audit");
  // After the ChainBroken refusal, both the storage counter and the world count are unchanged.
  EXPECT_EQ(state().storage_used->load(), 10u);
  EXPECT_EQ(state().world_count->load(), worlds);
  // Nothing was announced for the failed write.
  EXPECT_EQ(failed_log.steps, (std::vector<std::string>{"lock_acquired"}));
  // The replay buffer is read under its own mutex, and it still holds only the event from the
  // first write.
  runtime::ScopedLock lock(state().listen_hub->replay.mutex);
  EXPECT_EQ(state().listen_hub->replay.events.size(), 1u);
}

TEST_F(WorldOps, AppendReservesOnlyTheAppendedBytes) {
  // A quota of 12: after 10 bytes, appending 2 reserves just 2 to reach 12, and one more byte
  // would need 13.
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

TEST_F(WorldOps, AReplacementRefusedByTheQuotaLeavesItsWriterReadyForTheNextWrite) {
  open(12);
  StepLog log;
  ASSERT_TRUE(put("home/a", "0123456789", log).has_value());
  ASSERT_TRUE(put("home/b", "x", log).has_value());
  // Used is 11 (10 + 1); replacing a's 10 bytes with 12 needs 11 - 10 + 12 = 13, which is over 12.
  auto refused = put("home/a", "0123456789ab", log);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WriteOpError::Kind::QuotaExceeded);
  EXPECT_EQ(refused.error().quota, (QuotaError{11, 12, 13}));
  // The kept writer is outside any transaction again: the next write begins its own on it.
  auto written = put("home/a", "0123456789a", log);
  ASSERT_TRUE(written.has_value()) << written.error().op;
  EXPECT_TRUE(written->existed);
  EXPECT_EQ(state().storage_used->load(), 12u);
  // Both the refused write and this one took home/a's kept writer from the cache.
  EXPECT_EQ(state().writer_cache->stats().reused, 2u);
}

TEST_F(WorldOps, ConcurrentWritesNeverPassTheQuotaTogether) {
  open(30);  // room for three of the eight 10-byte worlds
  boost::asio::thread_pool pool(4);
  std::mutex results_mutex;
  std::vector<bool> results;
  for (int i = 0; i < 8; ++i) {
    const WritePermit permit{*WorldPath::parse("home/w" + std::to_string(i)), AuthNeed::Write};
    // Each coroutine writes its own world, so only the quota reservation can refuse it.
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
  // 3 × 10 = 30 fills the quota, and the other five must each be QuotaExceeded.
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 3);
  EXPECT_EQ(state().storage_used->load(), 30u);
}

TEST_F(WorldOps, GateIsCheckedAgainBeforeTheWrite) {
  open();
  StepLog log;
  // This permit claims the Write gate for etc, which grant_write would not issue. replace_world
  // checks the gate again, refuses with Internal and reports no step.
  const WritePermit forged{*WorldPath::parse("etc/a"), AuthNeed::Write};
  auto r = run_coro(replace_world(state(), forged, {"x", "text/plain", headers_, none_}, log));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WriteOpError::Kind::Internal);
  EXPECT_EQ(r.error().text, "write permit gate mismatch");
  EXPECT_TRUE(log.steps.empty());
}

// Notes the thread that reserves storage: a persisted write's disk steps run there.
class ThreadLog final : public StepObserver {
 public:
  bool following() const override { return true; }
  void step(std::string_view name, std::optional<std::string_view> /*detail*/) override {
    // quota_check is reported on the thread that makes the reservation; the thread from the last
    // such step is kept.
    if (name == "quota_check") thread = std::this_thread::get_id();
  }
  std::thread::id thread;
};

TEST_F(WorldOps, PersistedStepsRunOnTheBlockingPoolWhenThereIsOne) {
  boost::asio::thread_pool pool(2);
  for (const bool with_pool : {false, true}) {
    engine_.reset();
    std::filesystem::remove_all(dir_.path() / "data");
    open(1000, with_pool ? &pool : nullptr);
    ThreadLog on;
    const WritePermit permit{*WorldPath::parse("home/a"), AuthNeed::Write};
    auto done =
        run_coro(replace_world(state(), permit, {"hello", "text/plain", headers_, none_}, on));
    ASSERT_TRUE(done.has_value()) << with_pool;
    // `run_coro` drives the write on this thread; only the pool can move the steps elsewhere.
    EXPECT_EQ(on.thread != std::this_thread::get_id(), with_pool);
    // world_head reads the world's files directly, which confirms the 5-byte body is stored there.
    auto head = world_head(state().data_root, "home/a");
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->size, 5u);
  }
}

TEST_F(WorldOps, WritesReuseTheWorldsKeptWriter) {
  boost::asio::thread_pool pool(2);
  for (const bool with_pool : {false, true}) {
    engine_.reset();
    std::filesystem::remove_all(dir_.path() / "data");
    open(std::nullopt, with_pool ? &pool : nullptr);
    const std::string world = with_pool ? "home/pooled" : "home/inline";
    StepLog log;
    ASSERT_TRUE(put(world, "one", log).has_value());
    ASSERT_TRUE(put(world, "two", log).has_value());
    ASSERT_TRUE(append(world, "+3", log).has_value());
    ASSERT_TRUE(put("home/other", "x", log).has_value());
    // Opened once per world, then taken twice from the cache for home's later writes.
    EXPECT_EQ(state().writer_cache->stats(), (WriterCacheStats{2, 2, 0, 0})) << with_pool;
    // "two" plus "+3" is 5 bytes, and the counter adds home/other's 1 byte to reach 6.
    EXPECT_EQ(*world_body_len(state().data_root, world), std::optional<std::uint64_t>(5));
    EXPECT_EQ(state().storage_used->load(), 6u);
  }
}

TEST_F(WorldOps, AWriterWhoseStepFailedIsClosedNotKept) {
  open();
  StepLog log;
  ASSERT_TRUE(put("home/a", "first", log).has_value());
  ASSERT_EQ(state().writer_cache->stats().entries, 1u);
  // A repeated header name fails inside the transaction.
  auto failed = put("home/a", "second", log, {{"x-a", "1"}, {"x-a", "2"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, WriteOpError::Kind::AuditStorage);
  // The writer whose transaction failed is closed rather than returned to the cache, and the
  // counter stays at the 5 bytes of "first".
  EXPECT_EQ(state().writer_cache->stats(), (WriterCacheStats{0, 1, 0, 0}));
  EXPECT_EQ(state().storage_used->load(), 5u);

  // The next write opens a fresh writer (no second reuse) and finds the world as it was.
  auto done = put("home/a", "third", log);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->existed);
  EXPECT_EQ(state().writer_cache->stats(), (WriterCacheStats{1, 1, 0, 0}));
  auto head = world_head(state().data_root, "home/a");
  ASSERT_TRUE(head.has_value() && head->has_value());
  // "third" is also 5 bytes, which is why the size stays 5.
  EXPECT_EQ((*head)->size, 5u);
}

TEST_F(WorldOps, RefusedWritesKeepTheWriter) {
  open(8);
  StepLog log;
  ASSERT_TRUE(put("home/a", "12345", log).has_value());
  static const struct {
    bool replace;
    const char* bytes;
    WriteOpError::Kind kind;
  } cases[] = {
      {true, "123456789", WriteOpError::Kind::QuotaExceeded},
      {false, "1234", WriteOpError::Kind::QuotaExceeded},
  };
  for (const auto& c : cases) {
    // Quota 8 and a body of 5: replacing it with 9 bytes needs 9, and appending 4 needs 9, so both
    // are refused before anything is written.
    auto refused = c.replace ? put("home/a", c.bytes, log) : append("home/a", c.bytes, log);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(state().writer_cache->stats().entries, 1u);
  }
  // Nothing failed on the connection, so the next write takes it again.
  ASSERT_TRUE(append("home/a", "678", log).has_value());
  EXPECT_EQ(state().writer_cache->stats(), (WriterCacheStats{1, 3, 0, 0}));
  // 5 + 3 = 8 fits exactly.
  EXPECT_EQ(state().storage_used->load(), 8u);
}

TEST_F(WorldOps, AKeptWriterIsNotUsedOnceItsFileIsGone) {
  open();
  StepLog log;
  ASSERT_TRUE(put("home/a", "old body", log).has_value());
  ASSERT_TRUE(put("home/b", "b", log).has_value());

  // home/a's files go without its writer being discarded first; home/b's after a discard.
  state().writer_cache->discard("home/b");
  EXPECT_EQ(state().writer_cache->stats().discarded, 1u);
  ASSERT_TRUE(delete_world_files(state().data_root, "home/a"));
  ASSERT_TRUE(delete_world_files(state().data_root, "home/b"));

  auto appended = append("home/a", "more", log);
  ASSERT_FALSE(appended.has_value());
  // The append is NotFound, so home/a's stale cached connection was not written through.
  EXPECT_EQ(appended.error().kind, WriteOpError::Kind::NotFound);
  for (const char* world : {"home/a", "home/b"}) {
    auto done = put(world, "new", log);
    ASSERT_TRUE(done.has_value()) << world;
    EXPECT_FALSE(done->existed) << world;
    // Written to the world's new file, where a fresh reader finds it.
    EXPECT_EQ(*world_body_len(state().data_root, world), std::optional<std::uint64_t>(3));
  }
  // The writers of the new files are kept in place of the stale one.
  EXPECT_EQ(state().writer_cache->stats().entries, 2u);
}

TEST_F(WorldOps, ReleasingTheEngineClosesTheKeptWritersWithTheirLogsFolded) {
  open();
  StepLog log;
  ASSERT_TRUE(put("home/a", "kept", log).has_value());
  std::filesystem::path wal = world_db_path(state().data_root, "home/a");
  wal += "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));  // the writer is still open
  const std::filesystem::path root = state().data_root;
  engine_.reset();
  // Releasing the engine closes the kept writer, which folds the write-ahead log into the database
  // and removes the -wal file; the 4-byte body can still be read.
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_EQ(*world_body_len(root, "home/a"), std::optional<std::uint64_t>(4));
}

// Counts the writes between their lock and their notification.
class OverlapLog final : public StepObserver {
 public:
  bool following() const override { return true; }
  void step(std::string_view name, std::optional<std::string_view> /*detail*/) override {
    if (name == "lock_acquired") {
      // Raises most to the new inside count; on failure compare_exchange_weak reloads seen, and
      // the loop stops once now is no longer above it.
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
    } else if (name == "notify_sent") {
      --inside;
    }
  }
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};

TEST_F(WorldOps, TheWorldLockStillSerialisesWritesOnThePool) {
  boost::asio::thread_pool pool(8);
  open(std::nullopt, &pool);
  StepLog log;
  // Creates the world first, so that every concurrent append finds it.
  ASSERT_TRUE(put("home/a", "", log).has_value());

  constexpr int kWrites = 16;
  OverlapLog overlap;
  std::atomic<int> succeeded{0};
  boost::asio::thread_pool callers(4);
  for (int i = 0; i < kWrites; ++i) {
    const WritePermit permit{*WorldPath::parse("home/a"), AuthNeed::Write};
    boost::asio::co_spawn(
        callers,
        [&, permit]() -> boost::asio::awaitable<void> {
          auto r = co_await append_to_world(state(), permit, "x", none_, overlap);
          if (r.has_value()) ++succeeded;
        },
        boost::asio::detached);
  }
  callers.join();
  EXPECT_EQ(succeeded.load(), kWrites);
  // A peak of 1 means no two appends were between their lock and their notification at the same
  // time, even on an 8-thread pool.
  EXPECT_EQ(overlap.most.load(), 1);
  // Sixteen one-byte appends to an empty body.
  EXPECT_EQ(*world_body_len(state().data_root, "home/a"), std::optional<std::uint64_t>(kWrites));
}

TEST_F(WorldOps, AWriteWhosePoolDropsItsStepsFailsAndMovesNothing) {
  auto pool = std::make_unique<boost::asio::thread_pool>(1);
  // A stopped pool runs none of the work posted to it.
  pool->stop();
  open(100, pool.get());
  boost::asio::io_context io;
  std::optional<Result<WriteDone, WriteOpError>> outcome;
  StepLog log;
  const WritePermit permit{*WorldPath::parse("home/a"), AuthNeed::Write};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome.emplace(
            co_await replace_world(state(), permit, {"hello", "text/plain", headers_, none_}, log));
      },
      boost::asio::detached);
  // poll runs the write until it waits on the pool, so there is no outcome yet.
  io.poll();
  EXPECT_FALSE(outcome.has_value());
  pool.reset();  // destroys the steps it never ran
  // Once the pool is destroyed, the write resumes with an error. The lock step had been reported,
  // but no reservation or commit, and both counters stay at 0.
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, WriteOpError::Kind::Internal);
  EXPECT_EQ(outcome->error().text, "sqlite worker failed");
  EXPECT_EQ(log.steps, (std::vector<std::string>{"lock_acquired"}));
  EXPECT_EQ(state().storage_used->load(), 0u);
  EXPECT_EQ(state().world_count->load(), 0u);
}

}  // namespace
}  // namespace quarnel_core
