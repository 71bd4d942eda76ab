// The reads a write or a delete takes under its world's lock, before it changes anything: the
// precondition read (If-Match, If-None-Match against the current entity tag) and a delete's read of
// the body it is about to remove. Each runs on the calling thread through the engine's read cache,
// like a GET, and holds no lock of its own: the caller holds the world's lock, which is why what
// they read is still the world's state when the change follows. They never write, never take a
// world lock, and never decide what a failure means to a client: failures are `WriteOpError`s and
// `DeleteOpError`s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_ops.hpp"
#include "path.hpp"
#include "preconditions.hpp"
#include "result.hpp"

namespace quarnel_core {

class EngineState;

// Before a PUT or POST: drops the world's cached read connection, then checks the preconditions.
Result<void, WriteOpError> prepare_locked_write(const EngineState& state, const WorldPath& world,
                                                const Preconditions& preconditions);

// Reads the current entity tag (only when a precondition is given) and checks the preconditions
// against it.
Result<void, WriteOpError> precondition_read(const EngineState& state, std::string_view world,
                                             const Preconditions& preconditions);

// The same before a DELETE.
Result<void, DeleteOpError> precondition_read_delete(const EngineState& state,
                                                     std::string_view world,
                                                     const Preconditions& preconditions);

// What the delete ledger records of the body a DELETE removes.
struct BodyToDelete {
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
};

// Reads the world a DELETE is about to remove: NotFound when it is absent. The body itself is
// dropped before this returns.
Result<BodyToDelete, DeleteOpError> read_body_to_delete(const EngineState& state,
                                                        std::string_view world);

}  // namespace quarnel_core
