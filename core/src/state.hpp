// The engine's shared state and the per-world write locks. The delete ledger's writer, which
// the state holds, is delete_ledger's.
//
// `EngineState` is built once by `open_engine` and never replaced; it changes only through its
// shared members, each of which carries its own synchronisation. Every member that a blocking
// job may need on its own (counters, volatile store, ledger writer, read cache) is a separately
// reference-counted object, so such a job carries only the piece it uses.
//
// Lock order: a world's lock first (the only lock ever held across a suspension); under it the
// read-cache, volatile-store, replay-ring, broadcast and ledger-writer locks are each taken and
// released on their own. The ledger writer's mutex is taken only on blocking-pool threads and is
// held through SQLite's busy waits. Nothing here answers a client.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "delete_ledger.hpp"
#include "engine_types.hpp"
#include "ledger_write_error.hpp"
#include "listen_hub.hpp"
#include "read_cache.hpp"
#include "result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/sharded_map.hpp"
#include "runtime/watch_channel.hpp"
#include "secret.hpp"
#include "sqlite.hpp"
#include "tokens.hpp"
#include "volatile_store.hpp"

namespace quarnel_core {

class WriterCache;

// The held lock of one world. Shares ownership of the world's mutex (not of the map entry) and
// hands the lock to the next waiter when released.
class WorldLockGuard {
 public:
  explicit WorldLockGuard(runtime::AsyncMutexGuard guard) : guard_(std::move(guard)) {}
  WorldLockGuard(WorldLockGuard&&) noexcept = default;
  WorldLockGuard& operator=(WorldLockGuard&&) noexcept = default;
  WorldLockGuard(const WorldLockGuard&) = delete;
  WorldLockGuard& operator=(const WorldLockGuard&) = delete;

 private:
  runtime::AsyncMutexGuard guard_;
};

class EngineState {
 public:
  // A watch receiver has no empty state, so it is given here; `open_engine` fills the rest.
  explicit EngineState(runtime::WatchReceiver<bool> receiver)
      : shutdown_receiver(std::move(receiver)) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  std::optional<std::uint64_t> max_storage_bytes;
  std::filesystem::path data_root;
  SecretBuffer key;
  TokenSet tokens;
  std::shared_ptr<VolatileStore> volatile_store;
  std::shared_ptr<std::atomic<std::uint64_t>> storage_used;
  std::shared_ptr<std::atomic<std::uint64_t>> world_count;
  std::shared_ptr<std::atomic<bool>> ledger_exists;
  std::shared_ptr<ListenHub> listen_hub;
  runtime::WatchReceiver<bool> shutdown_receiver;  // keeps the version it has seen: the initial one
  std::shared_ptr<runtime::ShardedMap<std::string, std::shared_ptr<runtime::AsyncMutex>>>
      world_locks;
  std::shared_ptr<LedgerWriter> ledger_writer;
  std::shared_ptr<ReadCache> read_cache;
  // Writer connections kept between writes of persisted worlds; used only under the world's lock.
  // Whatever removes a world's files discards its writer first, under that lock, on the blocking
  // pool (closing may checkpoint the world's log).
  std::shared_ptr<WriterCache> writer_cache;
  std::uint64_t max_world_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  // The longest directory name a persisted world can have under the data root
  // (`world_dir_name_max`); `open_engine` measures it.
  std::size_t longest_world_dir_name = NAME_MAX;
  // Where blocking jobs (ledger writes, the database steps of persisted writes) run; set from
  // `EngineConfig::blocking_pool`. Must outlive every such job. Null means no pool: ledger writes
  // then fail with `Worker`, and persisted writes run on the calling thread.
  boost::asio::thread_pool* blocking_pool = nullptr;

  // Releases the secrets first (data root, tokens, key), then the shared members in field order.
  ~EngineState();

  // Waits, without blocking a thread, until this caller holds `world`'s lock; waiters are served
  // in arrival order. The map entry is created on first use and never removed. An abandoned wait
  // leaves the queue and takes nothing. `world` is copied before the first suspension.
  boost::asio::awaitable<WorldLockGuard> lock_world(std::string_view world) const;

  // Appends `event` to the delete ledger on the blocking pool; the new event's HMAC or the error.
  // A job that never completes gives `Worker`, and its record (key copy included) is wiped.
  boost::asio::awaitable<Result<std::string, LedgerWriteError>> append_ledger_event(
      DeleteLedgerEvent event) const;

  // Closes one connection kept between operations, for a step that ran out of file descriptors:
  // an idle reader of a world other than `world`, else the least recently returned kept writer.
  // False when there was none to close.
  bool release_kept_connection(std::string_view world) const;
};

// Whether `world` can exist: a volatile world always can, a persisted one only when its directory
// name fits under the data root (`world_dir_name_fits`). Reads answer a world that cannot as
// absent, and the write surfaces refuse it, before anything touches the disk.
bool world_storable(const EngineState& state, std::string_view world);

// A fresh buffer holding exactly the audit key's bytes (capacity equal to length).
SecretBuffer copy_audit_key(const EngineState& state);

// The read of one world through the engine's read cache (`read_world_cached` of read_cache): a
// world that cannot be stored is absent without a look at the disk, and a read that ran out of
// file descriptors is tried once more after a kept connection was closed to make room.
SlotResult<StoredWorld> read_world_cached(const EngineState& state, std::string_view world);

// Drops the world's read-cache slot (`invalidate_cached_world` of read_cache).
void invalidate_cached_world(const EngineState& state, std::string_view world);

}  // namespace quarnel_core
