#include "read_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_events.hpp"
#include "digest.hpp"
#include "path.hpp"
#include "read_cache_slots.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::CaptureEvents;
using test_support::TempDir;

// The tests look at a slot's state between reads, when no other thread holds or wants its lock.
const SlotState& state_of(const CacheSlot& slot) NO_THREAD_SAFETY_ANALYSIS { return slot.state; }

struct Counters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t capped = 0;
  std::uint64_t evictions = 0;
  std::uint64_t open_fails = 0;
  std::uint64_t entries = 0;

  friend bool operator==(const Counters&, const Counters&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{hits " << c.hits << ", misses " << c.misses << ", capped " << c.capped
              << ", evictions " << c.evictions << ", open_fails " << c.open_fails << ", entries "
              << c.entries << "}";
  }
};

class ReadCacheTest : public ::testing::Test {
 protected:
  void use_cache_limit(std::uint64_t max_entries) {
    cache_ = std::make_unique<ReadCache>(max_entries);
  }

  // Creates a world's database directly: body, content type, stored headers, and events with
  // the given ids and HMACs (the read path does not verify the chain).
  void make_world(std::string_view world, std::string_view body,
                  std::string_view content_type = "text/plain", const HeaderPairs& headers = {},
                  const std::vector<std::pair<int, std::string>>& events = {}) {
    auto connection = open_or_create_world_db(root_.path(), world);
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto update = connection->prepare("UPDATE stage_meta SET body=?1, content_type=?2 WHERE id=1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_blob(1, body));
    ASSERT_TRUE(update->bind_text(2, content_type));
    ASSERT_TRUE(update->run());
    for (const auto& [name, value] : headers) {
      auto insert = connection->prepare("INSERT INTO meta_headers(name, value) VALUES(?1, ?2)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, name));
      ASSERT_TRUE(insert->bind_text(2, value));
      ASSERT_TRUE(insert->run());
    }
    for (const auto& [id, hmac] : events) add_event(*connection, id, hmac);
  }

  void add_event(Connection& connection, int id, std::string_view hmac) {
    auto insert = connection.prepare(
        "INSERT INTO events(id, timestamp, event_type, hmac) VALUES(?1, datetime('now'), 'put', "
        "?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, id));
    ASSERT_TRUE(insert->bind_text(2, hmac));
    ASSERT_TRUE(insert->run());
  }

  void execute(std::string_view world, const char* sql) {
    auto connection = open_or_create_world_db(root_.path(), world);
    ASSERT_TRUE(connection) << connection.error().to_string();
    ASSERT_TRUE(connection->execute_batch(sql));
  }

  SlotResult<StoredWorld> read(std::string_view world) {
    return read_world_cached(*cache_, volatile_store_, root_.path(), world);
  }

  // A read that must find the world.
  StoredWorld read_existing(std::string_view world) {
    auto result = read(world);
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result || !*result) {
      ADD_FAILURE() << "no snapshot for " << world;
      return {};
    }
    return std::move(**result);
  }

  Counters counters() const {
    const ReadCache::Stats stats = cache_->stats();
    return {stats.hits,      stats.misses,     stats.capped,
            stats.evictions, stats.open_fails, stats.entries};
  }

  SlotRef slot_of(std::string_view world) { return read_cache_detail::find_slot(*cache_, world); }

  TempDir root_;
  VolatileStore volatile_store_;
  std::unique_ptr<ReadCache> cache_ = std::make_unique<ReadCache>(16);
};

TEST_F(ReadCacheTest, ReadsOfOneChainHeadShareOneBody) {
  make_world("home/a", "first", "text/plain", {}, {{1, "aa"}});
  const StoredWorld first = read_existing("home/a");
  const StoredWorld again = read_existing("home/a");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(*again.body, "first");
  EXPECT_EQ(again.etag, "hmac-aa");
}

// The slot stays open while the database changes behind it, so only the chain head read in each
// transaction tells a held body from the current one.
TEST_F(ReadCacheTest, ChangedWorldIsReadAfreshWhileEarlierReadersHoldTheOldBody) {
  const struct {
    const char* label;
    std::vector<std::pair<int, std::string>> first_events;
    std::vector<std::pair<int, std::string>> second_events;
    const char* etag;
  } cases[] = {
      {"new head", {{1, "aa"}}, {{2, "bb"}}, "hmac-bb"},
      {"no head",
       {},
       {},
       "sha256-11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437"},
  };
  for (const auto& c : cases) {
    const std::string world = std::string("home/") + (c.first_events.empty() ? "plain" : "chain");
    make_world(world, "old", "text/plain", {}, c.first_events);
    const StoredWorld held = read_existing(world);
    make_world(world, "new", "text/x", {}, c.second_events);
    ASSERT_NE(slot_of(world), nullptr) << c.label;
    const StoredWorld fresh = read_existing(world);
    EXPECT_EQ(*fresh.body, "new") << c.label;
    EXPECT_EQ(fresh.content_type, "text/x") << c.label;
    EXPECT_EQ(*held.body, "old") << c.label;
    EXPECT_EQ(fresh.etag, c.etag) << c.label;
  }
}

TEST_F(ReadCacheTest, FirstReadMissesAndSecondHits) {
  make_world("home/notes", "hello", "text/plain", {{"x-b", "2"}, {"x-a", "1"}});

  StoredWorld first = read_existing("home/notes");
  EXPECT_EQ(*first.body, "hello");
  EXPECT_EQ(first.content_type, "text/plain");
  EXPECT_EQ(first.headers, (HeaderPairs{{"x-a", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(counters(), (Counters{.misses = 1, .entries = 1}));

  SlotRef slot = slot_of("home/notes");
  ASSERT_TRUE(slot);
  EXPECT_EQ(state_of(*slot).kind, SlotStateKind::Open);

  EXPECT_EQ(*read_existing("home/notes").body, "hello");
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 1, .entries = 1}));
  EXPECT_EQ(slot_of("home/notes"), slot);
}

// A reader's page cache holds far fewer pages than such a body spans; the read still returns it
// whole, first from the disk, then on the kept connection, and again after the body changed.
TEST_F(ReadCacheTest, BodyLargerThanTheReaderPageCacheReadsWhole) {
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  make_world("home/large", body);
  EXPECT_EQ(*read_existing("home/large").body, body);
  EXPECT_EQ(*read_existing("home/large").body, body);

  std::reverse(body.begin(), body.end());
  auto writer = open_or_create_world_db(root_.path(), "home/large");
  ASSERT_TRUE(writer);
  auto update = writer->prepare("UPDATE stage_meta SET body=?1 WHERE id=1");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_blob(1, body));
  ASSERT_TRUE(update->run());
  EXPECT_EQ(*read_existing("home/large").body, body);
  EXPECT_EQ(counters(), (Counters{.hits = 2, .misses = 1, .entries = 1}));
}

TEST_F(ReadCacheTest, MissingDatabaseAnswersNoneWithoutEntryOrOpenFailure) {
  auto result = read("home/absent");
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(counters(), (Counters{.misses = 1}));
  EXPECT_FALSE(std::filesystem::exists(world_db_path(root_.path(), "home/absent")));
}

TEST_F(ReadCacheTest, VolatileReadLeavesTheCacheAlone) {
  auto path = WorldPath::parse("tmp/x");
  ASSERT_TRUE(path);
  ASSERT_TRUE(
      volatile_put(volatile_store_, *path, "hi", "text/plain", {{"b", "2"}, {"a", "1"}}, 1024));

  StoredWorld snapshot = read_existing("tmp/x");
  EXPECT_EQ(*snapshot.body, "hi");
  EXPECT_EQ(snapshot.etag, "sha256-" + sha256_hex("hi"));
  EXPECT_EQ(snapshot.headers, (HeaderPairs{{"b", "2"}, {"a", "1"}}));  // stored order

  auto absent = read("dev/none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(counters(), Counters{});
}

TEST_F(ReadCacheTest, EntityTagIsBodyDigestUntilTheFirstEventThenNewestHmac) {
  make_world("home/doc", "body-1");
  EXPECT_EQ(read_existing("home/doc").etag, "sha256-" + sha256_hex("body-1"));

  // Newest means the highest id, whatever the insertion order; the cached connection sees the
  // commit in its next read transaction.
  auto writer = open_or_create_world_db(root_.path(), "home/doc");
  ASSERT_TRUE(writer);
  add_event(*writer, 5, "newest");
  add_event(*writer, 3, "older");
  EXPECT_EQ(read_existing("home/doc").etag, "hmac-newest");
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 1, .entries = 1}));
}

