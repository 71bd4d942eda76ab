#include "engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "audit_chain.hpp"
#include "descriptor_budget.hpp"
#include "engine_ops.hpp"
#include "engine_queries.hpp"
#include "read_cache.hpp"
#include "state.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {

namespace {

constexpr const char* kWriterLockSchema =
    "PRAGMA journal_mode=DELETE;"
    "CREATE TABLE IF NOT EXISTS writer_lock("
    "id INTEGER PRIMARY KEY CHECK(id=1), holder TEXT NOT NULL DEFAULT '');"
    "INSERT OR IGNORE INTO writer_lock(id, holder) VALUES(1, '');";

constexpr int kSqliteRange = 25;

std::optional<std::int32_t> sqlite_code_of(const DbError& error) {
  const std::optional<int> category = sqlite_code_category(error);
  if (!category) return std::nullopt;
  return static_cast<std::int32_t>(*category);
}

StartupError storage_failure(std::string detail, const DbError& error) {
  return StartupError::storage(std::move(detail), sqlite_code_of(error));
}

// A start refused for lack of space says so, names the data root and what to do, whatever result
// code carried the failure (SQLite reports some as I/O errors); `detail` keeps the failing step's
// own text.
StartupError disk_full_failure(const std::filesystem::path& data_root, const std::string& detail,
                               const DbError& error) {
  return storage_failure("disk full: no space left for the data root " + data_root.string() + " (" +
                             detail + "); free space on its file system and start again",
                         error);
}

StartupError writer_lock_failure(const std::filesystem::path& data_root, const DbError& error,
                                 std::optional<std::string> holder) {
  switch (classify_storage_error(error)) {
    case StorageErrorClass::Busy:
      return StartupError::writer_lock_held(data_root, std::move(holder));
    case StorageErrorClass::Full:
      return disk_full_failure(data_root, "writer lock open failed: " + error.to_string(), error);
    case StorageErrorClass::Other:
      break;
  }
  return storage_failure("writer lock open failed: " + error.to_string(), error);
}

// One attempt at the lock on an open connection: makes sure the lock table exists, records this
// process as the holder in a committed transaction, then opens the transaction that is kept open
// as the lock. Another process may take the lock between that commit and the last
// "BEGIN IMMEDIATE;" and record itself, so the attempt holds only when the row still names this
// process inside the kept transaction; otherwise it lets go and reports the database busy. The
// error is the first failure.
Result<void, DbError> claim_writer_lock(Connection& connection, const std::string& pid) {
  if (auto r = connection.execute_batch(kWriterLockSchema); !r) return r;
  if (auto r = connection.execute_batch("BEGIN IMMEDIATE;"); !r) return r;
  auto record_holder = [&]() -> Result<void, DbError> {
    auto update = connection.prepare("UPDATE writer_lock SET holder=?1 WHERE id=1");
    if (!update) return Err{std::move(update).error()};
    if (update->parameter_count() != 1) {
      return Err{DbError::sqlite(kSqliteRange, "writer lock update takes exactly one parameter")};
    }
    if (auto r = update->bind_text(1, pid); !r) return r;
    if (auto r = update->run(); !r) return r;
    return connection.execute_batch("COMMIT;");
  };
  if (auto r = record_holder(); !r) {
    connection.rollback_quietly();
    return r;
  }
  if (auto r = connection.execute_batch("BEGIN IMMEDIATE;"); !r) return r;
  if (read_writer_lock_holder(connection) != pid) {
    connection.rollback_quietly();
    return Err{DbError::sqlite(kSqliteBusy, "database is locked")};
  }
  return {};
}

// Every step of a claim meets SQLITE_BUSY while another process is inside its own claim (its
// schema, its holder record), which is not a held lock. A held lock names its holder and stays
// busy; so a busy claim is tried again until the same holder has been seen for
// `kWriterLockSettle`, or until `kWriterLockPatience` when no holder is recorded.
constexpr std::chrono::milliseconds kWriterLockSettle{100};
constexpr std::chrono::milliseconds kWriterLockPatience{2000};

Result<Connection, StartupError> take_writer_lock(const std::filesystem::path& data_root) {
  auto opened = Connection::open(data_root / kWriterLockFileName, kOpenReadWriteCreate);
  if (!opened) return Err{writer_lock_failure(data_root, opened.error(), std::nullopt)};
  Connection connection = std::move(*opened);
  if (auto r = connection.set_busy_timeout(0); !r) {
    connection.close();
    return Err{writer_lock_failure(data_root, r.error(), std::nullopt)};
  }
  using Clock = std::chrono::steady_clock;
  const std::string pid = std::to_string(static_cast<std::uint32_t>(::getpid()));
  const Clock::time_point give_up = Clock::now() + kWriterLockPatience;
  std::optional<std::string> seen_holder;
  Clock::time_point seen_since = Clock::now();
  std::minstd_rand jitter(static_cast<std::uint32_t>(::getpid()));
  for (;;) {
    auto claimed = claim_writer_lock(connection, pid);
    if (claimed) return connection;
    std::optional<std::string> holder = read_writer_lock_holder(connection);
    const Clock::time_point now = Clock::now();
    if (holder != seen_holder) {
      seen_holder = holder;
      seen_since = now;
    }
    const bool settled = holder && now - seen_since >= kWriterLockSettle;
    if (classify_storage_error(claimed.error()) != StorageErrorClass::Busy || settled ||
        now >= give_up) {
      connection.close();
      return Err{writer_lock_failure(data_root, claimed.error(), std::move(holder))};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % 8));
  }
}

