#include "sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "text.hpp"

namespace quarnel_core {

static_assert(kOpenReadWriteCreate ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY && kOpenReadWrite == SQLITE_OPEN_READWRITE &&
              kOpenNoMutex == SQLITE_OPEN_NOMUTEX);
static_assert(kSqliteBusy == SQLITE_BUSY && kSqliteFull == SQLITE_FULL &&
              kSqliteCorrupt == SQLITE_CORRUPT && kSqliteCantOpen == SQLITE_CANTOPEN &&
              kSqlitePerm == SQLITE_PERM && kSqliteLocked == SQLITE_LOCKED);

DbError DbError::sqlite(int extended_code, std::optional<std::string> message, int system_errno) {
  return {Kind::Sqlite, extended_code, std::move(message), system_errno};
}

namespace {

// The system error of the last file open that failed on this thread for want of a descriptor,
// since the current call began. SQLite's unix layer tries a failed read-write open again
// read-only, and SQLite asks for the system error only after its clean-up behind the failure, so
// both may leave errno naming a missing file where the open had found no descriptor free.
thread_local int t_failed_open_errno = 0;
// The same for the open system calls of one file open of SQLite's layer.
thread_local int t_open_call_errno = 0;

// Cleared before each call whose failure may be an I/O or open failure.
void clear_system_errors() {
  errno = 0;
  t_failed_open_errno = 0;
}

bool is_descriptor_errno(int system_errno) {
  return system_errno == EMFILE || system_errno == ENFILE;
}

// SQLite records the system error only for I/O and open failures (an I/O failure to allocate
// memory aside); for any other code the connection still holds the value of an earlier failure.
// It does not record it for a failure met while a statement ends, a COMMIT's sync above all, so
// the error the failing call left in errno (cleared before each call) comes first; for an open
// that found no descriptor, that error.
int system_errno_of(sqlite3* db, int rc) {
  const int left_by_call = errno;
  const int primary = rc & 0xFF;
  if (rc == SQLITE_IOERR_NOMEM) return 0;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return 0;
  if (primary == SQLITE_CANTOPEN && t_failed_open_errno != 0) return t_failed_open_errno;
  if (db == nullptr) return 0;
  if (primary == SQLITE_IOERR && left_by_call != 0) return left_by_call;
  return sqlite3_system_errno(db);
}

int posix_open(const char* path, int flags, int mode) {
  return ::open(path, flags, static_cast<mode_t>(mode));
}

std::atomic<detail::OpenCall> g_open_call{&posix_open};

// The open system call of SQLite's unix layer: notes a failure for want of a descriptor.
int open_noting_descriptors(const char* path, int flags, int mode) {
  const int fd = g_open_call.load(std::memory_order_acquire)(path, flags, mode);
  if (fd < 0 && is_descriptor_errno(errno)) t_open_call_errno = errno;
  return fd;
}

// The file layers every connection uses: SQLite's own ("unix" and "unix-excl") behind an open
// that keeps the system error of a failure for want of a descriptor, and that refuses a
// read-only file where a read-write one was asked for and no descriptor was free for it (a
// writer that got such a file would fail every write).
sqlite3_vfs g_default_layer;
sqlite3_vfs g_excl_layer;

int open_noting_failure(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags,
                        int* out_flags) {
  auto* wrapped = static_cast<sqlite3_vfs*>(layer->pAppData);
  int opened_flags = 0;
  t_open_call_errno = 0;
  int rc = wrapped->xOpen(wrapped, name, file, flags, &opened_flags);
  const int descriptor_errno = t_open_call_errno;
  if (rc == SQLITE_OK && descriptor_errno != 0 && (flags & SQLITE_OPEN_READWRITE) != 0 &&
      (opened_flags & SQLITE_OPEN_READONLY) != 0) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    file->pMethods = nullptr;
    rc = SQLITE_CANTOPEN;
  }
  if (rc != SQLITE_OK && descriptor_errno != 0) t_failed_open_errno = descriptor_errno;
  if (out_flags != nullptr) *out_flags = opened_flags;
  return rc;
}

// `layer` becomes `wrapped` with the open above; the files stay the wrapped layer's own.
void wrap_layer(sqlite3_vfs& layer, sqlite3_vfs* wrapped) {
  layer = *wrapped;
  layer.pNext = nullptr;
  layer.pAppData = wrapped;
  layer.xOpen = open_noting_failure;
}

// Registered under the wrapped layers' names, ahead of them, so that a search by name finds them.
void install_file_layers() {
  sqlite3_vfs* default_layer = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* excl_layer = sqlite3_vfs_find("unix-excl");
  if (default_layer == nullptr) return;
  // The unix layers share one table of system calls.
  if (default_layer->iVersion >= 3 && default_layer->xSetSystemCall != nullptr) {
    default_layer->xSetSystemCall(default_layer, "open",
                                  reinterpret_cast<sqlite3_syscall_ptr>(&open_noting_descriptors));
  }
  wrap_layer(g_default_layer, default_layer);
  sqlite3_vfs_register(&g_default_layer, 1);
  if (excl_layer == nullptr) return;
  wrap_layer(g_excl_layer, excl_layer);
  sqlite3_vfs_register(&g_excl_layer, 0);
}

}  // namespace

