/*
 * Exercises the engine's read-side queries: storage reads, audit-chain verification, read-cache
 * statistics, world listings, disk usage and storage figures, each behind the optional read token.
 * The fixture opens an engine over a temporary data root. `put` writes persisted worlds straight
 * to storage with `put_world`, so it works even before `open`. `put_volatile` and `cache()` reach
 * into the open engine's state, so they need `open` first. A process-wide wipe observer records
 * every zeroing of secret buffers, so tests can check that each query wipes its copy of the key;
 * `TearDown` removes the observer.
 */
#include "engine_queries.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit_chain.hpp"
#include "capture_events.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "path.hpp"
#include "read_cache.hpp"
#include "read_cache_slots.hpp"
#include "secret.hpp"
#include "temp_dir.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

using Kind = AuditVerifyOutcome::Kind;
using test_support::CaptureEvents;
using test_support::kTestKey;
using test_support::TempDir;

// Pins the numeric values of the three kinds and the payload each factory fills; a broken outcome
// carries zero events and never equals `not_applicable()`.
TEST(AuditVerifyOutcome, KindValuesAndPayloads) {
  EXPECT_EQ(static_cast<int>(Kind::Valid), 0);
  EXPECT_EQ(static_cast<int>(Kind::Broken), 1);
  EXPECT_EQ(static_cast<int>(Kind::NotApplicable), 2);

  const auto valid = AuditVerifyOutcome::valid(3, "hmac-a", "hmac-c");
  EXPECT_EQ(valid.kind, Kind::Valid);
  EXPECT_EQ(valid.events, 3u);
  EXPECT_EQ(valid.genesis, "hmac-a");
  EXPECT_EQ(valid.latest, "hmac-c");

  // Index 0 and the two labels are the same triple the engine reports for a database with no
  // events (see `BrokenChains`).
  const VerifyBreak chain_break{0, "at-least-one-event", "no-events"};
  const auto broken = AuditVerifyOutcome::broken(chain_break);
  EXPECT_EQ(broken.kind, Kind::Broken);
  EXPECT_EQ(broken.chain_break, chain_break);
  EXPECT_EQ(broken.events, 0u);

  EXPECT_EQ(AuditVerifyOutcome::not_applicable().kind, Kind::NotApplicable);
  EXPECT_NE(AuditVerifyOutcome::broken(chain_break), AuditVerifyOutcome::not_applicable());
}

// Wipes of secret buffers seen while an observer is installed.
struct Wipe {
  // Byte count of the wiped buffer, and whether every byte was zero when the observer saw it.
  std::size_t capacity;
  bool all_zero;
};
// Shared between the observer, which may run on any thread the engine uses, and the test body;
// every access takes this mutex.
std::mutex g_wipes_mutex;
std::vector<Wipe> g_wipes;
// Scans all `capacity` bytes before locking, so only the push is serialized; a zero-capacity
// buffer is recorded as all zero.
void record_wipe(const std::uint8_t* data, std::size_t capacity) {
  bool zero = true;
  for (std::size_t i = 0; i < capacity; ++i) zero = zero && data[i] == 0;
  std::lock_guard lock(g_wipes_mutex);
  g_wipes.push_back({capacity, zero});
}
// The recorded wipes of copies of the key; the chain walk's keyed hash states are wiped too, and
// every recorded wipe must have zeroed its memory.
std::vector<Wipe> key_copy_wipes() {
  // Takes no lock itself, so callers must already hold `g_wipes_mutex`. Key copies are picked out
  // by size alone: a wipe whose capacity equals the test key's length.
  std::vector<Wipe> copies;
  for (const Wipe& wipe : g_wipes) {
    // Checked for every recorded wipe, not only the key-sized ones, so a hash state left nonzero
    // also fails the test.
    EXPECT_TRUE(wipe.all_zero) << wipe.capacity;
    if (wipe.capacity == std::string_view(kTestKey).size()) copies.push_back(wipe);
  }
  return copies;
}

class EngineQueriesTest : public ::testing::Test {
 protected:
  // Resets the process-wide observer even when an assertion ends a test early, so `record_wipe`
  // never outlives the test that installed it.
  void TearDown() override { set_wipe_observer(nullptr); }

