// The kept connections' share of the open-file limit, and reads and writes that meet a process
// with no descriptor left while connections of other worlds are kept open.
#include "descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "descriptor_fill.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "read_cache.hpp"
#include "run_coro.hpp"
#include "state.hpp"
#include "temp_dir.hpp"
#include "world_ops.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

// The largest 64-bit value, used as the limit that stands for no limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Half the limit goes to kept connections at three descriptors each, and a quarter of those, at
// most writer_max, are writers. So 256 gives 128 / 3 = 42 connections, 42 / 4 = 10 writers and 32
// readers. With fewer than three descriptors to share, the result is still one reader, never zero.
TEST(ConnectionBudget, HalfTheLimitInConnectionsOfThreeDescriptors) {
  static const struct {
    std::uint64_t limit;
    std::size_t writer_max;
    ConnectionBudget budget;
  } cases[] = {
      {256, 64, {32, 10}},  // 42 connections, a quarter of them writers
      {384, 64, {48, 16}},  // 64 connections
      {300, 0, {50, 0}},    // writers not kept
      {8, 64, {1, 0}},      // one connection: a reader
      {0, 64, {1, 0}},      // none: still one reader
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_budget(c.limit, c.writer_max), c.budget) << c.limit;
  }
}

// Readers are capped at kKeptReadersForOpenCost whatever the limit. With writer_max 0, a limit of
// n * 6 gives n connections (half is 3n, over three descriptors each), so the first three cases
// sit just below, at and above the cap. The larger limits keep 64 writers and the capped readers,
// up to the largest 64-bit value.
TEST(ConnectionBudget, ReadersStopWhereEveryOpenWouldWalkTooManyFiles) {
  constexpr std::uint64_t kCeiling = kKeptReadersForOpenCost;
  static const struct {
    std::uint64_t limit;
    std::size_t writer_max;
    ConnectionBudget budget;
  } cases[] = {
      {(kCeiling - 1) * 6, 0, {kCeiling - 1, 0}},  // one short of the ceiling
      {kCeiling * 6, 0, {kCeiling, 0}},            // exactly at it
      {(kCeiling + 1) * 6, 0, {kCeiling, 0}},      // one more connection's share: no more readers
      {4096, 64, {kCeiling, 64}},                  // 682 connections
      {20000, 64, {kCeiling, 64}},                 // 3,333 connections
      {1048576, 64, {kCeiling, 64}},               // 174,762 connections
      {kMax, 64, {kCeiling, 64}},                  // no limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_budget(c.limit, c.writer_max), c.budget) << c.limit;
  }
}

// Kept database connections and client connections together leave a quarter of the limit for
// the event loops and the databases that operations open for a moment.
TEST(ConnectionBudget, ClientConnectionsAndKeptConnectionsLeaveAQuarterFree) {
  // For each limit the client share must be exactly a quarter, and kept descriptors plus clients
  // must fit in three quarters. At 256, 42 kept connections take 126 descriptors and clients 64,
  // and 190 is within 192.
  for (const std::uint64_t limit : {256ULL, 1024ULL, 20000ULL, 1048576ULL}) {
    const ConnectionBudget kept = connection_budget(limit, 64);
    const std::uint64_t kept_descriptors =
        (kept.read_connections + kept.writer_connections) * kDescriptorsPerConnection;
    const std::uint64_t clients = client_connection_share(limit);
    EXPECT_EQ(clients, limit / 4) << limit;
    EXPECT_LE(kept_descriptors + clients, limit - limit / 4) << limit;
  }
}

// While the fill lives, the reported limit is the smaller of the earlier one and 512. Once the
// fill is destroyed, the earlier value must be reported again.
TEST(ConnectionBudget, OpenFileLimitReadsTheSoftLimit) {
  const std::uint64_t before = open_file_limit();
  {
    test_support::DescriptorFill fill(512);
    EXPECT_EQ(open_file_limit(), std::min<std::uint64_t>(before, 512));
  }
  EXPECT_EQ(open_file_limit(), before);
}

TEST(ConnectionBudget, AnOpenWithoutDescriptorsIsExhaustion) {
  test_support::TempDir dir;
  // The world database is created before the fill, so the later open can fail only for want of
  // descriptors.
  ASSERT_TRUE(open_or_create_world_db(dir.path(), "home/a").has_value());
  std::optional<DbError> error;
  {
    test_support::DescriptorFill fill;
    auto opened = Connection::open(world_db_path(dir.path(), "home/a"), kOpenReadOnly);
    // Only the error is kept inside the scope; the assertions run after the fill has released its
    // descriptors.
    if (!opened) error = opened.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(is_descriptor_exhaustion(*error)) << error->to_string();
  // A busy error and a no-row error show that only the failed open counts as exhaustion.
  EXPECT_FALSE(is_descriptor_exhaustion(DbError::sqlite(kSqliteBusy)));
  EXPECT_FALSE(is_descriptor_exhaustion(DbError::no_row()));
}

// Runs one coroutine to its result on a fresh io_context for each call, so calls share no
// executor.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  return test_support::run_coro(context, std::move(task));
}

class KeptConnections : public ::testing::Test {
 protected:
  // An absent limit leaves config.open_file_limit unset. read_cache_max is the configured read
  // cache bound, which the budget may lower.
  void open(std::optional<std::uint64_t> open_file_limit, std::uint64_t read_cache_max = 16) {
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    config.open_file_limit = open_file_limit;
    config.read_cache_max_entries = read_cache_max;
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }
  const EngineState& state() const { return engine_state(*engine_); }

