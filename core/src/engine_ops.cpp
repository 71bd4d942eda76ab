/*
 * Turns database and ledger failures into the engine's error kinds and error events.
 * classify_storage_error sorts a DbError into Full, Busy or Other. It checks the errno first, then
 * the SQLite primary code, then the lower-cased display text, so Full wins over Busy when both
 * would match. The factories of ReadOpError, WriteOpError and DeleteOpError store that class in
 * their kind, together with the static op text and the error. The map_* functions later turn each
 * kind into an EngineErrorKind, emitting the storage, chain-broken or worker-failed event first
 * for storage kinds; events are built only while events_enabled() holds.
 */
#include "engine_ops.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "descriptor_budget.hpp"
#include "events.hpp"
#include "text.hpp"

namespace quarnel_core {

// Storage errors ---

namespace {

// The needles are lower case because classify_storage_error lowers the display text before
// searching, so a text such as "Disk Is Full" still matches.
constexpr std::array<std::string_view, 4> kFullTexts = {"database or disk is full", "disk is full",
                                                        "no space left", "not enough space"};
constexpr std::array<std::string_view, 2> kBusyTexts = {"database is locked",
                                                        "database table is locked"};

// True when any needle occurs anywhere in text as a substring; an empty needle array yields false.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

StorageErrorClass classify_storage_error(const DbError& error) {
  // A full-disk errno decides Full even when the SQLite code says something else, which is why it
  // is tested before the code.
  if (error.system_errno == ENOSPC || error.system_errno == EDQUOT) return StorageErrorClass::Full;
  const int primary = error.primary_code();
  if (error.is_sqlite() && primary == kSqliteFull) return StorageErrorClass::Full;
  // Lowered once and shared by both text tests. The Full text test runs before the Busy code
  // check, so an error coded busy or locked whose text mentions a full disk is still Full.
  const std::string text = to_ascii_lower(error.to_string());
  if (contains_any(text, kFullTexts)) return StorageErrorClass::Full;
  if (error.is_sqlite() && (primary == kSqliteBusy || primary == kSqliteLocked)) {
    return StorageErrorClass::Busy;
  }
  if (contains_any(text, kBusyTexts)) return StorageErrorClass::Busy;
  return StorageErrorClass::Other;
}

// The return after the switch covers a value outside the three enumerators and maps it to plain
// Storage.
EngineErrorKind storage_error_kind(StorageErrorClass storage_class) {
  switch (storage_class) {
    case StorageErrorClass::Busy:
      return EngineErrorKind::storage_busy();
    case StorageErrorClass::Full:
      return EngineErrorKind::storage_full();
    case StorageErrorClass::Other:
      return EngineErrorKind::storage();
  }
  return EngineErrorKind::storage();
}

EngineErrorKind storage_error_kind(const DbError& error) {
  // Descriptor exhaustion is tested before classing, so such a failure is OutOfDescriptors even
  // when its code or text would class it as Full or Busy.
  if (is_descriptor_exhaustion(error)) return EngineErrorKind::out_of_descriptors();
  return storage_error_kind(classify_storage_error(error));
}

// Example: primary 5 gives 3, 19 gives 16 and 26 gives 22, while primaries 0, 1, 16, 24 and any
// above 26 all fall through to 23.
std::optional<int> sqlite_code_category(const DbError& error) {
  if (!error.is_sqlite()) return std::nullopt;
  const int primary = error.primary_code();
  if (primary >= 2 && primary <= 15) return primary - 2;
  if (primary >= 17 && primary <= 23) return primary - 3;
  if (primary == 25 || primary == 26) return primary - 4;
  return 23;
}

void log_storage_error(std::string_view scope, const DbError& error, std::string_view operation,
                       std::string_view world) {
  // Returns before any string is copied, so a disabled event sink costs nothing here.
  if (!events_enabled()) return;
  Event event{std::string(kEngineOpsEventTarget), EventLevel::Error, "engine storage error", {}};
  // Six is the most this event carries: four fixed fields plus the optional sqlite_code and
  // system_error.
  event.fields.reserve(6);
  event.fields.push_back({"scope", std::string(scope)});
  event.fields.push_back({"operation", std::string(operation)});
  event.fields.push_back({"world", std::string(world)});
  if (const auto category = sqlite_code_category(error)) {
    event.fields.push_back({"sqlite_code", std::to_string(*category)});
  }
  event.fields.push_back({"error", error.to_string()});
  // system_error appears only when an errno was recorded, and its text is the standard
  // generic-category message for that errno.
  if (error.system_errno != 0) {
    event.fields.push_back(
        {"system_error", std::error_code(error.system_errno, std::generic_category()).message()});
  }
  emit_event(event);
}

void log_audit_chain_broken(std::string_view scope, const VerifyBreak& chain_break,
                            std::string_view operation, std::string_view world) {
  if (!events_enabled()) return;
  Event event{
      std::string(kEngineOpsEventTarget), EventLevel::Error, "engine audit chain broken", {}};
  // This event always has exactly these six fields; expected and actual are copied as they are and
  // break_at is written in decimal.
  event.fields.reserve(6);
  event.fields.push_back({"scope", std::string(scope)});
  event.fields.push_back({"operation", std::string(operation)});
  event.fields.push_back({"world", std::string(world)});
  event.fields.push_back({"break_at", std::to_string(chain_break.break_at)});
  event.fields.push_back({"expected", chain_break.expected});
  event.fields.push_back({"actual", chain_break.actual});
  emit_event(event);
}

// Operation errors ---

namespace {

constexpr std::string_view kWorkerFailedText = "sqlite worker failed";

}  // namespace

namespace {
// The Busy, Full or Other variant of a read or delete error for a classed database error.
template <class Kind>
Kind kind_for_class(StorageErrorClass storage_class) {
  // Kind must name Busy, Full and Other, which both ReadOpError::Kind and DeleteOpError::Kind do;
  // the return after the switch handles a value outside the enum.
  switch (storage_class) {
    case StorageErrorClass::Busy:
      return Kind::Busy;
    case StorageErrorClass::Full:
      return Kind::Full;
    case StorageErrorClass::Other:
      return Kind::Other;
  }
  return Kind::Other;
}
}  // namespace

ReadOpError ReadOpError::unauthorized(AuthNeed need) {
  ReadOpError e;
  e.kind = Kind::Unauthorized;
  e.need = need;
  return e;
}

ReadOpError ReadOpError::storage(std::string_view op, DbError error) {
  using Kind = ReadOpError::Kind;
  ReadOpError e;
  // Classing reads the error, so it must happen before the error is moved into the struct two
  // lines below.
  e.kind = kind_for_class<Kind>(classify_storage_error(error));
  e.op = op;
  e.error = std::move(error);
  return e;
}

namespace {

// Yields an error with only kind set and every other field at its default, which the
// single-purpose factories below then fill.
WriteOpError write_error_of(WriteOpError::Kind kind) {
  WriteOpError e;
  e.kind = kind;
  return e;
}

WriteOpError classified_write_error(std::string_view op, DbError error, bool audit) {
  using Kind = WriteOpError::Kind;
  WriteOpError e;
  // Classed here because the error is moved into the struct at the end of this function.
  switch (classify_storage_error(error)) {
    case StorageErrorClass::Busy:
      e.kind = Kind::Busy;
      break;
    case StorageErrorClass::Full:
      e.kind = Kind::Full;
      break;
    case StorageErrorClass::Other:
      // An unclassed failure records its origin in the kind itself, as ReadStorage or
      // AuditStorage.
      e.kind = audit ? Kind::AuditStorage : Kind::ReadStorage;
      break;
  }
  // audit is kept only for Busy and Full, whose kind alone cannot tell a read from the audited
  // write. Example: audit_failure with a locked database gives Busy with audit true, while an
  // unclassed error gives AuditStorage with audit false.
  e.audit = e.kind == Kind::Busy || e.kind == Kind::Full ? audit : false;
  e.op = op;
  e.error = std::move(error);
  return e;
}

DeleteOpError delete_error_of(DeleteOpError::Kind kind) {
  DeleteOpError e;
  e.kind = kind;
  return e;
}

}  // namespace

WriteOpError WriteOpError::unauthorized(AuthNeed need) {
  WriteOpError e = write_error_of(Kind::Unauthorized);
  e.need = need;
  return e;
}
WriteOpError WriteOpError::payload_too_large(std::uint64_t limit) {
  WriteOpError e = write_error_of(Kind::PayloadTooLarge);
  e.limit = limit;
  return e;
}
WriteOpError WriteOpError::precondition_failed(std::string_view static_text) {
  WriteOpError e = write_error_of(Kind::PreconditionFailed);
  e.text = static_text;
  return e;
}
WriteOpError WriteOpError::not_found() { return write_error_of(Kind::NotFound); }
WriteOpError WriteOpError::quota_exceeded(QuotaError quota) {
  WriteOpError e = write_error_of(Kind::QuotaExceeded);
  e.quota = quota;
  return e;
}
WriteOpError WriteOpError::chain_broken(std::string_view op, VerifyBreak chain_break) {
  WriteOpError e = write_error_of(Kind::ChainBroken);
  e.op = op;
  e.chain_break = std::move(chain_break);
  return e;
}
WriteOpError WriteOpError::internal(std::string_view static_text) {
  WriteOpError e = write_error_of(Kind::Internal);
  e.text = static_text;
  return e;
}
WriteOpError WriteOpError::read_failure(std::string_view op, DbError error) {
  return classified_write_error(op, std::move(error), /*audit=*/false);
}
WriteOpError WriteOpError::audit_failure(std::string_view op, DbError error) {
  return classified_write_error(op, std::move(error), /*audit=*/true);
}

DeleteOpError DeleteOpError::unauthorized(AuthNeed need) {
  DeleteOpError e = delete_error_of(Kind::Unauthorized);
  e.need = need;
  return e;
}
DeleteOpError DeleteOpError::append_only() { return delete_error_of(Kind::AppendOnly); }
DeleteOpError DeleteOpError::precondition_failed(std::string_view static_text) {
  DeleteOpError e = delete_error_of(Kind::PreconditionFailed);
  e.text = static_text;
  return e;
}
DeleteOpError DeleteOpError::not_found() { return delete_error_of(Kind::NotFound); }
// world is copied into an owned string so it outlives the caller's view, and ledger_error is
// filled so that map_delete_error can dereference it for Kind::Audit.
DeleteOpError DeleteOpError::audit(std::string_view world, LedgerWriteError error) {
  DeleteOpError e = delete_error_of(Kind::Audit);
  e.world = std::string(world);
  e.ledger_error.emplace(std::move(error));
  return e;
}
DeleteOpError DeleteOpError::remove_failed() { return delete_error_of(Kind::RemoveFailed); }
DeleteOpError DeleteOpError::commit_failed() { return delete_error_of(Kind::CommitFailed); }

// Classes the error like ReadOpError::storage and also keeps an owned copy of the world, which
// map_delete_error later logs.
DeleteOpError delete_storage_error(std::string_view op, std::string_view world, DbError error) {
  using Kind = DeleteOpError::Kind;
  DeleteOpError e;
  e.kind = kind_for_class<Kind>(classify_storage_error(error));
  e.op = op;
  e.error = std::move(error);
  e.world = std::string(world);
  return e;
}

// Storage kinds dereference error.error unchecked and rely on it being set, as
// ReadOpError::storage does; Unauthorized emits no event.
EngineErrorKind map_read_error(ReadOpError error, std::string_view world) {
  using Kind = ReadOpError::Kind;
  switch (error.kind) {
    case Kind::Unauthorized:
      return EngineErrorKind::unauthorized(error.need);
    case Kind::Busy:
    case Kind::Full:
    case Kind::Other:
      log_storage_error(error.op, *error.error, "read", world);
      return storage_error_kind(*error.error);
  }
  return EngineErrorKind::storage();
}

EngineErrorKind map_write_error(WriteOpError error, std::optional<std::string_view> world) {
  using Kind = WriteOpError::Kind;
  // An absent world is logged as an empty field.
  const std::string_view event_world = world.value_or(std::string_view{});
  switch (error.kind) {
    case Kind::Unauthorized:
      return EngineErrorKind::unauthorized(error.need);
    case Kind::PayloadTooLarge:
      return EngineErrorKind::payload_too_large(error.limit);
    case Kind::PreconditionFailed:
      return EngineErrorKind::precondition_failed(error.text);
    case Kind::NotFound:
      return EngineErrorKind::not_found();
    case Kind::QuotaExceeded:
      return EngineErrorKind::quota_exceeded(error.quota);
    case Kind::Busy:
    case Kind::Full:
      // The operation named in the event follows the audit flag: "write_audit" for the audited
      // transaction, "read" otherwise.
      log_storage_error(error.op, *error.error, error.audit ? "write_audit" : "read", event_world);
      return storage_error_kind(*error.error);
    case Kind::ReadStorage:
      log_storage_error(error.op, *error.error, "read", event_world);
      return storage_error_kind(*error.error);
    case Kind::AuditStorage:
      log_storage_error(error.op, *error.error, "write_audit", event_world);
      return storage_error_kind(*error.error);
    case Kind::ChainBroken:
      log_audit_chain_broken(error.op, *error.chain_break, "write_audit", event_world);
      // A broken chain gets its own event and surfaces as plain Storage, never as Busy or Full.
      return EngineErrorKind::storage();
    case Kind::Internal:
      return EngineErrorKind::internal(error.text);
  }
  return EngineErrorKind::storage();
}

void log_worker_failure(std::string_view scope, const LedgerWriteError& error,
                        std::string_view operation, std::string_view world) {
  // Tested in the order audit, database, then neither; only the last case falls back to the
  // worker-failed event. An audit error splits by its kind into a chain-broken or a storage event.
  if (const AuditError* audit = error.audit_error()) {
    if (audit->kind() == AuditError::Kind::ChainBroken) {
      log_audit_chain_broken(scope, audit->chain_break(), operation, world);
    } else {
      log_storage_error(scope, audit->storage_error(), operation, world);
    }
    return;
  }
  if (const DbError* db_error = error.db_error()) {
    log_storage_error(scope, *db_error, operation, world);
    return;
  }
  // This guard covers only the fallback event; the two log functions called above check
  // events_enabled themselves.
  if (!events_enabled()) return;
  emit_event(Event{std::string(kEngineOpsEventTarget),
                   EventLevel::Error,
                   "engine storage worker failed",
                   {{"scope", std::string(scope)},
                    {"operation", std::string(operation)},
                    {"world", std::string(world)}}});
}

namespace {

// The engine error of a failed "delete_intent" record.
EngineErrorKind ledger_error_kind(const LedgerWriteError& error) {
  // Follows the same split as log_worker_failure. A worker failure becomes Internal with the fixed
  // worker text, and an SQLite error goes through storage_error_kind, so descriptor exhaustion is
  // caught. A broken chain becomes plain Storage. The dereferences rely on the held error matching
  // kind().
  switch (error.kind()) {
    case LedgerWriteError::Kind::Worker:
      return EngineErrorKind::internal(kWorkerFailedText);
    case LedgerWriteError::Kind::Sqlite:
      return storage_error_kind(*error.db_error());
    case LedgerWriteError::Kind::Audit: {
      const AuditError& audit = *error.audit_error();
      if (audit.kind() == AuditError::Kind::ChainBroken) return EngineErrorKind::storage();
      return storage_error_kind(audit.storage_error());
    }
  }
  return EngineErrorKind::storage();
}

}  // namespace

// Storage kinds log under operation "delete" with the owned world. Audit logs with scope "audit"
// and operation "delete_intent". RemoveFailed and CommitFailed return Storage without any event.
EngineErrorKind map_delete_error(DeleteOpError error) {
  using Kind = DeleteOpError::Kind;
  switch (error.kind) {
    case Kind::Unauthorized:
      return EngineErrorKind::unauthorized(error.need);
    case Kind::AppendOnly:
      return EngineErrorKind::append_only();
    case Kind::PreconditionFailed:
      return EngineErrorKind::precondition_failed(error.text);
    case Kind::NotFound:
      return EngineErrorKind::not_found();
    case Kind::Busy:
    case Kind::Full:
    case Kind::Other:
      log_storage_error(error.op, *error.error, "delete", error.world);
      return storage_error_kind(*error.error);
    case Kind::Audit:
      log_worker_failure("audit", *error.ledger_error, "delete_intent", error.world);
      return ledger_error_kind(*error.ledger_error);
    case Kind::RemoveFailed:
    case Kind::CommitFailed:
      return EngineErrorKind::storage();
  }
  return EngineErrorKind::storage();
}

}  // namespace quarnel_core