  // Builds the default test config for this root, lets the caller adjust it, then opens. The
  // `ASSERT` returns only from this helper, so the calling test keeps running with a null engine.
  void open(const std::function<void(EngineConfig&)>& adjust = {}) {
    EngineConfig config = test_support::test_engine_config(root_.path());
    if (adjust) adjust(config);
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }

  // Bypasses the engine and returns the HMAC `put_world` reports, or an empty string after
  // recording a failure.
  std::string put(std::string_view world, std::string_view body) {
    auto hmac = put_world(root_.path(), world, body, "text/plain", {}, kTestKey);
    EXPECT_TRUE(hmac);
    return hmac ? *hmac : std::string();
  }

  // Stores through the open engine's volatile store, passing `1 << 20` (1048576) as
  // `volatile_put`'s last argument.
  void put_volatile(std::string_view world, std::string_view body) {
    auto path = WorldPath::parse(std::string(world));
    ASSERT_TRUE(path);
    ASSERT_TRUE(volatile_put(*engine_state(*engine_).volatile_store, *path, body, "text/plain", {},
                             1 << 20));
  }

  // A database directory under the data root named exactly `dir_name`.
  void make_raw_world_dir(std::string_view dir_name, std::string_view body) {
    // The directory name is used verbatim rather than derived from a world path, so tests can
    // plant encoded or invalid names. The single `stage_meta` row (id 1) holds the body, with
    // `content_type` left at its default.
    const auto db = root_.path() / std::string(dir_name) / "universe.db";
    std::filesystem::create_directories(db.parent_path());
    auto connection = Connection::open(db, kOpenReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TABLE stage_meta(id INTEGER PRIMARY KEY CHECK(id=1), body BLOB DEFAULT x'', "
        "content_type TEXT DEFAULT 'application/octet-stream')"));
    auto insert = connection->prepare("INSERT INTO stage_meta(id, body) VALUES(1, ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_blob(1, body));
    ASSERT_TRUE(insert->run());
  }

  // Dereferences engine state, so this is valid only after `open`.
  ReadCache& cache() { return *engine_state(*engine_).read_cache; }

  TempDir root_;
  std::shared_ptr<Engine> engine_;
};

// World reads ---

TEST_F(EngineQueriesTest, StorageReadSharesTheBodyAndAnswersNothingForAbsentWorlds) {
  open();
  auto hmac = put_world(root_.path(), "home/a", "body", "text/plain", {{"x-a", "1"}}, kTestKey);
  ASSERT_TRUE(hmac);
  auto read = engine_->storage_read("home/a", false);  // no read token: the flag does not matter
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(*(*read)->body, "body");
  EXPECT_EQ((*read)->content_type, "text/plain");
  EXPECT_EQ((*read)->headers, (HeaderPairs{{"x-a", "1"}}));
  // The etag is "hmac-" followed by the HMAC `put_world` returned for the stored version.
  EXPECT_EQ((*read)->etag, "hmac-" + *hmac);

  // An absent world is a successful result holding an empty optional, not an error.
  auto absent = engine_->storage_read("home/none", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(EngineQueriesTest, StorageReadGateAndFailure) {
  // With a read token configured, a false flag is refused before any work is done: nothing is
  // logged and the cache records no miss.
  open([](EngineConfig& config) { config.tokens.read = SecretBuffer("read-token"); });
  put("home/a", "body");
  CaptureEvents capture;
  EXPECT_EQ(engine_->storage_read("home/a", false).error(),
            EngineErrorKind::unauthorized(AuthNeed::Read));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(cache().stats().misses, 0u);
  EXPECT_TRUE(engine_->storage_read("home/a", true));

  // 4096 bytes of 'g' are not a SQLite database, so the read fails as a storage error and is
  // logged once with scope, operation and world fields.
  const auto db = world_db_path(root_.path(), "home/garbage");
  std::filesystem::create_directories(db.parent_path());
  std::ofstream(db) << std::string(4096, 'g');
  EXPECT_EQ(engine_->storage_read("home/garbage", true).error(), EngineErrorKind::storage());
  const auto logged = capture.with_message("engine storage error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("scope"), "storage read");
  EXPECT_EQ(*logged[0].field("operation"), "read");
  EXPECT_EQ(*logged[0].field("world"), "home/garbage");
}

// Audit verification ---

TEST_F(EngineQueriesTest, ValidChainOfThreeEventsReusesTheConnection) {
  // Three writes make three chained events: genesis is the first write's HMAC and latest the
  // third's.
  open();
  const std::string first = put("home/log", "one");
  put("home/log", "two");
  const std::string third = put("home/log", "three");

  auto outcome = engine_->verify_audit("home/log", false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AuditVerifyOutcome::valid(3, "hmac-" + first, "hmac-" + third));
  // The first verification opens the database through the read cache (one miss). The second is a
  // hit on the same slot rather than a fresh open.
  EXPECT_EQ(cache().stats().misses, 1u);
  EXPECT_EQ(cache().stats().hits, 0u);
  const SlotRef slot = read_cache_detail::find_slot(cache(), "home/log");

  ASSERT_TRUE(engine_->verify_audit("home/log", false));
  EXPECT_EQ(cache().stats().hits, 1u);
  EXPECT_EQ(read_cache_detail::find_slot(cache(), "home/log"), slot);
}

TEST_F(EngineQueriesTest, BrokenChains) {
  open();
  // A database without events.
  ASSERT_TRUE(open_or_create_world_db(root_.path(), "home/empty"));
  auto empty = engine_->verify_audit("home/empty", false);
  ASSERT_TRUE(empty);
  // A database with no events breaks at index 0 instead of counting as valid.
  EXPECT_EQ(*empty, AuditVerifyOutcome::broken({0, "at-least-one-event", "no-events"}));

  // A covered field of the second event changed.
  put("home/tampered", "a");
  put("home/tampered", "b");
  put("home/tampered", "c");
  // Row id 2 is the second event, so the break is reported at zero-based index 1 with an expected
  // value beginning "meta-sha256-".
  test_support::run_sql(world_db_path(root_.path(), "home/tampered"),
                        "UPDATE events SET content_type='text/html' WHERE id=2");
  CaptureEvents events;
  auto tampered = engine_->verify_audit("home/tampered", false);
  ASSERT_TRUE(tampered);
  ASSERT_EQ(tampered->kind, Kind::Broken);
  EXPECT_EQ(tampered->chain_break.break_at, 1u);
  EXPECT_EQ(tampered->chain_break.expected.rfind("meta-sha256-", 0), 0u);
  EXPECT_TRUE(events.events().empty());  // a broken chain is an answer, not an error
}

TEST_F(EngineQueriesTest, MissingWorldsAndVolatileWorlds) {
  open();
  // A present volatile world has no audit chain and answers `NotApplicable`. An absent
  // volatile-style name answers `not_found`, and neither query touches the read cache.
  put_volatile("tmp/x", "v");
  auto present = engine_->verify_audit("tmp/x", false);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->kind, Kind::NotApplicable);
  auto absent_volatile = engine_->verify_audit("dev/none", false);
  ASSERT_FALSE(absent_volatile);
  EXPECT_EQ(absent_volatile.error(), EngineErrorKind::not_found());
  EXPECT_EQ(cache().stats().misses, 0u);

  // An absent persisted world costs one cache miss but leaves no entry behind.
  auto absent = engine_->verify_audit("home/none", false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), EngineErrorKind::not_found());
  EXPECT_EQ(cache().stats().misses, 1u);
  EXPECT_EQ(cache().entry_count(), 0u);
}

TEST_F(EngineQueriesTest, WorldsTooLongToStoreAreAbsentWithoutTouchingTheCache) {
  open();
  // Its directory name, "home%2F" and 249 letters, is one byte longer than a file name can be.
  const std::string world = "home/" + std::string(249, 'a');
  auto audit = engine_->verify_audit(world, false);
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error(), EngineErrorKind::not_found());
  // The same over-long name read through the cache is a successful empty result, with no entry,
  // miss or open failure recorded.
  auto read = read_world_cached(engine_state(*engine_), world);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(cache().entry_count(), 0u);
  EXPECT_EQ(cache().stats().misses, 0u);
  EXPECT_EQ(cache().stats().open_fails, 0u);
}

// Under a long data root SQLite's longest path, not the file name, sets the limit.
TEST_F(EngineQueriesTest, ALongDataRootLowersTheLimitTheEngineApplies) {
  // The canonical form of the temporary root, so the byte count below is taken from the resolved
  // path.
  const std::filesystem::path base = std::filesystem::canonical(root_.path());
  // Two names that leave room for a directory name of 100 bytes between the creation directory
  // and "/universe.db".
  const std::size_t names = longest_database_path() - 100 - 13 - base.native().size() - 2 -
                            std::strlen(kCreationDirName) - 1;
  // The second padding name takes the odd byte when `names` is odd.
  const std::filesystem::path long_root =
      base / std::string(names / 2, 'r') / std::string(names - names / 2, 's');
  open([&](EngineConfig& config) { config.data_root = long_root; });
  EXPECT_EQ(engine_state(*engine_).longest_world_dir_name, 100u);

  const std::string fits = "home/" + std::string(93, 'a');  // "home%2F" and 93 letters
  const std::string too_long = fits + "a";
  // `put_world` bypasses the engine, so it must be given the long root directly.
  ASSERT_TRUE(put_world(long_root, fits, "x", "text/plain", {}, kTestKey));
  // "home%2F" is 7 bytes, plus 93 letters makes exactly 100, so this world fits; `too_long` at 101
  // bytes does not.
  auto read = read_world_cached(engine_state(*engine_), fits);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->has_value());
  auto audit = engine_->verify_audit(too_long, false);
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error(), EngineErrorKind::not_found());
  auto absent = read_world_cached(engine_state(*engine_), too_long);
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(cache().stats().open_fails, 0u);
}