  // Replaces the world's whole body under a write permit, with no extra headers and no
  // preconditions, and waits for the operation to finish.
  Result<WriteDone, WriteOpError> put(const std::string& world, std::string_view body) {
    const WritePermit permit{*WorldPath::parse(world), AuthNeed::Write};
    const HeaderPairs headers;
    const Preconditions none;
    StepObserver steps;
    return run(replace_world(state(), permit, {body, "text/plain", headers, none}, steps));
  }
  // Returns nullopt both when the read fails and when the world has nothing stored, so a read
  // failing for lack of descriptors shows up as a mismatch.
  std::optional<std::string> body_of(const std::string& world) {
    auto read = engine_->storage_read(world, true);
    if (!read || !*read) return std::nullopt;
    return *(*read)->body;
  }
  ReadCacheStats stats() const { return *engine_->read_cache_stats(true); }

  test_support::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(KeptConnections, TheCachesStayWithinTheBudgetOfTheLimit) {
  static const struct {
    std::optional<std::uint64_t> limit;
    std::uint64_t configured;
    std::uint64_t readers;  // the read cache's bound
    std::uint64_t writers;  // writers kept after many writes
  } cases[] = {
      {60, 16, 8, 2},       // 10 connections: 2 writers, 8 readers below the 16 configured
      {60, 5, 5, 2},        // the configured maximum is lower still
      {100000, 16, 16, 6},  // a generous limit leaves the setting (and every writer) alone
      // a setting above what every open can afford: the reader ceiling, whatever the limit
      {100000, 5000, kKeptReadersForOpenCost, 6},
  };
  for (const auto& c : cases) {
    // Each case starts from a new engine and an empty data directory, so cache counts from an
    // earlier case don't carry over.
    engine_.reset();
    std::filesystem::remove_all(dir_.path() / "data");
    open(c.limit, c.configured);
    // Six writes to six worlds: the writer cache keeps only as many writers as the budget allows,
    // 2 for a limit of 60 and all 6 for 100000.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(put("home/w" + std::to_string(i), "x").has_value());
    EXPECT_EQ(state().writer_cache->stats().entries, c.writers) << *c.limit;
    // Twelve worlds, more than a reader bound of 8 or 5, are written in the first round and read
    // in both rounds, so the cache must evict to stay within its bound on every read.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 12; ++i) {
        const std::string world = "home/r" + std::to_string(i);
        if (round == 0) {
          ASSERT_TRUE(put(world, world).has_value());
        }
        EXPECT_EQ(body_of(world), world);
        EXPECT_LE(stats().read_cache_entries, c.readers) << *c.limit << " " << world;
      }
    }
    // The reported maximum is the configured bound after the budget has lowered it, not the
    // configured value.
    EXPECT_EQ(stats().read_cache_max_entries, c.readers) << *c.limit;
  }
}

TEST_F(KeptConnections, AReadWithoutDescriptorsClosesAnIdleReaderAndAnswers) {
  open(std::nullopt);
  for (const char* world : {"home/a", "home/b", "home/c"}) {
    ASSERT_TRUE(put(world, std::string(world) + " body").has_value());
    // Discarding each kept writer leaves the later reads to reader connections alone.
    state().writer_cache->discard(world);
  }
  // Two readers now stay open and idle in the read cache.
  ASSERT_EQ(body_of("home/a"), "home/a body");
  ASSERT_EQ(body_of("home/b"), "home/b body");
  const std::uint64_t evictions = stats().read_cache_evictions;

  std::optional<std::string> read;
  {
    // With no descriptor free, reading home/c needs a new connection. The read still answers by
    // closing exactly one idle reader, which counts as one eviction.
    test_support::DescriptorFill fill;
    read = body_of("home/c");
  }
  EXPECT_EQ(read, "home/c body");
  EXPECT_EQ(stats().read_cache_evictions, evictions + 1);
}

TEST_F(KeptConnections, AWriteWithoutDescriptorsClosesAKeptWriterAndCommits) {
  open(std::nullopt);
  for (const char* world : {"home/a", "home/b", "home/c"}) {
    ASSERT_TRUE(put(world, "old").has_value());
  }
  // Dropping the writer of home/c leaves two kept writers, so the later write must open a new
  // connection.
  state().writer_cache->discard("home/c");
  ASSERT_EQ(state().writer_cache->stats().entries, 2u);

  std::optional<Result<WriteDone, WriteOpError>> written;
  {
    // With no descriptor left, the write has to close one kept writer to open its own connection,
    // then commit.
    test_support::DescriptorFill fill;
    written.emplace(put("home/c", "new"));
  }
  // On failure the error kind and the error text are printed.
  ASSERT_TRUE(written->has_value())
      << static_cast<int>(written->error().kind) << " " << written->error().error->to_string();
  // existed is true because home/c was written before the fill.
  EXPECT_TRUE((*written)->existed);
  EXPECT_EQ(body_of("home/c"), "new");
  // Fewer than three writers remain, since one was closed to make room.
  EXPECT_LT(state().writer_cache->stats().entries, 3u);
}

}  // namespace
}  // namespace quarnel_core
