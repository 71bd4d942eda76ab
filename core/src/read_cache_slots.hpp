// Read cache internals: the slots (one per world, each behind its own reader-writer lock), their
// states and connections, the counters, and the two read loops (tracked and transient) that the
// world read and the audit walk share. A read carries its work as a closure held in an optional: it
// is taken out and run only on an open slot, and a read that must retry keeps it. World reads that
// wait for a busy connection share its next transaction (SnapshotFlight). No thread waits for a
// slot's lock while holding a shard lock of the map. Only read_cache.cpp and tests include this
// header; nothing here is a contract for the rest of the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "read_cache.hpp"
#include "runtime/reader_writer_mutex.hpp"
#include "runtime/scoped_lock.hpp"
#include "runtime/sharded_map.hpp"
#include "runtime/shared_flight.hpp"
#include "runtime/spin_mutex.hpp"
#include "runtime/thread_annotations.hpp"

namespace quarnel_core {

inline constexpr int kTrackedReadAttempts = 15;
inline constexpr int kTransientReadAttempts = 16;

inline constexpr std::string_view kTrackedMode = "tracked";
inline constexpr std::string_view kTransientMode = "transient";

// What the snapshot closure reads in one transaction; the entity tag is made from it afterwards.
// The body is immutable and shared by every read of the same version.
struct SlotSnapshot {
  std::shared_ptr<const std::string> body;
  std::string content_type;
  HeaderPairs headers;
  std::optional<std::string> head_hmac;  // absent when the world has no event
};

// Snapshot reads of one world that wait for its connection together share one transaction. A
// read that finds the connection in use joins the flight that will run next (or starts it); the
// flight's transaction begins only after every one of its reads arrived, so the state it returns
// was the world's state at a moment while each of them was in progress, as their own transactions
// would have given. A read whose flight failed runs its own transaction.
using SnapshotFlight = runtime::SharedFlight<SlotSnapshot>;

// Lock order: a leader takes this mutex while it holds the connection's; under this mutex the
// connection's mutex is only tried, never waited for.
struct SharedSnapshot {
  runtime::SpinMutex mutex;
  std::shared_ptr<SnapshotFlight> next GUARDED_BY(mutex);  // the flight not yet begun, if any
};

// The body a snapshot read of the slot last gave, with the chain head it was read at. It is only
// watched, never kept: while some reader still holds it, a read whose transaction finds the same
// head takes it instead of reading a copy of its own, so readers of one version share one body.
struct LastBody {
  std::string head_hmac;
  std::weak_ptr<const std::string> body;
};

// An open reader connection; one read at a time uses it. Every read of a world takes its mutex
// for the few microseconds of its transaction, which is why that mutex spins before it sleeps.
struct OpenReader {
  explicit OpenReader(Connection opened) : connection(std::move(opened)) {}

  runtime::SpinMutex mutex;
  Connection connection GUARDED_BY(mutex);
  LastBody last_body GUARDED_BY(mutex);
  SharedSnapshot shared;
};

enum class SlotStateKind : std::uint8_t { Opening = 0, Open = 1, Evicted = 2, Tombstone = 3 };

struct SlotState {
  SlotStateKind kind = SlotStateKind::Opening;
  std::unique_ptr<OpenReader> reader;  // present exactly while Open

  // Closes an open connection (a failed close is ignored); the state is Tombstone afterwards.
  void retire();
  // Closes an open connection; the state is Evicted afterwards.
  void evict();
};

struct CacheSlot {
  CacheSlot(SlotStateKind kind, std::uint64_t use) : last_use(use) { state.kind = kind; }

  // Writers are preferred: once a writer waits (the DELETE drain tombstoning a slot, the close
  // after a transient read), new readers queue behind it, so a busy world cannot hold its drain
  // off for ever. `try_lock_shared` also fails while anyone waits.
  runtime::ReaderWriterMutex lock;
  SlotState state GUARDED_BY(lock);
  std::atomic<std::uint64_t> last_use;  // relaxed, written and read without the lock
};

using SlotRef = std::shared_ptr<CacheSlot>;

// What a `ReadCache` holds.
struct ReadCacheSlots {
  explicit ReadCacheSlots(std::uint64_t entry_limit) : max_entries(entry_limit) {}

