// A first (uncached) read of a world, beside a bare program doing the same read, in the same run:
//   BM_ColdRead      `Engine::storage_read` of each of 2,000 worlds once, on an engine whose read
//                    cache starts empty and keeps as many connections as its ceiling allows
//   BM_BareColdRead  each world's database opened as the engine's readers open it (the
//                    "unix-excl" file layer, read-write, query_only), the read's statements
//                    prepared and its transaction run (body and content type, stored headers,
//                    chain head), the connection and its statements kept, the oldest closed
//                    beyond the same ceiling
// Each world holds 100 bytes, one stored header and one audit event. Both report, beside the time
// per read, the resident memory that each kept connection added (`rss_per_connection_kib`); the
// bare program's connections use whatever process-wide SQLite configuration the engine made.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audit_chain.hpp"
#include "chain_oracle.hpp"
#include "descriptor_budget.hpp"
#include "digest.hpp"
#include "engine.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::kTestKey;
using test_support::TempDir;

constexpr int kWorlds = 2000;
// What the engine's read cache keeps here (its budget is far above this under the limit below).
constexpr std::size_t kKept = kKeptReadersForOpenCost;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_cold_read: %s\n", what.c_str());
  std::abort();
}

std::string world_name(int index) { return "home/cold/w-" + std::to_string(index); }

const std::filesystem::path& populated_root() {
  static const std::unique_ptr<TempDir> root = [] {
    auto dir = std::make_unique<TempDir>();
    const std::string body(100, 'b');
    const std::string body_sha = sha256_hex(body);
    for (int w = 0; w < kWorlds; ++w) {
      const std::string name = world_name(w);
      auto db = open_or_create_world_db(dir->path(), name);
      if (!db) fail("open: " + db.error().to_string());
      if (!db->execute_batch("BEGIN DEFERRED")) fail("begin");
      auto hmac = append_audit_event(*db, kTestKey, "put", name, body_sha, 100, "text/plain",
                                     {{"x-note", "cold"}});
      if (!hmac) fail("append: " + hmac.error().to_string());
      auto update = db->prepare("UPDATE stage_meta SET body=?1, content_type='text/plain'");
      if (!update || !update->bind_blob(1, body) || !update->run()) fail("body");
      if (!db->execute_batch(
              "INSERT INTO meta_headers(name, value) VALUES('x-note', 'cold');COMMIT")) {
        fail("commit");
      }
    }
    return dir;
  }();
  return root->path();
}

std::int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Returns what earlier runs freed to the system, so that this run's growth is its own.
std::int64_t settled_resident_kib() {
  malloc_trim(0);
  return resident_kib();
}

void report(benchmark::State& state, std::int64_t rss_before) {
  state.counters["rss_per_connection_kib"] =
      static_cast<double>(resident_kib() - rss_before) / static_cast<double>(kKept);
  state.SetItemsProcessed(state.iterations());
}

void BM_ColdRead(benchmark::State& state) {
  const auto& root = populated_root();
  EngineConfig config;
  config.data_root = root;
  config.key = SecretBuffer(kTestKey);
  config.max_world_bytes = 1 << 20;
  config.max_memory_bytes = 1 << 20;
  config.max_listen_connections = 16;
  config.read_cache_max_entries = kWorlds;
  config.open_file_limit = 16 * kWorlds;
  auto engine = open_engine(std::move(config));
  if (!engine) fail("open_engine: " + engine.error().to_string());
  std::vector<std::string> worlds;
  worlds.reserve(kWorlds);
  for (int w = 0; w < kWorlds; ++w) worlds.push_back(world_name(w));
  const std::int64_t rss_before = settled_resident_kib();
  std::size_t next = 0;
  for (auto _ : state) {
    auto read = (*engine)->storage_read(worlds[next++], /*read_permitted=*/true);
    if (!read || !*read || (*read)->body->size() != 100) fail("read");
  }
  report(state, rss_before);
}
BENCHMARK(BM_ColdRead)->Iterations(kWorlds)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// One kept bare connection with its prepared statements.
class BareReader {
 public:
  explicit BareReader(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        "unix-excl") != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail("bare open");
    }
    sqlite3_busy_timeout(db_, 1000);
  }
  ~BareReader() {
    for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  void read(std::string& body, std::string& content_type,
            std::vector<std::pair<std::string, std::string>>& headers, std::string& head) {
    run(prepare("BEGIN DEFERRED"));
    sqlite3_stmt* stmt = prepare("SELECT body, content_type FROM stage_meta WHERE id=1");
    if (sqlite3_step(stmt) != SQLITE_ROW) fail("bare body");
    body.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    content_type = text(stmt, 1);
    sqlite3_reset(stmt);
    stmt = prepare("SELECT name, value FROM meta_headers ORDER BY name");
    headers.clear();
    while (sqlite3_step(stmt) == SQLITE_ROW) headers.emplace_back(text(stmt, 0), text(stmt, 1));
    sqlite3_reset(stmt);
    stmt = prepare("SELECT hmac FROM events ORDER BY id DESC LIMIT 1");
    if (sqlite3_step(stmt) == SQLITE_ROW) head = text(stmt, 0);
    sqlite3_reset(stmt);
    run(prepare("COMMIT"));
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db_));
    }
    statements_.push_back(stmt);
    return stmt;
  }
  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }
  static std::string text(sqlite3_stmt* stmt, int column) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

void BM_BareColdRead(benchmark::State& state) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(kWorlds);
  for (int w = 0; w < kWorlds; ++w) paths.push_back(world_db_path(populated_root(), world_name(w)));
  std::deque<std::unique_ptr<BareReader>> kept;
  std::string body, content_type, head;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::int64_t rss_before = settled_resident_kib();
  std::size_t next = 0;
  for (auto _ : state) {
    kept.push_back(std::make_unique<BareReader>(paths[next++]));
    kept.back()->read(body, content_type, headers, head);
    if (body.size() != 100) fail("bare read");
    if (kept.size() > kKept) kept.pop_front();
  }
  report(state, rss_before);
}
BENCHMARK(BM_BareColdRead)->Iterations(kWorlds)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel_core

BENCHMARK_MAIN();
