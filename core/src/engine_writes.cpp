/*
 * Exposes the engine's write operations by forwarding each call, together with the engine's shared
 * state, to the free function of the same name in quarnel_core. Each wrapper returns that
 * function's awaitable unchanged, so the work runs only when the caller awaits it.
 */
#include <utility>

#include "engine.hpp"
#include "state.hpp"

namespace quarnel_core {

// Each returns the world operation's own awaitable: no frame of its own per write.

bool Engine::world_storable(std::string_view world) const {
  return quarnel_core::world_storable(*state_, world);
}

boost::asio::awaitable<Result<WriteDone, WriteOpError>> Engine::replace_world(
    const WritePermit& permit, WorldReplacement replacement, StepObserver& observer) const {
  return quarnel_core::replace_world(*state_, permit, replacement, observer);
}

boost::asio::awaitable<Result<WriteDone, WriteOpError>> Engine::append_to_world(
    const WritePermit& permit, std::string_view bytes, const Preconditions& preconditions,
    StepObserver& observer) const {
  return quarnel_core::append_to_world(*state_, permit, bytes, preconditions, observer);
}

boost::asio::awaitable<Result<void, DeleteOpError>> Engine::delete_world(
    const WorldPath& world, TokenTier tier, const Preconditions& preconditions,
    std::string_view content_type, const HeaderPairs& headers, DeleteStepCell& reached,
    StepObserver& observer) const {
  // The content type, headers and preconditions are packed into one brace-initialised argument, in
  // that order. The caller's reached cell and observer are passed through by reference.
  return quarnel_core::delete_world(*state_, world, tier, {content_type, headers, preconditions},
                                    reached, observer);
}

}  // namespace quarnel_core