TEST_F(EngineQueriesTest, TombstoneAnswersNotFoundAndCountsInTheStatistics) {
  open();
  put("home/doomed", "x");
  // The database exists, but the tombstone answers `not_found`. This counts as a cache hit, not an
  // open failure.
  cache().install_tombstone("home/doomed");

  auto outcome = engine_->verify_audit("home/doomed", false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), EngineErrorKind::not_found());
  EXPECT_EQ(cache().stats().hits, 1u);
  EXPECT_EQ(cache().stats().open_fails, 0u);

  // A tombstone counts both as an entry and as a tombstone.
  auto stats = engine_->read_cache_stats(false);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->read_cache_entries, 1u);
  EXPECT_EQ(stats->read_cache_tombstones, 1u);
  EXPECT_EQ(stats->read_cache_hits, 1u);

  // Invalidation removes the tombstone entry entirely, bringing both counts back to zero.
  invalidate_cached_world(engine_state(*engine_), "home/doomed");
  stats = engine_->read_cache_stats(false);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->read_cache_entries, 0u);
  EXPECT_EQ(stats->read_cache_tombstones, 0u);
}

TEST_F(EngineQueriesTest, StorageFailureIsLoggedAndClassed) {
  open();
  // The same unreadable file as in `StorageReadGateAndFailure`; only the scope and operation
  // fields differ between the two queries.
  const auto db = world_db_path(root_.path(), "home/garbage");
  std::filesystem::create_directories(db.parent_path());
  std::ofstream(db) << std::string(4096, 'g');

  CaptureEvents events;
  auto outcome = engine_->verify_audit("home/garbage", false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), EngineErrorKind::storage());
  auto logged = events.with_message("engine storage error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("scope"), "audit verify");
  EXPECT_EQ(*logged[0].field("operation"), "verify_audit");
  EXPECT_EQ(*logged[0].field("world"), "home/garbage");
}

