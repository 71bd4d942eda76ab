/*
 * Performs the precondition checks and body reads that come before a write or delete of a world,
 * all through read_world_cached. The write and delete paths take the same steps but wrap read
 * failures and failed checks in their own error types. Each read failure is labelled with the read
 * that failed.
 */
#include "locked_reads.hpp"

#include <optional>
#include <utility>

#include "digest.hpp"
#include "read_cache.hpp"
#include "state.hpp"

namespace quarnel_core {

namespace {

constexpr std::string_view kPreconditionReadOp = "precondition read";
constexpr std::string_view kStorageReadOp = "storage read";

bool no_preconditions(const Preconditions& preconditions) {
  return preconditions.if_match.empty() && preconditions.if_none_match.empty();
}

// The current entity tag is read only for the check and dropped with the snapshot.
std::optional<std::string_view> failed_precondition(const Preconditions& preconditions,
                                                    const std::optional<StoredWorld>& current) {
  // An absent world is checked with no entity tag; a returned message means the check failed.
  return check_preconditions(
      preconditions, current ? std::optional<std::string_view>(current->etag) : std::nullopt);
}

}  // namespace

Result<void, WriteOpError> prepare_locked_write(const EngineState& state, const WorldPath& world,
                                                const Preconditions& preconditions) {
  // The cached entry is invalidated before the precondition read, and that read then goes through
  // read_world_cached.
  invalidate_cached_world(state, world.view());
  return precondition_read(state, world.view(), preconditions);
}

Result<void, WriteOpError> precondition_read(const EngineState& state, std::string_view world,
                                             const Preconditions& preconditions) {
  // When neither if_match nor if_none_match is set, no read is done at all.
  if (no_preconditions(preconditions)) return {};
  auto read = read_world_cached(state, world);
  if (!read) return Err{WriteOpError::read_failure(kPreconditionReadOp, std::move(read).error())};
  if (auto message = failed_precondition(preconditions, *read)) {
    return Err{WriteOpError::precondition_failed(*message)};
  }
  return {};
}

Result<void, DeleteOpError> precondition_read_delete(const EngineState& state,
                                                     std::string_view world,
                                                     const Preconditions& preconditions) {
  if (no_preconditions(preconditions)) return {};
  auto read = read_world_cached(state, world);
  if (!read) {
    return Err{delete_storage_error(kPreconditionReadOp, world, std::move(read).error())};
  }
  if (auto message = failed_precondition(preconditions, *read)) {
    return Err{DeleteOpError::precondition_failed(*message)};
  }
  return {};
}

Result<BodyToDelete, DeleteOpError> read_body_to_delete(const EngineState& state,
                                                        std::string_view world) {
  auto read = read_world_cached(state, world);
  if (!read) return Err{delete_storage_error(kStorageReadOp, world, std::move(read).error())};
  // An absent world answers NotFound rather than an empty body.
  if (!*read) return Err{DeleteOpError::not_found()};
  const std::string& body = *(*read)->body;
  // The body's length and its SHA-256 hex digest are both taken from the same read snapshot.
  return BodyToDelete{body.size(), sha256_hex(body)};
}

}  // namespace quarnel_core
