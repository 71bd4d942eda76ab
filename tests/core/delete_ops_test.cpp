/*
 * Drives Engine::delete_world against a real engine on a temporary data root, whose ledger work
 * runs on a four-thread pool. Each test writes worlds with put, deletes them with remove, and then
 * checks four things: the step lines the delete reports, the intent and commit rows in the delete
 * ledger world, the world_count and storage_used counters, and what the listen hub published.
 * Refusals must leave all of these untouched. FailingVfs injects write failures at the intent or
 * at the commit. A last test opens the engine without a blocking pool and checks that the intent
 * job reports a worker error.
 */
#include "delete_ops.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "failing_vfs.hpp"
#include "listen_hub.hpp"
#include "read_cache.hpp"
#include "run_coro.hpp"
#include "state.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {
namespace {

namespace asio = boost::asio;
using test_support::engine_state;
using test_support::TempDir;

// Records the steps a delete reports, as its aux lines; `on_aux` may act at a chosen line.
class RecordingSteps final : public StepObserver {
 public:
  bool following() const override { return true; }
  // A step that has a detail becomes the name and the detail joined by one space; a step without
  // one becomes the bare name.
  void step(std::string_view name, std::optional<std::string_view> detail) override {
    lines.push_back(detail ? std::string(name) + " " + std::string(*detail) : std::string(name));
    // The hook runs after the line is recorded and synchronously inside the delete, so it can act
    // between that step and the next.
    if (on_aux) on_aux(name);
  }
  std::vector<std::string> lines;
  std::function<void(std::string_view)> on_aux;
};

// (event_type, target, body_sha256) of every ledger event, in chain order.
std::vector<std::string> ledger_rows(const std::filesystem::path& root) {
  std::vector<std::string> rows;
  const auto path = world_db_path(root, kDeleteLedgerWorld);
  // A missing ledger yields no rows; the refusal cases rely on this to show that nothing was
  // written.
  if (!std::filesystem::exists(path)) return rows;
  auto db = Connection::open(path, kOpenReadOnly);
  if (!db) return rows;
  auto query = db->prepare("SELECT event_type, target, body_sha256 FROM events ORDER BY id");
  while (*query->step()) {
    rows.push_back(*query->column_text(0) + " " + *query->column_text(1) + " " +
                   query->column_text(2)->substr(0, 8));
  }
  return rows;
}

// The same 8-character digest prefix that ledger_rows keeps, for building expected rows.
std::string short_digest(std::string_view body) { return sha256_hex(body).substr(0, 8); }

class DeleteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config = test_support::test_engine_config(dir_.path());
    // Ledger jobs run on pool_; the DeleteWithoutPool test shows the outcome when there is no
    // pool.
    config.blocking_pool = &pool_;
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }
  EngineState& state() { return engine_state(*engine_); }

  // Replaces the world as text/plain with no headers, under an Approve write grant and a throwaway
  // observer.
  Result<WriteDone, WriteOpError> put(std::string_view world, std::string_view body,
                                      const Preconditions& preconditions = {}) {
    const WorldPath path = *WorldPath::parse(std::string(world));
    const HeaderPairs headers;
    StepObserver observer;
    return test_support::run_coro(
        io_, engine_->replace_world(*grant_write(TokenTier::Approve, path),
                                    {body, "text/plain", headers, preconditions}, observer));
  }

  // Deletes with content type "text/x-reason" and headers_; the first test shows both stored on
  // each ledger record.
  Result<void, DeleteOpError> remove(std::string_view world, DeleteStepCell& cell,
                                     StepObserver& steps, TokenTier tier = TokenTier::Approve,
                                     const Preconditions& preconditions = {}) {
    const WorldPath path = *WorldPath::parse(std::string(world));
    return test_support::run_coro(
        io_,
        engine_->delete_world(path, tier, preconditions, "text/x-reason", headers_, cell, steps));
  }

  // Returns nullopt when the world has no body, which is how the tests see that a world was
  // deleted.
  std::optional<std::string> body_of(std::string_view world) {
    auto read = engine_->storage_read(world, true);
    EXPECT_TRUE(read);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->body->begin(), (*read)->body->end());
  }

  TempDir dir_;
  asio::io_context io_;  // outlives the pool, whose threads may still hold on to it briefly
  // Four threads, so ledger jobs and concurrent deletes can overlap.
  asio::thread_pool pool_{4};
  std::shared_ptr<Engine> engine_;
  const HeaderPairs headers_{{"X-Reason", "cleanup"}};
};