std::string DbError::to_string() const {
  switch (kind) {
    case Kind::Sqlite:
      if (message) return *message;
      return sqlite3_errstr(extended_code);
    case Kind::NoRow:
      return "query returned no rows";
    case Kind::WrongColumnType:
      return "column holds a value of another type";
    case Kind::InvalidUtf8:
      return "text column holds invalid UTF-8";
    case Kind::InvalidPath:
      return "database path is not valid UTF-8 or contains a NUL byte";
  }
  return "database error";
}

// Connection ---

Connection::~Connection() { close(); }  // NOLINT(bugprone-exception-escape): see the declaration

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cached_(std::move(other.cached_)),
      log_unsettled_(std::exchange(other.log_unsettled_, false)) {
  other.cached_.clear();
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::move(other.cached_);
    other.cached_.clear();
    log_unsettled_ = std::exchange(other.log_unsettled_, false);
  }
  return *this;
}

namespace {

// Runs before the first connection of the process; a failure (SQLite already in use) is
// ignored. SQLite's memory statistics, read nowhere here, take one process-wide mutex around
// every allocation that SQLite makes, which threads working on different databases then contend
// for. A page cache otherwise starts with room for 20 pages (about 85 KiB, all of it touched)
// on every connection; a kept reader of a small world needs four or five, and the read cache
// keeps thousands of them, so pages are allocated one at a time as they are read.
void configure_process() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_initialize();
    install_file_layers();
    return true;
  }();
  (void)configured;
}

}  // namespace

void prepare_sqlite() { configure_process(); }

namespace detail {
void set_open_call(OpenCall call) {
  g_open_call.store(call != nullptr ? call : &posix_open, std::memory_order_release);
}
}  // namespace detail

std::size_t longest_database_path() {
  configure_process();
  // The length of "-journal", which SQLite must be able to append within its limit.
  constexpr int kJournalSuffix = 8;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->mxPathname <= kJournalSuffix) return 0;
  return static_cast<std::size_t>(vfs->mxPathname - kJournalSuffix);
}

Result<Connection, DbError> Connection::open(const std::filesystem::path& path, int flags,
                                             FileSharing sharing) {
  configure_process();
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos || !is_valid_utf8(native)) {
    return Err{DbError::invalid_path()};
  }
  sqlite3* db = nullptr;
  clear_system_errors();
  // SQLite's unix file layer keeps its locks inside the process, and the log's index in memory,
  // for files opened through "unix-excl".
  const char* vfs = sharing == FileSharing::ThisProcess ? "unix-excl" : nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, vfs);
  if (rc != SQLITE_OK) {
    std::optional<std::string> message;
    if (db != nullptr) message = sqlite3_errmsg(db);
    const int system_errno = system_errno_of(db, rc);
    sqlite3_close_v2(db);
    return Err{DbError::sqlite(rc, std::move(message), system_errno)};
  }
  return Connection(db);
}

