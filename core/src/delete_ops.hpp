// The steps of a world's deletion, shared by every surface that deletes: the approve gate, the
// refusal of the delete ledger itself, the world's lock, the precondition read and the read of
// the current world, the "delete_intent" ledger record, the drain of the world's cached readers,
// the removal (volatile entry, or kept writer and files), the counters, the Delete change and the
// "delete_commit" record (or "delete_commit_failed").
//
// The world's lock is held from the lock step through every wait that follows (ledger writes,
// blocking jobs) until the last record is written, so no write of the world runs meanwhile; it is
// released before the caller builds its answer. Nothing is removed before the intent record is
// stored. Reads take no lock: they are served the old world until the drain has put a tombstone
// in the read cache (persisted) or the removal has taken the entry (volatile). Nothing here
// answers a client: failures are `DeleteOpError`s, and the step a delete reached is left in the
// caller's `DeleteStepCell` so that it can word its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

// How far a delete got; it only moves forward.
enum class DeleteStep : std::uint8_t {
  Started = 0,         // nothing written to the ledger
  IntentFailed = 1,    // the "delete_intent" record failed (set after the lock is released)
  IntentRecorded = 2,  // the "delete_intent" record is written
  Deleted = 3,         // the world is removed
  Notified = 4,        // the Delete change is published
};

// The step of one running delete, written by the delete steps and read by the surface once,
// when it words a failure.
class DeleteStepCell {
 public:
  DeleteStep get() const { return step_; }
  void set(DeleteStep step) { step_ = step; }

 private:
  DeleteStep step_ = DeleteStep::Started;
};

// What the delete records in the ledger from the request, beside the world.
struct DeleteRequest {
  std::string_view content_type;  // the request's Content-Type, or empty
  const HeaderPairs& headers;     // the request headers a write would store
  const Preconditions& preconditions;
};

// The event types of the three ledger records.
inline constexpr std::string_view kDeleteIntent = "delete_intent";
inline constexpr std::string_view kDeleteCommit = "delete_commit";
inline constexpr std::string_view kDeleteCommitFailed = "delete_commit_failed";

// Whether `tier` may delete `world`: Unauthorized below the approve tier, AppendOnly for the
// delete ledger. `delete_world` asks this first; a surface that refuses a request for its own
// reasons asks it before, so that a caller who may not delete learns only that.
Result<void, DeleteOpError> grant_delete(TokenTier tier, const WorldPath& world);

// Deletes `world`: needs the approve tier, refuses the delete ledger, then runs the steps above
// under the world's lock. `reached` is left at the step the delete got to; `observer` follows the
// steps by the names of their aux lines. The state, everything `request` refers to, `reached` and
// `observer` must outlive the awaitable.
boost::asio::awaitable<Result<void, DeleteOpError>> delete_world(
    const EngineState& state, const WorldPath& world, TokenTier tier, DeleteRequest request,
    DeleteStepCell& reached, StepObserver& observer);

}  // namespace quarnel_core
