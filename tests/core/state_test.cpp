/*
 * Exercises the engine state's per-world locks and its delete ledger writer, driving coroutines on
 * a single-threaded io_context. Lock tests interleave holders with posted yields and read the
 * order of their log entries. Ledger tests call write_ledger_event directly, or
 * append_ledger_event through the blocking pool, then read LedgerWriter's connection and init
 * count and the ledger database itself. Several tests damage or block the ledger first, to check
 * which failures are retried and which are refused for good. A global wipe observer records which
 * key-copy buffers were zeroed.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "audit_chain.hpp"
#include "digest.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

namespace asio = boost::asio;
using test_support::TempDir;

// Whether the ledger writer holds its connection, looked at under its lock.
bool ledger_connection_open(LedgerWriter& writer) {
  // Reading conn under the writer's own mutex keeps this check from racing a write job running on
  // a pool thread.
  runtime::ScopedLock lock(writer.mutex);
  return writer.conn.has_value();
}

// Each test gets a fresh temporary directory and engine, plus a one-thread blocking pool for
// ledger jobs. Coroutines spawned on io_ start only when the test runs io_.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config = test_support::test_engine_config(dir_.path());
    config.blocking_pool = &pool_;
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }
  const EngineState& state() const { return engine_state(*engine_); }

  template <class Fn>
  void spawn(Fn fn) {
    asio::co_spawn(io_, std::move(fn), asio::detached);
  }

  // Members are destroyed in reverse order, so engine_ goes first, then the pool, and the
  // temporary directory is removed last, after the engine has let go of its files.
  TempDir dir_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<Engine> engine_;
};

// Each post puts this coroutine at the back of the io_context queue, giving every other ready
// coroutine a turn. With times=5 a lock holder keeps its guard across five rounds of the queue,
// which makes the interleaving deterministic.
asio::awaitable<void> yield_to(asio::io_context& io, int times) {
  for (int i = 0; i < times; ++i) co_await asio::post(io, asio::use_awaitable);
}

// A, B and C queue on one world and X uses another. A locks first and holds for five yields, so B
// and C must wait, while X locks at once.
TEST_F(StateTest, WorldLockServesWaitersInArrivalOrderAndOtherWorldsRunFree) {
  std::vector<std::string> log;
  auto holder = [&](const std::string& name, const std::string& world) {
    return [&, name, world]() -> asio::awaitable<void> {
      WorldLockGuard guard = co_await state().lock_world(world);
      log.push_back(name + "+");
      co_await yield_to(io_, 5);
      log.push_back(name + "-");
    };
  };
  spawn(holder("A", "home/a"));
  spawn(holder("B", "home/a"));
  spawn(holder("C", "home/a"));
  spawn(holder("X", "home/x"));
  io_.run();
  auto position = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  // Four holders each log a "+" and a "-" entry, giving 8 entries.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_LT(position("A-"), position("B+"));
  EXPECT_LT(position("B-"), position("C+"));
  // The other world's holder was not held up by home/a's queue.
  EXPECT_LT(position("X+"), position("A-"));
  // Entries stay in the map after every guard is gone.
  EXPECT_EQ(state().world_locks->size(), 2u);
  EXPECT_TRUE(state().world_locks->get("home/a").has_value());
}

// The first holder keeps home/gone for five yields. The second races its lock wait against a
// single yield, so the yield wins and the wait is dropped. The third starts waiting after two
// yields and must get the lock once the first releases it, not be blocked by the abandoned waiter.
TEST_F(StateTest, AbandonedLockWaitLeavesTheQueueAndTheEntryStays) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> log;
  spawn([&]() -> asio::awaitable<void> {
    WorldLockGuard guard = co_await state().lock_world("home/gone");
    co_await yield_to(io_, 5);
    log.emplace_back("first released");
  });
  spawn([&]() -> asio::awaitable<void> {
    // The || operator returns a variant and cancels the losing branch. Index 0 would mean the lock
    // wait won.
    auto raced = co_await (state().lock_world("home/gone") || yield_to(io_, 1));
    log.emplace_back(raced.index() == 0 ? "abandoned waiter got the lock" : "gave up");
  });
  spawn([&]() -> asio::awaitable<void> {
    co_await yield_to(io_, 2);
    WorldLockGuard guard = co_await state().lock_world("home/gone");
    log.emplace_back("third locked");
  });
  io_.run();
  EXPECT_EQ(log, (std::vector<std::string>{"gave up", "first released", "third locked"}));
  // The one world's entry is still present after the abandoned wait and both guards are gone.
  EXPECT_EQ(state().world_locks->size(), 1u);
}

// These are globals because record_wipe is handed over as a plain function pointer and cannot
// capture. Each test resets them before installing the observer.
std::vector<const std::uint8_t*> g_wiped;
bool g_wiped_all_zero = true;
void record_wipe(const std::uint8_t* data, std::size_t capacity) {
  g_wiped.push_back(data);
  // The tests expect the observer to see the buffer already zeroed over its whole capacity, not
  // just its size.
  for (std::size_t i = 0; i < capacity; ++i) g_wiped_all_zero &= data[i] == 0;
}

// size is 4, the length of "body". The key is a fresh copy of the audit key, so each event owns a
// buffer that the write path is expected to wipe.
DeleteLedgerEvent ledger_event(const EngineState& state, std::string_view type) {
  DeleteLedgerEvent event;
  event.target = "home/gone";
  event.body_sha256 = sha256_hex("body");
  event.content_type = "text/plain";
  event.headers = {{"X-Reason", "cleanup"}};
  event.key = copy_audit_key(state);
  event.event_type = type;
  event.size = 4;
  return event;
}

// (event_type, target, size) of every ledger event, in chain order.
std::vector<std::string> ledger_rows(const std::filesystem::path& root) {
  std::vector<std::string> rows;
  auto db = Connection::open(world_db_path(root, kDeleteLedgerWorld), kOpenReadOnly);
  EXPECT_TRUE(db);
  // Returning an empty list makes the caller's comparison fail instead of dereferencing a missing
  // connection.
  if (!db) return rows;
  auto query = db->prepare("SELECT event_type, target, size FROM events ORDER BY id");
  while (*query->step()) {
    rows.push_back(*query->column_text(0) + " " + *query->column_text(1) + " " +
                   std::to_string(*query->column_int64(2)));
  }
  return rows;
}

// Returns 0 when the chain does not verify against the test key, so the callers' count checks fail
// too.
std::uint64_t verified_ledger_events(const std::filesystem::path& root) {
  auto db = Connection::open(world_db_path(root, kDeleteLedgerWorld), kOpenReadOnly);
  auto events = db->prepare(kChainEventsQuery);
  auto headers = db->prepare(kChainHeadersQuery);
  auto verdict = verify_chain_streams(*events, *headers, test_support::kTestKey, false);
  EXPECT_TRUE(verdict && verdict->is_valid());
  return verdict && verdict->is_valid() ? verdict->valid().events : 0;
}

TEST_F(StateTest, FirstLedgerWriteCreatesTheLedgerWithTheIntentFirst) {
  LedgerWriter& writer = *state().ledger_writer;
  auto first = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(writer.inits.load(), 1u);
  EXPECT_TRUE(ledger_connection_open(writer));
  auto second = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_commit"));
  ASSERT_TRUE(second) << to_string(second.error());
  // The second write reuses the open connection, so the init count stays at 1.
  EXPECT_EQ(writer.inits.load(), 1u);
  EXPECT_EQ(ledger_rows(dir_.path()),
            (std::vector<std::string>{"delete_intent home/gone 4", "delete_commit home/gone 4"}));
  EXPECT_EQ(verified_ledger_events(dir_.path()), 2u);
}

// Rewriting stage_meta makes an event-free ledger no longer pristine. Each attempt must then fail
// with a chain break at 0, while the connection stays open and is not initialised again.
TEST_F(StateTest, LedgerWithoutEventsThatIsNotPristineFailsEveryWrite) {
  ASSERT_TRUE(open_or_create_world_db(dir_.path(), kDeleteLedgerWorld));
  test_support::run_sql(world_db_path(dir_.path(), kDeleteLedgerWorld),
                        "UPDATE stage_meta SET body=x'41' WHERE id=1;");
  LedgerWriter& writer = *state().ledger_writer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
    ASSERT_FALSE(written);
    ASSERT_EQ(written.error().kind(), LedgerWriteError::Kind::Audit);
    ASSERT_EQ(written.error().audit_error()->kind(), AuditError::Kind::ChainBroken);
    EXPECT_EQ(written.error().audit_error()->chain_break(),
              (VerifyBreak{0, "at-least-one-event", "no-events"}));
    EXPECT_EQ(to_string(written.error()),
              "Audit(ChainBroken(VerifyBreak { break_at: 0, expected: \"at-least-one-event\", "
              "actual: \"no-events\" }))");
  }
  EXPECT_TRUE(ledger_connection_open(writer));
  EXPECT_EQ(writer.inits.load(), 1u);
  EXPECT_TRUE(ledger_rows(dir_.path()).empty());
}

// A ledger created but never given an event, such as one left by an earlier failed run, counts as
// pristine and takes a first event.
TEST_F(StateTest, PristineLedgerLeftByAnEarlierFailureIsAcceptedOnFirstOpen) {
  ASSERT_TRUE(open_or_create_world_db(dir_.path(), kDeleteLedgerWorld));
  LedgerWriter& writer = *state().ledger_writer;
  auto written = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(ledger_rows(dir_.path()), (std::vector<std::string>{"delete_intent home/gone 4"}));
  EXPECT_EQ(verified_ledger_events(dir_.path()), 1u);
}

// The trigger aborts every insert, so the first append fails with a Storage error but keeps the
// connection. Once the trigger is gone, the same connection appends, and a chain of exactly one
// valid event shows the failed attempt left no rows.
TEST_F(StateTest, FailedFirstAppendDoesNotMakeLaterLedgerWritesFail) {
  ASSERT_TRUE(open_or_create_world_db(dir_.path(), kDeleteLedgerWorld));
  const auto ledger_db = world_db_path(dir_.path(), kDeleteLedgerWorld);
  test_support::run_sql(ledger_db,
                        "CREATE TRIGGER refuse BEFORE INSERT ON events "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  LedgerWriter& writer = *state().ledger_writer;
  auto failed = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind(), LedgerWriteError::Kind::Audit);
  EXPECT_EQ(failed.error().audit_error()->kind(), AuditError::Kind::Storage);
  EXPECT_TRUE(ledger_connection_open(writer));

  test_support::run_sql(ledger_db, "DROP TRIGGER refuse;");
  auto written = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(writer.inits.load(), 1u);
  EXPECT_EQ(verified_ledger_events(dir_.path()), 1u);
}

// After one successful append the writer refuses an empty ledger, even though the database looks
// pristine again.
TEST_F(StateTest, AfterTheFirstSuccessfulAppendAnEmptiedLedgerIsRefused) {
  LedgerWriter& writer = *state().ledger_writer;
  auto first = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_TRUE(first) << to_string(first.error());
  // Emptied behind the writer's back: pristine again, yet it once held an event.
  test_support::run_sql(world_db_path(dir_.path(), kDeleteLedgerWorld),
                        "DELETE FROM event_headers; DELETE FROM events;");
  auto refused = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_commit"));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), LedgerWriteError::Kind::Audit);
  ASSERT_EQ(refused.error().audit_error()->kind(), AuditError::Kind::ChainBroken);
  EXPECT_EQ(refused.error().audit_error()->chain_break(),
            (VerifyBreak{0, "at-least-one-event", "no-events"}));
  EXPECT_TRUE(ledger_rows(dir_.path()).empty());
}

// When the open fails, no connection is stored and the init count stays at 0, so the next write
// tries the open again. Once the blocker is removed, that retry succeeds.
TEST_F(StateTest, LedgerThatCannotBeOpenedLeavesTheConnectionEmptyAndIsRetried) {
  // A plain file where the ledger's directory belongs.
  const auto blocker = dir_.path() / "var%2Flog%2Fdeletes";
  { std::ofstream(blocker) << "x"; }
  LedgerWriter& writer = *state().ledger_writer;
  auto failed = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LedgerWriteError::Kind::Sqlite);
  EXPECT_TRUE(to_string(failed.error()).starts_with("Sqlite(create world dir failed: "));
  EXPECT_FALSE(ledger_connection_open(writer));
  EXPECT_EQ(writer.inits.load(), 0u);

  std::filesystem::remove(blocker);
  auto written = write_ledger_event(writer, dir_.path(), ledger_event(state(), "delete_intent"));
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(writer.inits.load(), 1u);
}

// append_ledger_event runs the write as a job on the fixture's pool and resumes with its result,
// which must equal the stored hmac.
TEST_F(StateTest, AppendLedgerEventRunsOnTheBlockingPool) {
  std::optional<Result<std::string, LedgerWriteError>> outcome;
  spawn([&]() -> asio::awaitable<void> {
    outcome.emplace(co_await state().append_ledger_event(ledger_event(state(), "delete_intent")));
  });
  io_.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << to_string(outcome->error());
  auto db = Connection::open(world_db_path(dir_.path(), kDeleteLedgerWorld), kOpenReadOnly);
  EXPECT_EQ(*db->prepare("SELECT hmac FROM events")->query_text(), **outcome);
}

// With no blocking pool configured, the append reports a Worker error and never creates the ledger
// database.
TEST(LedgerWorkerTest, EngineWithoutBlockingPoolAnswersWorker) {
  TempDir dir;
  auto engine = test_support::open_test_engine(test_support::test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  asio::io_context io;
  std::optional<Result<std::string, LedgerWriteError>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await engine_state(*engine).append_ledger_event(
            ledger_event(engine_state(*engine), "delete_intent")));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), LedgerWriteError::Kind::Worker);
  EXPECT_FALSE(std::filesystem::exists(world_db_path(dir.path(), kDeleteLedgerWorld)));
}

// The cases run in order: the first creates the blocker and the second removes it. key_copy is
// taken before the move, and the test expects the moved buffer to keep that address. The observer
// is installed only around the write so other wipes are not recorded.
TEST_F(StateTest, LedgerWriteWipesTheKeyCopyWhetherItSucceedsOrFails) {
  const auto blocker = dir_.path() / "var%2Flog%2Fdeletes";
  const struct {
    const char* name;
    bool block;  // a plain file where the ledger's directory belongs: the open fails
    bool written;
  } cases[] = {{"open fails", true, false}, {"written", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.block) {
      std::ofstream(blocker) << "x";
    } else {
      std::filesystem::remove(blocker);
    }
    DeleteLedgerEvent event = ledger_event(state(), "delete_intent");
    const std::uint8_t* key_copy = event.key.data();
    g_wiped.clear();
    g_wiped_all_zero = true;
    set_wipe_observer(&record_wipe);
    auto outcome = write_ledger_event(*state().ledger_writer, dir_.path(), std::move(event));
    set_wipe_observer(nullptr);
    EXPECT_EQ(outcome.has_value(), c.written);
    EXPECT_NE(std::find(g_wiped.begin(), g_wiped.end(), key_copy), g_wiped.end());
    EXPECT_TRUE(g_wiped_all_zero);
  }
}

// A stopped pool never runs the queued job. Destroying the pool destroys the job, and the test
// expects that to resume the awaiting coroutine with a Worker error and to wipe the event's key
// copy.
TEST(LedgerWorkerTest, JobDroppedUnrunGivesWorkerAndWipesTheKeyCopy) {
  TempDir dir;
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  EngineConfig config = test_support::test_engine_config(dir.path());
  config.blocking_pool = pool.get();
  auto engine = test_support::open_test_engine(std::move(config));
  ASSERT_TRUE(engine);
  DeleteLedgerEvent event = ledger_event(engine_state(*engine), "delete_intent");
  const std::uint8_t* key_copy = event.key.data();

  std::optional<Result<std::string, LedgerWriteError>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await engine_state(*engine).append_ledger_event(std::move(event)));
      },
      asio::detached);
  // poll runs the coroutine only until it suspends on the pool job, so no outcome exists yet.
  io.poll();
  EXPECT_FALSE(outcome.has_value());

  g_wiped.clear();
  g_wiped_all_zero = true;
  set_wipe_observer(&record_wipe);
  pool.reset();  // the pool destroys the job it never ran
  // run drives the coroutine to completion once the dropped job has produced its Worker result.
  io.run();
  set_wipe_observer(nullptr);

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), LedgerWriteError::Kind::Worker);
  EXPECT_EQ(to_string(outcome->error()), "Worker");
  EXPECT_NE(std::find(g_wiped.begin(), g_wiped.end(), key_copy), g_wiped.end());
  EXPECT_TRUE(g_wiped_all_zero);
  // The job never ran, so the ledger connection was never opened.
  EXPECT_FALSE(ledger_connection_open(*engine_state(*engine).ledger_writer));
}

// The copy must hold exactly the key, with capacity equal to size so no spare bytes escape wiping,
// and its storage must be separate from the engine's key.
TEST(LedgerKeyTest, CopyHoldsExactlyTheKey) {
  TempDir dir;
  auto engine = test_support::open_test_engine(test_support::test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  SecretBuffer copy = copy_audit_key(engine_state(*engine));
  EXPECT_EQ(copy.view(), test_support::kTestKey);
  EXPECT_EQ(copy.capacity(), copy.size());
  EXPECT_NE(copy.data(), engine_state(*engine).key.data());
}

}  // namespace
}  // namespace quarnel_core