  runtime::ShardedMap<std::string, SlotRef> map;
  std::atomic<std::uint64_t> tick{0};
  std::atomic<std::uint64_t> evict_cursor{0};
  const std::uint64_t max_entries;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> capped{0};
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::uint64_t> open_fails{0};
  // The entries as this cache's own insertions and removals counted them. It lags the map by the
  // changes in flight, so it only tells a read whether trimming is worth counting the shards.
  std::atomic<std::int64_t> entries_hint{0};
};

ReadCacheSlots& slots_of(ReadCache& cache);

// The outcome of one `invoke_via_slot`.
template <class T>
class SlotRead {
 public:
  using value_type = T;
  enum class Kind : std::uint8_t { Opening, Evicted, Done };

  static SlotRead opening() { return SlotRead(Kind::Opening); }
  static SlotRead evicted() { return SlotRead(Kind::Evicted); }
  static SlotRead done(SlotResult<T> result) {
    SlotRead r(Kind::Done);
    r.result_.emplace(std::move(result));
    return r;
  }

  Kind kind() const { return kind_; }
  SlotResult<T> take_result() { return std::move(*result_); }

 private:
  explicit SlotRead(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<SlotResult<T>> result_;
};

// The snapshot read, run on a slot's connection; `last` is the slot's, under the same lock.
struct SnapshotClosure {
  Result<SlotSnapshot, DbError> operator()(Connection& connection, LastBody& last) const;
};

// --- The machinery below is shared by the world read and the audit verification. ---

namespace read_cache_detail {

[[noreturn]] void abort_invariant(std::string_view message);

inline constexpr std::string_view kEmptyClosureMessage =
    "invoke_via_slot closure slot is empty; SlotRead::Opening and SlotRead::Evicted may re-enter "
    "with the closure intact, and SlotRead::Done must return immediately";
inline constexpr std::string_view kBudgetWithoutClosureMessage =
    "read cache retry budget exhausted with no closure; SlotRead::Done should have returned "
    "before budget fallback";
inline constexpr std::string_view kFallbackWithoutClosureMessage = "read closure";

// The map's slot for `world`, or null.
SlotRef find_slot(ReadCache& cache, std::string_view world);
// Records a use of the slot: the next tick becomes its last use.
void touch_slot(ReadCache& cache, CacheSlot& slot);
// Whether the database file is definitely absent (an error of the check counts as present).
bool database_file_absent(const std::filesystem::path& path);

// A slot for a world that had none: a new one inserted and opened by this read, or the one that
// another read inserted first. When the open fails, `slot` is null and the read ends with
// `open_error` (none: no such world).
struct ClaimedSlot {
  SlotRef slot;
  bool created = false;
  std::optional<DbError> open_error;
};
ClaimedSlot claim_slot(ReadCache& cache, std::string_view world, const std::filesystem::path& path);

// After a transient read through a slot it created: close it and take it out of the map.
void close_transient_slot(ReadCache& cache, std::string_view world, const SlotRef& slot);

template <class T>
SlotResult<T> open_failure_result(std::optional<DbError> error) {
  if (error) return Err{std::move(*error)};
  return std::optional<T>{};
}

// What a read meets on a slot that is not open (nullopt for an open one). A tombstone answers
// none without running the closure; Opening and Evicted leave it in place.
template <class T>
std::optional<SlotRead<T>> unopened_slot_read(SlotStateKind kind) {
  switch (kind) {
    case SlotStateKind::Opening:
      return SlotRead<T>::opening();
    case SlotStateKind::Evicted:
      return SlotRead<T>::evicted();
    case SlotStateKind::Tombstone:
      return SlotRead<T>::done(std::optional<T>{});
    case SlotStateKind::Open:
      break;
  }
  return std::nullopt;
}

// A closure's outcome as the read's final result.
template <class T>
SlotRead<T> closure_done(Result<T, DbError> outcome) {
  if (!outcome) return SlotRead<T>::done(Err{std::move(outcome).error()});
  return SlotRead<T>::done(std::optional<T>(std::move(*outcome)));
}

}  // namespace read_cache_detail

// Takes the slot's read lock and, on an open slot, runs the closure on its connection. A
// tombstone answers none without running the closure; Opening and Evicted leave it in place.
template <class T, class F>
SlotRead<T> invoke_via_slot(CacheSlot& slot, std::optional<F>& closure) {
  runtime::ReaderLock read_lock(slot.lock);
  if (auto unopened = read_cache_detail::unopened_slot_read<T>(slot.state.kind)) {
    return *std::move(unopened);
  }
  OpenReader& reader = *slot.state.reader;
  runtime::ScopedLock connection_lock(reader.mutex);
  if (!closure) read_cache_detail::abort_invariant(read_cache_detail::kEmptyClosureMessage);
  // The closure is released right after it ran, so whatever it owns goes with it.
  auto outcome = [&](Connection& connection) {
    F work = std::move(*closure);
    closure.reset();
    return work(connection);
  }(reader.connection);
  return read_cache_detail::closure_done<T>(std::move(outcome));
}

SlotRead<SlotSnapshot> read_snapshot_via_slot(CacheSlot& slot,
                                              std::optional<SnapshotClosure>& closure);

void trim_read_cache(ReadCache& cache, std::string_view world);
bool remove_slot_if_same(ReadCache& cache, std::string_view world, const SlotRef& slot);
void warn_retry_budget_exhausted(std::string_view world, std::string_view mode);

// Opens the reader connection of a new slot whose write lock the caller holds, and releases
// that lock. Success leaves the slot Open. On failure the slot is evicted, unlocked and taken out
// of the map, `open_fails` grows, and the read's result is returned: none when the open failed
// with SQLITE_CANTOPEN and the file is now absent, else the error.
Result<void, std::optional<DbError>> open_reader_connection(ReadCache& cache,
                                                            std::string_view world,
                                                            const SlotRef& slot,
                                                            const std::filesystem::path& path)
    RELEASE(slot->lock);
// "PRAGMA cache_size=-200": a page cache of about 200 KiB per reader.
Result<void, DbError> set_reader_cache_size(Connection& connection);

// The fallback loop: no hit, miss or capped counting, no capacity or existence check, and a slot
// that it created itself is closed and dropped after its read.
template <class F, class Invoke>
auto transient_slot_read(ReadCache& cache, const std::filesystem::path& path,
                         std::string_view world, F closure, Invoke invoke)
    -> SlotResult<
        typename std::invoke_result_t<Invoke&, CacheSlot&, std::optional<F>&>::value_type> {
  using T = typename std::invoke_result_t<Invoke&, CacheSlot&, std::optional<F>&>::value_type;
  using Kind = typename SlotRead<T>::Kind;
  std::optional<F> closure_slot(std::move(closure));
  for (int attempt = 0; attempt < kTransientReadAttempts; ++attempt) {
    SlotRef slot = read_cache_detail::find_slot(cache, world);
    bool created = false;
    if (!slot) {
      auto claimed = read_cache_detail::claim_slot(cache, world, path);
      if (!claimed.slot) {
        return read_cache_detail::open_failure_result<T>(std::move(claimed.open_error));
      }
      slot = std::move(claimed.slot);
      created = claimed.created;
    }
    read_cache_detail::touch_slot(cache, *slot);
    SlotRead<T> read = invoke(*slot, closure_slot);
    if (read.kind() == Kind::Done) {
      SlotResult<T> result = read.take_result();
      if (!result) return result;
      if (created) read_cache_detail::close_transient_slot(cache, world, slot);
      trim_read_cache(cache, world);
      return result;
    }
    if (read.kind() == Kind::Evicted) remove_slot_if_same(cache, world, slot);
  }
  warn_retry_budget_exhausted(world, kTransientMode);
  return Err{DbError::sqlite(kSqliteBusy, "read cache " + std::string(kTransientMode) +
                                              " retry budget exhausted for " + std::string(world))};
}

// A world's database path, built only when a read needs it: most reads find an open slot and
// never do.
class LazyWorldPath {
 public:
  LazyWorldPath(const std::filesystem::path& data_root, std::string_view world)
      : data_root_(data_root), world_(world) {}
  const std::filesystem::path& get() const;