TEST_F(DeleteOpsTest, PersistedWorldIsRecordedRemovedCountedAndAnnounced) {
  ASSERT_TRUE(put("home/a", "abc"));
  ASSERT_TRUE(put("home/b", "12345"));
  EXPECT_EQ(state().world_count->load(), 2u);
  // 8 bytes is 3 for "abc" plus 5 for "12345".
  EXPECT_EQ(state().storage_used->load(), 8u);
  ASSERT_EQ(body_of("home/a"), "abc");  // a cached reader now stands on the world

  DeleteStepCell cell;
  RecordingSteps steps;
  ASSERT_TRUE(remove("home/a", cell, steps));
  // The cell ends at Notified even though the commit record is reported after notify_sent.
  EXPECT_EQ(cell.get(), DeleteStep::Notified);
  EXPECT_EQ(steps.lines,
            (std::vector<std::string>{"lock_acquired target=home/a", "audit_intent",
                                      "read_cache_drained", "physical_deleted",
                                      "counter_decremented", "notify_sent", "audit_commit"}));
  // Both the intent and the commit carry the digest of the deleted body.
  EXPECT_EQ(ledger_rows(dir_.path()),
            (std::vector<std::string>{"delete_intent home/a " + short_digest("abc"),
                                      "delete_commit home/a " + short_digest("abc")}));
  {  // each record carries the request's content type and headers
    auto db = Connection::open(world_db_path(dir_.path(), kDeleteLedgerWorld), kOpenReadOnly);
    ASSERT_TRUE(db);
    auto types = db->prepare("SELECT DISTINCT content_type FROM events");
    ASSERT_TRUE(*types->step());
    EXPECT_EQ(*types->column_text(0), "text/x-reason");
    EXPECT_FALSE(*types->step());
    auto pairs = db->prepare(
        "SELECT count(*) FROM event_headers WHERE lower(name)='x-reason' AND "
        "value='cleanup'");
    // Two matching header rows, one for each record.
    EXPECT_EQ(*pairs->query_int64(), 2);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / world_dir_name("home/a")));
  EXPECT_EQ(body_of("home/a"), std::nullopt);
  // The first delete created the ledger, which now counts as a world: one gone, one come.
  EXPECT_TRUE(state().ledger_exists->load());
  EXPECT_EQ(state().world_count->load(), 2u);
  // 5 bytes is what "12345" leaves; the ledger's own size does not enter storage_used.
  EXPECT_EQ(state().storage_used->load(), 5u);
  // One ledger writer initialisation so far; the second delete below reuses the writer.
  EXPECT_EQ(state().ledger_writer->inits.load(), 1u);

  DeleteStepCell second_cell;
  RecordingSteps second;
  ASSERT_TRUE(remove("home/b", second_cell, second));
  EXPECT_EQ(state().world_count->load(), 1u);  // the ledger is counted once
  EXPECT_EQ(state().storage_used->load(), 0u);
  // Two rows for each of the two deletes.
  EXPECT_EQ(ledger_rows(dir_.path()).size(), 4u);

  // The ledger verifies as every world does when the engine opens again.
  engine_.reset();
  EngineConfig config = test_support::test_engine_config(dir_.path());
  config.blocking_pool = &pool_;
  engine_ = test_support::open_test_engine(std::move(config));
  ASSERT_TRUE(engine_);
  EXPECT_EQ(state().world_count->load(), 1u);
  EXPECT_TRUE(state().ledger_exists->load());
}