TEST_F(ReadCacheTest, FullCacheEvictsAnIdleSlotOfAnotherWorld) {
  use_cache_limit(1);
  make_world("home/a", "A");
  make_world("home/b", "B");
  EXPECT_EQ(*read_existing("home/a").body, "A");
  SlotRef a = slot_of("home/a");
  ASSERT_TRUE(a);

  EXPECT_EQ(*read_existing("home/b").body, "B");
  EXPECT_EQ(counters(), (Counters{.misses = 2, .capped = 1, .evictions = 1, .entries = 1}));
  EXPECT_FALSE(slot_of("home/a"));
  ASSERT_TRUE(slot_of("home/b"));
  EXPECT_EQ(state_of(*slot_of("home/b")).kind, SlotStateKind::Open);
  EXPECT_EQ(state_of(*a).kind, SlotStateKind::Evicted);
  EXPECT_FALSE(state_of(*a).reader);
}

TEST_F(ReadCacheTest, FullCacheOfTombstonesFallsBackToATransientRead) {
  use_cache_limit(1);
  make_world("home/b", "B");
  cache_->install_tombstone("home/gone");

  EXPECT_EQ(*read_existing("home/b").body, "B");
  EXPECT_EQ(counters(), (Counters{.misses = 1, .capped = 1, .entries = 1}));
  EXPECT_FALSE(slot_of("home/b"));  // the transient read closed and dropped its own slot
  ASSERT_TRUE(slot_of("home/gone"));
  EXPECT_EQ(state_of(*slot_of("home/gone")).kind, SlotStateKind::Tombstone);
}

