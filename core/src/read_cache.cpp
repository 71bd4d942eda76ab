/*
 * Keeps one read connection per persistent world in a sharded map of slots. Each slot has a shared
 * lock and a state that is Opening, Open, Evicted or Tombstone. claim_slot inserts a slot already
 * write-locked and opens its connection before unlocking it. Snapshot reads run under the slot's
 * shared lock, and reads that queue for a busy connection join a SnapshotFlight that shares one
 * transaction's result. trim_read_cache evicts least-recently-used idle slots, sampled from a
 * rotating cursor, when the entry hint exceeds the limit. Volatile worlds are read from the
 * volatile store and never get slots.
 */
#include "read_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "digest.hpp"
#include "events.hpp"
#include "path.hpp"
#include "read_cache_slots.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"

namespace quarnel_core {

namespace {

// Candidates examined per eviction attempt. The cursor advances by this amount, so successive
// attempts sample different stretches of the map.
constexpr std::uint64_t kEvictionSample = 8;
// Bounds the evictions one trim call performs, so a reader cannot keep evicting while others keep
// inserting.
constexpr int kTrimRounds = 16;

// Ticks start at 1 and only grow. They order slots by last use for eviction.
std::uint64_t next_tick(ReadCache& cache) {
  return slots_of(cache).tick.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// SlotState ---

void SlotState::retire() {
  // retire and evict differ only in the resulting kind, which readers use to tell a removed world
  // from a connection that was merely closed.
  reader.reset();
  kind = SlotStateKind::Tombstone;
}

void SlotState::evict() {
  reader.reset();
  kind = SlotStateKind::Evicted;
}

// ReadCache ---

ReadCacheSlots& slots_of(ReadCache& cache) { return *cache.slots_; }

ReadCache::ReadCache(std::uint64_t entry_limit)
    : slots_(std::make_unique<ReadCacheSlots>(entry_limit)) {}

ReadCache::~ReadCache() = default;

// This is the map's own size. entries_hint is a separate atomic counter kept beside it.
std::uint64_t ReadCache::entry_count() const { return slots_->map.size(); }

ReadCache::Stats ReadCache::stats() const {
  ReadCacheSlots& slots = *slots_;
  Stats stats;
  stats.entries = entry_count();
  // Slots being opened, evicted or tombstoned right now are left out rather than waited for.
  slots.map.visit([&](const std::string&, const SlotRef& slot) {
    if (slot->lock.try_lock_shared()) {
      if (slot->state.kind == SlotStateKind::Tombstone) ++stats.tombstones;
      slot->lock.unlock_shared();
    }
    return true;
  });
  // Each counter is loaded separately with relaxed ordering, so the figures need not be consistent
  // with one another.
  stats.hits = slots.hits.load(std::memory_order_relaxed);
  stats.misses = slots.misses.load(std::memory_order_relaxed);
  stats.capped = slots.capped.load(std::memory_order_relaxed);
  stats.evictions = slots.evictions.load(std::memory_order_relaxed);
  stats.open_fails = slots.open_fails.load(std::memory_order_relaxed);
  stats.max_entries = slots.max_entries;
  return stats;
}

// Puts a Tombstone in place of whatever slot the world has, so reads arriving afterwards find the
// tombstone rather than the old connection.
void ReadCache::install_tombstone(std::string_view world) {
  auto tombstone = std::make_shared<CacheSlot>(SlotStateKind::Tombstone, next_tick(*this));
  std::optional<SlotRef> replaced = slots_->map.insert_or_replace(std::string(world), tombstone);
  // The hint grows only when no entry existed; replacing an entry keeps the count unchanged.
  if (!replaced) slots_->entries_hint.fetch_add(1, std::memory_order_relaxed);
  // A replaced entry that holds a null slot has nothing to retire.
  if (!replaced || !*replaced) return;
  // Waits for every read in progress on the replaced slot, and for its opener.
  runtime::ScopedLock write_lock((*replaced)->lock);
  (*replaced)->state.retire();
}

// Internals shared with the templates ---

namespace read_cache_detail {

// Prints the message to stderr and aborts. It is called where going on would break a slot
// invariant, such as a missing closure.
void abort_invariant(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// A null SlotRef means the world has no slot.
SlotRef find_slot(ReadCache& cache, std::string_view world) {
  auto found = slots_of(cache).map.get(std::string(world));
  return found ? std::move(*found) : nullptr;
}

void touch_slot(ReadCache& cache, CacheSlot& slot) {
  // Eviction picks the smallest last_use first, so this makes the slot the last candidate.
  slot.last_use.store(next_tick(cache), std::memory_order_relaxed);
}

// True only when the file is confirmed absent. An error from exists, such as a permission failure,
// counts as not absent.
bool database_file_absent(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  return !exists && !ec;
}

// If another slot already holds the key, it is returned with false so the caller reads through it.
// If this call inserted the slot, the connection is opened here. A failed open returns a null slot
// with the error, and by then the slot is already out of the map.
ClaimedSlot claim_slot(ReadCache& cache, std::string_view world,
                       const std::filesystem::path& path) {
  auto fresh = std::make_shared<CacheSlot>(SlotStateKind::Opening, next_tick(cache));
  // Locked before anyone else can reach it: readers that find it wait for the open to end.
  fresh->lock.lock();
  // insert_or_get keeps an existing entry, so two concurrent claims never both open a connection
  // for one world.
  auto [slot, inserted] = slots_of(cache).map.insert_or_get(std::string(world), fresh);
  if (inserted) slots_of(cache).entries_hint.fetch_add(1, std::memory_order_relaxed);
  if (!inserted) {
    // The losing fresh slot was never visible to others, so unlocking and dropping it is enough.
    fresh->lock.unlock();
    return {std::move(slot), false, std::nullopt};
  }
  // open_reader_connection releases the lock taken above, on success and on failure alike.
  auto opened = open_reader_connection(cache, world, fresh, path);
  if (!opened) return {nullptr, false, std::move(opened).error()};
  return {std::move(fresh), true, std::nullopt};
}

void close_transient_slot(ReadCache& cache, std::string_view world, const SlotRef& slot) {
  {
    // Evicting under the write lock lets reads in progress finish first. The entry is then removed
    // only if it is still this slot.
    runtime::ScopedLock write_lock(slot->lock);
    slot->state.evict();
  }
  remove_slot_if_same(cache, world, slot);
}

}  // namespace read_cache_detail

// Opening ---

Result<void, DbError> set_reader_cache_size(Connection& connection) {
  // SQLite reads a negative cache_size as kibibytes, so each reader connection's page cache is
  // limited to about 200 KiB.
  return connection.execute_batch("PRAGMA cache_size=-200");
}

Result<void, std::optional<DbError>> open_reader_connection(ReadCache& cache,
                                                            std::string_view world,
                                                            const SlotRef& slot,
                                                            const std::filesystem::path& path) {
  auto opened = [&]() -> Result<Connection, DbError> {
    // Every use of the connection holds the reader's mutex or the slot's write lock.
    auto connection = open_world_db_for_reading(path, kOpenNoMutex);
    if (!connection) return connection;
    // The busy timeout makes a read wait briefly for a writer's lock instead of failing at once.
    if (auto set = connection->set_busy_timeout(kReaderBusyTimeoutMs); !set) {
      return Err{std::move(set).error()};
    }
    if (auto set = set_reader_cache_size(*connection); !set) return Err{std::move(set).error()};
    return connection;
  }();
  // On success the slot becomes Open, and unlocking wakes the readers that were waiting on the
  // open.
  if (opened) {
    slot->state.reader = std::make_unique<OpenReader>(std::move(*opened));
    slot->state.kind = SlotStateKind::Open;
    slot->lock.unlock();
    return {};
  }
  DbError error = std::move(opened).error();
  // Evicted, not a tombstone: reads that waited for this open try again on their own, since an
  // open that failed says nothing of whether the world exists.
  slot->state.evict();
  slot->lock.unlock();
  // Removed only if the map still holds this exact slot, so a newer slot installed for the world
  // meanwhile survives.
  remove_slot_if_same(cache, world, slot);
  slots_of(cache).open_fails.fetch_add(1, std::memory_order_relaxed);
  // A cannot-open error with the file confirmed absent is reported as an empty error, meaning the
  // world does not exist. Any other failure carries the DbError.
  if (error.is_sqlite() && error.primary_code() == kSqliteCantOpen &&
      read_cache_detail::database_file_absent(path)) {
    return Err{std::optional<DbError>{}};
  }
  return Err{std::optional<DbError>{std::move(error)}};
}

// Eviction ---

bool remove_slot_if_same(ReadCache& cache, std::string_view world, const SlotRef& slot) {
  // Compares slot identity, not only the key: a tombstone or fresh slot that replaced this one
  // under the same key is left in place.
  const bool removed = slots_of(cache).map.remove_if(
      std::string(world), [&](const SlotRef& held) { return held.get() == slot.get(); });
  // entries_hint moves only on successful inserts and removals, which keeps it close to the map's
  // size.
  if (removed) slots_of(cache).entries_hint.fetch_sub(1, std::memory_order_relaxed);
  return removed;
}

bool evict_idle_slot(ReadCache& cache, std::string_view world) {
  const std::uint64_t entries = cache.entry_count();
  if (entries == 0) return false;
  // The start wraps modulo the current count. Example: with 20 entries and the cursor at 24,
  // sampling begins at position 4, and the cursor moves on to 32.
  const std::uint64_t start =
      slots_of(cache).evict_cursor.fetch_add(kEvictionSample, std::memory_order_relaxed) % entries;

  struct Candidate {
    std::string world;
    std::uint64_t last_use;
    SlotRef slot;
  };
  // Each candidate keeps its own SlotRef, so a slot removed from the map meanwhile stays valid
  // while it is inspected.
  std::vector<Candidate> sample;
  sample.reserve(kEvictionSample);
  // The world being read is never a candidate, so a trim does not evict the slot its own caller is
  // using. Returning false ends the shard visit once eight candidates are taken.
  auto take = [&](const std::string& key, const SlotRef& slot) {
    if (key != world) {
      sample.push_back({key, slot->last_use.load(std::memory_order_relaxed), slot});
    }
    return sample.size() < kEvictionSample;
  };
  // The start is a position in the map's order; the shards before the one that holds it are
  // passed by their sizes, so that finding it does not walk thousands of entries.
  const std::size_t shards = slots_of(cache).map.shard_count();
  std::size_t first = 0;
  // Example: shard sizes 5, 3 and 7 with start 6. Shard 0 is passed and skip becomes 1. Shard 1
  // holds the start, so first is 1 and skip is 1.
  std::uint64_t skip = start;
  for (; first < shards; ++first) {
    const std::size_t size = slots_of(cache).map.shard_size(first);
    if (skip < size) break;
    skip -= size;
  }
  if (first == shards) {  // the map shrank meanwhile
    first = 0;
    skip = 0;
  }
  // From the start to the end of the map, then from its beginning back to the start.
  for (std::size_t shard = first; shard < shards && sample.size() < kEvictionSample; ++shard) {
    const std::uint64_t from = shard == first ? skip : 0;
    std::uint64_t index = 0;
    slots_of(cache).map.visit_shard(shard, [&](const std::string& key, const SlotRef& slot) {
      if (index++ < from) return true;
      return take(key, slot);
    });
  }
  // The wrap-around pass stops at the start position in the first shard, so the two passes
  // together cover the map once.
  for (std::size_t shard = 0; shard <= first && sample.size() < kEvictionSample; ++shard) {
    const std::uint64_t until = shard == first ? skip : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t index = 0;
    slots_of(cache).map.visit_shard(shard, [&](const std::string& key, const SlotRef& slot) {
      if (index++ >= until) return false;
      return take(key, slot);
    });
  }
  // Oldest last_use first. The sort is stable, so equal ticks keep their visiting order.
  std::stable_sort(sample.begin(), sample.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });

  for (const Candidate& candidate : sample) {
    CacheSlot& slot = *candidate.slot;
    // A slot whose lock is held by a reader or an opener is skipped rather than waited for. A slot
    // that is not Open is left unchanged.
    if (!slot.lock.try_lock()) continue;
    const bool open = slot.state.kind == SlotStateKind::Open;
    if (open) slot.state.evict();
    slot.lock.unlock();
    if (!open) continue;
    // At most one eviction per call. If another thread already removed or replaced the entry, the
    // slot stays Evicted and the next candidate is tried.
    if (remove_slot_if_same(cache, candidate.world, candidate.slot)) {
      slots_of(cache).evictions.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void trim_read_cache(ReadCache& cache, std::string_view world) {
  // Counting every shard on each read would make all readers share the shard locks' cache lines;
  // the hint is enough to see that a cache within its limit needs nothing.
  const std::int64_t hint = slots_of(cache).entries_hint.load(std::memory_order_relaxed);
  // The hint only triggers the work. The loop below checks the exact count again before each
  // eviction.
  if (hint <= 0 || static_cast<std::uint64_t>(hint) <= slots_of(cache).max_entries) return;
  for (int round = 0; round < kTrimRounds; ++round) {
    if (cache.entry_count() <= slots_of(cache).max_entries) return;
    // Stops as soon as a sample yields no slot that can be evicted.
    if (!evict_idle_slot(cache, world)) return;
  }
}

void warn_retry_budget_exhausted(std::string_view world, std::string_view mode) {
  // The event and its string copies are built only when events are enabled.
  if (!events_enabled()) return;
  emit_event(Event{"quarnel_core::read_cache",
                   EventLevel::Warn,
                   "read cache retry budget exhausted; falling back",
                   {{"world", std::string(world)}, {"mode", std::string(mode)}}});
}

// The snapshot read ---

namespace {

// The body and content type at the transaction's version: the body `last` still watches when it
// was read at `head`, else the stored one, which `last` then watches.
Result<void, DbError> read_body_and_type(Connection& connection,
                                         const std::optional<std::string>& head, LastBody& last,
                                         SlotSnapshot& snapshot) {
  std::shared_ptr<const std::string> shared;
  // The remembered body is reused only when this transaction's chain head equals the one recorded
  // with it and the weak pointer still finds the body alive. Otherwise the blob is read from the
  // database.
  if (head && last.head_hmac == *head) shared = last.body.lock();
  auto meta =
      connection.prepare_cached(shared ? "SELECT content_type FROM stage_meta WHERE id=1"
                                       : "SELECT content_type, body FROM stage_meta WHERE id=1");
  if (!meta) return Err{std::move(meta).error()};
  auto row = meta->step();
  if (!row) return Err{std::move(row).error()};
  // A missing stage_meta row is an error, not an absent world.
  if (!*row) return Err{DbError::no_row()};
  auto content_type = meta->column_text(0);
  if (!content_type) return Err{std::move(content_type).error()};
  snapshot.content_type = std::move(*content_type);
  if (!shared) {
    auto body = meta->column_blob(1);
    if (!body) return Err{std::move(body).error()};
    shared = std::make_shared<const std::string>(std::move(*body));
    // Without a chain head there is no version to key the body on, so it is not remembered.
    if (head) last = LastBody{*head, shared};
  }
  snapshot.body = std::move(shared);
  return {};
}

}  // namespace

Result<SlotSnapshot, DbError> SnapshotClosure::operator()(Connection& connection,
                                                          LastBody& last) const {
  // The deferred transaction makes the head, body, type and headers all come from one snapshot of
  // the database.
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{std::move(transaction).error()};
  SlotSnapshot snapshot;
  auto head = read_chain_head_hmac(connection);
  if (head) {
    snapshot.head_hmac = std::move(*head);
  } else if (head.error().kind != DbError::Kind::NoRow) {
    return Err{std::move(head).error()};
  }
  if (auto read = read_body_and_type(connection, snapshot.head_hmac, last, snapshot); !read) {
    return Err{std::move(read).error()};
  }
  auto headers = read_meta_headers(connection);
  if (!headers) return Err{std::move(headers).error()};
  snapshot.headers = *std::move(headers);
  if (auto committed = transaction->commit(); !committed) return Err{std::move(committed).error()};
  return snapshot;
}

namespace {

SlotRead<SlotSnapshot> snapshot_done(Result<SlotSnapshot, DbError> outcome) {
  return read_cache_detail::closure_done<SlotSnapshot>(std::move(outcome));
}

Result<SlotSnapshot, DbError> run_on_connection(OpenReader& reader, SnapshotClosure& work) {
  // Every use of the connection requires the reader's mutex.
  runtime::ScopedLock connection_lock(reader.mutex);
  return work(reader.connection, reader.last_body);
}

}  // namespace

SlotRead<SlotSnapshot> read_snapshot_via_slot(CacheSlot& slot,
                                              std::optional<SnapshotClosure>& closure) {
  // As invoke_via_slot, except that reads waiting for the connection share a transaction (see
  // SnapshotFlight).
  runtime::ReaderLock read_lock(slot.lock);
  if (auto unopened = read_cache_detail::unopened_slot_read<SlotSnapshot>(slot.state.kind)) {
    return *std::move(unopened);
  }
  OpenReader& reader = *slot.state.reader;
  if (!closure) read_cache_detail::abort_invariant(read_cache_detail::kEmptyClosureMessage);
  // Moved out of the caller's optional so the closure runs at most once through this slot.
  SnapshotClosure work = *closure;
  closure.reset();

  SharedSnapshot& shared = reader.shared;
  // flights_lock guards shared.next, which is the flight that will run next.
  runtime::UniqueLock flights_lock(shared.mutex);
  // A pending flight means another read is already waiting to run the next transaction. This read
  // joins it and reuses its result.
  std::shared_ptr<SnapshotFlight> flight = shared.next;
  if (flight) {
    flights_lock.unlock();
    flight->wait();
    // No published result means the leader's transaction failed. The joiner then runs its own
    // transaction on the connection.
    if (!flight->result) return snapshot_done(run_on_connection(reader, work));
    return SlotRead<SlotSnapshot>::done(std::optional<SlotSnapshot>(*flight->result));
  }
  if (reader.mutex.try_lock()) {
    // The connection is free, so no read waits: there is nobody to share with.
    flights_lock.unlock();
    // Adopts the mutex taken by try_lock so that it is released on return.
    runtime::UniqueLock connection_lock(reader.mutex, std::adopt_lock);
    return snapshot_done(work(reader.connection, reader.last_body));
  }

  // This read leads the next flight: reads arriving until its transaction begins join it.
  flight = std::make_shared<SnapshotFlight>();
  shared.next = flight;
  flights_lock.unlock();
  // The joined reads are released whichever way this read ends, and after the connection.
  struct FinishFlight {
    SnapshotFlight* flight;
    void now() {
      if (flight != nullptr) std::exchange(flight, nullptr)->finish();
    }
    ~FinishFlight() { now(); }
  } finish{flight.get()};
  // While this read waits for the connection, other reads join its flight through shared.next.
  runtime::UniqueLock connection_lock(reader.mutex);
  flights_lock.lock();
  // Clearing next closes the flight to newcomers before the transaction begins, so each joiner
  // gets state at least as new as when it arrived.
  shared.next.reset();
  // Each joiner holds one reference and no read can join after the reset, so a count above one
  // means at least one read is waiting.
  const bool joined = flight.use_count() > 1;
  flights_lock.unlock();
  // Reads arriving during this transaction start the next flight rather than joining this one.
  Result<SlotSnapshot, DbError> outcome = work(reader.connection, reader.last_body);
  if (!joined || !outcome) {
    // A read that is alone or has failed returns its outcome directly. Woken joiners that find no
    // result retry on their own.
    connection_lock.unlock();
    finish.now();
    return snapshot_done(std::move(outcome));
  }
  // The result is shared as an immutable value, which each joiner copies after waking.
  auto result = std::make_shared<const SlotSnapshot>(std::move(*outcome));
  flight->result = result;
  connection_lock.unlock();
  finish.now();
  // Copied outside the mutex, so that the next transaction can begin meanwhile.
  return SlotRead<SlotSnapshot>::done(std::optional<SlotSnapshot>(*result));
}

SlotResult<SlotSnapshot> read_snapshot_with_fallback(ReadCache& cache,
                                                     const std::filesystem::path& path,
                                                     std::string_view world) {
  return transient_slot_read(cache, path, world, SnapshotClosure{}, read_snapshot_via_slot);
}

// The world read ---

const std::filesystem::path& LazyWorldPath::get() const {
  // Computed on the first call and kept for later calls.
  if (!path_) path_.emplace(world_db_path(data_root_, world_));
  return *path_;
}

SlotResult<StoredWorld> read_world_cached(ReadCache& cache, const VolatileStore& volatile_store,
                                          const std::filesystem::path& data_root,
                                          std::string_view world) {
  // Volatile worlds are answered from the in-memory store, and their entity tag is "sha256-"
  // followed by the stored digest.
  if (is_volatile_namespace(world)) {
    std::optional<VolatileEntry> entry = volatile_store.snapshot(world);
    // An absent world is an empty optional, not an error.
    if (!entry) return std::optional<StoredWorld>{};
    return std::optional<StoredWorld>(StoredWorld{
        std::make_shared<const std::string>(std::move(entry->body)), std::move(entry->content_type),
        std::move(entry->headers), "sha256-" + entry->sha256});
  }
  const LazyWorldPath path(data_root, world);
  auto read =
      tracked_slot_read(cache, world, path, SnapshotClosure{}, read_snapshot_via_slot,
                        [](ReadCache& c, const std::filesystem::path& p, std::string_view w,
                           SnapshotClosure&&) { return read_snapshot_with_fallback(c, p, w); });
  if (!read) return Err{std::move(read).error()};
  // An empty read means the world does not exist.
  if (!*read) return std::optional<StoredWorld>{};
  SlotSnapshot& snapshot = **read;
  // A world with a chain head gets an "hmac-" tag built from it. Without one, the tag is the body
  // digest in the same "sha256-" form that etag_for_body produces.
  std::string etag =
      snapshot.head_hmac ? "hmac-" + *snapshot.head_hmac : "sha256-" + sha256_hex(*snapshot.body);
  return std::optional<StoredWorld>(StoredWorld{std::move(snapshot.body),
                                                std::move(snapshot.content_type),
                                                std::move(snapshot.headers), std::move(etag)});
}

void invalidate_cached_world(ReadCache& cache, std::string_view world) {
  // Volatile worlds never have slots, so there is nothing to drop.
  if (is_volatile_namespace(world)) return;
  // Only the map entry goes. A read already holding the slot keeps using it until it is done, and
  // the next read claims a fresh slot.
  if (slots_of(cache).map.remove(std::string(world))) {
    slots_of(cache).entries_hint.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The audit walk ---

Result<ChainVerdict, DbError> AuditClosure::operator()(Connection& connection) {
  Result<ChainVerdict, DbError> verdict = [&]() -> Result<ChainVerdict, DbError> {
    auto events = connection.prepare(kChainEventsQuery);
    if (!events) return Err{std::move(events).error()};
    auto headers = connection.prepare(kChainHeadersQuery);
    if (!headers) return Err{std::move(headers).error()};
    return verify_chain_streams(*events, *headers, key.view(), /*allow_empty=*/false);
  }();
  // The key is cleared after the walk, whether or not the walk succeeded.
  key.reset();
  return verdict;
}

SlotRead<ChainVerdict> verify_audit_via_slot(CacheSlot& slot,
                                             std::optional<AuditClosure>& closure) {
  return invoke_via_slot<ChainVerdict>(slot, closure);
}

SlotResult<ChainVerdict> verify_audit_with_fallback(ReadCache& cache,
                                                    const std::filesystem::path& path,
                                                    std::string_view world, AuditClosure closure) {
  return transient_slot_read(cache, path, world, std::move(closure), verify_audit_via_slot);
}

SlotResult<ChainVerdict> verify_chain_cached(ReadCache& cache,
                                             const std::filesystem::path& data_root,
                                             std::string_view world, SecretBuffer key) {
  // The path is computed up front here, unlike the snapshot read's LazyWorldPath.
  const std::filesystem::path path = world_db_path(data_root, world);
  return tracked_slot_read(cache, world, path, AuditClosure{std::move(key)}, verify_audit_via_slot,
                           verify_audit_with_fallback);
}

}  // namespace quarnel_core