// For both a present and an absent world, exactly one key-sized wipe is expected, and it must be
// zeroed.
TEST_F(EngineQueriesTest, KeyCopyIsWipedWhetherTheClosureRanOrNot) {
  open();
  put("home/log", "one");
  set_wipe_observer(&record_wipe);
  for (const char* world : {"home/log", "home/absent"}) {
    {
      // Cleared under the lock before each call, so only this iteration's wipes are counted.
      std::lock_guard lock(g_wipes_mutex);
      g_wipes.clear();
    }
    (void)engine_->verify_audit(world, false);
    // The lock is held while inspecting, because `key_copy_wipes` takes none.
    std::lock_guard lock(g_wipes_mutex);
    const auto copies = key_copy_wipes();
    ASSERT_EQ(copies.size(), 1u) << world;
    EXPECT_TRUE(copies[0].all_zero) << world;
  }
}

TEST_F(EngineQueriesTest, KeyCopyIsWipedOnEveryPathOfTheRead) {
  // Each case sets a cache capacity, a setup run after the engine opens, and the expected error,
  // with `nullopt` standing for a `Valid` outcome.
  const struct {
    const char* what;
    std::uint64_t max_entries;
    std::function<void(const std::filesystem::path&, Engine&)> setup;
    std::optional<EngineErrorKind> error;  // none: a Valid outcome
  } cases[] = {
      {"closure ran", 16,
       [](const std::filesystem::path& root, Engine&) {
         ASSERT_TRUE(put_world(root, "home/w", "x", "text/plain", {}, kTestKey));
       },
       std::nullopt},
      {"closure ran and failed", 16,
       [](const std::filesystem::path& root, Engine&) {
         // A database without the events table: the chain query cannot be prepared.
         const auto db = world_db_path(root, "home/w");
         std::filesystem::create_directories(db.parent_path());
         auto connection = Connection::open(db, kOpenReadWriteCreate);
         ASSERT_TRUE(connection);
         // The table exists, but there is no events table.
         ASSERT_TRUE(connection->execute_batch("CREATE TABLE stage_meta(id INTEGER PRIMARY KEY)"));
       },
       EngineErrorKind::storage()},
      {"no database", 16, [](const std::filesystem::path&, Engine&) {},
       EngineErrorKind::not_found()},
      {"tombstone", 16,
       [](const std::filesystem::path& root, Engine& engine) {
         ASSERT_TRUE(put_world(root, "home/w", "x", "text/plain", {}, kTestKey));
         // The tombstone is installed directly in the cache, so verification stops before opening
         // the database.
         engine_state(engine).read_cache->install_tombstone("home/w");
       },
       EngineErrorKind::not_found()},
      {"full cache, transient fallback", 1,
       [](const std::filesystem::path& root, Engine& engine) {
         // With capacity 1, the tombstone for another world takes the only cache slot. Reading
         // `home/w` must therefore go without a cached slot, and it still yields `Valid`.
         ASSERT_TRUE(put_world(root, "home/w", "x", "text/plain", {}, kTestKey));
         engine_state(engine).read_cache->install_tombstone("home/other");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root and engine, separate from the fixture's.
    TempDir root;
    EngineConfig config = test_support::test_engine_config(root.path());
    config.read_cache_max_entries = c.max_entries;
    auto engine = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine);
    c.setup(root.path(), *engine);
    {
      std::lock_guard lock(g_wipes_mutex);
      g_wipes.clear();
    }
    // Installed only around the query, so wipes during engine opening and setup are never
    // recorded.
    set_wipe_observer(&record_wipe);
    auto outcome = engine->verify_audit("home/w", false);
    set_wipe_observer(nullptr);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, Kind::Valid);
    }
    std::lock_guard lock(g_wipes_mutex);
    const auto copies = key_copy_wipes();
    // Exactly one key copy is wiped on every path, whether the chain closure ran, failed or never
    // ran.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].all_zero);
  }
}

