// The delete ledger: the record of each deletion ("delete_intent", then "delete_commit" or
// "delete_commit_failed") appended to the audit chain of the world "var/log/deletes" through one
// long-lived writer connection. This module owns the record's shape, the writer and its connection,
// and the blocking append (creating the ledger database on its first record). It never decides when
// a record is written or what a failure means to a client (delete_ops and engine_ops do), and never
// runs a job of its own: its caller hands the append to the blocking pool
// (`EngineState::append_ledger_event`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_types.hpp"
#include "ledger_write_error.hpp"
#include "result.hpp"
#include "runtime/mutex.hpp"
#include "secret.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// The delete ledger's world.
inline constexpr std::string_view kDeleteLedgerWorld = "var/log/deletes";

// One record for the delete ledger. Releasing it, whether or not it was written, wipes the key
// copy.
struct DeleteLedgerEvent {
  std::string target;       // the deleted world's path text
  std::string body_sha256;  // lowercase hex SHA-256 of the deleted body
  std::string content_type;
  HeaderPairs headers;
  SecretBuffer key;  // a private copy of the audit key (`copy_audit_key`)
  std::string_view world = kDeleteLedgerWorld;
  std::string_view event_type;  // "delete_intent", "delete_commit" or "delete_commit_failed"
  std::int64_t size = 0;
};

// Writer of the delete ledger: one long-lived connection, opened by the first ledger write.
struct LedgerWriter {
  runtime::Mutex mutex;
  std::optional<Connection> conn GUARDED_BY(mutex);  // empty until the first successful open
  std::atomic<std::uint64_t> inits{0};  // successful opens of `conn`; incremented under `mutex`
  // Set by the first successful append of the process. Until then an empty chain is accepted
  // while the ledger database is pristine, so a failed first DELETE does not make every later one
  // fail.
  bool appended GUARDED_BY(mutex) = false;
};

// Blocking: appends `event` to the ledger's chain through `writer`'s connection, opening (and
// creating) the ledger database on first use. Runs on a blocking-pool thread only. The first
// open of a process accepts a pristine ledger database (no event, no recorded or stored header,
// an empty blob body); every other write requires a chain that verifies and holds an event.
Result<std::string, LedgerWriteError> write_ledger_event(LedgerWriter& writer,
                                                         const std::filesystem::path& data_root,
                                                         DeleteLedgerEvent event);

}  // namespace quarnel_core
