#include "world_ops.hpp"

#include <limits>
#include <utility>

#include "descriptor_budget.hpp"
#include "listen_hub.hpp"
#include "locked_reads.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"
#include "writer_cache.hpp"

namespace quarnel_core {
namespace {

constexpr std::string_view kMetadataOp = "storage metadata";
constexpr std::string_view kAuditOp = "storage/audit";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// The appended body would be longer than a world may be (or its length would overflow).
bool exceeds_world_limit(const EngineState& state, const WorldHead& head, std::string_view bytes) {
  return head.size > state.max_world_bytes || bytes.size() > state.max_world_bytes - head.size;
}

// The gate is computed again right before the write, so a permit can only be used for the world
// and the access it was made for.
Result<void, WriteOpError> recheck_gate(const WritePermit& permit) {
  if (write_need(permit.world) != permit.gate) {
    return Err{WriteOpError::internal("write permit gate mismatch")};
  }
  return {};
}

WriteOpError world_write_failure(const WorldWriteError& error) {
  if (error.kind() == WorldWriteError::Kind::Audit) {
    const AuditError& audit = error.audit_error();
    if (audit.kind() == AuditError::Kind::ChainBroken) {
      return WriteOpError::chain_broken(kAuditOp, audit.chain_break());
    }
    return WriteOpError::audit_failure(kAuditOp, audit.storage_error());
  }
  return WriteOpError::audit_failure(kAuditOp, error.storage_error());
}

void announce(const EngineState& state, WriteKind kind, const WorldPath& world,
              const std::string& etag, StepObserver& observer) {
  report_step(observer, "sqlite_committed", [&etag] { return "etag=" + etag.substr(0, 16); });
  publish_listen_event(*state.listen_hub, kind, world, etag);
  report_step(observer, "notify_sent");
}

// The steps of a persisted replacement as they run without a kept writer: the body length on a
// read-only connection of its own, then `put_world` on a fresh one. Used when the world's writer
// cannot be opened, so that such a failure is met, and answered, exactly where it would be met
// without kept writers.
Result<WriteDone, WriteOpError> replace_persisted_per_operation(const EngineState& state,
                                                                const WorldPath& world,
                                                                const WorldReplacement& replacement,
                                                                StepObserver& observer) {
  auto old_len = world_body_len(state.data_root, world.view());
  if (!old_len.has_value()) return Err{WriteOpError::read_failure(kMetadataOp, old_len.error())};
  const bool existed = old_len->has_value();
  const std::uint64_t old = existed ? **old_len : 0;
  const std::uint64_t added = replacement.body.size();

  auto reserved =
      reserve_storage(*state.storage_used, state.max_storage_bytes, old, added, observer);
  if (!reserved.has_value()) return Err{WriteOpError::quota_exceeded(reserved.error())};

  auto hmac = put_world(state.data_root, world.view(), replacement.body, replacement.content_type,
                        replacement.headers, state.key.view());
  if (!hmac.has_value()) {
    rollback_storage(*state.storage_used, old, added);
    return Err{world_write_failure(hmac.error())};
  }
  if (!existed) state.world_count->fetch_add(1);
  return WriteDone{"hmac-" + *hmac, existed};
}

Result<WriteDone, WriteOpError> append_persisted_per_operation(const EngineState& state,
                                                               const WorldPath& world,
                                                               std::string_view bytes,
                                                               StepObserver& observer) {
  auto read = world_head(state.data_root, world.view());
  if (!read) return Err{WriteOpError::read_failure(kMetadataOp, read.error())};
  if (!read->has_value()) return Err{WriteOpError::not_found()};
  const WorldHead& head = **read;
  if (exceeds_world_limit(state, head, bytes)) {
    return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }
  auto reserved =
      reserve_storage(*state.storage_used, state.max_storage_bytes, 0, bytes.size(), observer);
  if (!reserved.has_value()) return Err{WriteOpError::quota_exceeded(reserved.error())};

  auto hmac = append_world_body(state.data_root, world.view(), bytes, head.content_type,
                                head.headers, state.key.view());
  if (!hmac.has_value() || !hmac->has_value()) {
    rollback_storage(*state.storage_used, 0, bytes.size());
    if (!hmac.has_value()) return Err{world_write_failure(hmac.error())};
    return Err{WriteOpError::not_found()};
  }
  return WriteDone{"hmac-" + **hmac, true};
}

// The world's kept writer when it is still open on the world's current database file; a writer
// left on a file that has since gone or been replaced is closed here.
std::optional<KeptWriter> take_current_writer(const EngineState& state, const WorldPath& world,
                                              const std::optional<WorldFileId>& file) {
  std::optional<KeptWriter> kept = state.writer_cache->take(world.view());
  if (kept && (!file || kept->file != *file)) kept.reset();
  // The writer opened instead is kept afterwards: closing another now keeps the descriptors of
  // the kept writers within their bound meanwhile.
  if (!kept) state.writer_cache->make_room();
  return kept;
}

// Opens a writer on the world's existing database file unless `writer` holds one already; false
// when it cannot be opened.
bool ensure_writer(const EngineState& state, const WorldPath& world, const WorldFileId& file,
                   std::optional<KeptWriter>& writer) {
  if (writer) return true;
  auto opened = open_or_create_world_db(state.data_root, world.view());
  if (!opened) return false;
  writer.emplace(KeptWriter{*std::move(opened), file});
  return true;
}

// A new world's first write: the database is built and written where no reader looks, and moved
// into place only once that write is committed, so the world appears whole or not at all.
Result<std::string, WorldWriteError> create_persisted(const EngineState& state,
                                                      const WorldPath& world,
                                                      const WorldReplacement& replacement) {
  auto creation = WorldCreation::begin(state.data_root, world.view());
  if (!creation) return Err{WorldWriteError::storage(std::move(creation).error())};
  auto hmac = put_world_on(creation->connection(), world.view(), replacement.body,
                           replacement.content_type, replacement.headers, state.key.view(),
                           /*existed=*/false);
  if (!hmac) return hmac;
  if (auto published = creation->publish(); !published) {
    return Err{WorldWriteError::storage(std::move(published).error())};
  }
  return hmac;
}

// Keeps a writer on a world just created, opened on the world's own file; the world is written
// whether or not one can be opened.
void keep_new_writer(const EngineState& state, const WorldPath& world) {
  const std::optional<WorldFileId> file = world_db_file_id(state.data_root, world.view());
  if (!file) return;
  auto opened = open_or_create_world_db(state.data_root, world.view());
  if (!opened) return;
  state.writer_cache->put_back(world.view(), KeptWriter{*std::move(opened), *file});
}

// The replacement of an existing world on its writer, in one transaction: the old body length
// is read inside it, so a write takes one read snapshot, not two. The transaction has ended
// (rolled back on a refusal) when this returns.
Result<WriteDone, WriteOpError> replace_on_writer(const EngineState& state, const WorldPath& world,
                                                  const WorldReplacement& replacement,
                                                  Connection& connection, StepObserver& observer) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) {
    return Err{world_write_failure(WorldWriteError::storage(std::move(transaction).error()))};
  }
  auto len = read_body_len(connection);
  if (!len) return Err{WriteOpError::read_failure(kMetadataOp, std::move(len).error())};
  const std::uint64_t old = *len;
  const std::uint64_t added = replacement.body.size();
  auto reserved =
      reserve_storage(*state.storage_used, state.max_storage_bytes, old, added, observer);
  if (!reserved.has_value()) return Err{WriteOpError::quota_exceeded(reserved.error())};

