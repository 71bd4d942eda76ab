// The write transactions of a persisted world: replacing its body ("put") and appending to it
// ("append"), and the check of its chain that comes first.
//
// Every write verifies the world's whole chain inside its own transaction before it changes
// anything. Nothing here takes a lock: the caller holds the world's lock (or the ledger writer's
// mutex) around a write, and has already checked quotas and size limits. It never opens a
// database other than through the world store, and never decides what a failure means to a
// client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audit_chain.hpp"
#include "engine_types.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// The error of `put_world` and `append_world_body`: `Audit` when verifying the world's chain
// failed (a break, or a database error during the walk), `Storage` for every other failure.
class WorldWriteError {
 public:
  enum class Kind : std::uint8_t { Audit, Storage };

  static WorldWriteError audit(AuditError error) { return WorldWriteError(std::move(error)); }
  static WorldWriteError storage(DbError error) { return WorldWriteError(std::move(error)); }

  Kind kind() const { return v_.index() == 0 ? Kind::Audit : Kind::Storage; }
  const AuditError& audit_error() const { return std::get<AuditError>(v_); }
  const DbError& storage_error() const { return std::get<DbError>(v_); }

 private:
  explicit WorldWriteError(AuditError error) : v_(std::move(error)) {}
  explicit WorldWriteError(DbError error) : v_(std::move(error)) {}
  std::variant<AuditError, DbError> v_;
};

// Inside the caller's transaction: verifies the chain before a write and returns its head (the
// newest event's hmac, empty when there is none). A chain without events is accepted for a
// database created by this write (`existed` false), or for an existing one that is still
// pristine (no event, no recorded or stored header, an empty blob body).
Result<std::string, WorldWriteError> check_chain_before_write(Connection& connection,
                                                              std::string_view key, bool existed);

// Removes every stored header of the world; returns how many rows went.
Result<std::uint64_t, DbError> clear_meta_headers(Connection& connection);

// Replaces the world's body, content type and stored headers (kept in the order and case given)
// and appends the event "put", in one transaction. Returns the new event's hmac.
Result<std::string, WorldWriteError> put_world(const std::filesystem::path& data_root,
                                               std::string_view world, std::string_view body,
                                               std::string_view content_type,
                                               const HeaderPairs& headers, std::string_view key);

// Appends `bytes` to the body of an existing world and records the event "append" with the given
// content type and headers (which the world keeps unchanged). None when the world has no
// database; then nothing is created.
Result<std::optional<std::string>, WorldWriteError> append_world_body(
    const std::filesystem::path& data_root, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key);

// The transaction of `put_world` on a read-write connection the caller holds (a kept writer);
// `existed` tells whether the database file existed before that connection's open created it.
// The connection is left outside any transaction; after a failure it must not be used again.
Result<std::string, WorldWriteError> put_world_on(Connection& connection, std::string_view world,
                                                  std::string_view body,
                                                  std::string_view content_type,
                                                  const HeaderPairs& headers, std::string_view key,
                                                  bool existed);

// The steps of `put_world_on` inside a transaction the caller has begun on `connection` and ends
// itself.
Result<std::string, WorldWriteError> put_world_in_transaction(
    Connection& connection, std::string_view world, std::string_view body,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key, bool existed);

// The transaction of `append_world_body` on a connection the caller holds to an existing world.
Result<std::string, WorldWriteError> append_world_body_on(
    Connection& connection, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key);

}  // namespace quarnel_core
