/*
 * Answers the engine's read-only queries from EngineState: a cached world read, audit-chain
 * verification, read-cache statistics, a world listing, per-world disk usage and storage figures.
 * Each query first calls read_refused: without read permission and with a read token configured,
 * it fails as Unauthorized(Read) before touching storage. The listings merge persisted and
 * volatile worlds. Storage failures go through storage_failure or map_read_error, which emit the
 * error event before returning the kind.
 */
#include "engine_queries.hpp"

#include <algorithm>
#include <vector>

#include "engine_ops.hpp"
#include "path.hpp"
#include "state.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"

namespace quarnel_core {

namespace {

constexpr std::string_view kInvalidStoredWorld = "storage returned invalid world path";
constexpr std::string_view kStorageReadOp = "storage read";

// Reads need the read tier only while a read token is configured.
bool read_refused(const EngineState& state, bool read_permitted) {
  // Example: with no read token configured, every caller passes whatever read_permitted says; with
  // one configured, only permitted callers pass.
  return !read_permitted && state.tokens.read.has_value();
}

// The names that storage hands back must still be world paths under a canonical root.
bool stored_name_valid(std::string_view name) {
  // A truthy result from validate_world_path marks the name invalid. The root is the text before
  // the first slash, or the whole name when there is none, because find then returns npos and
  // substr takes the rest.
  if (validate_world_path(name)) return false;
  return is_namespace_root(name.substr(0, name.find('/')));
}

// The event is emitted first and the kind returned after; both listing queries pass an empty
// world.
EngineErrorKind storage_failure(std::string_view scope, const DbError& error,
                                std::string_view operation, std::string_view world) {
  log_storage_error(scope, error, operation, world);
  return storage_error_kind(error);
}

}  // namespace

// World reads ---

Result<std::optional<StoredWorld>, EngineErrorKind> storage_read(const EngineState& state,
                                                                 std::string_view world,
                                                                 bool read_permitted) {
  if (read_refused(state, read_permitted)) {
    // Goes through map_read_error, which emits no event for Unauthorized.
    return Err{map_read_error(ReadOpError::unauthorized(AuthNeed::Read), world)};
  }
  const std::string world_text(world);
  // A successful read may hold no world; that empty optional is returned as it is, not turned into
  // NotFound.
  auto read = read_world_cached(state, world_text);
  if (!read) {
    return Err{
        map_read_error(ReadOpError::storage(kStorageReadOp, std::move(read).error()), world_text)};
  }
  return std::move(*read);
}

// Audit verification ---

Result<AuditVerifyOutcome, EngineErrorKind> verify_audit(const EngineState& engine_state,
                                                         std::string_view world,
                                                         bool read_permitted) {
  if (read_refused(engine_state, read_permitted)) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  // Volatile worlds have no audit chain here: a present one reports NotApplicable, an absent one
  // NotFound, and neither reaches the read cache.
  if (is_volatile_namespace(world)) {
    if (engine_state.volatile_store->contains(world)) return AuditVerifyOutcome::not_applicable();
    return Err{EngineErrorKind::not_found()};
  }
  // A name that world_storable rejects is reported as NotFound rather than as a storage error.
  if (!quarnel_core::world_storable(engine_state, world)) return Err{EngineErrorKind::not_found()};
  // The key copy is gone when this call returns, whether the walk ran or not.
  auto read = verify_chain_cached(*engine_state.read_cache, engine_state.data_root, world,
                                  copy_audit_key(engine_state));
  if (!read) return Err{storage_failure("audit verify", read.error(), "verify_audit", world)};
  // An empty result from the cached walk means the world has no chain to verify.
  if (!*read) return Err{EngineErrorKind::not_found()};
  const ChainVerdict& verdict = **read;
  if (!verdict.is_valid()) return AuditVerifyOutcome::broken(verdict.broken());
  const auto& valid = verdict.valid();
  return AuditVerifyOutcome::valid(valid.events, valid.genesis, valid.latest);
}

// Cache statistics ---

Result<ReadCacheStats, EngineErrorKind> read_cache_stats(const EngineState& engine_state,
                                                         bool read_permitted) {
  if (read_refused(engine_state, read_permitted)) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  // The cache figures come from one stats() call, but the writer's inits counter is a separate
  // relaxed load, so the two need not describe the same instant.
  const ReadCache::Stats cache = engine_state.read_cache->stats();
  ReadCacheStats stats;
  stats.read_cache_entries = cache.entries;
  stats.read_cache_tombstones = cache.tombstones;
  stats.read_cache_hits = cache.hits;
  stats.read_cache_misses = cache.misses;
  stats.read_cache_capped = cache.capped;
  stats.read_cache_evictions = cache.evictions;
  stats.read_cache_open_fails = cache.open_fails;
  stats.read_cache_max_entries = cache.max_entries;
  stats.ledger_writer_inits = engine_state.ledger_writer->inits.load(std::memory_order_relaxed);
  return stats;
}

// Listings and figures ---

Result<std::vector<std::string>, EngineErrorKind> list_worlds(const EngineState& engine_state,
                                                              bool read_permitted) {
  if (read_refused(engine_state, read_permitted)) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  auto listed = list_world_dirs(engine_state.data_root);
  if (!listed) return Err{storage_failure("proc worlds", listed.error(), "list_worlds", "")};
  std::vector<std::string> names = std::move(*listed);
  std::vector<std::string> volatile_names = volatile_list(*engine_state.volatile_store);
  names.insert(names.end(), std::make_move_iterator(volatile_names.begin()),
               std::make_move_iterator(volatile_names.end()));
  // Sorting and then unique leave each name once, even when it is both on disk and in the volatile
  // store.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // One bad name fails the whole listing with Internal instead of being skipped.
  for (const std::string& name : names) {
    if (!stored_name_valid(name)) return Err{EngineErrorKind::internal(kInvalidStoredWorld)};
  }
  return names;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>, EngineErrorKind> disk_usage(
    const EngineState& engine_state, bool read_permitted) {
  using SizePair = std::pair<std::string, std::uint64_t>;
  if (read_refused(engine_state, read_permitted)) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  auto persisted = world_body_sizes(engine_state.data_root);
  if (!persisted) return Err{storage_failure("proc du", persisted.error(), "du", "")};
  std::vector<SizePair> volatile_sizes = engine_state.volatile_store->sizes();
  auto by_name = [](const SizePair& a, const SizePair& b) { return a.first < b.first; };
  std::sort(volatile_sizes.begin(), volatile_sizes.end(), by_name);

  std::vector<SizePair> sizes;
  sizes.reserve(persisted->size() + volatile_sizes.size());
  for (auto& entry : *persisted) sizes.emplace_back(std::move(entry.world), entry.size);
  sizes.insert(sizes.end(), std::make_move_iterator(volatile_sizes.begin()),
               std::make_move_iterator(volatile_sizes.end()));
  // Stable, so that of two equal names the persisted one stays.
  std::stable_sort(sizes.begin(), sizes.end(), by_name);
  // unique keeps the first of each run of equal names. Example: persisted ("a/x", 10) and volatile
  // ("a/x", 3) sort with 10 first, so the result reports 10.
  sizes.erase(std::unique(sizes.begin(), sizes.end(),
                          [](const SizePair& a, const SizePair& b) { return a.first == b.first; }),
              sizes.end());
  // As in list_worlds, a single invalid name fails the whole answer.
  for (const SizePair& entry : sizes) {
    if (!stored_name_valid(entry.first)) {
      return Err{EngineErrorKind::internal(kInvalidStoredWorld)};
    }
  }
  return sizes;
}

Result<StorageFigures, EngineErrorKind> storage_figures(const EngineState& engine_state,
                                                        bool read_permitted) {
  if (read_refused(engine_state, read_permitted)) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  StorageFigures figures;
  figures.memory_used = engine_state.volatile_store->memory_used();
  // The volatile count comes from a fresh listing, while the persisted figures are separate
  // relaxed loads of shared counters, so the sum may mix moments.
  const std::uint64_t volatile_worlds = volatile_list(*engine_state.volatile_store).size();
  figures.storage_used = engine_state.storage_used->load(std::memory_order_relaxed);
  const std::uint64_t world_count = engine_state.world_count->load(std::memory_order_relaxed);
  const bool ledger_exists = engine_state.ledger_exists->load(std::memory_order_relaxed);
  figures.storage_quota = engine_state.max_storage_bytes;
  figures.memory_limit = engine_state.max_memory_bytes;
  // While the delete ledger exists it is counted in world_count and is taken off here, with zero
  // guarded against wrapping. Example: ledger present, world_count 5 and two volatile worlds give
  // worlds = 2 + 4 = 6.
  const std::uint64_t persisted =
      ledger_exists ? (world_count == 0 ? 0 : world_count - 1) : world_count;
  figures.worlds = volatile_worlds + persisted;
  return figures;
}

}  // namespace quarnel_core
