// The audit chain of a persisted world and the two write transactions that extend it.
//
// This module owns the event record and its byte framing, the header digest, the walk that
// verifies a whole chain and says where it breaks, the appending of an event, and the replace
// ("put") and append ("append") transactions of a world. Every write verifies the world's whole
// chain inside its own transaction before it changes anything. The key is always a view over the
// engine's secret buffer and is never copied into ordinary memory here. Nothing here takes a
// lock: the caller holds the world's lock (or the ledger writer's mutex) around a write, and has
// already checked quotas and size limits. It never opens a database other than through the world
// store, and never decides what a failure means to a client.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine_types.hpp"
#include "result.hpp"
#include "sqlite.hpp"
#include "verify_break.hpp"

namespace quarnel_core {

// The hashed fields of one event, in framing order. The views must outlive the call they are
// passed to.
struct AuditEvent {
  std::string_view prev_hmac;  // the previous event's hmac; empty for the first event
  std::string_view event_type;
  std::string_view target;
  std::string_view body_sha256;
  std::string_view content_type;
  std::string_view meta_sha256;
  std::int64_t size = 0;
};

// The labels of the framed fields, in the order they are hashed.
inline constexpr std::array<std::string_view, 7> AUDIT_HMAC_FIELDS = {
    "prev", "type", "target", "body-sha256", "size", "content-type", "meta-sha256"};

// HMAC-SHA-256 under `key` of the event's fields, each framed as label, 0x00, decimal byte length
// of the value, 0x00, value, 0x00; as 64 lowercase hexadecimal digits.
std::string audit_hmac(std::string_view key, const AuditEvent& event);

// SHA-256 of "content-type", 0x00, the content type, 0x00, then name, 0x00, value, 0x00 for each
// header in the order given; as 64 lowercase hexadecimal digits.
std::string meta_sha256(std::string_view content_type, const HeaderPairs& headers);

// The report form of a chain value: "hmac-" in front unless it is already there.
std::string report_chain_value(std::string_view value);

// The outcome of a chain walk.
class ChainVerdict {
 public:
  struct Valid {
    std::string genesis;  // report form of the first event's hmac
    std::string latest;   // report form of the last event's hmac
    std::uint64_t events = 0;

    friend bool operator==(const Valid&, const Valid&) = default;
  };

  ChainVerdict(Valid valid) : v_(std::move(valid)) {}          // NOLINT: implicit by design
  ChainVerdict(VerifyBreak broken) : v_(std::move(broken)) {}  // NOLINT

  bool is_valid() const { return v_.index() == 0; }
  const Valid& valid() const { return std::get<Valid>(v_); }
  const VerifyBreak& broken() const { return std::get<VerifyBreak>(v_); }

 private:
  std::variant<Valid, VerifyBreak> v_;
};

// The error of a verification or of an audited append: a database error, or a broken chain.
class AuditError {
 public:
  enum class Kind : std::uint8_t { Storage, ChainBroken };

  static AuditError storage(DbError error) { return AuditError(std::move(error)); }
  static AuditError chain_broken(VerifyBreak brk) { return AuditError(std::move(brk)); }

  Kind kind() const { return v_.index() == 0 ? Kind::Storage : Kind::ChainBroken; }
  const DbError& storage_error() const { return std::get<DbError>(v_); }
  const VerifyBreak& chain_break() const { return std::get<VerifyBreak>(v_); }

