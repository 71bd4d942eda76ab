// Cost of one cached world read (`read_world_cached`) beside the same statements on a bare,
// already open connection opened as the cache's readers are (the "unix-excl" file layer,
// read-write, query_only). Eight 1 KiB persisted worlds, each with one audit event so
// that the entity tag comes from the chain head; with threads, each thread reads its own world,
// or all of them one world.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "read_cache.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

// Worlds are picked by thread index modulo this. With eight threads each thread reads a different
// world, and with one thread it reads world-0.
constexpr int kWorlds = 8;

// Setup and bare-open failures abort the process, while failures inside the timed loops use
// SkipWithError instead.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_read_cache: %s failed\n", what);
    std::abort();
  }
}

struct Environment {
  test_support::TempDir root;
  VolatileStore volatile_store;
  ReadCache cache{5000};
  std::vector<std::string> worlds;

  // Each world gets a 1,024-byte body, two stored headers and one events row. The row is written
  // straight with SQL, setting only timestamp, event_type and a 64-character hmac, and its hmac is
  // what the bare read selects as the head.
  Environment() {
    for (int i = 0; i < kWorlds; ++i) {
      worlds.push_back("home/bench/world-" + std::to_string(i));
      auto connection = open_or_create_world_db(root.path(), worlds.back());
      require(connection.has_value(), "create world");
      auto update = connection->prepare(
          "UPDATE stage_meta SET body=?1, content_type='text/plain' WHERE id=1");
      require(update.has_value(), "prepare update");
      require(update->bind_blob(1, std::string(1024, 'b')).has_value(), "bind body");
      require(update->run().has_value(), "update body");
      const std::string rows =
          "INSERT INTO meta_headers(name, value) VALUES('x-a', '1'), ('x-b', '2');"
          "INSERT INTO events(timestamp, event_type, hmac) VALUES(datetime('now'), 'put', '" +
          std::string(64, 'f') + "');";
      require(connection->execute_batch(rows.c_str()).has_value(), "insert rows");
    }
  }
};

// This is a function-local static, so the first benchmark to call it builds every world once.
// Concurrent first calls wait for that one build, and later benchmarks reuse the same cache and
// files.
Environment& environment() {
  static Environment env;
  return env;
}

const std::string& world_for(const benchmark::State& state) {
  return environment().worlds[static_cast<std::size_t>(state.thread_index()) % kWorlds];
}

void cached_reads(benchmark::State& state, const std::string& world) {
  Environment& env = environment();
  for (auto _ : state) {
    auto snapshot = read_world_cached(env.cache, env.volatile_store, env.root.path(), world);
    // A failed result and an empty one both count as failure. Breaking right after SkipWithError
    // keeps any further reads out of the result.
    if (!snapshot || !*snapshot) {
      state.SkipWithError("cached read failed");
      break;
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedRead(benchmark::State& state) { cached_reads(state, world_for(state)); }
// Real time, not per-thread CPU time, is measured, so eight threads waiting on each other show up
// in the result.
BENCHMARK(BM_CachedRead)->Threads(1)->Threads(8)->UseRealTime();

// Every thread reads the same world: the reads take turns on its one connection.
void BM_CachedReadOneWorld(benchmark::State& state) {
  cached_reads(state, environment().worlds.front());
}
BENCHMARK(BM_CachedReadOneWorld)->Threads(1)->Threads(8)->UseRealTime();

// The same transaction and statements on a connection opened like a reader of the cache.
class BareReader {
 public:
  // Opened without SQLite's per-connection mutex, which holds because each benchmark thread builds
  // its own reader.
  explicit BareReader(const std::string& path) {
    require(sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                            "unix-excl") == SQLITE_OK,
            "bare open");
    sqlite3_busy_timeout(db_, kReaderBusyTimeoutMs);
    // A negative cache_size is in KiB, so the page cache is capped near 200 KiB.
    require(sqlite3_exec(db_, "PRAGMA query_only=1; PRAGMA cache_size=-200", nullptr, nullptr,
                         nullptr) == SQLITE_OK,
            "bare pragmas");
  }
  ~BareReader() { sqlite3_close_v2(db_); }

  // Each statement is prepared and finalized inside the call, so preparation is part of every
  // timed read. head is left unchanged when no event row exists.
  bool read(std::string& body, std::string& content_type,
            std::vector<std::pair<std::string, std::string>>& headers, std::string& head) {
    // One deferred transaction makes the three SELECTs read a single snapshot of the world.
    if (sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* stmt = prepare("SELECT body, content_type FROM stage_meta WHERE id=1");
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    // The blob is copied out before the statement is finalized, after which its pointer is no
    // longer valid.
    body.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    content_type = text(stmt, 1);
    sqlite3_finalize(stmt);
    stmt = prepare("SELECT name, value FROM meta_headers ORDER BY name");
    headers.clear();
    while (sqlite3_step(stmt) == SQLITE_ROW) headers.emplace_back(text(stmt, 0), text(stmt, 1));
    sqlite3_finalize(stmt);
    stmt = prepare("SELECT hmac FROM events ORDER BY id DESC LIMIT 1");
    if (sqlite3_step(stmt) == SQLITE_ROW) head = text(stmt, 0);
    sqlite3_finalize(stmt);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    require(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK, "bare prepare");
    return stmt;
  }
  // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that of
  // the text form.
  static std::string text(sqlite3_stmt* stmt, int column) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
  }
  sqlite3* db_ = nullptr;
};

void BM_BareRead(benchmark::State& state) {
  Environment& env = environment();
  // Built per thread, outside the timed loop, on the world that thread reads.
  BareReader reader(world_db_path(env.root.path(), world_for(state)).string());
  std::string body, content_type, head;
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto _ : state) {
    if (!reader.read(body, content_type, headers, head)) {
      state.SkipWithError("bare read failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace quarnel_core

BENCHMARK_MAIN();