std::string chain_break_detail(const VerifyBreak& chain_break) {
  return "audit chain broken at event " + std::to_string(chain_break.break_at) + ": expected " +
         chain_break.expected + ", actual " + chain_break.actual;
}

}  // namespace

StartupError detail::verification_storage_failure(const std::filesystem::path& data_root,
                                                  std::string_view world, const DbError& error) {
  switch (classify_storage_error(error)) {
    case StorageErrorClass::Busy:
      return StartupError::writer_lock_held(data_root, std::nullopt);
    case StorageErrorClass::Full: {
      const std::optional<std::int32_t> code = sqlite_code_of(error);
      // "Some(11)" and "None" are this message's fixed form, which operators' tools match on.
      const std::string code_text = code ? "Some(" + std::to_string(*code) + ")" : "None";
      return disk_full_failure(data_root,
                               "audit verification for " + std::string(world) +
                                   " failed with sqlite code " + code_text + ": " +
                                   error.to_string(),
                               error);
    }
    case StorageErrorClass::Other:
      break;
  }
  return storage_failure(
      "audit verification for " + std::string(world) + " failed: " + error.to_string(), error);
}

namespace {

struct StoredTotals {
  std::uint64_t storage_used = 0;
  std::uint64_t world_count = 0;
  bool ledger_exists = false;
  // The first failed body-length read. Reported only once every chain has been verified, so a
  // broken chain anywhere is still the error start-up gives.
  std::optional<DbError> size_error;
};

// Verifies one world's whole chain. An empty chain is accepted only while the database is
// pristine (no event, no recorded or stored header, an empty blob body): what a crash or a
// failed first write leaves behind, and what the next write accepts as well. A database that
// cannot be shown pristine (a probe found something, or failed) gets the strict verdict. A
// verified world's body length is read on the same connection and added to `totals`, which
// saves a second open of every world.
Result<void, StartupError> verify_world_at_startup(const std::filesystem::path& data_root,
                                                   std::string_view world, std::string_view key,
                                                   StoredTotals& totals) {
  auto opened = open_world_db_existing(data_root, world);
  if (!opened) {
    return Err{detail::verification_storage_failure(data_root, world, opened.error())};
  }
  if (!opened->has_value()) return {};
  Connection connection = std::move(**opened);

  std::optional<VerifyBreak> broken;
  std::optional<DbError> failed;
  {
    auto events = connection.prepare(kChainEventsQuery);
    auto headers = connection.prepare(kChainHeadersQuery);
    if (!events) {
      failed = std::move(events).error();
    } else if (!headers) {
      failed = std::move(headers).error();
    } else if (auto verdict = verify_chain_streams(*events, *headers, key, /*allow_empty=*/true);
               !verdict) {
      failed = std::move(verdict).error();
    } else if (!verdict->is_valid()) {
      broken = verdict->broken();
    } else if (verdict->valid().events == 0 &&
               !check_chain_before_write(connection, key, /*existed=*/true)) {
      broken = empty_chain_break();
    }
  }
  if (!broken && !failed && !totals.size_error) {
    if (auto len = read_body_len(connection); !len) {
      totals.size_error = std::move(len).error();
    } else {
      totals.storage_used += *len;  // unsigned: wraps
      ++totals.world_count;
      if (world == kDeleteLedgerWorld) totals.ledger_exists = true;
    }
  }
  // Only after statements that ran: they took the lock that keeps other processes out.
  if (!failed) remove_unused_shared_index(connection, data_root, world);
  connection.close();
  if (broken) {
    return Err{StartupError::chain_broken(std::string(world), *std::move(broken))};
  }
  if (failed) return Err{detail::verification_storage_failure(data_root, world, *failed)};
  return {};
}

StartupError size_failure(const std::filesystem::path& data_root, const DbError& error) {
  switch (classify_storage_error(error)) {
    case StorageErrorClass::Busy:
      return StartupError::writer_lock_held(data_root, std::nullopt);
    case StorageErrorClass::Full:
      return disk_full_failure(data_root, error.to_string(), error);
    case StorageErrorClass::Other:
      break;
  }
  return storage_failure(error.to_string(), error);
}

}  // namespace

