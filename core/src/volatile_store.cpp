/*
 * Keeps the in-memory worlds in a mutex-guarded map and enforces a memory quota on the total of
 * their body lengths. Each read member and each free-function operation locks the mutex once, sums
 * the bodies under that lock when it needs the memory in use, and returns copies. A put or append
 * tests the quota before it touches the map, so a refused write leaves the map unchanged. Replaced
 * or removed contents are moved into objects declared before the lock, so their memory is freed
 * after the mutex is released.
 */
#include "volatile_store.hpp"

#include <algorithm>
#include <limits>

#include "digest.hpp"

namespace quarnel_core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Tests a > max - b rather than a + b > max, because the sum itself could wrap; the result
  // clamps at the maximum.
  return a > kMax - b ? kMax : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

}  // namespace

// Recomputes the total by walking every entry, so its cost grows with the number of worlds; the
// caller must already hold the mutex.
std::uint64_t VolatileStore::memory_used_locked() const noexcept {
  std::uint64_t used = 0;
  for (const auto& [name, entry] : entries_) used = saturating_add(used, entry.body.size());
  return used;
}

std::optional<VolatileEntry> VolatileStore::snapshot(const WorldPath& world) const {
  return snapshot(world.view());
}

std::optional<VolatileEntry> VolatileStore::snapshot(std::string_view world) const {
  runtime::ScopedLock lock(mutex_);
  const auto it = entries_.find(world);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool VolatileStore::contains(std::string_view world) const {
  runtime::ScopedLock lock(mutex_);
  return entries_.find(world) != entries_.end();
}

std::uint64_t VolatileStore::memory_used() const {
  runtime::ScopedLock lock(mutex_);
  return memory_used_locked();
}

std::vector<std::pair<std::string, std::uint64_t>> VolatileStore::sizes() const {
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  runtime::ScopedLock lock(mutex_);
  sizes.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) sizes.emplace_back(name, entry.body.size());
  return sizes;
}

Result<bool, QuotaError> volatile_put(VolatileStore& store, const WorldPath& world,
                                      std::string_view body, std::string_view content_type,
                                      const HeaderPairs& headers, std::uint64_t memory_limit) {
  VolatileEntry replaced;  // the old contents, freed after the mutex is released
  runtime::ScopedLock lock(store.mutex_);
  const std::uint64_t used = store.memory_used_locked();
  auto it = store.entries_.find(world.view());
  const bool existed = it != store.entries_.end();
  const std::uint64_t old = existed ? it->second.body.size() : 0;
  // The old body's length is released before the new one is counted: with used 100, old 30 and
  // body 50, needed is 120.
  const std::uint64_t needed = saturating_add(body.size(), saturating_sub(used, old));
  if (needed > memory_limit) return Err{QuotaError{used, memory_limit, needed}};
  if (!existed) it = store.entries_.try_emplace(world.str()).first;
  VolatileEntry& entry = it->second;
  // Moves the whole old entry out, so no field of it survives into the new contents; `replaced` is
  // destroyed after `lock`, so it is freed outside the mutex.
  replaced = std::exchange(entry, VolatileEntry{});
  entry.body.assign(body);
  entry.sha256 = sha256_hex(entry.body);
  entry.content_type.assign(content_type);
  entry.headers = headers;
  return existed;
}

Result<std::optional<std::string>, QuotaError> volatile_append(VolatileStore& store,
                                                               const WorldPath& world,
                                                               std::string_view bytes,
                                                               std::uint64_t memory_limit) {
  runtime::ScopedLock lock(store.mutex_);
  const std::uint64_t used = store.memory_used_locked();
  const std::uint64_t needed = saturating_add(bytes.size(), used);
  if (needed > memory_limit) return Err{QuotaError{used, memory_limit, needed}};
  const auto it = store.entries_.find(world.view());
  // An empty optional inside a success result means the world is absent, which is kept apart from
  // a quota error.
  if (it == store.entries_.end()) return std::optional<std::string>();
  VolatileEntry& entry = it->second;
  entry.body.append(bytes);
  entry.sha256 = sha256_hex(entry.body);
  return std::optional<std::string>(entry.sha256);
}

std::vector<std::string> volatile_list(const VolatileStore& store) {
  std::vector<std::string> names;
  {
    runtime::ScopedLock lock(store.mutex_);
    names.reserve(store.entries_.size());
    for (const auto& [name, entry] : store.entries_) names.push_back(name);
  }
  // Sorts the local copy after the lock is dropped, which keeps the critical section short.
  std::sort(names.begin(), names.end());
  return names;
}

bool volatile_delete(VolatileStore& store, const WorldPath& world) {
  VolatileStore::Map::node_type removed;  // freed after the mutex is released
  runtime::ScopedLock lock(store.mutex_);
  const auto it = store.entries_.find(world.view());
  if (it == store.entries_.end()) return false;
  // Extracting the node hands the entry to `removed`, which is declared before the lock and so
  // frees it only after unlocking.
  removed = store.entries_.extract(it);
  return true;
}

std::optional<WorldHead> volatile_head(const VolatileStore& store, const WorldPath& world) {
  runtime::ScopedLock lock(store.mutex_);
  const auto it = store.entries_.find(world.view());
  if (it == store.entries_.end()) return std::nullopt;
  const VolatileEntry& entry = it->second;
  return WorldHead{entry.content_type, entry.body.size(), entry.headers};
}

}  // namespace quarnel_core
