/*
 * Implements the two writes on a world's SQLite database, "put" (replace) and "append".
 * `put_world` notes whether the database file existed, opens or creates it through the world
 * store, and hands it to `put_world_on`, which wraps `put_world_in_transaction` in a deferred
 * transaction and commits. Every write first runs `check_chain_before_write`, which verifies the
 * audit chain and yields its head hmac. It then rewrites row id=1 of `stage_meta` and, for put,
 * `meta_headers`, and finally appends an audit event chained after that head, carrying the SHA-256
 * hex and length of the resulting body. Failures of the chain check become audit errors; every
 * other failure becomes a storage error.
 */
#include "world_transactions.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "digest.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

// "Metadata can be read": anything that keeps the path from being stat'ed counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// Returns the first column of the statement's row as an int64; it serves both the COUNT(*) probes
// and the body-length probe, where -1 marks a body that is not a blob.
Result<std::int64_t, DbError> query_count(Connection& connection, const char* sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return Err{std::move(statement).error()};
  return statement->query_int64();
}

// With no headers nothing is prepared. Pairs are inserted in the order given, one run per pair.
Result<void, DbError> insert_meta_headers(Connection& connection, const HeaderPairs& headers) {
  if (headers.empty()) return {};
  auto insert = connection.prepare_cached("INSERT INTO meta_headers(name, value) VALUES(?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [name, value] : headers) {
    // The cached statement still holds the previous pair's run and bindings, so it is reset before
    // each rebind.
    insert->reset();
    if (auto r = insert->bind_text(1, name); !r) return r;
    if (auto r = insert->bind_text(2, value); !r) return r;
    if (auto r = insert->run(); !r) return r;
  }
  return {};
}

Result<void, DbError> update_body_and_type(Connection& connection, std::string_view body,
                                           std::string_view content_type) {
  auto update =
      connection.prepare_cached("UPDATE stage_meta SET body = ?, content_type = ? WHERE id=1");
  if (!update) return Err{std::move(update).error()};
  // The body outlives the handle, which clears the binding as it goes: a copy of a large body
  // would double a write's memory.
  if (auto r = update->bind_blob_borrowed(1, body); !r) return r;
  if (auto r = update->bind_text(2, content_type); !r) return r;
  return update->run();
}

Result<void, DbError> update_body(Connection& connection, std::string_view body) {
  // Only the body changes, so an append keeps the world's stored content type.
  auto update = connection.prepare_cached("UPDATE stage_meta SET body = ? WHERE id=1");
  if (!update) return Err{std::move(update).error()};
  if (auto r = update->bind_blob_borrowed(1, body); !r) return r;
  return update->run();
}

// The old body followed by `bytes`, read inside the caller's transaction.
Result<std::string, DbError> appended_body(Connection& connection, std::string_view bytes) {
  // The blob view points into the statement's row, so it is copied into `body` before the
  // statement is used again. Reserving the summed size makes the concatenation a single
  // allocation; old "ab" plus "cd" gives "abcd". A missing row yields `no_row`.
  auto select = connection.prepare_cached("SELECT body FROM stage_meta WHERE id=1");
  if (!select) return Err{std::move(select).error()};
  auto row = select->step();
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{DbError::no_row()};
  auto old_body = select->column_blob_view(0);
  if (!old_body) return Err{std::move(old_body).error()};
  std::string body;
  body.reserve(old_body->size() + bytes.size());
  body.append(*old_body).append(bytes);
  return body;
}

WorldWriteError storage_error(DbError error) { return WorldWriteError::storage(std::move(error)); }

// What shows an existing database without events to be pristine: an empty blob body, and no
// event, recorded or stored header.
constexpr const char* kBodyLengthProbe =
    "SELECT CASE WHEN typeof(body) = 'blob' THEN length(body) ELSE -1 END FROM stage_meta "
    "WHERE id=1";
// All three tables must be empty for a database without events to count as pristine.
constexpr std::array<const char*, 3> kPristineCounts = {
    "SELECT COUNT(*) FROM events",
    "SELECT COUNT(*) FROM event_headers",
    "SELECT COUNT(*) FROM meta_headers",
};

}  // namespace

Result<std::string, WorldWriteError> check_chain_before_write(Connection& connection,
                                                              std::string_view key, bool existed) {
  if (!existed) {
    // The database was created by this write, so its empty chain needs no further probing.
    auto head = verify_chain_head(connection, key, /*require_events=*/false);
    if (!head) return Err{WorldWriteError::audit(std::move(head).error())};
    return *std::move(head);
  }
  // The body probe also finds a missing stage row, before anything else is read.
  auto body_length = query_count(connection, kBodyLengthProbe);
  if (!body_length) return Err{storage_error(std::move(body_length).error())};
  auto head = verify_chain_head(connection, key, /*require_events=*/false);
  if (!head) return Err{WorldWriteError::audit(std::move(head).error())};
  // Whether an empty chain is allowed matters only when the walk found no event.
  if (!head->empty()) return *std::move(head);
  // Examples: body length 5 or -1 requires events. Length 0 with all three counts at 0 is
  // pristine, and the empty head is returned.
  bool require_events = *body_length != 0;
  for (const char* probe : kPristineCounts) {
    auto value = query_count(connection, probe);
    if (!value) return Err{storage_error(std::move(value).error())};
    if (*value != 0) require_events = true;
  }
  if (!require_events) return *std::move(head);
  // The `true` requires events, so a database that holds content but has no chain fails here as an
  // audit error.
  if (auto verified = verify_chain(connection, key, true); !verified) {
    return Err{WorldWriteError::audit(std::move(verified).error())};
  }
  return *std::move(head);
}