StartupError StartupError::data_root_io(std::error_code error) {
  StartupError e;
  e.kind = Kind::DataRootIo;
  e.io_error = error;
  return e;
}

StartupError StartupError::writer_lock_held(std::filesystem::path root,
                                            std::optional<std::string> holder) {
  StartupError e;
  e.kind = Kind::WriterLockHeld;
  e.data_root = std::move(root);
  e.last_writer = std::move(holder);
  return e;
}

StartupError StartupError::key_missing() {
  StartupError e;
  e.kind = Kind::KeyMissing;
  return e;
}

StartupError StartupError::audit_verification_failed(std::string world, std::string detail) {
  StartupError e;
  e.kind = Kind::AuditVerificationFailed;
  e.world = std::move(world);
  e.detail = std::move(detail);
  return e;
}

StartupError StartupError::chain_broken(std::string world, VerifyBreak chain_break) {
  StartupError e = audit_verification_failed(std::move(world), chain_break_detail(chain_break));
  e.chain_break = std::move(chain_break);
  return e;
}

StartupError StartupError::storage(std::string detail, std::optional<std::int32_t> sqlite_code) {
  StartupError e;
  e.kind = Kind::Storage;
  e.detail = std::move(detail);
  e.sqlite_code = sqlite_code;
  return e;
}

std::string StartupError::to_string() const {
  switch (kind) {
    case Kind::DataRootIo:
      return "data root IO error: " + io_error.message();
    case Kind::WriterLockHeld:
      if (last_writer) {
        return "data root writer lock is held (last writer: PID " + *last_writer +
               "): " + data_root.string();
      }
      return "data root writer lock is held: " + data_root.string();
    case Kind::KeyMissing:
      return "audit-chain HMAC key is missing";
    case Kind::AuditVerificationFailed:
      return "audit chain verification failed for " + world + ": " + detail;
    case Kind::Storage:
      if (sqlite_code) {
        return "startup storage error (SQLite code " + std::to_string(*sqlite_code) +
               "): " + detail;
      }
      return "startup storage error: " + detail;
  }
  return "startup error";
}

std::optional<std::string> read_writer_lock_holder(Connection& lock_connection) {
  auto query = lock_connection.prepare("SELECT holder FROM writer_lock WHERE id=1");
  if (!query) return std::nullopt;
  auto row = query->step();
  if (!row || !*row || query->column_type(0) != ColumnType::Text) return std::nullopt;
  auto holder = query->column_text(0);
  if (!holder || holder->empty()) return std::nullopt;
  return std::move(*holder);
}

Engine::Engine(std::shared_ptr<EngineState> engine_state,
               runtime::WatchSender<bool> shutdown_sender, WriterLock lock,
               std::vector<UnreadableWorld> unreadable_worlds)
    : state_(std::move(engine_state)),
      shutdown_sender_(std::move(shutdown_sender)),
      writer_lock_(std::move(lock)),
      unreadable_worlds_(std::move(unreadable_worlds)) {}

Engine::~Engine() {
  // The lock goes last, after every other connection of the engine is closed.
  state_.reset();
  { auto last_sender = std::move(shutdown_sender_); }
  writer_lock_.release();
}

void Engine::signal_shutdown() {
  shutdown_sender_.send_if_modified([](bool& flag) {
    if (flag) return false;
    flag = true;
    return true;
  });
}

runtime::WatchReceiver<bool> Engine::shutdown_receiver() const {
  return shutdown_sender_.subscribe();
}

TokenTier Engine::token_tier(std::string_view presented) const {
  return quarnel_core::token_tier(state_->tokens, presented);
}

bool Engine::release_kept_connection() const { return state_->release_kept_connection({}); }

Result<ListenSubscription, EngineErrorKind> Engine::open_listen_subscription(
    std::string_view pattern, bool read_permitted, std::optional<std::uint64_t> cursor) const {
  if (!read_permitted && state_->tokens.read.has_value()) {
    return Err{EngineErrorKind::unauthorized(AuthNeed::Read)};
  }
  if (state_->shutdown_receiver.borrow()) return Err{EngineErrorKind::shutting_down()};
  return subscribe_listen(*state_->listen_hub, std::string(pattern), cursor,
                          state_->shutdown_receiver);
}