  auto hmac =
      put_world_in_transaction(connection, world.view(), replacement.body, replacement.content_type,
                               replacement.headers, state.key.view(), /*existed=*/true);
  if (hmac) {
    if (auto committed = transaction->commit(); !committed) {
      hmac = Err{WorldWriteError::storage(std::move(committed).error())};
    }
  }
  if (!hmac.has_value()) {
    rollback_storage(*state.storage_used, old, added);
    return Err{world_write_failure(hmac.error())};
  }
  return WriteDone{"hmac-" + *hmac, true};
}

// A new world's replacement: the storage reservation and its creation, then a writer kept on it.
Result<WriteDone, WriteOpError> replace_new(const EngineState& state, const WorldPath& world,
                                            const WorldReplacement& replacement,
                                            StepObserver& observer) {
  const std::uint64_t added = replacement.body.size();
  auto reserved = reserve_storage(*state.storage_used, state.max_storage_bytes, 0, added, observer);
  if (!reserved.has_value()) return Err{WriteOpError::quota_exceeded(reserved.error())};
  auto hmac = create_persisted(state, world, replacement);
  if (!hmac.has_value()) {
    rollback_storage(*state.storage_used, 0, added);
    return Err{world_write_failure(hmac.error())};
  }
  keep_new_writer(state, world);
  state.world_count->fetch_add(1);
  return WriteDone{"hmac-" + *hmac, false};
}