DbError Connection::error_from(int rc) const {
  if (db_ == nullptr) return DbError::sqlite(rc);
  return DbError::sqlite(rc, std::string(sqlite3_errmsg(db_)), system_errno_of(db_, rc));
}

Result<void, DbError> Connection::set_busy_timeout(int milliseconds) {
  // Unlike sqlite3_exec and sqlite3_prepare_v2, this call does not check for a null handle.
  if (db_ == nullptr) return Err{DbError::sqlite(SQLITE_MISUSE)};
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return Err{error_from(rc)};
  return {};
}

Result<void, DbError> Connection::execute_batch(const char* sql) {
  clear_system_errors();
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{error_from(rc)};
  return {};
}

Result<Statement, DbError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  clear_system_errors();
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{error_from(rc)};
  }
  return Statement(stmt, db_);
}

namespace {
// Texts are fixed in the code, so the cache stays this small unless a caller misuses it.
constexpr std::size_t kMaxCachedStatements = 64;
}  // namespace

Result<Statement, DbError> Connection::prepare_cached(const char* sql) {
  if (db_ == nullptr) return Err{DbError::sqlite(SQLITE_MISUSE)};
  bool in_use = false;
  for (const auto& entry : cached_) {
    if (entry->key != sql && entry->sql != sql) continue;
    if (!entry->leased) {
      entry->leased = true;
      return Statement(entry->stmt, db_, entry.get());
    }
    in_use = true;
    break;
  }
  // A nested use of a text in use gets a statement of its own, finalized when it goes.
  const bool keep = !in_use && cached_.size() < kMaxCachedStatements;
  sqlite3_stmt* stmt = nullptr;
  clear_system_errors();
  const int rc =
      sqlite3_prepare_v3(db_, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{error_from(rc)};
  }
  // An empty text prepares no statement; there is nothing to keep.
  if (!keep || stmt == nullptr) return Statement(stmt, db_);
  auto entry = std::make_unique<CachedStatement>();
  entry->key = sql;
  entry->sql = sql;
  entry->stmt = stmt;
  entry->leased = true;
  CachedStatement* held = entry.get();
  cached_.push_back(std::move(entry));
  return Statement(stmt, db_, held);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool Connection::file_read_only() const {
  return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

std::int64_t Connection::last_insert_rowid() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

void Connection::rollback_quietly() {
  if (!in_transaction()) return;
  if (auto rollback = prepare_cached("ROLLBACK")) (void)rollback->run();
}

bool Connection::truncate_log() {
  auto checkpoint = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint) return false;
  auto row = checkpoint->step();
  // The first column is 1 when readers kept the checkpoint from finishing.
  return row && *row && checkpoint->column_int64(0).has_value() &&
         *checkpoint->column_int64(0) == 0;
}

void Connection::close() {
  if (db_ != nullptr && log_unsettled_) (void)truncate_log();
  log_unsettled_ = false;
  for (auto& entry : cached_) {
    if (entry->leased) {
      entry->orphaned = true;
      (void)entry.release();  // the handle still out owns it now
    } else {
      sqlite3_finalize(entry->stmt);
    }
  }
  cached_.clear();
  // close_v2 defers the close until outstanding statements are finalized; its result is ignored.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Statement ---

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  Connection::CachedStatement* cached = std::exchange(cached_, nullptr);
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cached == nullptr) {
    sqlite3_finalize(stmt);
  } else if (cached->orphaned) {
    sqlite3_finalize(stmt);
    delete cached;
  } else {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cached->leased = false;
  }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

namespace {
DbError error_of(sqlite3* db, int rc) {
  return DbError::sqlite(rc, std::string(sqlite3_errmsg(db)), system_errno_of(db, rc));
}
}  // namespace

Result<void, DbError> Statement::bind_text(int index, std::string_view text) {
  // An empty text must still be text, not NULL: SQLite binds NULL for a null pointer, which an
  // empty std::string_view may carry.
  static const char kEmpty = 0;
  const char* data = text.empty() ? &kEmpty : text.data();
  const int rc =
      sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err{error_of(db_, rc)};
  return {};
}

Result<void, DbError> Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: SQLite binds NULL for a null pointer.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Err{error_of(db_, rc)};
  return {};
}