// A slot whose lock a writer holds or waits for is left out of the tombstone count, though it
// still counts as an entry.
TEST_F(EngineQueriesTest, TombstoneCountLeavesOutSlotsAWriterHoldsOrAwaits) {
  open();
  cache().install_tombstone("home/a");
  cache().install_tombstone("home/b");
  const SlotRef a = read_cache_detail::find_slot(cache(), "home/a");
  ASSERT_TRUE(a);
  auto tombstones = [&] { return engine_->read_cache_stats(false)->read_cache_tombstones; };
  {
    // The test holds the slot's lock exclusively itself, standing in for a writer.
    runtime::ScopedLock held(a->lock);
    EXPECT_EQ(tombstones(), 1u);
    EXPECT_EQ(engine_->read_cache_stats(false)->read_cache_entries, 2u);
  }
  EXPECT_EQ(tombstones(), 2u);

  // A writer that waits behind a reader keeps the slot out of the count too.
  auto writer_queued = [&] {
    if (!a->lock.try_lock_shared()) return true;
    a->lock.unlock_shared();
    return false;
  };
  // The test holds the lock as a reader, so the writer thread blocks, and the loop spins until its
  // wait is visible.
  a->lock.lock_shared();
  std::thread writer([&] { runtime::ScopedLock waiting(a->lock); });
  while (!writer_queued()) std::this_thread::yield();
  EXPECT_EQ(tombstones(), 1u);
  // Releasing the reader lets the writer lock and unlock; after the join, both tombstones count
  // again.
  a->lock.unlock_shared();
  writer.join();
  EXPECT_EQ(tombstones(), 2u);
}

