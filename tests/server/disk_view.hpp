// What the data root holds, read straight from the world databases on read-only connections of
// the test's own, and the checks that the engine's counters and answers agree with it. Shared by
// the storage fault and power-loss tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "sqlite.hpp"
#include "state.hpp"
#include "world_fixture.hpp"
#include "world_store.hpp"

namespace quarnel_core::server::test_harness {

// One world as its database holds it; the chain values are left out because they depend on the
// time of each write.
struct DiskWorld {
  std::string body;
  std::string content_type;
  HeaderPairs headers;
  std::vector<std::string> event_types;  // in chain order

  friend bool operator==(const DiskWorld&, const DiskWorld&) = default;
};

inline void PrintTo(const DiskWorld& world, std::ostream* out) {
  *out << world.body << " (" << world.content_type;
  for (const auto& [name, value] : world.headers) *out << ", " << name << ": " << value;
  *out << ";";
  for (const std::string& event : world.event_types) *out << " " << event;
  *out << ")";
}

// Every listed world by name.
using DiskView = std::map<std::string, DiskWorld>;

// The value, or `fallback` (with a failure added) when the read failed.
template <class T>
T read_or(Result<T, DbError> read, T fallback) {
  if (read) return *std::move(read);
  ADD_FAILURE() << read.error().to_string();
  return fallback;
}

inline DiskWorld read_disk_world(const std::filesystem::path& root, const std::string& world) {
  DiskWorld out;
  auto db = Connection::open(world_db_path(root, world), kOpenReadOnly);
  if (!db) {
    ADD_FAILURE() << world << ": " << db.error().to_string();
    return out;
  }
  auto row = db->prepare("SELECT body, content_type FROM stage_meta WHERE id=1");
  if (row && read_or(row->step(), false)) {
    out.body = read_or(row->column_blob(0), std::string("?"));
    out.content_type = read_or(row->column_text(1), std::string("?"));
  }
  out.headers = read_or(read_meta_headers(*db), HeaderPairs{});
  auto events = db->prepare("SELECT event_type FROM events ORDER BY id");
  while (events && read_or(events->step(), false)) {
    out.event_types.push_back(read_or(events->column_text(0), std::string("?")));
  }
  return out;
}

inline DiskView read_disk(const std::filesystem::path& root) {
  DiskView view;
  auto names = list_world_dirs(root);
  if (!names) {
    ADD_FAILURE() << names.error().to_string();
    return view;
  }
  for (const std::string& name : *names) view[name] = read_disk_world(root, name);
  return view;
}

inline std::string describe(const DiskView& view) {
  std::string out;
  for (const auto& [name, world] : view) {
    out.append(name).append("=").append(world.body).append("(").append(world.content_type);
    for (const auto& [header, value] : world.headers)
      out.append(",").append(header).append(":").append(value);
    out.append(",").append(std::to_string(world.event_types.size())).append(" events) ");
  }
  return out;
}

inline std::uint64_t stored_bytes(const DiskView& view) {
  std::uint64_t total = 0;
  for (const auto& [name, world] : view) total += world.body.size();
  return total;
}

// The engine's counters, its answers to GET and its chain verdicts agree with the disk; false
// (with failures added) otherwise.
inline bool engine_agrees_with_disk(WorldHarness& harness, const DiskView& view) {
  bool agrees = true;
  auto figures = harness.engine().storage_figures(true);
  EXPECT_TRUE(figures.has_value());
  // /proc/df leaves the ledger out of its world count; the engine's own counter keeps it in.
  const bool ledger = view.contains(std::string(kDeleteLedgerWorld));
  const std::uint64_t worlds = view.size() - (ledger ? 1 : 0);
  if (figures) {
    agrees &= figures->storage_used == stored_bytes(view) && figures->worlds == worlds;
    EXPECT_EQ(figures->storage_used, stored_bytes(view)) << describe(view);
    EXPECT_EQ(figures->worlds, worlds) << describe(view);
  }
  agrees &= harness.state().world_count->load() == view.size() &&
            harness.state().ledger_exists->load() == ledger;
  EXPECT_EQ(harness.state().world_count->load(), view.size()) << describe(view);
  EXPECT_EQ(harness.state().ledger_exists->load(), ledger) << describe(view);
  for (const auto& [name, world] : view) {
    auto verdict = harness.engine().verify_audit(name, true);
    const bool valid = verdict && verdict->kind == AuditVerifyOutcome::Kind::Valid &&
                       verdict->events == world.event_types.size();
    EXPECT_TRUE(valid) << name;
    agrees &= valid;
    if (name == kDeleteLedgerWorld) continue;
    const HandlerOutcome got = harness.get(name);
    const bool served = got.response.result() == http::status::ok && got.body() == world.body;
    EXPECT_TRUE(served) << name << ": " << got.response.result_int() << " " << got.body();
    agrees &= served;
  }
  return agrees;
}

// The opt-in long sweeps: QUARNEL_FAULT_SWEEP=long.
inline bool long_sweep() {
  const char* value = std::getenv("QUARNEL_FAULT_SWEEP");
  return value != nullptr && std::string_view(value) == "long";
}

}  // namespace quarnel_core::server::test_harness
