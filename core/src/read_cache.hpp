// The read cache: one read-only SQLite connection per persisted world, kept open between reads and
// shared by every read of that world, and the one read of a world's current state (and of its audit
// chain) through it. The cache owns the kept reading connections, their bounded eviction, the
// tombstones that stand for a world while DELETE removes its files, and its counters, which it
// reports only as a `ReadCache::Stats` snapshot. Reads run on the calling thread and may wait for
// another read of the same world. The cache never writes a database, never takes a world lock,
// never includes the engine's state and never decides what a failure means to a client. How the
// slots work is read_cache_slots.hpp's, which only read_cache.cpp (and tests) include.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit_chain.hpp"
#include "engine_types.hpp"
#include "result.hpp"
#include "secret.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

class VolatileStore;
struct ReadCacheSlots;

// How long a read waits at a time for a database that another connection keeps busy.
inline constexpr int kReaderBusyTimeoutMs = 1000;

// The final result of a read: a value, none (no such world), or a database error.
template <class T>
using SlotResult = Result<std::optional<T>, DbError>;

// A world as a read returns it, and as the surfaces receive it: body, content type, stored headers
// and the entity tag (without quotes). The body is immutable and may be shared with other reads of
// the same version, so a handler can keep it while it answers without copying it again.
struct StoredWorld {
  std::shared_ptr<const std::string> body;
  std::string content_type;
  HeaderPairs headers;
  std::string etag;
};

class ReadCache {
 public:
  // The cache's figures. Entry and tombstone counts are snapshots (a slot in use right then is
  // not counted as a tombstone); the others are counters that only grow.
  struct Stats {
    std::uint64_t entries = 0;
    std::uint64_t tombstones = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t capped = 0;
    std::uint64_t evictions = 0;
    std::uint64_t open_fails = 0;
    std::uint64_t max_entries = 0;  // the bound the cache keeps

    friend bool operator==(const Stats&, const Stats&) = default;
  };

  // Keeps at most `entry_limit` slots (open connections and tombstones) beyond reads in flight.
  explicit ReadCache(std::uint64_t entry_limit);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Never waits for a slot in use.
  Stats stats() const;

  // The number of slots, summed shard by shard (not one snapshot).
  std::uint64_t entry_count() const;

  // Puts a Tombstone under `world`, replacing any slot there; waits for the reads in progress on
  // the replaced slot and closes its connection. Reads then answer "no such world" without
  // touching the disk until `invalidate_cached_world` removes the tombstone.
  void install_tombstone(std::string_view world);

 private:
  friend ReadCacheSlots& slots_of(ReadCache& cache);

  std::unique_ptr<ReadCacheSlots> slots_;
};

// The read of one world, volatile or persisted.
SlotResult<StoredWorld> read_world_cached(ReadCache& cache, const VolatileStore& volatile_store,
                                          const std::filesystem::path& data_root,
                                          std::string_view world);

// Drops the world's slot whatever its state; volatile worlds are left alone. Reads holding the
// slot finish normally; its connection closes with the last holder.
void invalidate_cached_world(ReadCache& cache, std::string_view world);

// Closes the least recently used idle reading connection of a world other than `world`, taken
// from a small sample of the slots; false when the sample held none. Never waits for a slot in
// use.
bool evict_idle_slot(ReadCache& cache, std::string_view world);

// The strict walk of `world`'s whole audit chain, on its kept reading connection like a world
// read (none: no such world). `key` is wiped as soon as the walk has run, or when the read ends
// without running it.
SlotResult<ChainVerdict> verify_chain_cached(ReadCache& cache,
                                             const std::filesystem::path& data_root,
                                             std::string_view world, SecretBuffer key);

}  // namespace quarnel_core