TEST_F(ReadCacheTest, TombstoneAnswersNoneAndCountsHitsWithoutOpening) {
  make_world("home/doomed", "x");
  read_existing("home/doomed");
  SlotRef replaced = slot_of("home/doomed");
  ASSERT_TRUE(replaced);

  cache_->install_tombstone("home/doomed");
  EXPECT_EQ(state_of(*replaced).kind, SlotStateKind::Tombstone);
  EXPECT_FALSE(state_of(*replaced).reader);  // the replaced slot's connection is closed
  // With the files gone a read that opened anything would fail or count a miss.
  std::filesystem::remove_all(root_.path() / world_dir_name("home/doomed"));

  for (int i = 0; i < 2; ++i) {
    auto result = read("home/doomed");
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  EXPECT_EQ(counters(), (Counters{.hits = 2, .misses = 1, .entries = 1}));

  invalidate_cached_world(*cache_, "home/doomed");
  auto after = read("home/doomed");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(counters(), (Counters{.hits = 2, .misses = 2}));
}

TEST_F(ReadCacheTest, InvalidateDropsTheTombstoneAndTheNextReadOpensAgain) {
  make_world("home/kept", "still here");
  cache_->install_tombstone("home/kept");
  auto hidden = read("home/kept");
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);

  invalidate_cached_world(*cache_, "home/kept");
  EXPECT_EQ(counters(), (Counters{.hits = 1}));
  EXPECT_EQ(*read_existing("home/kept").body, "still here");
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 1, .entries = 1}));
  EXPECT_EQ(state_of(*slot_of("home/kept")).kind, SlotStateKind::Open);
}

TEST_F(ReadCacheTest, InvalidateIgnoresVolatileWorlds) {
  cache_->install_tombstone("tmp/x");
  invalidate_cached_world(*cache_, "tmp/x");
  EXPECT_TRUE(slot_of("tmp/x"));
}

TEST_F(ReadCacheTest, RemoveSlotIfSameRefusesAReplacedSlot) {
  make_world("home/a", "A");
  read_existing("home/a");
  SlotRef old_slot = slot_of("home/a");
  cache_->install_tombstone("home/a");
  SlotRef tombstone = slot_of("home/a");

  EXPECT_FALSE(remove_slot_if_same(*cache_, "home/a", old_slot));
  EXPECT_EQ(slot_of("home/a"), tombstone);
  EXPECT_EQ(cache_->entry_count(), 1u);

  EXPECT_TRUE(remove_slot_if_same(*cache_, "home/a", tombstone));
  EXPECT_EQ(cache_->entry_count(), 0u);
}

