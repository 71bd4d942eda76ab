#include "world_ops.hpp"

#include <limits>
#include <utility>

#include "audit_chain.hpp"
#include "listen_hub.hpp"
#include "read_cache.hpp"
#include "state.hpp"
#include "volatile_store.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

constexpr std::string_view kMetadataOp = "storage metadata";
constexpr std::string_view kAuditOp = "storage/audit";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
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

// Under the world's lock: drop the cached read connection, then test the preconditions.
Result<void, WriteOpError> prepare_locked_write(const EngineState& state, const WorldPath& world,
                                                const Preconditions& preconditions) {
  invalidate_cached_world(state, world.view());
  return precondition_read(state, world.view(), preconditions);
}

void announce(const EngineState& state, WriteKind kind, const WorldPath& world,
              const std::string& etag, WriteStepObserver& observer) {
  observer.committed(etag);
  publish_listen_event(state, kind, world, etag);
  observer.notify_sent();
}

Result<WriteDone, WriteOpError> replace_persisted(const EngineState& state, const WorldPath& world,
                                                  const WorldReplacement& replacement,
                                                  WriteStepObserver& observer) {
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

Result<WriteDone, WriteOpError> append_persisted(const EngineState& state, const WorldPath& world,
                                                 const WorldHead& head, std::string_view bytes,
                                                 WriteStepObserver& observer) {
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
                                         std::uint64_t added, WriteStepObserver& observer) {
  std::uint64_t current = used.load();
  if (quota) observer.quota_check(current, *quota);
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

boost::asio::awaitable<Result<WriteDone, WriteOpError>> replace_world(const EngineState& state,
                                                                      const WritePermit& permit,
                                                                      WorldReplacement replacement,
                                                                      WriteStepObserver& observer) {
  const WorldPath& world = permit.world;
  if (auto gate = recheck_gate(permit); !gate.has_value()) co_return Err{gate.error()};
  if (replacement.body.size() > state.max_world_bytes) {
    co_return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }

  const WorldLockGuard lock = co_await state.lock_world(world.view());
  observer.lock_acquired();
  if (auto ready = prepare_locked_write(state, world, replacement.preconditions);
      !ready.has_value()) {
    co_return Err{std::move(ready.error())};
  }

  Result<WriteDone, WriteOpError> done = WriteDone{};
  if (is_persistent_namespace(world.view())) {
    done = replace_persisted(state, world, replacement, observer);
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
    const Preconditions& preconditions, WriteStepObserver& observer) {
  const WorldPath& world = permit.world;
  if (auto gate = recheck_gate(permit); !gate.has_value()) co_return Err{gate.error()};

  const WorldLockGuard lock = co_await state.lock_world(world.view());
  observer.lock_acquired();
  if (auto ready = prepare_locked_write(state, world, preconditions); !ready.has_value()) {
    co_return Err{std::move(ready.error())};
  }

  const bool is_volatile = is_volatile_namespace(world.view());
  std::optional<WorldHead> head;
  if (is_volatile) {
    head = volatile_head(*state.volatile_store, world);
  } else {
    auto read = world_head(state.data_root, world.view());
    if (!read.has_value()) co_return Err{WriteOpError::read_failure(kMetadataOp, read.error())};
    head = std::move(*read);
  }
  if (!head) co_return Err{WriteOpError::not_found()};
  if (head->size > state.max_world_bytes || bytes.size() > state.max_world_bytes - head->size) {
    co_return Err{WriteOpError::payload_too_large(state.max_world_bytes)};
  }

  Result<WriteDone, WriteOpError> done = WriteDone{};
  if (is_volatile) {
    auto digest = volatile_append(*state.volatile_store, world, bytes, state.max_memory_bytes);
    if (!digest.has_value()) {
      done = Err{WriteOpError::payload_too_large(digest.error().limit)};
    } else if (!digest->has_value()) {
      done = Err{WriteOpError::not_found()};
    } else {
      done = WriteDone{"sha256-" + **digest, true};
    }
  } else {
    done = append_persisted(state, world, *head, bytes, observer);
  }
  if (done.has_value()) announce(state, WriteKind::Post, world, done->etag, observer);
  co_return done;
}

}  // namespace quarnel_core