 private:
  explicit AuditError(DbError error) : v_(std::move(error)) {}
  explicit AuditError(VerifyBreak brk) : v_(std::move(brk)) {}
  std::variant<DbError, VerifyBreak> v_;
};

// `ChainBroken(VerifyBreak { ... })` or `Storage(<database error text>)`.
std::string debug_form(const AuditError& error);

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

// The chain query: every event with its recorded headers, in chain order. Takes no parameter.
// Columns: id, event_type, target, body_sha256, size, content_type, meta_sha256, hmac, prev_hmac,
// header name, header value.
inline constexpr std::string_view kChainQuery =
    "SELECT e.id, e.event_type, e.target, e.body_sha256, e.size, e.content_type, e.meta_sha256, "
    "e.hmac, e.prev_hmac, h.name, h.value "
    "FROM events AS e LEFT JOIN event_headers AS h ON h.event_id = e.id "
    "ORDER BY e.id ASC, h.name ASC, h.value ASC";

// The chain query's rows in two ordered streams that need no sort of the events: the events by
// id, and the recorded headers that belong to an event (an integer `event_id`; no other value
// equals an event's id) by event, name and value. Merged, they are the chain query's rows in its
// order, a header-less event giving one row without a header.
inline constexpr std::string_view kChainEventsQuery =
    "SELECT id, event_type, target, body_sha256, size, content_type, meta_sha256, hmac, prev_hmac "
    "FROM events ORDER BY id ASC";
inline constexpr std::string_view kChainHeadersQuery =
    "SELECT event_id, name, value FROM event_headers WHERE typeof(event_id) = 'integer' "
    "ORDER BY event_id ASC, name ASC, value ASC";

// Walks `chain_query` (a statement prepared from kChainQuery) from its first row and verifies
// every event. A chain without events is valid ("hmac-", "hmac-", 0) only when `allow_empty`.
// NULL or mistyped event columns, invalid UTF-8 and failed steps are database errors, not breaks.
// The statement is reset when the walk ends, so a kept statement holds no read snapshot.
Result<ChainVerdict, DbError> verify_chain_rows(Statement& chain_query, std::string_view key,
                                                bool allow_empty);

// `verify_chain_rows` over the chain query's rows as `events` (kChainEventsQuery) and `headers`
// (kChainHeadersQuery) give them merged: the same verdict, breaks and errors, read in the same
// order, without sorting the whole chain. Both statements are reset when the walk ends.
Result<ChainVerdict, DbError> verify_chain_streams(Statement& events, Statement& headers,
                                                   std::string_view key, bool allow_empty);

// Verifies the whole chain of the database behind `connection`, which is inside a transaction.
Result<void, AuditError> verify_chain(Connection& connection, std::string_view key,
                                      bool require_events);

// Appends one event (and its recorded headers: names lower-cased, pairs sorted) after the newest
// one, inside the caller's transaction; commits nothing. Returns the new event's hmac.
Result<std::string, DbError> append_audit_event(Connection& connection, std::string_view key,
                                                std::string_view event_type,
                                                std::string_view target,
                                                std::string_view body_sha256, std::int64_t size,
                                                std::string_view content_type,
                                                const HeaderPairs& headers);

// One transaction: verify the whole chain, append one event, commit. Returns the new hmac.
Result<std::string, AuditError> append_audit_in_transaction(
    Connection& connection, std::string_view event_type, std::string_view target,
    std::string_view body_sha256, std::int64_t size, std::string_view content_type,
    const HeaderPairs& headers, std::string_view key, bool require_events);

// The ledger's every write: a chain without events is refused.
inline Result<std::string, AuditError> append_audit_strict(
    Connection& connection, std::string_view event_type, std::string_view target,
    std::string_view body_sha256, std::int64_t size, std::string_view content_type,
    const HeaderPairs& headers, std::string_view key) {
  return append_audit_in_transaction(connection, event_type, target, body_sha256, size,
                                     content_type, headers, key, true);
}

// The ledger's first write into a database it has just created: an empty chain is accepted.
inline Result<std::string, AuditError> append_audit_allow_empty(
    Connection& connection, std::string_view event_type, std::string_view target,
    std::string_view body_sha256, std::int64_t size, std::string_view content_type,
    const HeaderPairs& headers, std::string_view key) {
  return append_audit_in_transaction(connection, event_type, target, body_sha256, size,
                                     content_type, headers, key, false);
}

// Inside the caller's transaction: verifies the chain before a write. A chain without events is
// accepted for a database created by this write (`existed` false), or for an existing one that is
// still pristine (no event, no recorded or stored header, an empty blob body).
Result<void, WorldWriteError> check_chain_before_write(Connection& connection, std::string_view key,
                                                       bool existed);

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

// The transaction of `append_world_body` on a connection the caller holds to an existing world.
Result<std::string, WorldWriteError> append_world_body_on(
    Connection& connection, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key);

}  // namespace quarnel_core