TEST_F(ReadCacheTest, EvictionNeedsAnotherWorld) {
  EXPECT_FALSE(evict_idle_slot(*cache_, "home/a"));
  EXPECT_EQ(slots_of(*cache_).evict_cursor.load(), 0u);

  make_world("home/a", "A");
  read_existing("home/a");
  EXPECT_FALSE(evict_idle_slot(*cache_, "home/a"));
  EXPECT_EQ(slots_of(*cache_).evict_cursor.load(), 8u);
  EXPECT_TRUE(slot_of("home/a"));
  EXPECT_EQ(cache_->stats().evictions, 0u);

  EXPECT_TRUE(evict_idle_slot(*cache_, "home/b"));
  EXPECT_FALSE(slot_of("home/a"));
  EXPECT_EQ(cache_->stats().evictions, 1u);
}

TEST_F(ReadCacheTest, EvictionPrefersTheLeastRecentlyUsedAndSkipsBusySlots) {
  for (const char* world : {"home/a", "home/b", "home/c"}) {
    make_world(world, world);
    read_existing(world);
  }
  read_existing("home/a");  // now b is the oldest, then c
  SlotRef b = slot_of("home/b");
  {
    // A slot in use cannot be evicted: c goes instead.
    runtime::ReaderLock in_use(b->lock);
    EXPECT_TRUE(evict_idle_slot(*cache_, "home/x"));
  }
  EXPECT_TRUE(slot_of("home/b"));
  EXPECT_FALSE(slot_of("home/c"));
  EXPECT_TRUE(evict_idle_slot(*cache_, "home/x"));
  EXPECT_FALSE(slot_of("home/b"));
  EXPECT_TRUE(slot_of("home/a"));
}

TEST_F(ReadCacheTest, AReadOverTheLimitTrimsOtherWorlds) {
  use_cache_limit(2);
  make_world("home/a", "A");
  make_world("home/b", "B");
  read_existing("home/a");
  read_existing("home/b");
  cache_->install_tombstone("home/c");  // tombstones take no room check: 3 entries now
  EXPECT_EQ(cache_->entry_count(), 3u);

  EXPECT_EQ(*read_existing("home/a").body, "A");
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 2, .evictions = 1, .entries = 2}));
  EXPECT_TRUE(slot_of("home/a"));
  EXPECT_FALSE(slot_of("home/b"));
  EXPECT_TRUE(slot_of("home/c"));
}

TEST_F(ReadCacheTest, FailureInsideTheReadKeepsTheConnection) {
  make_world("home/broken", "x");
  execute("home/broken", "DELETE FROM stage_meta");

  auto failed = read("home/broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::NoRow);
  SlotRef slot = slot_of("home/broken");
  ASSERT_TRUE(slot);
  ASSERT_EQ(state_of(*slot).kind, SlotStateKind::Open);
  OpenReader* reader = state_of(*slot).reader.get();

  EXPECT_FALSE(read("home/broken"));
  EXPECT_EQ(counters(), (Counters{.misses = 1, .entries = 1}));  // errors count no hit

  execute("home/broken",
          "INSERT INTO stage_meta(id, body, content_type) VALUES(1, x'6f6b', 'a/b')");
  EXPECT_EQ(*read_existing("home/broken").body, "ok");
  EXPECT_EQ(slot_of("home/broken"), slot);
  EXPECT_EQ(state_of(*slot).reader.get(), reader);
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 1, .entries = 1}));
}

TEST_F(ReadCacheTest, FailedOpenDropsTheSlotAndCountsIt) {
  const auto path = world_db_path(root_.path(), "home/garbage");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << std::string(4096, 'g');

  auto failed = read("home/garbage");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_sqlite());
  EXPECT_EQ(counters(), (Counters{.misses = 1, .open_fails = 1}));

  // Nothing of the failed slot stays behind: the next read tries to open again.
  EXPECT_FALSE(read("home/garbage"));
  EXPECT_EQ(counters(), (Counters{.misses = 2, .open_fails = 2}));
}

