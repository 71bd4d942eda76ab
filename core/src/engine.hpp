// The storage engine's front door: `open_engine` turns an `EngineConfig` into a running, shared
// `Engine`, the data root's writer lock, the shutdown flag, and the errors of start-up and of the
// key check.
//
// `open_engine` does all its work before anything is served: it creates the data root, takes the
// writer lock (waiting only while another start-up is inside its own claim, never for a holder),
// requires the key, verifies every persisted world's whole audit chain, counts the stored bytes
// and worlds and builds `EngineState`. It blocks its thread for
// that work. Releasing the last `Engine` reference wipes the key and the tokens, closes every
// connection and releases the writer lock last. This module serves no request and knows nothing
// of HTTP or CoAP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "delete_ops.hpp"
#include "engine_queries.hpp"
#include "engine_types.hpp"
#include "listen_hub.hpp"
#include "result.hpp"
#include "runtime/watch_channel.hpp"
#include "secret.hpp"
#include "sqlite.hpp"
#include "tokens.hpp"
#include "verify_break.hpp"
#include "world_ops.hpp"

namespace quarnel_core {

class EngineState;

// The writer-lock database, directly in the data root; never deleted.
inline constexpr std::string_view kWriterLockFileName = ".quarnel-writer-lock.sqlite3";

// What the program hands to `open_engine`.
struct EngineConfig {
  std::optional<std::uint64_t> max_storage_bytes;
  std::filesystem::path data_root;
  std::optional<SecretBuffer> key;
  TokenSet tokens;
  std::uint64_t max_world_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_listen_connections = 0;  // permits of the listener semaphore
  std::uint64_t listen_replay_max = 1;       // at least 1
  std::uint64_t read_cache_max_entries = 0;
  // The open-file limit that the kept connections' budget is taken from (`connection_budget`);
  // none: the process's soft limit when the engine opens.
  std::optional<std::uint64_t> open_file_limit;
  // The runtime's blocking pool, where ledger writes run (`EngineState::append_ledger_event`).
  // Must outlive every ledger job; null leaves the engine without one (ledger writes fail).
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// The error of `open_engine`. Kind values are fixed; fields a kind does not use stay empty.
struct StartupError {
  enum class Kind : std::uint8_t {
    DataRootIo = 0,               // io_error
    WriterLockHeld = 1,           // data_root, last_writer
    KeyMissing = 2,               //
    AuditVerificationFailed = 3,  // world, detail, chain_break for a broken chain
    Storage = 4,                  // detail, sqlite_code
  };

  Kind kind = Kind::Storage;
  std::error_code io_error;
  std::filesystem::path data_root;
  std::optional<std::string> last_writer;
  std::string world;
  std::string detail;
  std::optional<std::int32_t> sqlite_code;
  // Where a world's chain broke, for a surface that explains the break beyond `detail`.
  std::optional<VerifyBreak> chain_break;

  static StartupError data_root_io(std::error_code error);
  static StartupError writer_lock_held(std::filesystem::path root,
                                       std::optional<std::string> holder);
  static StartupError key_missing();
  static StartupError audit_verification_failed(std::string world, std::string detail);
  // AuditVerificationFailed with the break's detail text and the break itself.
  static StartupError chain_broken(std::string world, VerifyBreak chain_break);
  static StartupError storage(std::string detail, std::optional<std::int32_t> sqlite_code);

  // "data root writer lock is held (last writer: PID 4242): /srv/data", ...
  std::string to_string() const;
};

// The engine's hold on the data root: one connection to the writer-lock database (busy timeout
// 0 ms) left inside an open "BEGIN IMMEDIATE;" transaction. Closing it releases the lock.
class WriterLock {
 public:
  WriterLock() = default;
  explicit WriterLock(Connection connection) : connection_(std::move(connection)) {}
  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) noexcept = default;
  ~WriterLock() { release(); }

  bool held() const { return connection_.is_open(); }
  // Closes the connection now (a failure to close is ignored); the lock is released.
  void release() { connection_.close(); }

