// The volatile store: worlds under tmp/, dev/ and sys/, kept in memory only, under a memory quota
// on the sum of their body lengths.
//
// One blocking mutex guards one hash map (keyed under a per-process random key). Every operation
// takes the mutex once, does all its work under it and returns copies; nothing refers into the
// map after the mutex is released, and it is never held while waiting on anything else. The store
// has no audit chain, writes nothing to disk and does not check access or world-path rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine_types.hpp"
#include "keyed_hash.hpp"
#include "path.hpp"
#include "result.hpp"
#include "runtime/mutex.hpp"

namespace quarnel_core {

struct VolatileEntry {
  std::string body;
  std::string sha256;  // sha256_hex(body), kept in step with body
  std::string content_type;
  HeaderPairs headers;  // in the order given at the last replace

  friend bool operator==(const VolatileEntry&, const VolatileEntry&) = default;
};

class VolatileStore {
 public:
  VolatileStore() = default;
  VolatileStore(const VolatileStore&) = delete;
  VolatileStore& operator=(const VolatileStore&) = delete;

  // The reads that other engine modules make under the store's mutex:
  // the read path's snapshot of one world (body, digest, content type, headers), copied;
  std::optional<VolatileEntry> snapshot(const WorldPath& world) const;
  // the same by world text (the read path holds the text of an already validated path);
  std::optional<VolatileEntry> snapshot(std::string_view world) const;
  // whether the world is present;
  bool contains(std::string_view world) const;
  // the memory used: the sum of all body lengths;
  std::uint64_t memory_used() const;
  // each world's name with its body length, in no particular order.
  std::vector<std::pair<std::string, std::uint64_t>> sizes() const;

 private:
  using Map = std::unordered_map<std::string, VolatileEntry, KeyedStringHash, std::equal_to<>>;

  std::uint64_t memory_used_locked() const noexcept REQUIRES(mutex_);

  friend Result<bool, QuotaError> volatile_put(VolatileStore&, const WorldPath&, std::string_view,
                                               std::string_view, const HeaderPairs&, std::uint64_t);
  friend Result<std::optional<std::string>, QuotaError> volatile_append(VolatileStore&,
                                                                        const WorldPath&,
                                                                        std::string_view,
                                                                        std::uint64_t);
  friend std::vector<std::string> volatile_list(const VolatileStore&);
  friend bool volatile_delete(VolatileStore&, const WorldPath&);
  friend std::optional<WorldHead> volatile_head(const VolatileStore&, const WorldPath&);

  mutable runtime::Mutex mutex_;
  Map entries_ GUARDED_BY(mutex_);
};

// Replaces (or creates) `world`. Refused with a QuotaError, the store unchanged, when the bodies
// would then sum above `memory_limit`. On success answers whether the world existed before.
Result<bool, QuotaError> volatile_put(VolatileStore& store, const WorldPath& world,
                                      std::string_view body, std::string_view content_type,
                                      const HeaderPairs& headers, std::uint64_t memory_limit);

// Appends `bytes` to an existing world's body and answers the new digest; nothing when the world
// is absent. The quota is tested first, so an absent world can be refused too. Content type and
// headers stay.
Result<std::optional<std::string>, QuotaError> volatile_append(VolatileStore& store,
                                                               const WorldPath& world,
                                                               std::string_view bytes,
                                                               std::uint64_t memory_limit);

// Every world name, ascending by bytes.
std::vector<std::string> volatile_list(const VolatileStore& store);

// Removes `world`; true when there was an entry.
bool volatile_delete(VolatileStore& store, const WorldPath& world);

// The world's content type, body size and headers (no body), or nothing when absent.
std::optional<WorldHead> volatile_head(const VolatileStore& store, const WorldPath& world);

}  // namespace quarnel_core