 private:
  const std::filesystem::path& data_root_;
  std::string_view world_;
  mutable std::optional<std::filesystem::path> path_;
};

namespace read_cache_detail {
inline const std::filesystem::path& db_path_of(const std::filesystem::path& path) { return path; }
inline const std::filesystem::path& db_path_of(const LazyWorldPath& path) { return path.get(); }
}  // namespace read_cache_detail

// The tracked loop: counts hits, misses and capped reads, checks the database file before it
// creates a slot, evicts at a full cache, and hands the closure to `fallback` (cache, path,
// world, closure) when the cache is full of slots it cannot evict or its budget runs out. `path`
// is the database path or a LazyWorldPath.
template <class F, class Invoke, class Fallback, class Path>
auto tracked_slot_read(ReadCache& cache, std::string_view world, const Path& path, F closure,
                       Invoke invoke, Fallback fallback)
    -> SlotResult<
        typename std::invoke_result_t<Invoke&, CacheSlot&, std::optional<F>&>::value_type> {
  using T = typename std::invoke_result_t<Invoke&, CacheSlot&, std::optional<F>&>::value_type;
  using Kind = typename SlotRead<T>::Kind;
  std::optional<F> closure_slot(std::move(closure));
  bool miss_counted = false;
  bool capped_counted = false;
  for (int attempt = 0; attempt < kTrackedReadAttempts; ++attempt) {
    if (SlotRef slot = read_cache_detail::find_slot(cache, world)) {
      read_cache_detail::touch_slot(cache, *slot);
      SlotRead<T> read = invoke(*slot, closure_slot);
      if (read.kind() == Kind::Done) {
        SlotResult<T> result = read.take_result();
        if (!result) return result;
        trim_read_cache(cache, world);
        slots_of(cache).hits.fetch_add(1, std::memory_order_relaxed);
        return result;
      }
      if (read.kind() == Kind::Evicted) remove_slot_if_same(cache, world, slot);
      continue;
    }

    if (!miss_counted) {
      slots_of(cache).misses.fetch_add(1, std::memory_order_relaxed);
      miss_counted = true;
    }
    if (cache.entry_count() >= slots_of(cache).max_entries) {
      if (!capped_counted) {
        slots_of(cache).capped.fetch_add(1, std::memory_order_relaxed);
        capped_counted = true;
      }
      if (evict_idle_slot(cache, world)) continue;
      if (!closure_slot) {
        read_cache_detail::abort_invariant(read_cache_detail::kFallbackWithoutClosureMessage);
      }
      return fallback(cache, read_cache_detail::db_path_of(path), world, std::move(*closure_slot));
    }
    if (read_cache_detail::database_file_absent(read_cache_detail::db_path_of(path)))
      return std::optional<T>{};

    auto claimed = read_cache_detail::claim_slot(cache, world, read_cache_detail::db_path_of(path));
    if (!claimed.slot) {
      return read_cache_detail::open_failure_result<T>(std::move(claimed.open_error));
    }
    read_cache_detail::touch_slot(cache, *claimed.slot);
    SlotRead<T> read = invoke(*claimed.slot, closure_slot);
    if (read.kind() == Kind::Done) {
      SlotResult<T> result = read.take_result();
      if (result) trim_read_cache(cache, world);
      return result;
    }
    if (read.kind() == Kind::Evicted) remove_slot_if_same(cache, world, claimed.slot);
  }
  warn_retry_budget_exhausted(world, kTrackedMode);
  if (!closure_slot) {
    read_cache_detail::abort_invariant(read_cache_detail::kBudgetWithoutClosureMessage);
  }
  return fallback(cache, read_cache_detail::db_path_of(path), world, std::move(*closure_slot));
}

// The snapshot read through the transient loop.
SlotResult<SlotSnapshot> read_snapshot_with_fallback(ReadCache& cache,
                                                     const std::filesystem::path& path,
                                                     std::string_view world);

// The strict chain walk of one world, run on a slot's connection. Owns its key copy.
struct AuditClosure {
  SecretBuffer key;
  Result<ChainVerdict, DbError> operator()(Connection& connection);
};

SlotRead<ChainVerdict> verify_audit_via_slot(CacheSlot& slot, std::optional<AuditClosure>& closure);

// The audit walk through the transient loop.
SlotResult<ChainVerdict> verify_audit_with_fallback(ReadCache& cache,
                                                    const std::filesystem::path& path,
                                                    std::string_view world, AuditClosure closure);

}  // namespace quarnel_core
