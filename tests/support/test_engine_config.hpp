// The engine configuration every test starts from: a temporary data root, the test key and small
// limits. A test that needs another limit or a token sets that field on the returned value; this
// header opens nothing and touches no disk.
#pragma once

#include <filesystem>

#include "engine.hpp"
#include "secret.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::test_support {

inline EngineConfig test_engine_config(const std::filesystem::path& data_root) {
  EngineConfig config;
  config.data_root = data_root;
  config.key = SecretBuffer(kTestKey);
  config.max_world_bytes = 1 << 20;
  config.max_memory_bytes = 1 << 20;
  config.max_listen_connections = 8;
  config.listen_replay_max = 16;
  config.read_cache_max_entries = 16;
  return config;
}

}  // namespace quarnel_core::test_support
