// The cost of verifying a chain and of a replacing write as a world's history grows, each beside a
// bare baseline in the same run:
//   BM_VerifyChainRows/N   verify_chain_rows over N events
//   BM_VerifyChainStreams/N  the walk writes run (events and headers as two ordered streams)
//   BM_BareScanHmac/N      the same query stepped with the raw C API, one HMAC-SHA-256 per row
//   BM_PutWorld/N          put_world on a world whose chain holds N events
//   BM_PutWorldKept/N      the same transaction on a writer connection kept open
//   BM_BareCommit/N        one WAL, synchronous=FULL transaction (body update + one event row)
//                          on an open connection; add BM_BareScanHmac/N for the bare sum
//   BM_BareOpenCommit/N    the same with opening the connection and its pragmas, as put_world must
//   BM_BarePut/N           the bare form of a put: open, pragmas, BEGIN, the bare scan on that
//   fresh
//                          connection, the write, COMMIT, close
// Every event records one header, so each chain has one row per event. After each put the newest
// event is removed again (outside the timing), so the chain length stays N.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "audit_chain.hpp"
#include "bare_chain.hpp"
#include "chain_oracle.hpp"
#include "digest.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {
namespace {

using test_support::kChainQuery;
using test_support::kTestKey;
using test_support::TempDir;
using test_support::verify_chain_rows;

constexpr std::string_view kWorld = "home/bench";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_audit_chain: %s\n", what.c_str());
  std::abort();
}

// One data root per chain length, built once and shared by every benchmark of that length.
const std::filesystem::path& world_root(std::int64_t events) {
  static std::map<std::int64_t, std::unique_ptr<TempDir>> roots;
  auto& slot = roots[events];
  if (slot) return slot->path();
  slot = std::make_unique<TempDir>();
  auto db = open_or_create_world_db(slot->path(), kWorld);
  if (!db) fail("open: " + db.error().to_string());
  if (!db->execute_batch("BEGIN DEFERRED")) fail("begin");
  const std::string body_sha = sha256_hex("body");
  for (std::int64_t i = 0; i < events; ++i) {
    auto hmac = append_audit_event(*db, kTestKey, "put", kWorld, body_sha, 4, "text/plain",
                                   {{"x-trace", std::to_string(i)}});
    if (!hmac) fail("append: " + hmac.error().to_string());
  }
  // A world without events stays pristine, so that a put may write to it.
  if (events > 0 && !db->execute_batch("UPDATE stage_meta SET body=x'626f6479'")) fail("body");
  if (!db->execute_batch("COMMIT")) fail("commit");
  return slot->path();
}

// Raw C API ---

struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      fail("raw open");
    }
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db); }
  sqlite3_stmt* prepare(std::string_view sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      fail(sqlite3_errmsg(db));
    }
    return stmt;
  }
  void exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
};

using bench_support::RawHmac;

// Steps the chain query and computes one HMAC per row over the row's hashed columns.
std::int64_t bare_scan(sqlite3_stmt* stmt, RawHmac& hmac, std::string& buffer) {
  const std::int64_t rows = bench_support::bare_scan(
      stmt, hmac, buffer, [](const unsigned char* out) { benchmark::DoNotOptimize(out); });
  sqlite3_reset(stmt);
  return rows;
}

// Puts the world back to N events after a write added one (and, for N = 0, to pristine).
void drop_newest_event(const std::filesystem::path& root, std::int64_t events) {
  RawDb raw(world_db_path(root, kWorld));
  raw.exec(
      "BEGIN;"
      "DELETE FROM event_headers WHERE event_id = (SELECT MAX(id) FROM events);"
      "DELETE FROM events WHERE id = (SELECT MAX(id) FROM events);"
      "COMMIT");
  if (events == 0) raw.exec("DELETE FROM meta_headers; UPDATE stage_meta SET body=x''");
}

// Benchmarks ---

