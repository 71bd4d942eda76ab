// The RAII layer over the SQLite C API: `Connection`, `Statement` and the database error value.
//
// sqlite3.h stays inside sqlite.cpp. Every connection is opened with extended result codes
// (SQLITE_OPEN_EXRESCODE) added to the caller's flags. Column reads are strict: reading a column
// whose storage class differs from the one asked for is a wrong-column-type error, and text must
// be valid UTF-8. Nothing here retries or classifies errors; callers decide what a failure means.
// A Connection or Statement is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarnel_core {

// The error value of every step on a database.
struct DbError {
  enum class Kind : std::uint8_t {
    Sqlite,           // SQLite failed: `extended` code (primary = low 8 bits) and optional message
    NoRow,            // a required row was absent
    WrongColumnType,  // a column held another storage class than the one read (NULL included)
    InvalidUtf8,      // a text column held invalid UTF-8
    InvalidPath,      // the database path is not valid Unicode or holds a NUL byte
  };

  Kind kind = Kind::Sqlite;
  int extended_code = 0;
  std::optional<std::string> message;
  // The operating system's error (errno) behind an I/O or open failure, as SQLite recorded it on
  // the failing connection when the failure happened; 0 when none is known.
  int system_errno = 0;

  static DbError sqlite(int extended_code, std::optional<std::string> message = std::nullopt,
                        int system_errno = 0);
  static DbError no_row() { return {Kind::NoRow, 0, std::nullopt}; }
  static DbError wrong_column_type() { return {Kind::WrongColumnType, 0, std::nullopt}; }
  static DbError invalid_utf8() { return {Kind::InvalidUtf8, 0, std::nullopt}; }
  static DbError invalid_path() { return {Kind::InvalidPath, 0, std::nullopt}; }

  bool is_sqlite() const { return kind == Kind::Sqlite; }
  // SQLite's primary result code (0 for errors of the layer itself).
  int primary_code() const { return is_sqlite() ? (extended_code & 0xFF) : 0; }
  // The display text: SQLite's message (or its text for the code) or the layer's own text.
  std::string to_string() const;
};

// Result codes the engine names.
inline constexpr int kSqliteOk = 0;
inline constexpr int kSqlitePerm = 3;
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteLocked = 6;
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteFull = 13;
inline constexpr int kSqliteCantOpen = 14;

// Open flags. kOpenReadWriteCreate is READWRITE | CREATE | URI | NOMUTEX (0x8046).
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
// Leaves out SQLite's own lock around every call on the connection, for a caller that already
// serializes every use of it.
inline constexpr int kOpenNoMutex = 0x00008000;
inline constexpr int kOpenReadWriteCreate = 0x00008046;

enum class ColumnType : std::uint8_t { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// Who may share a database file with the connection.
enum class FileSharing : std::uint8_t {
  // Other processes too: locks are taken on the file for each transaction, and a write-ahead
  // log's index lives in a "-shm" file beside the database, which a read may have to create and
  // grow.
  Processes,
  // This process alone: the first transaction of a read-write connection locks every other
  // process out of the file until the process's last connection to it closes, and the log's index
  // then lives in memory, so no "-shm" file exists and a read writes nothing. A read-only
  // connection that comes first would make the index a file after all, so readers open read-write
  // and run "PRAGMA query_only=1". The last connection to close folds the log into the database
  // and removes it.
  ThisProcess,
};

// The longest full path, in bytes, of a database file that SQLite opens: its file-system layer's
// limit less the room it keeps for the "-journal" name beside the database.
std::size_t longest_database_path();

// Prepares SQLite for this process, once: its settings and the file layer every connection
// opens its files through. Every open does it first; a test that puts a file layer of its own in
// front calls it before.
void prepare_sqlite();

namespace detail {
// The open system call under SQLite's file layer (open(2) with its flags and mode), replaceable
// so that tests can make an open fail as the system would; null restores open(2).
using OpenCall = int (*)(const char* path, int flags, int mode);
void set_open_call(OpenCall call);
}  // namespace detail

class Statement;

class Connection {
 public:
  Connection() = default;
  // Closing may truncate the write-ahead log (see `Transaction::commit`); only an allocation
  // failure there can throw, and terminating on it is intended.
  ~Connection();  // NOLINT(bugprone-exception-escape)
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;  // NOLINT(bugprone-exception-escape)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with `flags` plus extended result codes. A path that is not valid UTF-8 or holds
  // a NUL byte fails with InvalidPath before SQLite is called. A failed open closes the handle.
  static Result<Connection, DbError> open(const std::filesystem::path& path, int flags,
                                          FileSharing sharing = FileSharing::Processes);