TEST_F(DeleteOpsTest, RefusalsWriteNothingAndTouchNothing) {
  ASSERT_TRUE(put("home/a", "abc"));
  Preconditions if_match_any;
  if_match_any.if_match.push_back(EntityTagCondition::any());
  Preconditions if_none_match_any;
  if_none_match_any.if_none_match.push_back(EntityTagCondition::any());
  Preconditions if_match_other;
  if_match_other.if_match.push_back(EntityTagCondition::strong("hmac-other"));
  using Kind = DeleteOpError::Kind;
  const struct {
    const char* name;
    const char* world;
    TokenTier tier;
    // Bound to the Preconditions locals above, which outlive the table.
    const Preconditions& preconditions;
    Kind kind;
    std::string_view text;
    bool locks;  // the refusal comes after the lock
  } cases[] = {
      {"write token", "home/a", TokenTier::Write, {}, Kind::Unauthorized, "", false},
      {"anonymous", "tmp/a", TokenTier::Anon, {}, Kind::Unauthorized, "", false},
      {"the ledger", "var/log/deletes", TokenTier::Approve, {}, Kind::AppendOnly, "", false},
      {"missing world", "home/missing", TokenTier::Approve, {}, Kind::NotFound, "", true},
      {"missing volatile", "tmp/missing", TokenTier::Approve, {}, Kind::NotFound, "", true},
      {"If-Match on a missing world", "home/missing", TokenTier::Approve, if_match_any,
       Kind::PreconditionFailed, "If-Match requires an existing world", true},
      {"If-None-Match * on an existing world", "home/a", TokenTier::Approve, if_none_match_any,
       Kind::PreconditionFailed, "If-None-Match matched current ETag", true},
      {"If-Match of another tag", "home/a", TokenTier::Approve, if_match_other,
       Kind::PreconditionFailed, "If-Match did not match current ETag", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteStepCell cell;
    RecordingSteps steps;
    // The tier and preconditions from the table reach delete_world unchanged.
    auto outcome = remove(c.world, cell, steps, c.tier, c.preconditions);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().text, c.text);
    if (c.kind == Kind::Unauthorized) {
      // Only the Unauthorized refusals carry an AuthNeed, so only those are checked for one.
      EXPECT_EQ(outcome.error().need, AuthNeed::Delete);
    }
    EXPECT_EQ(cell.get(), DeleteStep::Started);
    // Refusals after the lock report exactly the lock line; the others report nothing at all.
    EXPECT_EQ(steps.lines.size(), c.locks ? 1u : 0u);
    EXPECT_TRUE(ledger_rows(dir_.path()).empty());
    EXPECT_EQ(body_of("home/a"), "abc");
    EXPECT_EQ(state().world_count->load(), 1u);
    // No refusal may create the ledger, even an empty one.
    EXPECT_FALSE(state().ledger_exists->load());
  }
}

TEST_F(DeleteOpsTest, VolatileWorldIsRecordedAndAnnouncedWithoutMovingCounters) {
  ASSERT_TRUE(put("tmp/v", "volatile"));
  auto subscription =
      subscribe_listen(*state().listen_hub, "*", std::nullopt, engine_->shutdown_receiver());
  ASSERT_TRUE(subscription);
  DeleteStepCell cell;
  RecordingSteps steps;
  ASSERT_TRUE(remove("tmp/v", cell, steps));
  EXPECT_EQ(ledger_rows(dir_.path()),
            (std::vector<std::string>{"delete_intent tmp/v " + short_digest("volatile"),
                                      "delete_commit tmp/v " + short_digest("volatile")}));
  EXPECT_EQ(body_of("tmp/v"), std::nullopt);
  EXPECT_EQ(state().storage_used->load(), 0u);
  // The tmp/ put was counted neither before nor after, so the single world is the ledger the
  // delete created.
  EXPECT_EQ(state().world_count->load(), 1u);  // the ledger alone
  // The subscription opened before the delete, so its announcement is waiting on the live
  // receiver.
  auto got = subscription->live_receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<ListenEvent>(*got), (ListenEvent{"/tmp/v", "", 2, WriteKind::Delete}));
}

TEST_F(DeleteOpsTest, ListenersHearOfTheDeleteBeforeTheCommitRecord) {
  ASSERT_TRUE(put("home/a", "abc"));
  DeleteStepCell cell;
  RecordingSteps steps;
  std::vector<std::string> ledger_at_notify;
  std::optional<ListenEvent> newest_at_notify;
  steps.on_aux = [&](std::string_view name) {
    if (name != "notify_sent") return;
    ledger_at_notify = ledger_rows(dir_.path());
    // The replay mutex is held while reading the newest event, because the hub can be published to
    // from another thread.
    runtime::ScopedLock lock(state().listen_hub->replay.mutex);
    newest_at_notify = state().listen_hub->replay.events.back();
  };
  ASSERT_TRUE(remove("home/a", cell, steps));
  // At announcement time only the intent is in the ledger, so the commit row is written after
  // listeners hear.
  EXPECT_EQ(ledger_at_notify,
            (std::vector<std::string>{"delete_intent home/a " + short_digest("abc")}));
  ASSERT_TRUE(newest_at_notify);
  EXPECT_EQ(newest_at_notify->kind, WriteKind::Delete);
  EXPECT_EQ(newest_at_notify->path, "/home/a");
  EXPECT_EQ(newest_at_notify->etag, "");
}

