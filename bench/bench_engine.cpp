// Engine start-up and change publishing, each beside a bare baseline in the same run:
//   BM_OpenEngine            open_engine on a data root of 1,000 worlds with 10 events each
//                            (writer lock, chain verification, body sizes, state); the engine
//                            is released between iterations, outside the timing
//   BM_BareOpenScan          the same data root listed once, each world's database opened as
//                            start-up opens it (the "unix-excl" file layer, read-write,
//                            query_only) and its chain query stepped with one HMAC-SHA-256 per row
//   BM_PublishListenEvent/S  publish_listen_event with S subscriptions attached (none reading)
//   BM_PublishAndDrain/S     the same, then every subscription takes the event off its receiver
//   BM_BarePublish           a number, a ring append under a mutex and one shared copy
// The data roots are built once and reused; every event records one header.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit_chain.hpp"
#include "bare_chain.hpp"
#include "chain_oracle.hpp"
#include "digest.hpp"
#include "engine.hpp"
#include "engine_test_access.hpp"
#include "listen_hub.hpp"
#include "path.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

using test_support::kChainQuery;
using test_support::kTestKey;
using test_support::TempDir;

constexpr int kWorlds = 1000;
constexpr int kEventsPerWorld = 10;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::abort();
}

EngineConfig bench_config(const std::filesystem::path& root) {
  EngineConfig config;
  config.data_root = root;
  config.key = SecretBuffer(kTestKey);
  config.max_world_bytes = 1 << 20;
  config.max_memory_bytes = 1 << 20;
  config.max_listen_connections = 1024;
  config.listen_replay_max = 1024;
  config.read_cache_max_entries = 1024;
  return config;
}

// 1,000 worlds of 10 events each, written once per process.
const std::filesystem::path& populated_root() {
  static const std::unique_ptr<TempDir> root = [] {
    auto dir = std::make_unique<TempDir>();
    const std::string body(64, 'b');
    const std::string body_sha = sha256_hex(body);
    for (int w = 0; w < kWorlds; ++w) {
      char name[32];
      std::snprintf(name, sizeof name, "home/bench/w-%04d", w);
      auto db = open_or_create_world_db(dir->path(), name);
      if (!db) fail("open: " + db.error().to_string());
      if (!db->execute_batch("BEGIN DEFERRED")) fail("begin");
      for (int i = 0; i < kEventsPerWorld; ++i) {
        auto hmac = append_audit_event(*db, kTestKey, "put", name, body_sha, 64, "text/plain",
                                       {{"x-trace", std::to_string(i)}});
        if (!hmac) fail("append: " + hmac.error().to_string());
      }
      auto update = db->prepare("UPDATE stage_meta SET body=?1, content_type='text/plain'");
      if (!update || !update->bind_blob(1, body) || !update->run()) fail("body");
      if (!db->execute_batch("COMMIT")) fail("commit");
    }
    return dir;
  }();
  return root->path();
}

// Raw C API ---

using bench_support::RawHmac;

// Steps the chain query and computes one HMAC per row over the row's hashed columns.
std::int64_t bare_scan(sqlite3_stmt* stmt, RawHmac& hmac, std::string& buffer) {
  const std::int64_t rows = bench_support::bare_scan(
      stmt, hmac, buffer, [](const unsigned char* out) { benchmark::DoNotOptimize(out); });
  return rows;
}

// Opens one world's database as start-up does, scans its chain and closes it; the rows seen.
std::int64_t bare_verify_world(const std::filesystem::path& db_path, RawHmac& hmac,
                               std::string& buffer) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                      "unix-excl") != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("raw open");
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kChainQuery.data(), static_cast<int>(kChainQuery.size()), &stmt,
                         nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  const std::int64_t rows = bare_scan(stmt, hmac, buffer);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rows;
}

// Benchmarks: start-up ---