  bool is_open() const { return db_ != nullptr; }
  Result<void, DbError> set_busy_timeout(int milliseconds);
  // Runs one or more statements separated by semicolons; rows are discarded.
  Result<void, DbError> execute_batch(const char* sql);
  Result<Statement, DbError> prepare(std::string_view sql);
  // A statement kept on the connection and reused: `sql` is a fixed text (a literal), one
  // statement only. The handle resets the statement and clears its bindings when it goes instead
  // of finalizing it. While the cached statement is in use, another call with the same text gets
  // a fresh statement of its own. Cached statements are finalized at close; a handle still alive
  // then finalizes its statement itself.
  Result<Statement, DbError> prepare_cached(const char* sql);
  std::size_t cached_statement_count() const { return cached_.size(); }
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // True when SQLite opened the file read-only (asked to, or when it could not be opened
  // read-write).
  bool file_read_only() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE on the connection.
  std::int64_t changes() const;
  // Folds the write-ahead log into the database and truncates it; false when that could not be
  // done whole (an error, or readers still on the log).
  bool truncate_log();
  // Sends ROLLBACK when inside a transaction; its own failure is ignored.
  void rollback_quietly();
  // Closes now; a failure to close is ignored. Safe to call twice.
  void close();

 private:
  // One statement of the cache. Heap-held so that handles keep pointing at it when the connection
  // moves; `orphaned` tells a handle outliving the close that the statement is its own to finalize.
  struct CachedStatement {
    const char* key = nullptr;
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool leased = false;
    bool orphaned = false;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  DbError error_from(int rc) const;
  friend class Statement;
  friend class Transaction;
  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<CachedStatement>> cached_;
  // The log may still hold the frames of a failed COMMIT, which a recovery would bring back.
  bool log_unsettled_ = false;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameter_count() const;

  // Binding (1-based parameter index) ---
  Result<void, DbError> bind_text(int index, std::string_view text);
  Result<void, DbError> bind_blob(int index, std::string_view bytes);
  // Binds `bytes` without copying them, so they must stay valid until the statement is reset
  // with its bindings cleared or finalized (a cached statement's handle does so when it goes).
  Result<void, DbError> bind_blob_borrowed(int index, std::string_view bytes);
  Result<void, DbError> bind_int64(int index, std::int64_t value);

  // Running ---
  // Advances to the next row: true when a row is available, false when done.
  Result<bool, DbError> step();
  // Runs a statement that returns no row of interest to the end.
  Result<void, DbError> run();
  void reset();

  // Retrieving (0-based column index), valid after step() returned true ---
  ColumnType column_type(int column) const;
  Result<std::int64_t, DbError> column_int64(int column) const;
  Result<std::string, DbError> column_text(int column) const;
  // Views stay valid until the next step(), reset() or destruction.
  Result<std::string_view, DbError> column_text_view(int column) const;
  Result<std::optional<std::string>, DbError> column_optional_text(int column) const;
  Result<std::string, DbError> column_blob(int column) const;
  Result<std::string_view, DbError> column_blob_view(int column) const;

  // First row's helpers: step once; no row is a NoRow error.
  Result<std::int64_t, DbError> query_int64();
  Result<std::string, DbError> query_text();

 private:
  Statement(sqlite3_stmt* stmt, sqlite3* db, Connection::CachedStatement* cached = nullptr)
      : stmt_(stmt), db_(db), cached_(cached) {}
  // Finalizes an own statement, or hands a cached one back reset.
  void release();
  friend class Connection;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Connection::CachedStatement* cached_ = nullptr;
};

// A transaction begun with "BEGIN DEFERRED"; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction, DbError> begin_deferred(Connection& connection);
  // Only an allocation failure in the rollback can throw, and terminating on it is intended.
  ~Transaction();  // NOLINT(bugprone-exception-escape)
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection& connection() { return *connection_; }
  // "COMMIT"; on failure the transaction is rolled back (if still open), the write-ahead log is
  // truncated (`truncate_log`; when it cannot be, the connection tries again when it closes,
  // unless a later commit succeeds first) and the COMMIT's error returned.
  Result<void, DbError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
  bool finished_ = false;
};

}  // namespace quarnel_core
