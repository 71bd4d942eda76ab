/*
 * Checks WriterCache, a bounded store of open database writers keyed by world. take hands a writer
 * out and removes it, put_back files it as the most recently returned, and over the bound the
 * least recently returned one is closed. make_room, evict_oldest, discard, a bound of zero and the
 * cache's own destruction are each checked. A writer's identity shows through a temporary table
 * that only its own connection sees, and closing shows as its database's -wal file going away.
 * Stats are compared positionally, the test using four fields: entries, successful takes,
 * evictions and discards.
 */
#include "writer_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

// Gives each test a temporary root plus helpers to open marked writers and to watch whether their
// connections are closed.
class WriterCacheTest : public ::testing::Test {
 protected:
  // A writer on `world`'s database, marked by a table of its own connection.
  KeptWriter writer(const std::string& world) {
    auto opened = open_or_create_world_db(root_, world);
    EXPECT_TRUE(opened.has_value());
    // A temporary table lives only in the connection that made it, which is what is_marked relies
    // on.
    EXPECT_TRUE(opened->execute_batch("CREATE TEMP TABLE marker(x);").has_value());
    // The file id stored with the writer is what take is later expected to hand back.
    auto file = world_db_file_id(root_, world);
    EXPECT_TRUE(file.has_value());
    return KeptWriter{std::move(*opened), *file};
  }

  // Whether `kept` is a connection that `writer` made: only that one sees its temporary table.
  static bool is_marked(KeptWriter& kept) {
    auto count = kept.connection.prepare("SELECT COUNT(*) FROM temp.marker");
    // The prepare fails on any other connection, because the marker table does not exist there.
    return count.has_value() && count->query_int64().has_value();
  }

  // Closing the last connection of a database folds its log into it and removes the log file.
  bool log_present(const std::string& world) const {
    std::filesystem::path log = world_db_path(root_, world);
    log += "-wal";
    return std::filesystem::exists(log);
  }

  test_support::TempDir dir_;
  // dir_ is declared first, so it already exists when root_ reads its path.
  std::filesystem::path root_ = dir_.path();
};

TEST_F(WriterCacheTest, TakeHandsBackTheSameConnectionOnce) {
  WriterCache cache(4);
  EXPECT_FALSE(cache.take("home/a").has_value());
  cache.put_back("home/a", writer("home/a"));
  // A miss is not counted: the second field stays 0 until a take finds a writer.
  EXPECT_EQ(cache.stats(), (WriterCacheStats{1, 0, 0, 0}));

  auto kept = cache.take("home/a");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(is_marked(*kept));
  EXPECT_EQ(kept->file, *world_db_file_id(root_, "home/a"));
  // Taken out, it is nobody else's: a second take finds nothing.
  EXPECT_FALSE(cache.take("home/a").has_value());
  EXPECT_EQ(cache.stats(), (WriterCacheStats{0, 1, 0, 0}));
}

TEST_F(WriterCacheTest, BeyondTheBoundTheLeastRecentlyReturnedIsClosed) {
  static const struct {
    std::vector<const char*> returned;  // put_back order; a repeat is taken first
    const char* evicted;
  } cases[] = {
      {{"home/a", "home/b", "home/c"}, "home/a"},
      {{"home/a", "home/b", "home/a", "home/c"}, "home/b"},  // home/a came back later
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Each case gets its own subdirectory, so its databases and logs are not the previous case's.
    root_ = dir_.path() / ("case" + std::to_string(i));
    WriterCache cache(2);
    for (const char* world : c.returned) {
      std::optional<KeptWriter> again = cache.take(world);
      // A world already in the cache is taken and returned rather than opened again. In the second
      // case, returning home/a again orders the cache as b, a, so home/c pushes out home/b.
      cache.put_back(world, again ? std::move(*again) : writer(world));
    }
    EXPECT_EQ(cache.stats().entries, 2u);
    EXPECT_EQ(cache.stats().evicted, 1u);
    // Eviction closed that writer's connection, so its log file is gone.
    EXPECT_FALSE(log_present(c.evicted)) << c.evicted;
    EXPECT_FALSE(cache.take(c.evicted).has_value()) << c.evicted;
    for (const char* world : {"home/a", "home/b", "home/c"}) {
      if (std::string(world) == c.evicted) continue;
      EXPECT_TRUE(log_present(world)) << world;
      auto kept = cache.take(world);
      ASSERT_TRUE(kept.has_value()) << world;
      EXPECT_TRUE(is_marked(*kept));
    }
  }
}

