#include "delete_ledger.hpp"

#include <system_error>
#include <utility>

#include "runtime/scoped_lock.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {

namespace {

// The first append of a process: an empty chain is accepted for a database this write created
// and for one that is still pristine; one transaction verifies, appends and commits.
Result<std::string, AuditError> append_first_ledger_event(Connection& connection,
                                                          const DeleteLedgerEvent& event,
                                                          bool existed) {
  auto tx = Transaction::begin_deferred(connection);
  if (!tx) return Err{AuditError::storage(std::move(tx).error())};
  if (auto checked = check_chain_before_write(connection, event.key.view(), existed); !checked) {
    const WorldWriteError& error = checked.error();
    if (error.kind() == WorldWriteError::Kind::Audit) return Err{error.audit_error()};
    return Err{AuditError::storage(error.storage_error())};
  }
  auto hmac = append_audit_event(connection, event.key.view(), event.event_type, event.target,
                                 event.body_sha256, event.size, event.content_type, event.headers);
  if (!hmac) return Err{AuditError::storage(std::move(hmac).error())};
  if (auto committed = tx->commit(); !committed) {
    return Err{AuditError::storage(std::move(committed).error())};
  }
  return std::move(*hmac);
}

// The ledger's first record: its database is built aside with that record as its first event
// and moved into place only then, so the ledger appears whole or not at all. The connection kept
// afterwards is opened on the published file; the record stands even when that open fails (the
// next write opens again).
Result<std::string, LedgerWriteError> create_ledger(LedgerWriter& writer,
                                                    const std::filesystem::path& data_root,
                                                    const DeleteLedgerEvent& event)
    REQUIRES(writer.mutex) {
  auto creation = WorldCreation::begin(data_root, event.world);
  if (!creation) return Err{LedgerWriteError::sqlite(std::move(creation).error())};
  auto appended = append_first_ledger_event(creation->connection(), event, /*existed=*/false);
  if (!appended) return Err{LedgerWriteError::audit(std::move(appended).error())};
  if (auto published = creation->publish(); !published) {
    return Err{LedgerWriteError::sqlite(std::move(published).error())};
  }
  writer.appended = true;
  if (auto opened = open_or_create_world_db(data_root, event.world)) {
    writer.conn.emplace(*std::move(opened));
    writer.inits.fetch_add(1, std::memory_order_relaxed);
  }
  return std::move(*appended);
}

}  // namespace

Result<std::string, LedgerWriteError> write_ledger_event(LedgerWriter& writer,
                                                         const std::filesystem::path& data_root,
                                                         DeleteLedgerEvent event) {
  runtime::ScopedLock lock(writer.mutex);
  bool existed = true;
  if (!writer.conn) {
    std::error_code ec;
    (void)std::filesystem::status(world_db_path(data_root, event.world), ec);
    existed = !ec;
    if (!existed) return create_ledger(writer, data_root, event);
    auto opened = open_or_create_world_db(data_root, event.world);
    if (!opened) return Err{LedgerWriteError::sqlite(std::move(opened).error())};
    writer.conn.emplace(std::move(*opened));
    writer.inits.fetch_add(1, std::memory_order_relaxed);
  }
  Connection& connection = *writer.conn;
  Result<std::string, AuditError> appended =
      writer.appended
          ? append_audit_strict(connection, event.event_type, event.target, event.body_sha256,
                                event.size, event.content_type, event.headers, event.key.view())
          : append_first_ledger_event(connection, event, existed);
  if (!appended) return Err{LedgerWriteError::audit(std::move(appended).error())};
  writer.appended = true;
  return std::move(*appended);
}

}  // namespace quarnel_core