void BM_OpenEngine(benchmark::State& state) {
  const auto& root = populated_root();
  for (auto _ : state) {
    auto engine = open_engine(bench_config(root));
    if (!engine) fail("open_engine: " + engine.error().to_string());
    if (engine_state(**engine).world_count->load() != kWorlds) fail("world count");
    state.PauseTiming();
    engine->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWorlds);
}
BENCHMARK(BM_OpenEngine)->Unit(benchmark::kMillisecond);

void BM_BareOpenScan(benchmark::State& state) {
  const auto& root = populated_root();
  RawHmac hmac;
  std::string buffer;
  std::vector<std::filesystem::path> paths;
  for (auto _ : state) {
    paths.clear();
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      auto db_path = entry.path() / kWorldDbFileName;
      if (std::filesystem::exists(db_path)) paths.push_back(std::move(db_path));
    }
    std::int64_t rows = 0;
    for (const auto& path : paths) rows += bare_verify_world(path, hmac, buffer);
    if (rows != static_cast<std::int64_t>(kWorlds) * kEventsPerWorld) fail("row count");
  }
  state.SetItemsProcessed(state.iterations() * kWorlds);
}
BENCHMARK(BM_BareOpenScan)->Unit(benchmark::kMillisecond);

// Benchmarks: publishing ---

struct Hub {
  TempDir root;
  std::shared_ptr<Engine> engine;
  WorldPath world;
  std::string etag = quoted_tag();

  Hub() : world(parse_world("home/notes")) {
    auto opened = open_engine(bench_config(root.path()));
    if (!opened) fail("open_engine: " + opened.error().to_string());
    engine = *std::move(opened);
  }

  static std::string quoted_tag() {
    std::string tag(1, '"');
    tag += sha256_hex("body");
    tag += '"';
    return tag;
  }

  static WorldPath parse_world(std::string text) {
    auto parsed = WorldPath::parse(std::move(text));
    if (!parsed) fail("world path");
    return *std::move(parsed);
  }

  std::vector<ListenSubscription> subscribe(std::int64_t count) const {
    std::vector<ListenSubscription> subscriptions;
    subscriptions.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      auto opened = engine->open_listen_subscription("*", true, std::nullopt);
      if (!opened) fail("subscribe");
      subscriptions.push_back(*std::move(opened));
    }
    return subscriptions;
  }
};

Hub& hub() {
  static Hub instance;
  return instance;
}

void BM_PublishListenEvent(benchmark::State& state) {
  Hub& h = hub();
  auto subscriptions = h.subscribe(state.range(0));
  for (auto _ : state) {
    publish_listen_event(*engine_state(*h.engine).listen_hub, WriteKind::Put, h.world, h.etag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishListenEvent)->Arg(0)->Arg(100);

void BM_PublishAndDrain(benchmark::State& state) {
  Hub& h = hub();
  auto subscriptions = h.subscribe(state.range(0));
  for (auto _ : state) {
    publish_listen_event(*engine_state(*h.engine).listen_hub, WriteKind::Put, h.world, h.etag);
    for (ListenSubscription& subscription : subscriptions) {
      auto item = subscription.live_receiver.try_recv();
      if (!item || item->index() != 0) fail("receive");
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishAndDrain)->Arg(100);

void BM_BarePublish(benchmark::State& state) {
  std::mutex mutex;
  std::deque<ListenEvent> ring;
  std::atomic<std::uint64_t> sequence{0};
  const std::string world = "home/notes";
  const std::string etag = hub().etag;
  std::shared_ptr<const ListenEvent> last;
  for (auto _ : state) {
    std::string path = "/" + world;
    std::lock_guard lock(mutex);
    const std::uint64_t seq = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    ring.emplace_back(path, etag, seq, WriteKind::Put);
    while (ring.size() > 1024) ring.pop_front();
    last = std::make_shared<const ListenEvent>(
        ListenEvent{std::move(path), etag, seq, WriteKind::Put});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePublish);

}  // namespace
}  // namespace quarnel_core

BENCHMARK_MAIN();