// Everything a persisted replacement does on the disk, under the world's lock: the old body
// length, the storage reservation and `put_world`'s transaction, on the world's kept writer (or
// a newly opened one, kept afterwards), or for a new world its creation. A writer whose step
// failed goes out of scope, closed; one refused by the quota is kept.
Result<WriteDone, WriteOpError> replace_persisted(const EngineState& state, const WorldPath& world,
                                                  const WorldReplacement& replacement,
                                                  StepObserver& observer) {
  const std::optional<WorldFileId> file = world_db_file_id(state.data_root, world.view());
  std::optional<KeptWriter> writer = take_current_writer(state, world, file);
  if (!file) return replace_new(state, world, replacement, observer);
  if (!ensure_writer(state, world, *file, writer)) {
    return replace_persisted_per_operation(state, world, replacement, observer);
  }
  Result<WriteDone, WriteOpError> done =
      replace_on_writer(state, world, replacement, writer->connection, observer);
  if (done.has_value() || done.error().kind == WriteOpError::Kind::QuotaExceeded) {
    state.writer_cache->put_back(world.view(), *std::move(writer));
  }
  return done;
}

// Everything a persisted append does on the disk, under the world's lock: the head read, the
// size limit, the storage reservation and `append_world_body`'s transaction, on the world's kept
// writer (or a newly opened one, kept afterwards).
Result<WriteDone, WriteOpError> append_persisted(const EngineState& state, const WorldPath& world,
                                                 std::string_view bytes, StepObserver& observer) {
  const std::optional<WorldFileId> file = world_db_file_id(state.data_root, world.view());
  std::optional<KeptWriter> writer = take_current_writer(state, world, file);
  if (!file) return Err{WriteOpError::not_found()};
  if (!ensure_writer(state, world, *file, writer)) {
    return append_persisted_per_operation(state, world, bytes, observer);
  }
  auto head = read_world_head(writer->connection);
  if (!head) return Err{WriteOpError::read_failure(kMetadataOp, std::move(head).error())};
  if (exceeds_world_limit(state, *head, bytes)) {
    state.writer_cache->put_back(world.view(), *std::move(writer));
    return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }
  auto reserved =
      reserve_storage(*state.storage_used, state.max_storage_bytes, 0, bytes.size(), observer);
  if (!reserved.has_value()) {
    state.writer_cache->put_back(world.view(), *std::move(writer));
    return Err{WriteOpError::quota_exceeded(reserved.error())};
  }

  auto hmac = append_world_body_on(writer->connection, world.view(), bytes, head->content_type,
                                   head->headers, state.key.view());
  if (!hmac.has_value()) {
    rollback_storage(*state.storage_used, 0, bytes.size());
    return Err{world_write_failure(hmac.error())};
  }
  state.writer_cache->put_back(world.view(), *std::move(writer));
  return WriteDone{"hmac-" + *hmac, true};
}

Result<WriteDone, WriteOpError> append_volatile(const EngineState& state, const WorldPath& world,
                                                std::string_view bytes) {
  const std::optional<WorldHead> head = volatile_head(*state.volatile_store, world);
  if (!head) return Err{WriteOpError::not_found()};
  if (exceeds_world_limit(state, *head, bytes)) {
    return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }
  auto digest = volatile_append(*state.volatile_store, world, bytes, state.max_memory_bytes);
  if (!digest.has_value()) return Err{WriteOpError::payload_too_large(digest.error().limit)};
  if (!digest->has_value()) return Err{WriteOpError::not_found()};
  return WriteDone{"sha256-" + **digest, true};
}

// Runs the disk steps of a persisted write on the blocking pool, so that more writes can wait on
// the disk at once than there are worker threads; the caller keeps its world's lock across the
// wait. An engine without a pool runs them on the calling thread.
// A failed step rolls its write back; when it failed for want of file descriptors and a kept
// connection of another world could be closed to make room, the steps run once more.
template <class Steps>
boost::asio::awaitable<Result<WriteDone, WriteOpError>> run_persisted_steps(
    const EngineState& state, const WorldPath& world, Steps steps) {
  auto steps_with_room = [&state, &world, &steps] {
    Result<WriteDone, WriteOpError> done = steps();
    if (!done && done.error().error && is_descriptor_exhaustion(*done.error().error) &&
        state.release_kept_connection(world.view())) {
      done = steps();
    }
    return done;
  };
  if (state.blocking_pool == nullptr) co_return steps_with_room();
  std::optional<Result<WriteDone, WriteOpError>> outcome =
      co_await runtime::run_blocking(*state.blocking_pool, std::move(steps_with_room));
  if (!outcome) co_return Err{WriteOpError::internal("sqlite worker failed")};
  co_return std::move(*outcome);
}

}  // namespace