// Reads that find a slot being opened wait for its open. An open that failed (for want of a file
// descriptor, say) tells them nothing of whether the world exists: they open again themselves
// instead of answering that there is no such world.
TEST_F(ReadCacheTest, AReadThatWaitedForAFailedOpenTriesAgainItself) {
  make_world("home/a", "A");
  auto slot = std::make_shared<CacheSlot>(SlotStateKind::Opening, 0);
  slot->lock.lock();
  slots_of(*cache_).map.insert_or_replace("home/a", slot);
  // No database opens at a directory's path, which is there all the same.
  auto opened = open_reader_connection(*cache_, "home/a", slot, root_.path());
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().has_value());

  std::optional<SnapshotClosure> closure{SnapshotClosure{}};
  EXPECT_EQ(read_snapshot_via_slot(*slot, closure).kind(), SlotRead<SlotSnapshot>::Kind::Evicted);
  EXPECT_EQ(*read_existing("home/a").body, "A");
}

TEST_F(ReadCacheTest, ExhaustedBudgetsGiveABusyErrorAfterTwoWarnings) {
  CaptureEvents events;
  // A slot that never leaves Opening makes every attempt of both loops end without a result.
  slots_of(*cache_).map.insert_or_replace("home/stuck",
                                          std::make_shared<CacheSlot>(SlotStateKind::Opening, 0));

  auto result = read("home/stuck");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().primary_code(), kSqliteBusy);
  EXPECT_EQ(result.error().to_string(),
            "read cache transient retry budget exhausted for home/stuck");

  auto warnings = events.with_message("read cache retry budget exhausted; falling back");
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(warnings[i].target, "quarnel_core::read_cache");
    EXPECT_EQ(warnings[i].level, EventLevel::Warn);
    EXPECT_EQ(*warnings[i].field("world"), "home/stuck");
  }
  EXPECT_EQ(*warnings[0].field("mode"), "tracked");
  EXPECT_EQ(*warnings[1].field("mode"), "transient");
  EXPECT_EQ(counters(), (Counters{.entries = 1}));
}

TEST_F(ReadCacheTest, AReadThatMeetsAnEvictedSlotDropsItAndOpensAnother) {
  make_world("home/a", "A");
  auto evicted = std::make_shared<CacheSlot>(SlotStateKind::Evicted, 0);
  slots_of(*cache_).map.insert_or_replace("home/a", evicted);

  EXPECT_EQ(*read_existing("home/a").body, "A");
  EXPECT_EQ(counters(), (Counters{.misses = 1, .entries = 1}));  // no hit: that slot gave nothing
  SlotRef fresh = slot_of("home/a");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, evicted);
  EXPECT_EQ(state_of(*fresh).kind, SlotStateKind::Open);
}

TEST_F(ReadCacheTest, EvictionSampleWrapsAroundFromEveryStart) {
  // Whatever position the oldest slot has in the map's order, some start puts it after the
  // start; the sample must then reach it by wrapping around to the beginning. Eight worlds, as
  // many as a sample takes, spread over the map's shards, so that starts fall in every shard.
  const std::vector<std::string> worlds = {"home/a", "home/b", "home/c", "home/d",
                                           "home/e", "home/f", "home/g", "home/h"};
  for (const auto& world : worlds) make_world(world, world);
  for (std::size_t oldest = 0; oldest < worlds.size(); ++oldest) {
    for (std::uint64_t start = 0; start < worlds.size(); ++start) {
      SCOPED_TRACE(worlds[oldest] + " oldest, start " + std::to_string(start));
      use_cache_limit(16);
      // Inserted in one order, so that the oldest's place in its shard is not its insertion's.
      for (const auto& world : worlds) read_existing(world);
      for (std::size_t i = 0; i < worlds.size(); ++i) {
        if (i != oldest) read_existing(worlds[i]);
      }
      slots_of(*cache_).evict_cursor = start;
      EXPECT_TRUE(evict_idle_slot(*cache_, "home/x"));
      EXPECT_EQ(slots_of(*cache_).evict_cursor.load(), start + 8);
      for (std::size_t i = 0; i < worlds.size(); ++i) {
        EXPECT_EQ(slot_of(worlds[i]) == nullptr, i == oldest) << worlds[i];
      }
    }
  }
}

// The fallback loop, called directly ---

