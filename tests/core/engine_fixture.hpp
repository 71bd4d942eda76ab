// Helpers shared by the engine, state and listen-hub tests: opening an engine on the shared test
// configuration, and small readers of what the engine left on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"

namespace quarnel_core::test_support {

inline std::shared_ptr<Engine> open_test_engine(EngineConfig config) {
  auto opened = open_engine(std::move(config));
  if (!opened) {
    ADD_FAILURE() << "open_engine failed: " << opened.error().to_string();
    return nullptr;
  }
  return *std::move(opened);
}

// The holder recorded in the writer-lock database, read on a connection of its own (plain reads
// succeed while another connection holds the lock).
inline std::optional<std::string> recorded_lock_holder(const std::filesystem::path& data_root) {
  auto opened = Connection::open(data_root / kWriterLockFileName, kOpenReadOnly);
  if (!opened) return std::nullopt;
  return read_writer_lock_holder(*opened);
}

// Runs `sql` on the world database at `db_path` (read-write, no creation).
inline void run_sql(const std::filesystem::path& db_path, const char* sql) {
  auto opened = Connection::open(db_path, kOpenReadWrite);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto done = opened->execute_batch(sql);
  ASSERT_TRUE(done) << done.error().to_string();
}

}  // namespace quarnel_core::test_support
