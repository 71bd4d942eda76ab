// The audit chain of a persisted world: the walk that verifies a whole chain and says where it
// breaks, and the appending of an event after the newest one.
//
// The key is always a view over the engine's secret buffer and is never copied into ordinary
// memory here. Nothing here takes a lock or commits on its own, except
// `append_audit_in_transaction`, which runs one transaction of its own; the caller holds the
// world's lock (or the ledger writer's mutex). It never opens a database and never decides what a
// failure means to a client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audit_framing.hpp"
#include "digest.hpp"
#include "engine_types.hpp"
#include "result.hpp"
#include "sqlite.hpp"
#include "verify_break.hpp"

namespace quarnel_core {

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
  static AuditError chain_broken(VerifyBreak chain_break) {
    return AuditError(std::move(chain_break));
  }

  Kind kind() const { return v_.index() == 0 ? Kind::Storage : Kind::ChainBroken; }
  const DbError& storage_error() const { return std::get<DbError>(v_); }
  const VerifyBreak& chain_break() const { return std::get<VerifyBreak>(v_); }

 private:
  explicit AuditError(DbError error) : v_(std::move(error)) {}
  explicit AuditError(VerifyBreak chain_break) : v_(std::move(chain_break)) {}
  std::variant<DbError, VerifyBreak> v_;
};

// `ChainBroken(VerifyBreak { ... })` or `Storage(<database error text>)`.
std::string to_string(const AuditError& error);

// A chain read as two ordered streams that need no sort of the events: the events by id, and the
// recorded headers that belong to an event (an integer `event_id`; no other value equals an
// event's id) by event, name and value. The walk merges them into one row per recorded header of
// an event, or one row without a header for an event that has none.
inline constexpr std::string_view kChainEventsQuery =
    "SELECT id, event_type, target, body_sha256, size, content_type, meta_sha256, hmac, prev_hmac "
    "FROM events ORDER BY id ASC";
inline constexpr std::string_view kChainHeadersQuery =
    "SELECT event_id, name, value FROM event_headers WHERE typeof(event_id) = 'integer' "
    "ORDER BY event_id ASC, name ASC, value ASC";

// One event of the chain with at most one of its recorded headers, as views valid until the
// next step of the statements they were read from.
struct ChainRow {
  std::int64_t id = 0;
  std::string_view event_type;
  std::string_view target;
  std::string_view body_sha256;
  std::int64_t size = 0;
  std::string_view content_type;
  std::string_view meta_sha256;
  std::string_view hmac;
  std::string_view prev_hmac;
  std::optional<std::string_view> header_name;
  std::optional<std::string_view> header_value;
};

// The text of `column` of the current row, or none for NULL.
Result<std::optional<std::string_view>, DbError> read_optional_text(const Statement& row,
                                                                    int column);

// Reads the event columns (id, event_type, target, body_sha256, size, content_type, meta_sha256,
// hmac, prev_hmac: the columns of kChainEventsQuery, in order) of the current row into `out`.
Result<void, DbError> read_chain_event(const Statement& row, ChainRow& out);

// The running state of one walk, fed one row at a time in chain order (events by id, each
// event's rows together). The event being grouped is checked as far as its first row allows when
// it starts (previous link, HMAC over the stored meta digest); its meta digest takes in the
// headers row by row and is compared when the event ends. Buffers are reused from event to event,
// so a long chain costs no allocation per event in this code.
class ChainWalk {
 public:
  explicit ChainWalk(std::string_view key) : mac_(key), meta_feed_(meta_) {}
  ChainWalk(const ChainWalk&) = delete;
  ChainWalk& operator=(const ChainWalk&) = delete;

  bool has_pending() const { return has_pending_; }
  std::int64_t pending_id() const { return pending_id_; }

  // The first row of the next event.
  void start(const ChainRow& row);
  // A further row of the pending event.
  void add_header(const ChainRow& row);
  // Checks the pending event, if any, in order (previous link, meta digest, HMAC); the first
  // failure is the break. On success the event becomes the new chain head.
  std::optional<VerifyBreak> finish_pending();
  // The walk's outcome once the rows are exhausted: the last event's break, or the chain's.
  ChainVerdict end(bool allow_empty);

 private:
  ChainVerdict verdict(bool allow_empty) const;

  HmacSha256 mac_;
  Sha256 meta_;
  BufferedFeed<Sha256> meta_feed_;
  std::string prev_;
  std::string genesis_;
  std::uint64_t count_ = 0;

  bool has_pending_ = false;
  std::int64_t pending_id_ = 0;
  bool prev_matches_ = false;
  bool hmac_matches_ = false;
  std::string stored_prev_;
  std::string stored_meta_;
  std::string stored_hmac_;  // only when it did not match
  Sha256Digest computed_hmac_{};
  Sha256Digest computed_meta_{};
};

// Walks `events` (prepared from kChainEventsQuery) and `headers` (kChainHeadersQuery) from their
// first rows and verifies every event. A chain without events is valid ("hmac-", "hmac-", 0)
// only when `allow_empty`. NULL or mistyped event columns, invalid UTF-8 and failed steps are
// database errors, not breaks. Both statements are reset when the walk ends, so kept statements
// hold no read snapshot.
Result<ChainVerdict, DbError> verify_chain_streams(Statement& events, Statement& headers,
                                                   std::string_view key, bool allow_empty);

// Verifies the whole chain of the database behind `connection`, which is inside a transaction.
Result<void, AuditError> verify_chain(Connection& connection, std::string_view key,
                                      bool require_events);

// `verify_chain`, returning the chain's head: the newest event's hmac, empty for a chain without
// events. A write appends after it without reading the head again.
Result<std::string, AuditError> verify_chain_head(Connection& connection, std::string_view key,
                                                  bool require_events);

// Appends one event (and its recorded headers: names lower-cased, pairs sorted) after the newest
// one, inside the caller's transaction; commits nothing. Returns the new event's hmac.
Result<std::string, DbError> append_audit_event(Connection& connection, std::string_view key,
                                                std::string_view event_type,
                                                std::string_view target,
                                                std::string_view body_sha256, std::int64_t size,
                                                std::string_view content_type,
                                                const HeaderPairs& headers);

// `append_audit_event` after `head`, the chain's newest hmac (empty when it has no event) as a
// walk in the same transaction found it.
Result<std::string, DbError> append_audit_event_after(
    Connection& connection, std::string_view key, std::string_view head,
    std::string_view event_type, std::string_view target, std::string_view body_sha256,
    std::int64_t size, std::string_view content_type, const HeaderPairs& headers);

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

}  // namespace quarnel_core
