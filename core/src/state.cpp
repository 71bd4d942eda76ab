#include "state.hpp"

#include <system_error>
#include <utility>

#include "descriptor_budget.hpp"
#include "path.hpp"
#include "read_cache.hpp"
#include "runtime/runtime.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {

namespace {

boost::asio::awaitable<WorldLockGuard> await_world_lock(
    std::shared_ptr<runtime::AsyncMutex> mutex) {
  co_return WorldLockGuard(co_await mutex->lock());
}

}  // namespace

EngineState::~EngineState() {
  data_root = std::filesystem::path();
  tokens.read.reset();
  tokens.write.reset();
  tokens.approve.reset();
  key.reset();
  volatile_store.reset();
  storage_used.reset();
  world_count.reset();
  ledger_exists.reset();
  listen_hub.reset();
  { auto last_receiver = std::move(shutdown_receiver); }
  world_locks.reset();
  ledger_writer.reset();
  read_cache.reset();
  // After the readers, so that each world's writer is its last connection and folds the log
  // into the database as it closes.
  writer_cache.reset();
}

boost::asio::awaitable<WorldLockGuard> EngineState::lock_world(std::string_view world) const {
  // The entry is found or made before the first suspension, so `world` need not outlive the call.
  auto [mutex, inserted] =
      world_locks->get_or_insert(std::string(world), [] { return runtime::AsyncMutex::create(); });
  (void)inserted;
  return await_world_lock(std::move(mutex));
}

bool EngineState::release_kept_connection(std::string_view world) const {
  if (read_cache && evict_idle_slot(*read_cache, world)) return true;
  return writer_cache && writer_cache->evict_oldest();
}

boost::asio::awaitable<Result<std::string, LedgerWriteError>> EngineState::append_ledger_event(
    DeleteLedgerEvent event) const {
  if (blocking_pool == nullptr) co_return Err{LedgerWriteError::worker()};
  auto job = [root = data_root, writer = ledger_writer, record = std::move(event)]() mutable {
    return write_ledger_event(*writer, root, std::move(record));
  };
  // A job dropped unrun takes its record, and so its key copy, with it.
  std::optional<Result<std::string, LedgerWriteError>> outcome =
      co_await runtime::run_blocking(*blocking_pool, std::move(job));
  if (!outcome) co_return Err{LedgerWriteError::worker()};
  co_return std::move(*outcome);
}

bool world_storable(const EngineState& state, std::string_view world) {
  return is_volatile_namespace(world) || world_dir_name_fits(world, state.longest_world_dir_name);
}

SecretBuffer copy_audit_key(const EngineState& state) { return state.key.copy(); }

SlotResult<StoredWorld> read_world_cached(const EngineState& state, std::string_view world) {
  // Such a world exists nowhere: no file to look for, no slot to keep.
  if (!world_storable(state, world)) return std::optional<StoredWorld>{};
  auto read = read_world_cached(*state.read_cache, *state.volatile_store, state.data_root, world);
  // Out of descriptors: once a kept connection has made room, the read is worth one more try.
  if (!read && is_descriptor_exhaustion(read.error()) && state.release_kept_connection(world)) {
    read = read_world_cached(*state.read_cache, *state.volatile_store, state.data_root, world);
  }
  return read;
}

void invalidate_cached_world(const EngineState& state, std::string_view world) {
  invalidate_cached_world(*state.read_cache, world);
}

}  // namespace quarnel_core
