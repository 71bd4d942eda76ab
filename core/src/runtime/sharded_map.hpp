// ShardedMap: a concurrent map split into a fixed number of independently locked shards.
//
// It owns its entries and the shards' reader-writer locks; each operation takes exactly one
// shard's lock for a short, non-suspending section and never holds two at once. The shard of a
// key comes from its hash mixed with a random seed drawn once per process, so which keys share a
// shard cannot be chosen from outside. Values that leave the map (removed or replaced) are
// destroyed only after the shard lock is released, because a value's destructor may be costly
// or take other locks (values are typically shared_ptrs). Callbacks (`factory`, `pred`, visitors)
// run under a shard lock and must not call back into the same map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "runtime/mutex.hpp"
#include "runtime/scoped_lock.hpp"

namespace quarnel_core::runtime {

namespace detail {

inline std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
  }();
  return seed;
}

// The finaliser of splitmix64: spreads every input bit over the whole word.
constexpr std::uint64_t mix_hash(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShardCount = 16;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return kShardCount; }

  // A copy of the value, taken under the shard's read lock.
  std::optional<V> get(const K& key) const {
    const Shard& shard = shard_for(key);
    ReaderLock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  // The value under `key`, inserting `factory()` when there is none; the lookup and the
  // insertion happen in one write section, so concurrent callers all get the same value.
  // `inserted` tells whether this call created it.
  template <class Factory>
  std::pair<V, bool> get_or_insert(const K& key, Factory&& factory) {
    Shard& shard = shard_for(key);
    {
      ReaderLock lock(shard.mutex);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) return {it->second, false};
    }
    ScopedLock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) return {it->second, false};
    auto placed = shard.entries.emplace(key, std::forward<Factory>(factory)());
    return {placed.first->second, true};
  }

  // Stores `value` under `key` and returns the value it replaced, if any.
  std::optional<V> insert_or_replace(K key, V value) {
    Shard& shard = shard_for(key);
    std::optional<V> replaced;
    {
      ScopedLock lock(shard.mutex);
      auto [it, inserted] = shard.entries.try_emplace(std::move(key), std::move(value));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
    return replaced;
  }

  // Stores `value` when `key` is absent. Returns the value now under the key (the existing one
  // when there was one) and whether this call inserted it.
  std::pair<V, bool> insert_or_get(K key, V value) {
    Shard& shard = shard_for(key);
    ScopedLock lock(shard.mutex);
    auto [it, inserted] = shard.entries.try_emplace(std::move(key), std::move(value));
    return {it->second, inserted};
  }

  bool insert_if_absent(K key, V value) {
    Shard& shard = shard_for(key);
    ScopedLock lock(shard.mutex);
    return shard.entries.try_emplace(std::move(key), std::move(value)).second;
  }

  // Removes `key` and returns its value.
  std::optional<V> remove(const K& key) {
    Shard& shard = shard_for(key);
    typename Map::node_type node;
    {
      ScopedLock lock(shard.mutex);
      auto it = shard.entries.find(key);
      if (it == shard.entries.end()) return std::nullopt;
      node = shard.entries.extract(it);
    }
    return std::optional<V>(std::move(node.mapped()));
  }

  // Removes `key` only when `pred(value)` holds (for example: the map still holds the very
  // shared_ptr the caller saw). Returns whether it removed the entry.
  template <class Pred>
  bool remove_if(const K& key, Pred&& pred) {
    Shard& shard = shard_for(key);
    typename Map::node_type node;  // destroyed after the lock is released
    {
      ScopedLock lock(shard.mutex);
      auto it = shard.entries.find(key);
      if (it == shard.entries.end() || !pred(static_cast<const V&>(it->second))) return false;
      node = shard.entries.extract(it);
    }
    return true;
  }

  // The number of entries, summed shard by shard (each under its read lock), so it is exact
  // only while no other thread writes.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      ReaderLock lock(shard.mutex);
      total += shard.entries.size();
    }
    return total;
  }

  // The number of entries of shard `index`, under its read lock.
  std::size_t shard_size(std::size_t index) const {
    const Shard& shard = shards_[index];
    ReaderLock lock(shard.mutex);
    return shard.entries.size();
  }

  // Calls `fn(key, value)` for the entries of shard `index` under its read lock until `fn`
  // returns false. Returns false when `fn` stopped the visit.
  template <class Fn>
  bool visit_shard(std::size_t index, Fn&& fn) const {
    const Shard& shard = shards_[index];
    ReaderLock lock(shard.mutex);
    for (const auto& [key, value] : shard.entries) {
      if (!fn(key, value)) return false;
    }
    return true;
  }

  // Visits every shard in index order, one read lock at a time, until `fn` returns false.
  template <class Fn>
  bool visit(Fn&& fn) const {
    for (std::size_t i = 0; i < kShardCount; ++i) {
      if (!visit_shard(i, fn)) return false;
    }
    return true;
  }

 private:
  using Map = std::unordered_map<K, V, Hash>;
  struct Shard {
    mutable SharedMutex mutex;
    Map entries GUARDED_BY(mutex);
  };

  static std::size_t shard_index(const K& key) {
    const std::uint64_t hashed = static_cast<std::uint64_t>(Hash{}(key));
    return static_cast<std::size_t>(detail::mix_hash(hashed ^ detail::process_hash_seed()) >> 60);
  }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  static_assert(kShardCount == 16, "shard_index takes the top four bits");
  std::array<Shard, kShardCount> shards_;
};

}  // namespace quarnel_core::runtime
