// The write steps of a world, shared by every surface that replaces or appends to one: the
// access gate, the size limit, the world's lock, dropping its cached read connection, the
// precondition read, the volatile or persisted write with its storage reservation (undone when
// the write fails), the world counter and the change event.
//
// A write holds its world's lock from the lock step until its change event is published; the
// lock is released before the caller builds its answer. The disk steps of a persisted write (old
// length or head, reservation, audited transaction) run on the engine's blocking pool, awaited
// under the lock, through the world's kept writer connection (`WriterCache`); an engine without
// a pool runs them on the calling thread. The storage counter moves in one atomic
// compare-and-swap step that also tests the quota, so concurrent writes can never pass the quota
// together. Nothing here answers a client: failures are `WriteOpError`s for the surface to map.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_ops.hpp"
#include "engine_types.hpp"
#include "path.hpp"
#include "preconditions.hpp"
#include "result.hpp"
#include "step_observer.hpp"
#include "tokens.hpp"

namespace quarnel_core {

class EngineState;

// The access a write was granted: Write, or WriteApprove for a protected world.
struct WritePermit {
  WorldPath world;
  AuthNeed gate = AuthNeed::Write;
};

// The access writing `world` needs: WriteApprove in a protected namespace, else Write.
AuthNeed write_need(const WorldPath& world) noexcept;

// Grants the write when `tier` reaches the need; Unauthorized with the need otherwise.
Result<WritePermit, WriteOpError> grant_write(TokenTier tier, const WorldPath& world);

// The outcome of a successful write.
struct WriteDone {
  std::string etag;      // without quotes
  bool existed = false;  // the world existed before the write
};

// What a replacement stores.
struct WorldReplacement {
  std::string_view body;
  std::string_view content_type;
  const HeaderPairs& headers;
  const Preconditions& preconditions;
};

// Replaces the world's body, content type and stored headers. The world counter grows when a
// persisted world was created. Publishes a Put change. `observer` follows the steps
// "lock_acquired", "quota_check" (persisted, under a quota), "sqlite_committed" and "notify_sent".
boost::asio::awaitable<Result<WriteDone, WriteOpError>> replace_world(const EngineState& state,
                                                                      const WritePermit& permit,
                                                                      WorldReplacement replacement,
                                                                      StepObserver& observer);

// Appends `bytes` to an existing world's body; its content type and stored headers stay.
// Publishes a Post change. `existed` is always true on success.
boost::asio::awaitable<Result<WriteDone, WriteOpError>> append_to_world(
    const EngineState& state, const WritePermit& permit, std::string_view bytes,
    const Preconditions& preconditions, StepObserver& observer);

// Storage reservation ---

// Moves `used` from u to (u - released) + added (each step saturating) when that stays within
// `quota`; a refusal changes nothing and carries u, the quota and the refused total. Without a
// quota the move always happens. `observer` sees "quota_check" first when there is a quota.
Result<void, QuotaError> reserve_storage(std::atomic<std::uint64_t>& used,
                                         std::optional<std::uint64_t> quota, std::uint64_t released,
                                         std::uint64_t added, StepObserver& observer);

// Undoes a reservation after a failed write: u becomes (u - added) + released, saturating.
void rollback_storage(std::atomic<std::uint64_t>& used, std::uint64_t released,
                      std::uint64_t added) noexcept;

}  // namespace quarnel_core
