// The engine's error vocabulary at work: how a database failure is classed (busy, full, other),
// the result-code category that start-up errors and error events show, and the structured error
// events that every storage failure reported to a surface emits first.
//
// Everything here is synchronous, takes no lock and may run on any thread. It never opens a
// database and never decides what a surface answers: it only classes and reports.
//
// Beside them: the operation errors of reads, writes and deletes with their mapping onto
// `EngineErrorKind` (which emits the matching event first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_types.hpp"
#include "ledger_write_error.hpp"
#include "sqlite.hpp"
#include "verify_break.hpp"

namespace quarnel_core {

// Storage errors ---

// The target of the events below.
inline constexpr std::string_view kEngineOpsEventTarget = "quarnel_core::engine_ops";

// Full for a system error of ENOSPC or EDQUOT whatever SQLite's code (SQLite reports a full disk
// met while growing the shared-memory index as an I/O error), for SQLITE_FULL or for a display
// text speaking of a full disk (in any case); else Busy for SQLITE_BUSY, SQLITE_LOCKED or a text
// saying the database or a table is locked; else Other. The text tests cover every kind of
// database error, file-system errors included.
StorageErrorClass classify_storage_error(const DbError& error);

// The engine error a storage failure of that class is reported as: StorageBusy, StorageFull or
// Storage.
EngineErrorKind storage_error_kind(StorageErrorClass storage_class);

// The engine error a database error is reported as: OutOfDescriptors when the process or the
// system had no descriptor left for it, else the kind of its class.
EngineErrorKind storage_error_kind(const DbError& error);

// The result-code category of an SQLite failure, from its primary code: 2-15 -> 0-13,
// 17-23 -> 14-20, 25 and 26 -> 21 and 22, anything else -> 23 (so SQLITE_FULL shows 11 and
// SQLITE_BUSY 3). None for errors of the database layer itself.
std::optional<int> sqlite_code_category(const DbError& error);

// Emits "engine storage error" with the fields scope, operation, world (empty when unknown),
// sqlite_code (only for an SQLite failure) and error (the display text), in that order.
void log_storage_error(std::string_view scope, const DbError& error, std::string_view operation,
                       std::string_view world);

// Emits "engine audit chain broken" with the fields scope, operation, world, break_at, expected
// and actual, in that order.
void log_audit_chain_broken(std::string_view scope, const VerifyBreak& chain_break,
                            std::string_view operation, std::string_view world);

// Operation errors ---

// The error of a world read. `op` and `error` belong to Busy, Full and Other.
struct ReadOpError {
  enum class Kind : std::uint8_t { Unauthorized = 0, Busy = 1, Full = 2, Other = 3 };

  Kind kind = Kind::Other;
  AuthNeed need{};
  std::string_view op;  // static text
  std::optional<DbError> error;

  static ReadOpError unauthorized(AuthNeed need);
  // Busy, Full or Other by the error's class.
  static ReadOpError storage(std::string_view op, DbError error);
};

// The error of a write, or of the read before it. `audit` tells whether a Busy or Full failure
// came from the audited write transaction (true) or from a read (false). Fields a kind does not
// use keep their defaults; `text` and `op` are static texts.
struct WriteOpError {
  enum class Kind : std::uint8_t {
    Unauthorized = 0,        // need
    PayloadTooLarge = 1,     // limit
    PreconditionFailed = 2,  // text
    NotFound = 3,            //
    QuotaExceeded = 4,       // quota
    Busy = 5,                // audit, op, error
    Full = 6,                // audit, op, error
    ReadStorage = 7,         // op, error
    AuditStorage = 8,        // op, error
    ChainBroken = 9,         // op, chain_break
    Internal = 10,           // text
  };

  Kind kind = Kind::Internal;
  AuthNeed need{};
  std::uint64_t limit = 0;
  std::string_view text;
  QuotaError quota{};
  bool audit = false;
  std::string_view op;
  std::optional<DbError> error;
  std::optional<VerifyBreak> chain_break;

  static WriteOpError unauthorized(AuthNeed need);
  static WriteOpError payload_too_large(std::uint64_t limit);
  static WriteOpError precondition_failed(std::string_view static_text);
  static WriteOpError not_found();
  static WriteOpError quota_exceeded(QuotaError quota);
  static WriteOpError chain_broken(std::string_view op, VerifyBreak chain_break);
  static WriteOpError internal(std::string_view static_text);
  // A failed read: Busy or Full (audit clear) or ReadStorage, by the error's class.
  static WriteOpError read_failure(std::string_view op, DbError error);
  // A failed audited write: Busy or Full (audit set) or AuditStorage, by the error's class.
  static WriteOpError audit_failure(std::string_view op, DbError error);
};

// The error of a delete. Busy, Full, Other and Audit keep their own copy of the world text.
struct DeleteOpError {
  enum class Kind : std::uint8_t {
    Unauthorized = 0,        // need
    AppendOnly = 1,          //
    PreconditionFailed = 2,  // text
    NotFound = 3,            //
    Busy = 4,                // op, error, world
    Full = 5,                // op, error, world
    Other = 6,               // op, error, world
    Audit = 7,               // world, ledger_error (of the "delete_intent" record)
    RemoveFailed = 8,        // removing the world after the intent record failed
    CommitFailed = 9,        // the world was removed but the "delete_commit" record failed
  };

  Kind kind = Kind::Other;
  AuthNeed need{};
  std::string_view text;
  std::string_view op;
  std::optional<DbError> error;
  std::string world;
  std::optional<LedgerWriteError> ledger_error;

  static DeleteOpError unauthorized(AuthNeed need);
  static DeleteOpError append_only();
  static DeleteOpError precondition_failed(std::string_view static_text);
  static DeleteOpError not_found();
  static DeleteOpError audit(std::string_view world, LedgerWriteError error);
  static DeleteOpError remove_failed();
  static DeleteOpError commit_failed();
};

// Each maps an operation error onto the engine's vocabulary, emitting the storage-error,
// chain-broken or worker-failed event first where the failure was one of storage.
EngineErrorKind map_read_error(ReadOpError error, std::string_view world);
EngineErrorKind map_write_error(WriteOpError error, std::optional<std::string_view> world);
EngineErrorKind map_delete_error(DeleteOpError error);

// Busy, Full or Other by the error's class, holding a copy of the world text.
DeleteOpError delete_storage_error(std::string_view op, std::string_view world, DbError error);

// The event that fits a ledger write error: chain broken, storage error, or "engine storage
// worker failed" (fields scope, operation, world) when the blocking job did not complete.
void log_worker_failure(std::string_view scope, const LedgerWriteError& error,
                        std::string_view operation, std::string_view world);

}  // namespace quarnel_core