TEST_F(ReadCacheTest, TransientReadClosesOnlyTheSlotItCreated) {
  make_world("home/a", "A");
  const auto path = world_db_path(root_.path(), "home/a");
  auto own = read_snapshot_with_fallback(*cache_, path, "home/a");
  ASSERT_TRUE(own);
  ASSERT_TRUE(*own);
  EXPECT_EQ(*(*own)->body, "A");
  EXPECT_EQ(counters(), Counters{});  // no hit, miss or capped; its own slot is gone

  read_existing("home/a");
  SlotRef found = slot_of("home/a");
  auto through_found = read_snapshot_with_fallback(*cache_, path, "home/a");
  ASSERT_TRUE(through_found);
  ASSERT_TRUE(*through_found);
  EXPECT_EQ(slot_of("home/a"), found);
  EXPECT_EQ(state_of(*found).kind, SlotStateKind::Open);
  EXPECT_EQ(counters(), (Counters{.misses = 1, .entries = 1}));
}

TEST_F(ReadCacheTest, TransientReadOfAMissingDatabaseCountsTheFailedOpenAndAnswersNone) {
  // Unlike the tracked loop it does not look for the file first: the open fails with
  // SQLITE_CANTOPEN, and the file being absent makes that "no such world".
  auto result = read_snapshot_with_fallback(*cache_, world_db_path(root_.path(), "home/absent"),
                                            "home/absent");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(*result);
  EXPECT_EQ(counters(), (Counters{.open_fails = 1}));
}

