#include "delete_ops.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "listen_hub.hpp"
#include "locked_reads.hpp"
#include "read_cache.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {
namespace {

DeleteLedgerEvent ledger_record(const EngineState& state, const WorldPath& world,
                                const std::string& body_sha256, const DeleteRequest& request,
                                std::string_view event_type) {
  DeleteLedgerEvent event;
  event.target = std::string(world.view());
  event.body_sha256 = body_sha256;
  event.content_type = std::string(request.content_type);
  event.headers = request.headers;
  event.key = copy_audit_key(state);
  event.event_type = event_type;
  return event;
}

void report_ledger_error(StepObserver& observer, std::string_view name,
                         const LedgerWriteError& error) {
  report_step(observer, name, [&error] { return "err=" + to_string(error); });
}

// Runs `job` on the blocking pool and waits for it; nullopt when it never ran. An engine without
// a pool runs it on the calling thread.
template <class Job>
boost::asio::awaitable<std::optional<bool>> run_delete_job(const EngineState& state, Job job) {
  if (state.blocking_pool == nullptr) co_return job();
  std::optional<bool> outcome =
      co_await runtime::run_blocking(*state.blocking_pool, std::move(job));
  co_return outcome;
}

// Puts a tombstone in the world's read-cache slot, waiting for the reads in progress on it; the
// job holds its own reference to the cache. Its outcome does not matter: the removal follows.
boost::asio::awaitable<void> drain_reads(const EngineState& state, const WorldPath& world) {
  auto job = [cache = state.read_cache, name = std::string(world.view())] {
    cache->install_tombstone(name);
    return true;
  };
  const std::optional<bool> ran = co_await run_delete_job(state, std::move(job));
  (void)ran;
}

// Closes the world's kept writer (closing may fold its log into the file) and then removes the
// world's files; false when the removal failed or the job never ran.
boost::asio::awaitable<bool> remove_world_files(const EngineState& state, const WorldPath& world) {
  auto job = [writers = state.writer_cache, root = state.data_root,
              name = std::string(world.view())] {
    // A writer left open would outlive the files and, as the file's last connection, could
    // later remove the log of a new world created under the same name.
    writers->discard(name);
    return delete_world_files(root, name);
  };
  const std::optional<bool> removed = co_await run_delete_job(state, std::move(job));
  co_return removed.value_or(false);
}

void lower_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t by) {
  std::uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > by ? current - by : 0)) {
  }
}

void lower_counters(const EngineState& state, std::uint64_t body_size) {
  lower_saturating(*state.storage_used, body_size);
  lower_saturating(*state.world_count, 1);
}

QC_AWAITABLE_FRAME_WARNING_OFF
// The records after the removal: "delete_commit", or when it cannot be written one try at
// "delete_commit_failed".
boost::asio::awaitable<Result<void, DeleteOpError>> record_commit(const EngineState& state,
                                                                  const WorldPath& world,
                                                                  const std::string& digest,
                                                                  const DeleteRequest& request,
                                                                  StepObserver& observer) {
  DeleteLedgerEvent commit_record = ledger_record(state, world, digest, request, kDeleteCommit);
  auto commit = co_await state.append_ledger_event(std::move(commit_record));
  if (commit) {
    report_step(observer, "audit_commit");
    co_return Result<void, DeleteOpError>{};
  }
  log_worker_failure("audit", commit.error(), kDeleteCommit, world.view());
  report_ledger_error(observer, "audit_commit_failed", commit.error());
  DeleteLedgerEvent failed_record =
      ledger_record(state, world, digest, request, kDeleteCommitFailed);
  auto failed = co_await state.append_ledger_event(std::move(failed_record));
  if (failed) {
    report_step(observer, "audit_commit_failed_event_logged");
  } else {
    log_worker_failure("audit", failed.error(), "delete_commit_failed_event_failed", world.view());
    report_ledger_error(observer, "audit_commit_failed_event_failed", failed.error());
  }
  co_return Err{DeleteOpError::commit_failed()};
}

// Every step that runs under the world's lock; the lock goes with this frame.
boost::asio::awaitable<Result<void, DeleteOpError>> delete_locked(const EngineState& state,
                                                                  const WorldPath& world,
                                                                  const DeleteRequest& request,
                                                                  DeleteStepCell& reached,
                                                                  StepObserver& observer) {
  const std::string_view name = world.view();
  const WorldLockGuard lock = co_await state.lock_world(name);
  report_step(observer, "lock_acquired", [name] { return "target=" + std::string(name); });

  if (auto checked = precondition_read_delete(state, name, request.preconditions); !checked) {
    co_return Err{std::move(checked).error()};
  }
  auto doomed = read_body_to_delete(state, name);
  if (!doomed) co_return Err{std::move(doomed).error()};
  const std::uint64_t body_size = doomed->size;
  const std::string digest = std::move(doomed->sha256);

  DeleteLedgerEvent intent_record = ledger_record(state, world, digest, request, kDeleteIntent);
  auto intent = co_await state.append_ledger_event(std::move(intent_record));
  if (!intent) co_return Err{DeleteOpError::audit(name, std::move(intent).error())};
  reached.set(DeleteStep::IntentRecorded);
  report_step(observer, "audit_intent");
  if (!state.ledger_exists->exchange(true)) state.world_count->fetch_add(1);

  const bool persisted = is_persistent_namespace(name);
  if (persisted) co_await drain_reads(state, world);
  report_step(observer, "read_cache_drained");
  bool removed = false;
  if (persisted) {
    removed = co_await remove_world_files(state, world);
  } else {
    removed = volatile_delete(*state.volatile_store, world);
  }
  invalidate_cached_world(state, name);
  if (!removed) co_return Err{DeleteOpError::remove_failed()};
  reached.set(DeleteStep::Deleted);
  report_step(observer, "physical_deleted");

  if (persisted) lower_counters(state, body_size);
  report_step(observer, "counter_decremented");
  publish_listen_event(*state.listen_hub, WriteKind::Delete, world, std::string());
  reached.set(DeleteStep::Notified);
  report_step(observer, "notify_sent");

  Result<void, DeleteOpError> committed =
      co_await record_commit(state, world, digest, request, observer);
  co_return committed;
}

}  // namespace

Result<void, DeleteOpError> grant_delete(TokenTier tier, const WorldPath& world) {
  if (tier != TokenTier::Approve) return Err{DeleteOpError::unauthorized(AuthNeed::Delete)};
  if (world.view() == kDeleteLedgerWorld) return Err{DeleteOpError::append_only()};
  return {};
}

boost::asio::awaitable<Result<void, DeleteOpError>> delete_world(
    const EngineState& state, const WorldPath& world, TokenTier tier, DeleteRequest request,
    DeleteStepCell& reached, StepObserver& observer) {
  if (Result<void, DeleteOpError> granted = grant_delete(tier, world); !granted) {
    co_return granted;
  }
  Result<void, DeleteOpError> outcome =
      co_await delete_locked(state, world, request, reached, observer);
  if (!outcome && outcome.error().kind == DeleteOpError::Kind::Audit) {
    reached.set(DeleteStep::IntentFailed);
    report_ledger_error(observer, "audit_intent_failed", *outcome.error().ledger_error);
  }
  co_return outcome;
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core