TEST_F(WriterCacheTest, MakeRoomClosesTheLeastRecentlyReturnedOfAFullCacheOnly) {
  WriterCache cache(2);
  cache.put_back("home/a", writer("home/a"));
  // With one writer under a bound of two, nothing needs to close.
  cache.make_room();  // room left: nothing closes
  EXPECT_TRUE(log_present("home/a"));
  cache.put_back("home/b", writer("home/b"));
  // The cache is full now, so home/a, the least recently returned writer, closes here.
  cache.make_room();
  // Closed before the caller opens another writer, not when that one comes back.
  EXPECT_FALSE(log_present("home/a"));
  EXPECT_TRUE(log_present("home/b"));
  EXPECT_EQ(cache.stats(), (WriterCacheStats{1, 0, 1, 0}));
  cache.put_back("home/c", writer("home/c"));
  // Putting back home/c refills the cache to two without another eviction, because room was made
  // beforehand.
  EXPECT_EQ(cache.stats(), (WriterCacheStats{2, 0, 1, 0}));
  EXPECT_TRUE(log_present("home/b"));
  EXPECT_TRUE(log_present("home/c"));
}

TEST_F(WriterCacheTest, EvictOldestClosesTheLeastRecentlyReturned) {
  WriterCache cache(4);
  // An empty cache has nothing to evict and reports false.
  EXPECT_FALSE(cache.evict_oldest());
  cache.put_back("home/a", writer("home/a"));
  cache.put_back("home/b", writer("home/b"));
  EXPECT_TRUE(cache.evict_oldest());
  EXPECT_FALSE(log_present("home/a"));
  EXPECT_TRUE(log_present("home/b"));
  EXPECT_EQ(cache.stats(), (WriterCacheStats{1, 0, 1, 0}));
}

TEST_F(WriterCacheTest, DiscardClosesTheWorldsWriterAndNoOther) {
  WriterCache cache(4);
  cache.put_back("home/a", writer("home/a"));
  cache.put_back("home/b", writer("home/b"));
  ASSERT_TRUE(log_present("home/a"));

  cache.discard("home/a");
  cache.discard("home/none");  // nothing kept: nothing happens
  EXPECT_FALSE(log_present("home/a"));
  EXPECT_TRUE(log_present("home/b"));
  // A discard is counted in the fourth field and not as an eviction.
  EXPECT_EQ(cache.stats(), (WriterCacheStats{1, 0, 0, 1}));
  EXPECT_FALSE(cache.take("home/a").has_value());
  EXPECT_TRUE(cache.take("home/b").has_value());
}

TEST_F(WriterCacheTest, ABoundOfZeroKeepsNothing) {
  WriterCache cache(0);
  cache.put_back("home/a", writer("home/a"));
  // With a bound of zero, the returned writer is closed at once and counted as an eviction.
  EXPECT_FALSE(log_present("home/a"));
  EXPECT_FALSE(cache.take("home/a").has_value());
  EXPECT_EQ(cache.stats(), (WriterCacheStats{0, 0, 1, 0}));
}

TEST_F(WriterCacheTest, ReleasingTheCacheClosesEveryWriter) {
  {
    WriterCache cache(4);
    cache.put_back("home/a", writer("home/a"));
    cache.put_back("home/b", writer("home/b"));
    ASSERT_TRUE(log_present("home/a"));
  }
  // Leaving the scope destroys the cache, which closes each writer it still held.
  EXPECT_FALSE(log_present("home/a"));
  EXPECT_FALSE(log_present("home/b"));
}

}  // namespace
}  // namespace quarnel_core