TEST_F(EngineQueriesTest, FreshStatistics) {
  open([](EngineConfig& config) { config.read_cache_max_entries = 7; });
  auto stats = engine_->read_cache_stats(false);
  ASSERT_TRUE(stats);
  // A fresh engine reports zeros everywhere except the configured capacity of 7.
  EXPECT_EQ(*stats, (ReadCacheStats{.read_cache_max_entries = 7}));
}

// The read gate ---

TEST_F(EngineQueriesTest, ReadTokenGatesEveryQuery) {
  // Every query is refused with a false flag and causes no cache activity; all of them succeed
  // with a true flag.
  open([](EngineConfig& config) { config.tokens.read = SecretBuffer("read-token"); });
  put("home/a", "x");
  const auto refused = EngineErrorKind::unauthorized(AuthNeed::Read);
  EXPECT_EQ(engine_->verify_audit("home/a", false).error(), refused);
  EXPECT_EQ(engine_->read_cache_stats(false).error(), refused);
  EXPECT_EQ(engine_->list_worlds(false).error(), refused);
  EXPECT_EQ(engine_->disk_usage(false).error(), refused);
  EXPECT_EQ(engine_->storage_figures(false).error(), refused);
  EXPECT_EQ(cache().stats().misses + cache().stats().hits, 0u);

  EXPECT_TRUE(engine_->verify_audit("home/a", true));
  EXPECT_TRUE(engine_->read_cache_stats(true));
  EXPECT_TRUE(engine_->list_worlds(true));
  EXPECT_TRUE(engine_->disk_usage(true));
  EXPECT_TRUE(engine_->storage_figures(true));
}

TEST_F(EngineQueriesTest, WithoutReadTokenTheFlagDoesNotMatter) {
  open();
  EXPECT_TRUE(engine_->read_cache_stats(false));
  EXPECT_TRUE(engine_->list_worlds(false));
  EXPECT_TRUE(engine_->disk_usage(false));
  EXPECT_TRUE(engine_->storage_figures(false));
  // Without a token, the query runs and answers `not_found` rather than being refused.
  EXPECT_EQ(engine_->verify_audit("home/none", false).error(), EngineErrorKind::not_found());
}

// Listings and figures ---

TEST_F(EngineQueriesTest, EmptyDataRoot) {
  open();
  EXPECT_EQ(*engine_->list_worlds(false), std::vector<std::string>{});
  EXPECT_TRUE(engine_->disk_usage(false)->empty());
  EXPECT_EQ(engine_->storage_figures(false)->worlds, 0u);
}

TEST_F(EngineQueriesTest, PersistedAndVolatileNamesInterleave) {
  // Both writes happen before `open`, since `put_world` needs only the root. The ledger world is
  // stored with an empty body.
  put("home/a", "12345");
  put(kDeleteLedgerWorld, "");
  open([](EngineConfig& config) {
    config.max_storage_bytes = 1000;
    config.max_memory_bytes = 500;
  });
  put_volatile("sys/b", "123");
  put_volatile("tmp/c", "1");

  // Persisted and volatile names merge into one ordered list, and the ledger world is listed too.
  EXPECT_EQ(*engine_->list_worlds(false),
            (std::vector<std::string>{"home/a", "sys/b", "tmp/c", "var/log/deletes"}));
  using Sizes = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(*engine_->disk_usage(false),
            (Sizes{{"home/a", 5}, {"sys/b", 3}, {"tmp/c", 1}, {"var/log/deletes", 0}}));
  // `storage_used` 5 is the body of `home/a`, with the ledger adding 0. `memory_used` 4 is the 3 +
  // 1 bytes of the volatile bodies. `worlds` is 3: four names minus the ledger.
  EXPECT_EQ(*engine_->storage_figures(false), (StorageFigures{.storage_quota = 1000,
                                                              .storage_used = 5,
                                                              .memory_used = 4,
                                                              .memory_limit = 500,
                                                              .worlds = 3}));
}