TEST_F(DeleteOpsTest, TwoDeletesOfOneWorldAtOnceTheSecondFindsNothing) {
  using namespace asio::experimental::awaitable_operators;
  ASSERT_TRUE(put("home/a", "abc"));
  const WorldPath path = *WorldPath::parse("home/a");
  DeleteStepCell first_cell, second_cell;
  RecordingSteps first, second;
  const Preconditions none;
  // The && awaitable operator runs both deletes together and returns both results once both are
  // done.
  auto both = test_support::run_coro(
      io_,
      engine_->delete_world(path, TokenTier::Approve, none, "", headers_, first_cell, first) &&
          engine_->delete_world(path, TokenTier::Approve, none, "", headers_, second_cell, second));
  EXPECT_TRUE(std::get<0>(both));
  ASSERT_FALSE(std::get<1>(both));
  EXPECT_EQ(std::get<1>(both).error().kind, DeleteOpError::Kind::NotFound);
  // Only the winning delete writes rows; the NotFound refusal adds none.
  EXPECT_EQ(ledger_rows(dir_.path()).size(), 2u);
}

TEST_F(DeleteOpsTest, KeptWriterIsDiscardedBeforeTheFilesGo) {
  ASSERT_TRUE(put("home/w", "one"));
  ASSERT_TRUE(put("home/w", "two"));
  // The second put leaves a writer kept in the cache for home/w.
  ASSERT_EQ(state().writer_cache->stats().entries, 1u);
  DeleteStepCell cell;
  RecordingSteps steps;
  ASSERT_TRUE(remove("home/w", cell, steps));
  const WriterCacheStats stats = state().writer_cache->stats();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.discarded, 1u);
  auto again = put("home/w", "three");
  ASSERT_TRUE(again);
  // existed is false, so the new put did not reuse a writer or files left from before the delete.
  EXPECT_FALSE(again->existed);
  EXPECT_EQ(body_of("home/w"), "three");
}

// A ledger that cannot be written: nothing is removed, nothing counted, nothing announced.
TEST_F(DeleteOpsTest, IntentThatCannotBeWrittenRemovesNothing) {
  ASSERT_TRUE(put("home/a", "abc"));
  {  // a plain file where the ledger's directory belongs
    // The stream is a temporary, so the file is written and closed by the end of the block.
    std::ofstream(dir_.path() / world_dir_name(kDeleteLedgerWorld)) << "x";
  }
  // A sequence unchanged after the delete shows that nothing was announced.
  const std::uint64_t published = state().listen_hub->sequence.load();
  DeleteStepCell cell;
  RecordingSteps steps;
  auto outcome = remove("home/a", cell, steps);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DeleteOpError::Kind::Audit);
  EXPECT_EQ(outcome.error().world, "home/a");
  EXPECT_EQ(outcome.error().ledger_error->kind(), LedgerWriteError::Kind::Sqlite);
  EXPECT_EQ(cell.get(), DeleteStep::IntentFailed);
  // Two lines: the lock, then audit_intent_failed with the SQLite error.
  ASSERT_EQ(steps.lines.size(), 2u);
  EXPECT_TRUE(steps.lines[1].starts_with("audit_intent_failed err=Sqlite(")) << steps.lines[1];
  EXPECT_EQ(body_of("home/a"), "abc");
  EXPECT_EQ(state().world_count->load(), 1u);
  EXPECT_EQ(state().storage_used->load(), 3u);
  EXPECT_FALSE(state().ledger_exists->load());
  EXPECT_EQ(state().listen_hub->sequence.load(), published);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / world_dir_name(kDeleteLedgerWorld)));
}

TEST_F(DeleteOpsTest, FullDiskAtTheIntentRemovesNothingAndLeavesNoLedger) {
  ASSERT_TRUE(put("home/a", "abc"));
  test_support::FailingVfs vfs;
  // Writes fail with SQLITE_IOERR_WRITE and errno ENOSPC while armed; the disarm right after the
  // delete keeps the later reads unaffected.
  vfs.arm({test_support::VfsStep::Write, SQLITE_IOERR_WRITE, ENOSPC, ""});
  DeleteStepCell cell;
  RecordingSteps steps;
  auto outcome = remove("home/a", cell, steps);
  vfs.disarm();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DeleteOpError::Kind::Audit);
  // ENOSPC behind the audit error maps to storage_full.
  EXPECT_EQ(map_delete_error(std::move(outcome).error()), EngineErrorKind::storage_full());
  EXPECT_EQ(cell.get(), DeleteStep::IntentFailed);
  EXPECT_EQ(body_of("home/a"), "abc");
  // The ledger was being built out of sight: nothing of it is where start-up looks.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / world_dir_name(kDeleteLedgerWorld)));
  EXPECT_FALSE(state().ledger_exists->load());
  // The next start serves, and the next delete creates the ledger.
  engine_.reset();
  EngineConfig config = test_support::test_engine_config(dir_.path());
  config.blocking_pool = &pool_;
  engine_ = test_support::open_test_engine(std::move(config));
  ASSERT_TRUE(engine_);
  EXPECT_EQ(state().world_count->load(), 1u);
  DeleteStepCell again_cell;
  RecordingSteps again;
  ASSERT_TRUE(remove("home/a", again_cell, again));
  EXPECT_EQ(ledger_rows(dir_.path()).size(), 2u);
}

