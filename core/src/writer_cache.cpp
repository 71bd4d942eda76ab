/*
 * Implements the writer cache as a map under one mutex, where each entry carries the clock value
 * of its last `put_back`. Eviction scans for the smallest stamp. Writers that leave the map are
 * moved into local optionals that are destroyed only after the lock is released, so their closing
 * never holds the mutex.
 */
#include "writer_cache.hpp"

#include <utility>

namespace quarnel_core {

// A linear scan for the smallest stamp; stamps are distinct because `clock_` only increases.
// `keep` shields the entry just put back, and `end()` shields none. With stamps 3, 7 and 5 and
// `keep` on 3, the entry stamped 5 goes.
std::optional<KeptWriter> WriterCache::remove_oldest(Entries::const_iterator keep) {
  auto oldest = entries_.end();
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e != keep && (oldest == entries_.end() || e->second.returned < oldest->second.returned)) {
      oldest = e;
    }
  }
  if (oldest == entries_.end()) return std::nullopt;
  KeptWriter writer = std::move(oldest->second.writer);
  entries_.erase(oldest);
  ++counts_.evicted;
  return writer;
}

std::optional<KeptWriter> WriterCache::take(std::string_view world) {
  runtime::ScopedLock lock(mutex_);
  auto it = entries_.find(std::string(world));
  if (it == entries_.end()) return std::nullopt;
  KeptWriter writer = std::move(it->second.writer);
  entries_.erase(it);
  ++counts_.reused;
  return writer;
}

void WriterCache::put_back(std::string_view world, KeptWriter writer) {
  // Closing may checkpoint the log and sync the disk, so it happens after the mutex is released,
  // when these go out of scope.
  std::optional<KeptWriter> closed;
  std::optional<KeptWriter> replaced;
  {
    runtime::ScopedLock lock(mutex_);
    // With a bound of zero nothing is kept: the writer is closed at once and counted as evicted.
    if (max_entries_ == 0) {
      closed = std::move(writer);
      ++counts_.evicted;
    } else {
      auto [it, inserted] = entries_.try_emplace(std::string(world));
      // A writer already kept for this world is closed outside the lock and is not counted as
      // evicted.
      if (!inserted) replaced = std::move(it->second.writer);
      it->second = Entry{std::move(writer), ++clock_};
      // Each insertion adds at most one entry, so removing one restores the bound.
      if (entries_.size() > max_entries_) closed = remove_oldest(it);
    }
  }
}

void WriterCache::discard(std::string_view world) {
  std::optional<KeptWriter> closed;
  {
    runtime::ScopedLock lock(mutex_);
    auto it = entries_.find(std::string(world));
    if (it == entries_.end()) return;
    closed = std::move(it->second.writer);
    entries_.erase(it);
    ++counts_.discarded;
  }
}

void WriterCache::make_room() {
  std::optional<KeptWriter> closed;  // closed after the mutex is released, as in put_back
  runtime::ScopedLock lock(mutex_);
  // `>=` leaves room for the writer about to be opened: with a bound of 64 and 64 kept, one is
  // closed, leaving 63.
  if (max_entries_ != 0 && entries_.size() >= max_entries_) {
    closed = remove_oldest(entries_.end());
  }
}

bool WriterCache::evict_oldest() {
  std::optional<KeptWriter> closed;
  {
    runtime::ScopedLock lock(mutex_);
    closed = remove_oldest(entries_.end());
  }
  return closed.has_value();
}

WriterCacheStats WriterCache::stats() const {
  runtime::ScopedLock lock(mutex_);
  // The `entries` field of `counts_` is never updated, so it is filled from the map's size.
  WriterCacheStats stats = counts_;
  stats.entries = entries_.size();
  return stats;
}

}  // namespace quarnel_core