// The count comes from the connection's change count after the DELETE, i.e. the rows that
// statement removed.
Result<std::uint64_t, DbError> clear_meta_headers(Connection& connection) {
  auto remove = connection.prepare_cached("DELETE FROM meta_headers");
  if (!remove) return Err{std::move(remove).error()};
  if (auto r = remove->run(); !r) return Err{std::move(r).error()};
  return static_cast<std::uint64_t>(connection.changes());
}

Result<std::string, WorldWriteError> put_world(const std::filesystem::path& data_root,
                                               std::string_view world, std::string_view body,
                                               std::string_view content_type,
                                               const HeaderPairs& headers, std::string_view key) {
  // This must be read before `open_or_create_world_db`, which creates the file; after that call
  // the file would always appear to exist.
  const bool existed = path_exists(world_db_path(data_root, world));
  auto connection = open_or_create_world_db(data_root, world);
  if (!connection) return Err{storage_error(std::move(connection).error())};
  return put_world_on(*connection, world, body, content_type, headers, key, existed);
}

Result<std::string, WorldWriteError> put_world_on(Connection& connection, std::string_view world,
                                                  std::string_view body,
                                                  std::string_view content_type,
                                                  const HeaderPairs& headers, std::string_view key,
                                                  bool existed) {
  // If the steps fail, returning early drops `transaction` without committing, so none of the
  // put's changes are kept.
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{storage_error(std::move(transaction).error())};
  auto hmac =
      put_world_in_transaction(connection, world, body, content_type, headers, key, existed);
  if (!hmac) return hmac;
  if (auto committed = transaction->commit(); !committed) {
    return Err{storage_error(std::move(committed).error())};
  }
  return hmac;
}

Result<std::string, WorldWriteError> put_world_in_transaction(
    Connection& connection, std::string_view world, std::string_view body,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key, bool existed) {
  // The chain is verified before anything changes, and its head is what the new event is chained
  // after.
  auto head = check_chain_before_write(connection, key, existed);
  if (!head) return Err{std::move(head).error()};
  if (auto r = update_body_and_type(connection, body, content_type); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  // Clearing before inserting replaces the header set wholesale; with empty `headers`, the world
  // ends with no stored headers.
  if (auto r = clear_meta_headers(connection); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  if (auto r = insert_meta_headers(connection, headers); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  auto hmac =
      append_audit_event_after(connection, key, *head, "put", world, sha256_hex(body),
                               static_cast<std::int64_t>(body.size()), content_type, headers);
  if (!hmac) return Err{storage_error(std::move(hmac).error())};
  return *std::move(hmac);
}

Result<std::optional<std::string>, WorldWriteError> append_world_body(
    const std::filesystem::path& data_root, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key) {
  // Checked before opening because the opener would create the database. An absent file, or one
  // whose metadata cannot be read, gives an empty optional rather than an error.
  if (!path_exists(world_db_path(data_root, world))) return std::optional<std::string>();
  auto connection = open_or_create_world_db(data_root, world);
  if (!connection) return Err{storage_error(std::move(connection).error())};
  auto hmac = append_world_body_on(*connection, world, bytes, content_type, headers, key);
  if (!hmac) return Err{std::move(hmac).error()};
  return std::optional<std::string>(*std::move(hmac));
}

Result<std::string, WorldWriteError> append_world_body_on(
    Connection& connection, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{storage_error(std::move(transaction).error())};
  // `true` because the world's database already exists here, so an empty chain is accepted only if
  // the database is still pristine.
  auto head = check_chain_before_write(connection, key, true);
  if (!head) return Err{std::move(head).error()};
  auto body = appended_body(connection, bytes);
  if (!body) return Err{storage_error(std::move(body).error())};
  if (auto r = update_body(connection, *body); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  auto hmac =
      append_audit_event_after(connection, key, *head, "append", world, sha256_hex(*body),
                               static_cast<std::int64_t>(body->size()), content_type, headers);
  if (!hmac) return Err{storage_error(std::move(hmac).error())};
  if (auto committed = transaction->commit(); !committed) {
    return Err{storage_error(std::move(committed).error())};
  }
  return *std::move(hmac);
}

}  // namespace quarnel_core