boost::asio::thread_pool* Engine::blocking_pool() const { return state_->blocking_pool; }

Result<std::optional<StoredWorld>, EngineErrorKind> Engine::storage_read(
    std::string_view world, bool read_permitted) const {
  return quarnel_core::storage_read(*state_, world, read_permitted);
}

Result<AuditVerifyOutcome, EngineErrorKind> Engine::verify_audit(std::string_view world,
                                                                 bool read_permitted) const {
  return quarnel_core::verify_audit(*state_, world, read_permitted);
}

Result<ReadCacheStats, EngineErrorKind> Engine::read_cache_stats(bool read_permitted) const {
  return quarnel_core::read_cache_stats(*state_, read_permitted);
}

Result<std::vector<std::string>, EngineErrorKind> Engine::list_worlds(bool read_permitted) const {
  return quarnel_core::list_worlds(*state_, read_permitted);
}

Result<std::vector<std::pair<std::string, std::uint64_t>>, EngineErrorKind> Engine::disk_usage(
    bool read_permitted) const {
  return quarnel_core::disk_usage(*state_, read_permitted);
}

Result<StorageFigures, EngineErrorKind> Engine::storage_figures(bool read_permitted) const {
  return quarnel_core::storage_figures(*state_, read_permitted);
}

Result<std::shared_ptr<Engine>, StartupError> open_engine(EngineConfig config) {
  std::error_code ec;
  std::filesystem::create_directories(config.data_root, ec);
  if (ec) return Err{StartupError::data_root_io(ec)};

  auto lock = take_writer_lock(config.data_root);
  if (!lock) return Err{std::move(lock).error()};
  WriterLock writer_lock(std::move(*lock));
  remove_unfinished_creations(config.data_root);

  if (!config.key) return Err{StartupError::key_missing()};

  std::vector<UnreadableWorld> unreadable;
  auto worlds = list_world_dirs(config.data_root, &unreadable);
  if (!worlds) {
    return Err{
        storage_failure("list worlds for audit verification failed: " + worlds.error().to_string(),
                        worlds.error())};
  }
  StoredTotals totals;
  for (const std::string& world : *worlds) {
    if (auto verified =
            verify_world_at_startup(config.data_root, world, config.key->view(), totals);
        !verified) {
      return Err{std::move(verified).error()};
    }
  }
  if (totals.size_error) return Err{size_failure(config.data_root, *totals.size_error)};

  if (config.listen_replay_max == 0) {
    std::fputs("quarnel-core: listen_replay_max must be at least 1\n", stderr);
    std::abort();
  }
  auto shutdown_sender = runtime::make_watch<bool>(false);

  auto state = std::make_shared<EngineState>(shutdown_sender.subscribe());
  state->max_storage_bytes = config.max_storage_bytes;
  state->data_root = std::move(config.data_root);
  state->longest_world_dir_name = world_dir_name_max(state->data_root);
  state->key = std::move(*config.key);
  state->tokens = std::move(config.tokens);
  state->volatile_store = std::make_shared<VolatileStore>();
  state->storage_used = std::make_shared<std::atomic<std::uint64_t>>(totals.storage_used);
  state->world_count = std::make_shared<std::atomic<std::uint64_t>>(totals.world_count);
  state->ledger_exists = std::make_shared<std::atomic<bool>>(totals.ledger_exists);
  state->listen_hub =
      std::make_shared<ListenHub>(runtime::make_broadcast<ListenEvent>(config.listen_replay_max),
                                  config.listen_replay_max, config.max_listen_connections);
  state->world_locks =
      std::make_shared<runtime::ShardedMap<std::string, std::shared_ptr<runtime::AsyncMutex>>>();
  state->ledger_writer = std::make_shared<LedgerWriter>();
  const ConnectionBudget budget =
      connection_budget(config.open_file_limit.value_or(open_file_limit()), kWriterCacheMaxEntries);
  state->read_cache =
      std::make_shared<ReadCache>(std::min(config.read_cache_max_entries, budget.read_connections));
  state->writer_cache = std::make_shared<WriterCache>(budget.writer_connections);
  state->max_world_bytes = config.max_world_bytes;
  state->max_memory_bytes = config.max_memory_bytes;
  state->blocking_pool = config.blocking_pool;

  return std::make_shared<Engine>(std::move(state), std::move(shutdown_sender),
                                  std::move(writer_lock), std::move(unreadable));
}

}  // namespace quarnel_core
