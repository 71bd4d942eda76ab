// Read-write connections to world databases kept open between writes, at most one per world and
// at most a fixed number in all, so that a world's writes do not open its database (and, as its
// last connection, checkpoint and remove its write-ahead log) every time.
//
// A write takes its world's connection out of the cache and puts it back only after it
// succeeded, all under the world's lock: a connection is never shared, and one that saw a failed
// step is closed by its holder, never reused. Putting one back beyond the bound closes the least
// recently returned other one; a write about to open a connection closes that one first
// (`make_room`), so that the kept writers' descriptors stay within the bound. `discard` closes a
// world's connection for good; DELETE calls it under the world's lock before it removes the
// world's files. The cache never opens a database, never takes a world lock and never decides
// what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/mutex.hpp"
#include "sqlite.hpp"
#include "world_store.hpp"

namespace quarnel_core {

// The bound of the engine's cache: as many as the blocking pool can run writes at once. Each kept
// connection holds up to three file descriptors (`kDescriptorsPerConnection`) and a page cache that
// grows with the pages a write reads, up to SQLite's default of about 2 MiB; a low open-file
// limit lowers the bound further (`connection_budget`).
inline constexpr std::size_t kWriterCacheMaxEntries = 64;

// An open writer and the database file it was opened on.
struct KeptWriter {
  Connection connection;
  WorldFileId file;
};

struct WriterCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t reused = 0;     // takes that found a kept connection
  std::uint64_t evicted = 0;    // closed to stay within the bound
  std::uint64_t discarded = 0;  // closed by `discard`

  friend bool operator==(const WriterCacheStats&, const WriterCacheStats&) = default;
};

class WriterCache {
 public:
  explicit WriterCache(std::size_t max_entries) : max_entries_(max_entries) {}
  WriterCache(const WriterCache&) = delete;
  WriterCache& operator=(const WriterCache&) = delete;

  // The world's kept writer, now owned by the caller; nullopt when none is kept. Caller holds the
  // world's lock.
  std::optional<KeptWriter> take(std::string_view world);

  // In a full cache, closes the least recently returned writer, so that a writer opened now fits
  // within the bound when it is put back.
  void make_room();

  // Keeps `writer` for the world's next write; the caller holds the world's lock and the writer's
  // last step succeeded. Beyond the bound the least recently returned other writer is closed.
  void put_back(std::string_view world, KeptWriter writer);

  // Closes the world's kept writer, if any. Caller holds the world's lock.
  void discard(std::string_view world);

  // Closes the least recently returned writer, counted as evicted; false when none is kept. For
  // a caller that ran out of file descriptors.
  bool evict_oldest();

  WriterCacheStats stats() const;

 private:
  struct Entry {
    KeptWriter writer;
    std::uint64_t returned = 0;  // order of the last put_back
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // Takes the least recently returned writer other than `keep` out of the map; nullopt when there
  // is none.
  std::optional<KeptWriter> remove_oldest(Entries::const_iterator keep) REQUIRES(mutex_);

  const std::size_t max_entries_;
  mutable runtime::Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
  std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
  WriterCacheStats counts_ GUARDED_BY(mutex_);  // its `entries` unused
};

}  // namespace quarnel_core