// The hook arms a write failure once the files are gone, so the commit record fails. In the first
// case it disarms at audit_commit_failed, so the failure record can be written. In the second it
// stays armed, so that record fails as well.
TEST_F(DeleteOpsTest, CommitThatCannotBeWrittenIsRecordedAsFailedAndTheWorldStaysRemoved) {
  ASSERT_TRUE(put("home/a", "abc"));
  test_support::FailingVfs vfs;
  const struct {
    const char* name;
    bool second_fails;
    std::vector<std::string> rows;
    std::string last_line;
  } cases[] = {
      {"failed commit recorded",
       false,
       {"delete_intent home/a " + short_digest("abc"),
        "delete_commit_failed home/a " + short_digest("abc")},
       "audit_commit_failed_event_logged"},
      {"failed commit not recorded",
       true,
       {"delete_intent home/a " + short_digest("abc")},
       "audit_commit_failed_event_failed err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no ledger, so the expected rows are only this case's rows.
    std::filesystem::remove_all(dir_.path() / world_dir_name(kDeleteLedgerWorld));
    // The world is written again, since the previous case deleted it.
    ASSERT_TRUE(put("home/a", "abc"));
    DeleteStepCell cell;
    RecordingSteps steps;
    steps.on_aux = [&](std::string_view name) {
      if (name == "physical_deleted")
        vfs.arm({test_support::VfsStep::Write, SQLITE_IOERR_WRITE, EIO, ""});
      if (name == "audit_commit_failed" && !c.second_fails) vfs.disarm();
    };
    const std::uint64_t count_before = state().world_count->load();
    auto outcome = remove("home/a", cell, steps);
    vfs.disarm();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, DeleteOpError::Kind::CommitFailed);
    // The removal and the announcement both happened, so the cell reaches Notified even though the
    // commit failed.
    EXPECT_EQ(cell.get(), DeleteStep::Notified);
    EXPECT_TRUE(steps.lines.back().starts_with(c.last_line)) << steps.lines.back();
    EXPECT_EQ(body_of("home/a"), std::nullopt);
    // At most the count before: the world is gone, but creating the ledger may add one back.
    EXPECT_LE(state().world_count->load(), count_before);
    EXPECT_EQ(ledger_rows(dir_.path()), c.rows);
    // The next delete starts from a fresh ledger connection.
    state().ledger_writer = std::make_shared<LedgerWriter>();
  }
}

// With no blocking pool in the config, the ledger intent job never runs. The delete fails with a
// Worker ledger error before anything is removed, and that error maps to an internal error.
TEST(DeleteWithoutPool, IntentJobThatNeverRunsAnswersWorker) {
  TempDir dir;
  auto engine = test_support::open_test_engine(test_support::test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  asio::io_context io;
  const HeaderPairs headers;
  StepObserver observer;
  const Preconditions none;
  const WorldPath world = *WorldPath::parse("tmp/a");
  ASSERT_TRUE(
      test_support::run_coro(io, engine->replace_world(*grant_write(TokenTier::Write, world),
                                                       {"x", "", headers, none}, observer)));
  DeleteStepCell cell;
  StepObserver unobserved;
  auto outcome = test_support::run_coro(
      io, engine->delete_world(world, TokenTier::Approve, none, "", headers, cell, unobserved));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().ledger_error->kind(), LedgerWriteError::Kind::Worker);
  EXPECT_EQ(cell.get(), DeleteStep::IntentFailed);
  EXPECT_EQ(map_delete_error(std::move(outcome).error()),
            EngineErrorKind::internal("sqlite worker failed"));
}

}  // namespace
}  // namespace quarnel_core
