// The engine's shared state, the per-world write locks and the delete-ledger writer.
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
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audit_chain.hpp"
#include "engine_types.hpp"
#include "listen_hub.hpp"
#include "result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast_channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sharded_map.hpp"
#include "runtime/watch_channel.hpp"
#include "secret.hpp"
#include "sqlite.hpp"
#include "tokens.hpp"
#include "volatile_store.hpp"

namespace quarnel_core {

class ReadCache;
class WriterCache;

// The delete ledger's world.
inline constexpr std::string_view kDeleteLedgerWorld = "var/log/deletes";

// The retained events for replay, oldest first; at most `listen_replay_max` of them.
struct ReplayRing {
  runtime::Mutex mutex;
  std::deque<ListenEvent> events GUARDED_BY(mutex);
};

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

// One record for the delete ledger. Releasing it, whether or not it was written, wipes the key
// copy.
struct DeleteLedgerEvent {
  std::string target;       // the deleted world's path text
  std::string body_sha256;  // lowercase hex SHA-256 of the deleted body
  std::string content_type;
  HeaderPairs headers;
  SecretBuffer key;  // a private copy of the audit key (`copy_audit_key`)
  std::string_view world = kDeleteLedgerWorld;
  std::string_view event_type;  // "delete_intent", "delete_commit" or "delete_commit_failed"
  std::int64_t size = 0;
};

// Writer of the delete ledger: one long-lived connection, opened by the first ledger write.
struct LedgerWriter {
  runtime::Mutex mutex;
  std::optional<Connection> conn GUARDED_BY(mutex);  // empty until the first successful open
  std::atomic<std::uint64_t> inits{0};  // successful opens of `conn`; incremented under `mutex`
  // Set by the first successful append of the process. Until then an empty chain is accepted
  // while the ledger database is pristine, so a failed first DELETE does not make every later one
  // fail.
  bool appended GUARDED_BY(mutex) = false;
};

// The error of a ledger write. Kind values are fixed.
class LedgerWriteError {
 public:
  enum class Kind : std::uint8_t {
    Audit = 0,   // the append failed or the ledger's chain did not verify
    Sqlite = 1,  // the ledger database could not be opened or created
    Worker = 2,  // the blocking job did not complete
  };

  static LedgerWriteError audit(AuditError error) { return LedgerWriteError(std::move(error)); }
  static LedgerWriteError sqlite(DbError error) { return LedgerWriteError(std::move(error)); }
  static LedgerWriteError worker() { return LedgerWriteError(WorkerGone{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The carried value, or nullptr when the error is of another kind.
  const AuditError* audit_error() const { return std::get_if<AuditError>(&value_); }
  const DbError* db_error() const { return std::get_if<DbError>(&value_); }

 private:
  struct WorkerGone {};
  template <class T>
  explicit LedgerWriteError(T value) : value_(std::move(value)) {}
  std::variant<AuditError, DbError, WorkerGone> value_;
};

// `Audit(ChainBroken(VerifyBreak { ... }))`, `Audit(Storage(<database error text>))`,
// `Sqlite(<database error text>)` or `Worker`.
std::string debug_form(const LedgerWriteError& error);

class EngineState {
 public:
  // The channel ends have no empty state, so they are given here; `open_engine` fills the rest.
  EngineState(runtime::BroadcastSender<ListenEvent> listen_sender,
              runtime::WatchReceiver<bool> shutdown_receiver)
      : listen_tx(std::move(listen_sender)), shutdown_rx(std::move(shutdown_receiver)) {}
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
  mutable runtime::BroadcastSender<ListenEvent> listen_tx;  // sending is thread-safe
  std::shared_ptr<runtime::Semaphore> listener_permits;
  std::shared_ptr<ReplayRing> replay;
  runtime::WatchReceiver<bool> shutdown_rx;  // keeps the version it has seen: the initial one
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;  // the last number handed out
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
  std::uint64_t listen_replay_max = 1;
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

// Blocking: appends `event` to the ledger's chain through `writer`'s connection, opening (and
// creating) the ledger database on first use. Runs on a blocking-pool thread only. The first
// open of a process accepts a pristine ledger database (no event, no recorded or stored header,
// an empty blob body); every other write requires a chain that verifies and holds an event.
Result<std::string, LedgerWriteError> write_ledger_event(LedgerWriter& writer,
                                                         const std::filesystem::path& data_root,
                                                         DeleteLedgerEvent event);

}  // namespace quarnel_core