TEST_F(ReadCacheTest, TransientReadErrorLeavesItsOwnSlotOpenInTheMap) {
  make_world("home/broken", "x");
  execute("home/broken", "DELETE FROM stage_meta");
  auto failed = read_snapshot_with_fallback(*cache_, world_db_path(root_.path(), "home/broken"),
                                            "home/broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::NoRow);
  SlotRef slot = slot_of("home/broken");
  ASSERT_TRUE(slot);
  EXPECT_EQ(state_of(*slot).kind, SlotStateKind::Open);
  EXPECT_EQ(counters(), (Counters{.entries = 1}));
}

// A closure breach stops the process with its fixed message.
using ReadCacheDeathTest = ReadCacheTest;

// Takes the closure out without running it: the breach the invariants guard against.
SlotRead<SlotSnapshot> lose_closure_then(SlotRead<SlotSnapshot>::Kind kind,
                                         std::optional<SnapshotClosure>& closure) {
  closure.reset();
  return kind == SlotRead<SlotSnapshot>::Kind::Opening ? SlotRead<SlotSnapshot>::opening()
                                                       : SlotRead<SlotSnapshot>::evicted();
}

SlotResult<SlotSnapshot> unreachable_fallback(ReadCache&, const std::filesystem::path&,
                                              std::string_view, SnapshotClosure) {
  ADD_FAILURE() << "fallback reached";
  return std::optional<SlotSnapshot>{};
}

TEST_F(ReadCacheDeathTest, AnOpenSlotWithoutClosure) {
  make_world("home/a", "A");
  read_existing("home/a");
  SlotRef slot = slot_of("home/a");
  ASSERT_TRUE(slot);
  std::optional<SnapshotClosure> empty;
  EXPECT_DEATH(read_snapshot_via_slot(*slot, empty),
               "invoke_via_slot closure slot is empty; SlotRead::Opening and SlotRead::Evicted "
               "may re-enter with the closure intact, and SlotRead::Done must return immediately");
}

TEST_F(ReadCacheDeathTest, TrackedBudgetRunOutWithoutClosure) {
  cache_->install_tombstone("home/a");
  auto opening_without_closure = [](CacheSlot&, std::optional<SnapshotClosure>& closure) {
    return lose_closure_then(SlotRead<SlotSnapshot>::Kind::Opening, closure);
  };
  EXPECT_DEATH(
      (void)tracked_slot_read(*cache_, "home/a", world_db_path(root_.path(), "home/a"),
                              SnapshotClosure{}, opening_without_closure, unreachable_fallback),
      "read cache retry budget exhausted with no closure; SlotRead::Done should have "
      "returned before budget fallback");
}

TEST_F(ReadCacheDeathTest, FullCacheFallbackWithoutClosure) {
  use_cache_limit(1);
  cache_->install_tombstone("home/other");  // fills the cache and cannot be evicted
  cache_->install_tombstone("home/a");
  // The first attempt meets home/a's slot, loses the closure and drops the slot; the second
  // finds no slot in a full cache with nothing to evict.
  auto evicted_without_closure = [](CacheSlot&, std::optional<SnapshotClosure>& closure) {
    return lose_closure_then(SlotRead<SlotSnapshot>::Kind::Evicted, closure);
  };
  EXPECT_DEATH(
      (void)tracked_slot_read(*cache_, "home/a", world_db_path(root_.path(), "home/a"),
                              SnapshotClosure{}, evicted_without_closure, unreachable_fallback),
      "read closure");
}

TEST_F(ReadCacheTest, InstallTombstoneWaitsForTheReadInProgress) {
  make_world("home/busy", "x");
  read_existing("home/busy");
  SlotRef slot = slot_of("home/busy");

  std::atomic<bool> installed{false};
  std::thread drain;
  {
    runtime::ReaderLock reading(slot->lock);
    drain = std::thread([&] {
      cache_->install_tombstone("home/busy");
      installed = true;
    });
    // The map already holds the tombstone; the replaced slot stays open while the read lasts.
    while (slot_of("home/busy") == slot) std::this_thread::yield();
    EXPECT_FALSE(installed.load());
    EXPECT_EQ(state_of(*slot).kind, SlotStateKind::Open);
  }
  drain.join();
  EXPECT_TRUE(installed.load());
  EXPECT_EQ(state_of(*slot).kind, SlotStateKind::Tombstone);
}

// Writers are preferred: a read that reaches the replaced slot while the drain waits for it
// queues behind the drain and finds the tombstone, so a stream of reads cannot hold it off.
TEST_F(ReadCacheTest, AReadArrivingWhileTheDrainWaitsQueuesBehindIt) {
  make_world("home/busy", "x");
  read_existing("home/busy");
  SlotRef slot = slot_of("home/busy");
  // With only the drain besides this thread, a refused try means the drain waits.
  auto drain_waits = [&] {
    if (slot_of("home/busy") == slot) return false;
    if (!slot->lock.try_lock_shared()) return true;
    slot->lock.unlock_shared();
    return false;
  };

  std::thread drain;
  std::future<SlotResult<SlotSnapshot>> late;
  {
    runtime::ReaderLock reading(slot->lock);
    drain = std::thread([&] { cache_->install_tombstone("home/busy"); });
    while (!drain_waits()) std::this_thread::yield();
    late = std::async(std::launch::async, [&] {
      std::optional<SnapshotClosure> closure{SnapshotClosure{}};
      return read_snapshot_via_slot(*slot, closure).take_result();
    });
    // Long enough for a read that did not queue to end while this one is still in progress.
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  drain.join();
  SlotResult<SlotSnapshot> result = late.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);  // the tombstone's answer: no such world
}

class SharedSnapshotTest : public ReadCacheTest {
 protected:
  // Starts `count` reads of `world` while the test holds its connection, and returns once all of
  // them wait in one flight.
  void start_waiting_reads(std::string_view world, int count) {
    for (int i = 0; i < count; ++i) {
      results_.emplace_back();
      readers_.emplace_back([this, world, i] { results_[i].emplace(read(world)); });
    }
    SharedSnapshot& shared = reader_->shared;
    for (;;) {
      runtime::ScopedLock flights(shared.mutex);
      // The flight itself, its leader's reference and one per joined read.
      if (shared.next && shared.next.use_count() == count + 1) break;
      std::this_thread::yield();
    }
  }

  void finish_reads() {
    for (auto& reader : readers_) reader.join();
  }

  void open_world(std::string_view world, std::string_view body) {
    make_world(world, body);
    read_existing(world);
    slot_ = slot_of(world);
    ASSERT_TRUE(slot_);
    reader_ = state_of(*slot_).reader.get();
  }

  SlotRef slot_;
  OpenReader* reader_ = nullptr;
  std::deque<std::optional<SlotResult<StoredWorld>>> results_;
  std::vector<std::thread> readers_;
};

// Reads that queue behind a read in progress share the next transaction, which begins after all
// of them arrived: they all see a change committed while they waited.
TEST_F(SharedSnapshotTest, WaitingReadsShareATransactionBegunAfterThem) {
  open_world("home/shared", "old");
  {
    runtime::ScopedLock in_progress(reader_->mutex);
    start_waiting_reads("home/shared", 4);
    execute("home/shared", "UPDATE stage_meta SET body=x'6e6577' WHERE id=1");
  }
  finish_reads();
  for (auto& result : results_) {
    ASSERT_TRUE(result && *result && **result);
    EXPECT_EQ(*(**result)->body, "new");
    EXPECT_EQ((**result)->etag, "sha256-" + sha256_hex("new"));
  }
  EXPECT_EQ(counters(), (Counters{.hits = 4, .misses = 1, .entries = 1}));
  runtime::ScopedLock flights(reader_->shared.mutex);
  EXPECT_FALSE(reader_->shared.next);
}

// A flight whose transaction failed shares nothing: every read runs and reports its own, and the
// connection stays in use for the next read.
TEST_F(SharedSnapshotTest, AFailedFlightLeavesEachReadItsOwnResult) {
  open_world("home/flaky", "x");
  {
    runtime::ScopedLock in_progress(reader_->mutex);
    start_waiting_reads("home/flaky", 3);
    execute("home/flaky", "DELETE FROM stage_meta");
  }
  finish_reads();
  for (auto& result : results_) {
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, DbError::Kind::NoRow);
  }
  execute("home/flaky", "INSERT INTO stage_meta(id, body, content_type) VALUES(1, x'6f6b', 'a/b')");
  EXPECT_EQ(*read_existing("home/flaky").body, "ok");
  EXPECT_EQ(slot_of("home/flaky"), slot_);
  EXPECT_EQ(state_of(*slot_).reader.get(), reader_);
  EXPECT_EQ(counters(), (Counters{.hits = 1, .misses = 1, .entries = 1}));
}