AuthNeed write_need(const WorldPath& world) noexcept {
  return is_protected_namespace(world.view()) ? AuthNeed::WriteApprove : AuthNeed::Write;
}

Result<WritePermit, WriteOpError> grant_write(TokenTier tier, const WorldPath& world) {
  const AuthNeed need = write_need(world);
  const TokenTier required = need == AuthNeed::WriteApprove ? TokenTier::Approve : TokenTier::Write;
  if (tier < required) return Err{WriteOpError::unauthorized(need)};
  return WritePermit{world, need};
}

Result<void, QuotaError> reserve_storage(std::atomic<std::uint64_t>& used,
                                         std::optional<std::uint64_t> quota, std::uint64_t released,
                                         std::uint64_t added, StepObserver& observer) {
  std::uint64_t current = used.load();
  if (quota) {
    report_step(observer, "quota_check", [current, &quota] {
      return "used=" + std::to_string(current) + " quota=" + std::to_string(*quota);
    });
  }
  for (;;) {
    const std::uint64_t next = saturating_add(saturating_sub(current, released), added);
    if (quota && next > *quota) return Err{QuotaError{current, *quota, next}};
    if (used.compare_exchange_weak(current, next)) return {};
  }
}

void rollback_storage(std::atomic<std::uint64_t>& used, std::uint64_t released,
                      std::uint64_t added) noexcept {
  std::uint64_t current = used.load();
  while (!used.compare_exchange_weak(current,
                                     saturating_add(saturating_sub(current, added), released))) {
  }
}

QC_AWAITABLE_FRAME_WARNING_OFF
boost::asio::awaitable<Result<WriteDone, WriteOpError>> replace_world(const EngineState& state,
                                                                      const WritePermit& permit,
                                                                      WorldReplacement replacement,
                                                                      StepObserver& observer) {
  const WorldPath& world = permit.world;
  if (auto gate = recheck_gate(permit); !gate.has_value()) co_return Err{gate.error()};
  if (replacement.body.size() > state.max_world_bytes) {
    co_return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }

  const WorldLockGuard lock = co_await state.lock_world(world.view());
  report_step(observer, "lock_acquired");
  if (auto ready = prepare_locked_write(state, world, replacement.preconditions);
      !ready.has_value()) {
    co_return Err{std::move(ready.error())};
  }

  Result<WriteDone, WriteOpError> done = WriteDone{};
  if (is_persistent_namespace(world.view())) {
    done = co_await run_persisted_steps(state, world, [&state, &world, &replacement, &observer] {
      return replace_persisted(state, world, replacement, observer);
    });
  } else {
    auto existed =
        volatile_put(*state.volatile_store, world, replacement.body, replacement.content_type,
                     replacement.headers, state.max_memory_bytes);
    if (!existed.has_value()) {
      done = Err{WriteOpError::payload_too_large(existed.error().limit)};
    } else {
      done = WriteDone{etag_for_body(replacement.body), *existed};
    }
  }
  if (done.has_value()) announce(state, WriteKind::Put, world, done->etag, observer);
  co_return done;
}

boost::asio::awaitable<Result<WriteDone, WriteOpError>> append_to_world(
    const EngineState& state, const WritePermit& permit, std::string_view bytes,
    const Preconditions& preconditions, StepObserver& observer) {
  const WorldPath& world = permit.world;
  if (auto gate = recheck_gate(permit); !gate.has_value()) co_return Err{gate.error()};

  const WorldLockGuard lock = co_await state.lock_world(world.view());
  report_step(observer, "lock_acquired");
  if (auto ready = prepare_locked_write(state, world, preconditions); !ready.has_value()) {
    co_return Err{std::move(ready.error())};
  }

  Result<WriteDone, WriteOpError> done = WriteDone{};
  if (is_volatile_namespace(world.view())) {
    done = append_volatile(state, world, bytes);
  } else {
    done = co_await run_persisted_steps(state, world, [&state, &world, bytes, &observer] {
      return append_persisted(state, world, bytes, observer);
    });
  }
  if (done.has_value()) announce(state, WriteKind::Post, world, done->etag, observer);
  co_return done;
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core