Result<void, DbError> Statement::bind_blob_borrowed(int index, std::string_view bytes) {
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return Err{error_of(db_, rc)};
  return {};
}

Result<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Err{error_of(db_, rc)};
  return {};
}

Result<bool, DbError> Statement::step() {
  clear_system_errors();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{error_of(db_, rc)};
}

Result<void, DbError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}

Result<std::int64_t, DbError> Statement::column_int64(int column) const {
  if (column_type(column) != ColumnType::Integer) return Err{DbError::wrong_column_type()};
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string_view, DbError> Statement::column_text_view(int column) const {
  if (column_type(column) != ColumnType::Text) return Err{DbError::wrong_column_type()};
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const std::string_view view(text == nullptr ? "" : text,
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!is_valid_utf8(view)) return Err{DbError::invalid_utf8()};
  return view;
}

Result<std::string, DbError> Statement::column_text(int column) const {
  auto view = column_text_view(column);
  if (!view) return Err{std::move(view).error()};
  return std::string(*view);
}

Result<std::optional<std::string>, DbError> Statement::column_optional_text(int column) const {
  if (column_type(column) == ColumnType::Null) return std::optional<std::string>();
  auto text = column_text(column);
  if (!text) return Err{std::move(text).error()};
  return std::optional<std::string>(*std::move(text));
}

Result<std::string_view, DbError> Statement::column_blob_view(int column) const {
  if (column_type(column) != ColumnType::Blob) return Err{DbError::wrong_column_type()};
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::string_view(data == nullptr ? "" : data, data == nullptr ? 0 : size);
}

Result<std::string, DbError> Statement::column_blob(int column) const {
  auto view = column_blob_view(column);
  if (!view) return Err{std::move(view).error()};
  return std::string(*view);
}

Result<std::int64_t, DbError> Statement::query_int64() {
  auto row = step();
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{DbError::no_row()};
  return column_int64(0);
}

Result<std::string, DbError> Statement::query_text() {
  auto row = step();
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{DbError::no_row()};
  return column_text(0);
}

// Transaction ---

Result<Transaction, DbError> Transaction::begin_deferred(Connection& connection) {
  auto begin = connection.prepare_cached("BEGIN DEFERRED");
  if (!begin) return Err{std::move(begin).error()};
  if (auto begun = begin->run(); !begun) return Err{std::move(begun).error()};
  return Transaction(connection);
}

Transaction::~Transaction() {  // NOLINT(bugprone-exception-escape): see the declaration
  if (!finished_ && connection_ != nullptr) connection_->rollback_quietly();
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      finished_(std::exchange(other.finished_, true)) {}

Result<void, DbError> Transaction::commit() {
  finished_ = true;
  auto committed = [&]() -> Result<void, DbError> {
    auto commit = connection_->prepare_cached("COMMIT");
    if (!commit) return Err{std::move(commit).error()};
    return commit->run();
  }();
  if (!committed) {
    connection_->rollback_quietly();
    // A COMMIT whose sync failed may have left its frames whole in the write-ahead log, where the
    // next recovery would find them and bring back a transaction reported as failed. Truncating
    // the log drops them; a later commit makes them unreachable as well.
    connection_->log_unsettled_ = !connection_->truncate_log();
  } else {
    connection_->log_unsettled_ = false;
  }
  return committed;
}

}  // namespace quarnel_core
