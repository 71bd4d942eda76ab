// The engine's error vocabulary at work: how a database failure is classed (busy, full, other),
// the result-code category that start-up errors and error events show, and the structured error
// events that every storage failure reported to a surface emits first.
//
// Everything here is synchronous, takes no lock and may run on any thread. It never opens a
// database and never decides what a surface answers: it only classes and reports.
#pragma once

#include <optional>
#include <string_view>

#include "engine_types.hpp"
#include "sqlite.hpp"
#include "verify_break.hpp"

namespace quarnel_core {

// Storage errors ---

// The target of the events below.
inline constexpr std::string_view kEngineOpsEventTarget = "quarnel_core::engine_ops";

// Full for SQLITE_FULL or a display text speaking of a full disk (in any case), else Busy for
// SQLITE_BUSY, SQLITE_LOCKED or a text saying the database or a table is locked, else Other. The
// text tests cover every kind of database error, file-system errors included.
StorageErrorClass classify_storage_error(const DbError& error);

// The engine error a storage failure of that class is reported as: StorageBusy, StorageFull or
// Storage.
EngineErrorKind storage_error_kind(StorageErrorClass storage_class);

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
void log_audit_chain_broken(std::string_view scope, const VerifyBreak& brk,
                            std::string_view operation, std::string_view world);

}  // namespace quarnel_core