TEST_F(EngineQueriesTest, TheLedgerAloneCountsNoWorld) {
  put(kDeleteLedgerWorld, "");
  open();
  // The persisted counter includes the ledger, so the figures report 1 − 1 = 0 worlds. With no
  // quota configured, `storage_quota` is `nullopt`.
  EXPECT_EQ(engine_state(*engine_).world_count->load(), 1u);
  auto figures = engine_->storage_figures(false);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->worlds, 0u);
  EXPECT_EQ(figures->storage_quota, std::nullopt);
}

TEST_F(EngineQueriesTest, WorldsLeaveOutTheLedgerWithoutGoingBelowZero) {
  open();
  put_volatile("tmp/a", "x");
  const struct {
    std::uint64_t world_counter;
    bool ledger_exists;
    std::uint64_t worlds;
  } cases[] = {{0, false, 1}, {0, true, 1}, {1, true, 1}, {3, true, 3}, {3, false, 4}};
  for (const auto& c : cases) {
    // Overwrites the counters in place; they are not restored, since the fixture's engine is
    // discarded after the test.
    engine_state(*engine_).world_count->store(c.world_counter);
    engine_state(*engine_).ledger_exists->store(c.ledger_exists);
    auto figures = engine_->storage_figures(false);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->worlds, c.worlds) << c.world_counter << " " << c.ledger_exists;
  }
}

TEST_F(EngineQueriesTest, OfTwoEqualNamesThePersistedSizeStays) {
  open();
  // The persisted directory name decodes to the same world as the volatile one: disk usage keeps
  // the persisted size 3 rather than 5, and the name is listed once.
  make_raw_world_dir("tmp%2Fdup", "abc");
  put_volatile("tmp/dup", "12345");
  using Sizes = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(*engine_->disk_usage(false), (Sizes{{"tmp/dup", 3}}));
  EXPECT_EQ(*engine_->list_worlds(false), (std::vector<std::string>{"tmp/dup"}));
}

TEST_F(EngineQueriesTest, AnInvalidStoredNameFailsTheListings) {
  // Both names are rejected by the listings as an internal error, while `storage_figures` still
  // succeeds and nothing is logged.
  for (const char* dir_name : {"home%2F%2Fx", "home"}) {
    SCOPED_TRACE(dir_name);
    TempDir root;
    auto engine = test_support::open_test_engine(test_support::test_engine_config(root.path()));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(put_world(root.path(), "home/fine", "x", "text/plain", {}, kTestKey));
    const auto db = root.path() / dir_name / "universe.db";
    std::filesystem::create_directories(db.parent_path());
    {
      auto connection = Connection::open(db, kOpenReadWriteCreate);
      ASSERT_TRUE(connection);
      // A `stage_meta` row makes the directory look like a stored world alongside `home/fine`.
      ASSERT_TRUE(connection->execute_batch(
          "CREATE TABLE stage_meta(id INTEGER PRIMARY KEY, body BLOB, content_type TEXT);"
          "INSERT INTO stage_meta VALUES(1, x'00', 'a/b')"));
    }
    CaptureEvents events;
    const auto invalid = EngineErrorKind::internal("storage returned invalid world path");
    EXPECT_EQ(engine->list_worlds(false).error(), invalid);
    EXPECT_EQ(engine->disk_usage(false).error(), invalid);
    EXPECT_TRUE(engine->storage_figures(false));
    EXPECT_TRUE(events.events().empty());
  }
}

}  // namespace
}  // namespace quarnel_core