// Under concurrent commits, no read returns a state older than the last commit made before the
// read began, whether it ran its own transaction or shared one.
TEST_F(ReadCacheTest, ReadsNeverReturnAStateOlderThanTheirStart) {
  make_world("home/fresh", "0");
  read_existing("home/fresh");
  std::atomic<int> committed{0};
  std::atomic<bool> writing{true};
  std::atomic<int> stale{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  readers.reserve(6);
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (writing.load()) {
        const int floor = committed.load();
        auto result = read("home/fresh");
        if (!result || !*result || std::stoi(*(*result)->body) < floor) ++stale;
        ++reads;
      }
    });
  }
  {
    auto connection = open_or_create_world_db(root_.path(), "home/fresh");
    ASSERT_TRUE(connection);
    auto update = connection->prepare("UPDATE stage_meta SET body=?1 WHERE id=1");
    ASSERT_TRUE(update);
    for (int version = 1; version <= 300; ++version) {
      update->reset();
      ASSERT_TRUE(update->bind_blob(1, std::to_string(version)));
      ASSERT_TRUE(update->run());
      committed = version;
    }
  }
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(*read_existing("home/fresh").body, "300");
}

TEST_F(ReadCacheTest, ConcurrentReadsWithInvalidationsAndTombstones) {
  use_cache_limit(3);
  const std::vector<std::string> worlds = {"home/w0", "home/w1", "home/w2", "home/w3", "home/w4"};
  for (const auto& world : worlds) make_world(world, "body of " + world);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  readers.reserve(6);
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 400; ++i) {
        const std::string& world = worlds[rng() % worlds.size()];
        auto result = read(world);
        const bool may_be_hidden = world == worlds[0] || world == worlds[1];
        const bool wrong =
            !result || (*result ? *(*result)->body != "body of " + world : !may_be_hidden);
        if (wrong) ++failures;
      }
    });
  }
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string& world = worlds[i % 2];
      cache_->install_tombstone(world);
      invalidate_cached_world(*cache_, world);
      invalidate_cached_world(*cache_, worlds[2 + i % 3]);
    }
  });
  for (auto& reader : readers) reader.join();
  stop = true;
  churn.join();

  EXPECT_EQ(failures.load(), 0);
  for (const auto& world : worlds) EXPECT_EQ(*read_existing(world).body, "body of " + world);
  EXPECT_GE(cache_->stats().hits + cache_->stats().misses, 6u * 400u);
}

}  // namespace
}  // namespace quarnel_core