 private:
  Connection connection_;
};

// The holder recorded in the writer-lock database: the text of `writer_lock` row 1; none for an
// empty text, a missing row, a value that is not text, or any error.
std::optional<std::string> read_writer_lock_holder(Connection& lock_connection);

// The shared handle of a running engine, and the only way the surfaces reach it. Held by
// `std::shared_ptr<Engine>`; the last release tears down, in this order, the state (secrets
// wiped, connections closed), the shutdown sender (every shutdown receiver learns the sender is
// gone), then the writer lock.
//
// Threads. Every member may be called from any thread, concurrently with any other member,
// without external synchronisation; the engine guards its own state. The members fall in three
// groups, marked below:
//  - Non-blocking: they touch memory only and take only short internal locks (the shutdown flag,
//    the listen hub, the read cache's map shards, the volatile store, the counters). Safe on an
//    event loop.
//  - Blocking: they run SQLite or file-system work on the calling thread and return when it is
//    done. A caller on an event loop runs the long ones (`verify_audit`, `list_worlds`,
//    `disk_usage`) on the blocking pool; `storage_read` is meant to run inline, as GET does.
//  - Awaitables: `replace_world`, `append_to_world` and `delete_world` return an
//    `awaitable` that a coroutine on an Asio executor must `co_await` (a connection thread or a
//    runtime worker). Each suspension (the world's lock, a blocking-pool job) resumes the
//    coroutine on its own executor; the steps between suspensions run on a thread of that
//    executor. No thread ever blocks on a world's lock.
//
// Lifetimes. The `Engine` object itself (not only some reference to it) must outlive every
// awaitable it returned, and everything the arguments refer to must outlive the awaitable too:
// the operations hold references, not shares. The blocking pool given in
// `EngineConfig::blocking_pool` must stay valid while anything may still hand it a job: every
// awaitable in flight, and every caller of `blocking_pool()`. The engine may outlive the pool
// (the runtime's shutdown joins and destroys the pool before it destroys the suspended tasks
// that hold the last `Engine` references): its teardown hands the pool nothing. A pool job that
// the engine started shares what it touches (the read cache, the writer cache, the ledger
// writer), so it may end after the engine is gone. Releasing the last reference closes every
// kept connection on the releasing thread.
class Engine {
 public:
  Engine(std::shared_ptr<EngineState> engine_state, runtime::WatchSender<bool> shutdown_sender,
         WriterLock lock, std::vector<UnreadableWorld> unreadable_worlds = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Non-blocking. Sets the shutdown flag once and wakes every receiver; later calls change
  // nothing and wake nobody. Any number of times.
  void signal_shutdown();

  // Non-blocking. The worlds that start-up left out because their database could not be looked at
  // (neither verified nor counted), for the program to report; the engine itself prints nothing.
  const std::vector<UnreadableWorld>& unreadable_worlds() const { return unreadable_worlds_; }

  // Non-blocking. A new receiver of the shutdown flag (false until `signal_shutdown`).
  runtime::WatchReceiver<bool> shutdown_receiver() const;

  // Non-blocking. The tier of a presented token (approve, write and read compared in that
  // order, in constant time).
  TokenTier token_tier(std::string_view presented) const;

  // Non-blocking. Opens a listen subscription: read access (unless no read token is configured),
  // not shut down, a listener permit taken without waiting, the receiver attached, and, with a
  // cursor, the retained events newer than it that match `pattern` (already normalised) copied for
  // replay. A refusal holds nothing. Never waits.
  Result<ListenSubscription, EngineErrorKind> open_listen_subscription(
      std::string_view pattern, bool read_permitted, std::optional<std::uint64_t> cursor) const;

  // Blocking, briefly: closes one database connection kept between operations (an idle reader,
  // else a kept writer, whose close may fold its log into the database) on the calling thread,
  // for a caller that ran out of file descriptors; false when none could be closed. Never waits
  // for a connection in use.
  bool release_kept_connection() const;

  // Non-blocking. The runtime's blocking pool the engine was opened with, where callers run the
  // engine's blocking queries; null when it was opened without one.
  boost::asio::thread_pool* blocking_pool() const;

  // Reads and status queries (engine_queries). Each changes nothing, takes no world lock, and
  // refuses a caller without read access (`read_permitted` false) while a read token is
  // configured.

  // Blocking for a persisted world: the world's database is read on the calling thread through
  // its kept reading connection (opened on first use, waiting up to `kReaderBusyTimeoutMs` at a
  // time for a busy database), after any read of the world already running on it. A volatile
  // world is copied from memory. Absent: none.
  Result<std::optional<StoredWorld>, EngineErrorKind> storage_read(std::string_view world,
                                                                   bool read_permitted) const;
  // Blocking, for as long as the world's history: walks its whole audit chain on the calling
  // thread, holding the world's kept reading connection, so reads of that world wait for it.
  // A volatile world answers NotApplicable without blocking.
  Result<AuditVerifyOutcome, EngineErrorKind> verify_audit(std::string_view world,
                                                           bool read_permitted) const;
  // Non-blocking: counters and a count of tombstones that skips any slot in use.
  Result<ReadCacheStats, EngineErrorKind> read_cache_stats(bool read_permitted) const;
  // Blocking on the file system: lists the data root and looks at each world's database file
  // (no SQLite), then adds the volatile worlds.
  Result<std::vector<std::string>, EngineErrorKind> list_worlds(bool read_permitted) const;
  // Blocking: opens every persisted world's database in turn to read its body length.
  Result<std::vector<std::pair<std::string, std::uint64_t>>, EngineErrorKind> disk_usage(
      bool read_permitted) const;
  // Non-blocking: the counters kept in memory.
  Result<StorageFigures, EngineErrorKind> storage_figures(bool read_permitted) const;

  // Writes and deletes (world_ops, delete_ops). A surface grants the write (`grant_write`) and
  // checks `world_storable` first. Awaitables: each waits for the world's lock and holds it until
  // the change is published (a delete: until its last ledger record is written). Under the lock,
  // the precondition read (and a delete's read of the world) runs inline on the awaiting thread
  // like `storage_read`, as does a volatile world's change; a persisted world's disk steps,
  // a delete's drain of the read cache and removal of files, and the ledger records run on the
  // blocking pool. Without a pool, the disk steps, drain and removal run inline and ledger
  // records fail (`LedgerWriteError::Kind::Worker`), so every delete fails. A coroutine destroyed
  // while it waits for the lock leaves the queue and takes nothing.

  // Non-blocking. Whether `world` can exist: a volatile world always can, a persisted one only
  // when its directory name fits under the data root. The write surfaces refuse one that cannot
  // before anything touches the disk.
  bool world_storable(std::string_view world) const;

  // Replaces the world's body, content type and stored headers (`replace_world` of world_ops).
  boost::asio::awaitable<Result<WriteDone, WriteOpError>> replace_world(
      const WritePermit& permit, WorldReplacement replacement, StepObserver& observer) const;

  // Appends `bytes` to an existing world's body (`append_to_world` of world_ops).
  boost::asio::awaitable<Result<WriteDone, WriteOpError>> append_to_world(
      const WritePermit& permit, std::string_view bytes, const Preconditions& preconditions,
      StepObserver& observer) const;

  // Deletes the world (`delete_world` of delete_ops): the approve tier, never the delete ledger,
  // the ledger records around the removal, under the world's lock. `reached` receives the step
  // reached, `observer` the steps as they pass.
  boost::asio::awaitable<Result<void, DeleteOpError>> delete_world(
      const WorldPath& world, TokenTier tier, const Preconditions& preconditions,
      std::string_view content_type, const HeaderPairs& headers, DeleteStepCell& reached,
      StepObserver& observer) const;

 private:
  // Tests look beneath the members through tests/support/engine_test_access.hpp.
  friend struct EngineTestAccess;

  std::shared_ptr<EngineState> state_;
  runtime::WatchSender<bool> shutdown_sender_;  // false until `signal_shutdown`
  WriterLock writer_lock_;
  std::vector<UnreadableWorld> unreadable_worlds_;
};

// Opens the engine on `config.data_root`. On failure the lock connection (when opened) is
// closed, the key and tokens are wiped and nothing else survives in memory; directories and the
// lock database created before the failure stay on disk.
Result<std::shared_ptr<Engine>, StartupError> open_engine(EngineConfig config);

namespace detail {
// The start-up error for a database error met while verifying `world`'s chain: a busy database
// reads as the writer lock held (no holder), a full one says the disk is full, names the data
// root and its result-code category, any other is a storage error.
StartupError verification_storage_failure(const std::filesystem::path& data_root,
                                          std::string_view world, const DbError& error);
}  // namespace detail

}  // namespace quarnel_core
