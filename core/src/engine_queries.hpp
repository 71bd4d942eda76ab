// The answers of the engine's read-only queries: a stored world as the surfaces receive it, the
// verification of one world's audit chain, the read cache's statistics, and the storage and
// memory figures.
//
// The queries run over the engine's state; `Engine`'s members are their only callers. They change
// nothing, take no world lock, report failure as an `EngineErrorKind`, and never include
// engine.hpp. The audit verification walks the chain through the read cache like a world read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_types.hpp"
#include "read_cache.hpp"
#include "result.hpp"
#include "verify_break.hpp"

namespace quarnel_core {

class EngineState;

// The verification of one world's audit chain. `events`, `genesis` and `latest` belong to Valid
// (the two chain values in the report form "hmac-..."), `chain_break` to Broken; the other fields
// keep their defaults, so two outcomes compare equal exactly when their kind and payload are equal.
struct AuditVerifyOutcome {
  enum class Kind : std::uint8_t { Valid = 0, Broken = 1, NotApplicable = 2 };

  Kind kind = Kind::NotApplicable;
  std::uint64_t events = 0;
  std::string genesis;
  std::string latest;
  VerifyBreak chain_break;

  static AuditVerifyOutcome valid(std::uint64_t events, std::string genesis, std::string latest) {
    AuditVerifyOutcome o;
    o.kind = Kind::Valid;
    o.events = events;
    o.genesis = std::move(genesis);
    o.latest = std::move(latest);
    return o;
  }
  static AuditVerifyOutcome broken(VerifyBreak chain_break) {
    AuditVerifyOutcome o;
    o.kind = Kind::Broken;
    o.chain_break = std::move(chain_break);
    return o;
  }
  static AuditVerifyOutcome not_applicable() { return AuditVerifyOutcome{}; }

  friend bool operator==(const AuditVerifyOutcome&, const AuditVerifyOutcome&) = default;
};

// The read cache's figures, in the order the pool report prints them. Entry and tombstone counts
// and the limit are snapshots; the others are counters that only grow.
struct ReadCacheStats {
  std::uint64_t read_cache_entries = 0;
  std::uint64_t read_cache_tombstones = 0;
  std::uint64_t read_cache_hits = 0;
  std::uint64_t read_cache_misses = 0;
  std::uint64_t read_cache_capped = 0;
  std::uint64_t read_cache_evictions = 0;
  std::uint64_t read_cache_open_fails = 0;
  // The bound the cache keeps: the configured maximum, or the open-file limit's budget when that
  // is smaller (`connection_budget`).
  std::uint64_t read_cache_max_entries = 0;
  std::uint64_t ledger_writer_inits = 0;

  friend bool operator==(const ReadCacheStats&, const ReadCacheStats&) = default;
};

// Storage and memory use against their quotas. `worlds` counts volatile worlds plus persisted
// ones, less the delete ledger while it exists.
struct StorageFigures {
  std::optional<std::uint64_t> storage_quota;
  std::uint64_t storage_used = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_limit = 0;
  std::uint64_t worlds = 0;

  friend bool operator==(const StorageFigures&, const StorageFigures&) = default;
};

// The queries behind `Engine`'s members of the same names (engine.hpp says how each blocks).
Result<std::optional<StoredWorld>, EngineErrorKind> storage_read(const EngineState& state,
                                                                 std::string_view world,
                                                                 bool read_permitted);
Result<AuditVerifyOutcome, EngineErrorKind> verify_audit(const EngineState& state,
                                                         std::string_view world,
                                                         bool read_permitted);
Result<ReadCacheStats, EngineErrorKind> read_cache_stats(const EngineState& state,
                                                         bool read_permitted);
Result<std::vector<std::string>, EngineErrorKind> list_worlds(const EngineState& state,
                                                              bool read_permitted);
Result<std::vector<std::pair<std::string, std::uint64_t>>, EngineErrorKind> disk_usage(
    const EngineState& state, bool read_permitted);
Result<StorageFigures, EngineErrorKind> storage_figures(const EngineState& state,
                                                        bool read_permitted);

}  // namespace quarnel_core