void BM_VerifyChainRows(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  // Opened like the bare scan's connection (no per-call mutex), so only the walk differs.
  auto db = Connection::open(world_db_path(root, kWorld), kOpenReadWriteCreate);
  if (!db) fail("open");
  auto query = db->prepare(kChainQuery);
  if (!query) fail("prepare");
  for (auto _ : state) {
    auto verdict = verify_chain_rows(*query, kTestKey, false);
    if (!verdict || !verdict->is_valid()) fail("chain not valid");
    benchmark::DoNotOptimize(verdict->valid().events);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The walk that writes run: the events and their headers as two ordered streams.
void BM_VerifyChainStreams(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  auto db = Connection::open(world_db_path(root, kWorld), kOpenReadWriteCreate);
  if (!db) fail("open");
  auto events = db->prepare(kChainEventsQuery);
  auto headers = db->prepare(kChainHeadersQuery);
  if (!events || !headers) fail("prepare");
  for (auto _ : state) {
    auto verdict = verify_chain_streams(*events, *headers, kTestKey, false);
    if (!verdict || !verdict->is_valid()) fail("chain not valid");
    benchmark::DoNotOptimize(verdict->valid().events);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BareScanHmac(benchmark::State& state) {
  RawDb raw(world_db_path(world_root(state.range(0)), kWorld));
  sqlite3_stmt* stmt = raw.prepare(kChainQuery);
  RawHmac hmac;
  std::string buffer;
  for (auto _ : state) {
    if (bare_scan(stmt, hmac, buffer) != state.range(0)) fail("row count");
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PutWorld(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  const HeaderPairs headers = {{"X-Trace", "1"}};
  for (auto _ : state) {
    auto hmac = put_world(root, kWorld, "new body", "text/plain", headers, kTestKey);
    if (!hmac) fail("put_world failed");
    state.PauseTiming();
    drop_newest_event(root, state.range(0));
    state.ResumeTiming();
  }
}

// A put on a writer kept open between writes, as the engine's writes run: the whole transaction
// (verification included) and its commit, without opening anything.
void BM_PutWorldKept(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  auto db = open_or_create_world_db(root, kWorld);
  if (!db) fail("open: " + db.error().to_string());
  const HeaderPairs headers = {{"X-Trace", "1"}};
  for (auto _ : state) {
    auto hmac = put_world_on(*db, kWorld, "new body", "text/plain", headers, kTestKey, true);
    if (!hmac) fail("put_world_on failed");
    state.PauseTiming();
    drop_newest_event(root, state.range(0));
    state.ResumeTiming();
  }
}

// The write of a put: the body and one event row.
constexpr const char* kBareWrite =
    "UPDATE stage_meta SET body=x'6e657720626f6479', content_type='text/plain' WHERE id=1;"
    "INSERT INTO events(timestamp, event_type, target, body_sha256, size, content_type, "
    "meta_sha256, hmac, prev_hmac) VALUES(datetime('now'), 'put', 'home/bench', 'x', 8, "
    "'text/plain', 'm', 'h', 'p');";

// One write transaction like the one put_world commits, without verification.
void bare_commit(sqlite3* db) {
  const std::string sql = std::string("BEGIN DEFERRED;") + kBareWrite + "COMMIT";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
}

void BM_BareCommit(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  RawDb raw(world_db_path(root, kWorld));
  raw.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  for (auto _ : state) {
    bare_commit(raw.db);
    state.PauseTiming();
    drop_newest_event(root, state.range(0));
    state.ResumeTiming();
  }
}

void BM_BareOpenCommit(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  const auto path = world_db_path(root, kWorld);
  for (auto _ : state) {
    {
      RawDb raw(path);
      raw.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
      bare_commit(raw.db);
    }
    state.PauseTiming();
    drop_newest_event(root, state.range(0));
    state.ResumeTiming();
  }
}

void BM_BarePut(benchmark::State& state) {
  const auto& root = world_root(state.range(0));
  const auto path = world_db_path(root, kWorld);
  RawHmac hmac;
  std::string buffer;
  for (auto _ : state) {
    {
      RawDb raw(path);
      raw.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; BEGIN DEFERRED");
      sqlite3_stmt* stmt = raw.prepare(kChainQuery);
      if (bare_scan(stmt, hmac, buffer) != state.range(0)) fail("row count");
      sqlite3_finalize(stmt);
      raw.exec(kBareWrite);
      raw.exec("COMMIT");
    }
    state.PauseTiming();
    drop_newest_event(root, state.range(0));
    state.ResumeTiming();
  }
}

BENCHMARK(BM_VerifyChainRows)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VerifyChainStreams)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_BareScanHmac)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PutWorld)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutWorldKept)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCommit)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenCommit)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePut)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel_core

BENCHMARK_MAIN();
