#include "world_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "text.hpp"

namespace quarnel_core {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A listing creates nothing, so its failures say what failed.
constexpr std::string_view kListFailed = "list data root failed";

// A checkpoint every 64 pages keeps a world's log near 256 KiB (SQLite's default lets it reach
// 4 MiB), and the size limit gives the room back once the log restarts, so that the logs of the
// kept writers never hold on to more disk than a few writes need. Checkpointing every 64 pages
// adds about one sync in four to small writes; every 16 pages would double them.
constexpr const char* kPragmaBatch =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
    "PRAGMA wal_autocheckpoint=64;PRAGMA journal_size_limit=65536;";

constexpr const char* kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS stage_meta ("
    "id INTEGER PRIMARY KEY CHECK(id=1), "
    "body BLOB DEFAULT x'', "
    "content_type TEXT DEFAULT 'application/octet-stream');"
    "INSERT OR IGNORE INTO stage_meta(id, body) VALUES(1, x'');"
    "CREATE TABLE IF NOT EXISTS meta_headers ("
    "name TEXT NOT NULL, "
    "value TEXT NOT NULL, "
    "PRIMARY KEY(name));"
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "target TEXT DEFAULT '', "
    "body_sha256 TEXT DEFAULT '', "
    "size INTEGER DEFAULT 0, "
    "content_type TEXT DEFAULT '', "
    "meta_sha256 TEXT DEFAULT '', "
    "hmac TEXT NOT NULL, "
    "prev_hmac TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS event_headers ("
    "event_id INTEGER NOT NULL, "
    "name TEXT NOT NULL, "
    "value TEXT NOT NULL);";

constexpr std::array<const char*, 4> kRequiredTables = {"stage_meta", "meta_headers", "events",
                                                        "event_headers"};

constexpr const char kBodyLenSql[] =
    "SELECT CASE WHEN typeof(body) = 'blob' THEN length(body) END FROM stage_meta WHERE id=1";
constexpr const char kHeadSql[] =
    "SELECT CASE WHEN typeof(body) = 'blob' THEN length(body) END, content_type FROM stage_meta "
    "WHERE id=1";
constexpr const char kHeadersSql[] = "SELECT name, value FROM meta_headers ORDER BY name";
constexpr const char kChainHeadSql[] = "SELECT hmac FROM events ORDER BY id DESC LIMIT 1";

std::atomic<detail::DirectoryObserver*> g_directory_observer{nullptr};

detail::DirectoryObserver* directory_observer() {
  return g_directory_observer.load(std::memory_order_acquire);
}

// Makes one directory change, told to the observer when there is one.
template <class Change>
void observed(detail::DirectoryChange change, const fs::path& path, const fs::path& to,
              std::error_code& ec, Change make) {
  detail::DirectoryObserver* observer = directory_observer();
  if (observer != nullptr) {
    ec = observer->before(change, path, to);
    if (ec) return;
  }
  make();
  if (observer != nullptr && !ec) observer->after(change, path, to);
}

void create_dirs(const fs::path& dir, std::error_code& ec) {
  observed(detail::DirectoryChange::Create, dir, {}, ec, [&] { fs::create_directories(dir, ec); });
}

void rename_entry(const fs::path& from, const fs::path& to, std::error_code& ec) {
  observed(detail::DirectoryChange::Rename, from, to, ec, [&] { fs::rename(from, to, ec); });
}

void remove_tree(const fs::path& path, std::error_code& ec) {
  observed(detail::DirectoryChange::Remove, path, {}, ec, [&] { fs::remove_all(path, ec); });
}

void remove_file(const fs::path& path, std::error_code& ec) {
  observed(detail::DirectoryChange::Remove, path, {}, ec, [&] { fs::remove(path, ec); });
}

// The file system would act on the text before a NUL byte, another path altogether (for
// `delete_world_files`, possibly the whole data root), so such a path is refused outright.
bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::error_code nul_path_error() { return std::make_error_code(std::errc::invalid_argument); }

// Whether the metadata of `p` can be read; every failure counts as absent.
bool metadata_readable(const fs::path& p) {
  if (holds_nul(p)) return false;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Why the metadata of `p` cannot be read; none when it can.
std::error_code world_db_metadata_error(const fs::path& p) {
  if (holds_nul(p)) return nul_path_error();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {errno, std::generic_category()};
  return {};
}

// The errors that say only that there is no such file: a plain file or a directory without a
// database in the data root is simply not a world.
bool absent_file_error(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

Result<void, DbError> require_tables(Connection& connection) {
  auto stmt = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return Err{std::move(stmt).error()};
  for (const char* table : kRequiredTables) {
    stmt->reset();
    if (auto bound = stmt->bind_text(1, table); !bound) return bound;
    auto row = stmt->step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) {
      return Err{DbError::sqlite(kSqliteCorrupt, "missing required table: " + std::string(table))};
    }
  }
  return {};
}

// A length column read as `world_body_len` reads it: NULL (a body that is not a blob) is a
// wrong-column-type error, a value below 1 is 0.
Result<std::uint64_t, DbError> body_len_column(const Statement& stmt, int column) {
  auto len = stmt.column_int64(column);
  if (!len) return Err{std::move(len).error()};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*len, 0));
}

// Opens the database file at `db_path` read-write with the pragmas; a new file gets the schema, an
// existing one must hold every required table.
Result<Connection, DbError> open_read_write(const fs::path& db_path, bool existed) {
  auto opened = Connection::open(db_path, kOpenReadWriteCreate, FileSharing::ThisProcess);
  if (!opened) return opened;
  Connection connection = *std::move(opened);
  // From here on, returning an error releases `connection`, which closes it.
  if (auto set = connection.set_busy_timeout(kBusyTimeoutMs); !set)
    return Err{std::move(set).error()};
  if (auto pragmas = connection.execute_batch(kPragmaBatch); !pragmas) {
    return Err{std::move(pragmas).error()};
  }
  if (!existed) {
    if (auto schema = connection.execute_batch(kSchemaBatch); !schema) {
      return Err{std::move(schema).error()};
    }
    return connection;
  }
  if (auto tables = require_tables(connection); !tables) return Err{std::move(tables).error()};
  return connection;
}

std::error_code sync_directory(const fs::path& dir) {
  std::error_code ec;
  observed(detail::DirectoryChange::Sync, dir, {}, ec, [&] {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      ec = {errno, std::generic_category()};
      return;
    }
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
  });
  return ec;
}

// Removes a world's directory: its database file by name, then the directory once empty, which
// needs no file descriptor (a tree removal opens every directory it walks, and a delete must still
// end when none is free). Anything else left in it goes with a tree removal.
void remove_world_dir(const fs::path& dir, std::error_code& ec) {
  remove_file(dir / kWorldDbFileName, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return;
  ec.clear();
  observed(detail::DirectoryChange::Remove, dir, {}, ec, [&] { fs::remove(dir, ec); });
  if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
    ec.clear();
    remove_tree(dir, ec);
  }
}

// Moves a world directory that holds no database out of the way, so that nothing left in it (a
// stale write-ahead log above all) meets the new database; then removes it, best effort.
std::error_code move_leftover_aside(const fs::path& target, const fs::path& aside) {
  if (metadata_readable(target / kWorldDbFileName)) {
    return std::make_error_code(std::errc::file_exists);
  }
  std::error_code ec;
  remove_tree(aside, ec);
  rename_entry(target, aside, ec);
  if (ec) return ec;
  remove_tree(aside, ec);
  return {};
}

}  // namespace

std::string world_dir_name(std::string_view world) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(world.size());
  for (const char ch : world) {
    const auto b = static_cast<unsigned char>(ch);
    if (WORLD_DIR_ENCODE_SET[b]) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::size_t world_dir_name_max(const fs::path& data_root) {
  const long name_max = ::pathconf(data_root.c_str(), _PC_NAME_MAX);
  std::size_t longest = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  std::error_code ec;
  const fs::path resolved = fs::canonical(data_root, ec);
  const std::string& root = ec ? data_root.native() : resolved.native();
  // A new world's database is first opened under the creation directory, the longest path a
  // world's database ever has: root, separator, creation directory, "/", directory name, "/" and
  // the database's file name.
  const std::size_t separator = !root.empty() && root.back() == '/' ? 0 : 1;
  const std::size_t around = root.size() + separator + std::strlen(kCreationDirName) + 1 + 1 +
                             std::strlen(kWorldDbFileName);
  const std::size_t longest_path = longest_database_path();
  if (longest_path <= around) return 0;
  return std::min(longest, longest_path - around);
}

bool world_dir_name_fits(std::string_view world, std::size_t longest) {
  if (world.size() > longest) return false;
  std::size_t length = world.size();
  for (const char ch : world) {
    if (WORLD_DIR_ENCODE_SET[static_cast<unsigned char>(ch)]) length += 2;
  }
  return length <= longest;
}

std::string decode_world_dir_name(std::string_view dir_name) {
  return utf8_lossy(percent_decode(dir_name));
}

fs::path world_db_path(const fs::path& data_root, std::string_view world) {
  return data_root / world_dir_name(world) / kWorldDbFileName;
}

Result<Connection, DbError> open_or_create_world_db(const fs::path& data_root,
                                                    std::string_view world) {
  const fs::path dir = data_root / world_dir_name(world);
  if (holds_nul(dir)) return Err{io_error_to_storage_error(nul_path_error())};
  std::error_code ec;
  create_dirs(dir, ec);
  if (ec) return Err{io_error_to_storage_error(ec)};

  const fs::path db_path = world_db_path(data_root, world);
  return open_read_write(db_path, metadata_readable(db_path));
}

// WorldCreation ---

WorldCreation::WorldCreation(WorldCreation&& other) noexcept
    : data_root_(std::move(other.data_root_)),
      dir_name_(std::exchange(other.dir_name_, std::string())),
      connection_(std::move(other.connection_)) {}

WorldCreation::~WorldCreation() {
  if (dir_name_.empty()) return;
  connection_.close();
  std::error_code ignored;
  remove_tree(building_dir(), ignored);
}

fs::path WorldCreation::building_dir() const { return data_root_ / kCreationDirName / dir_name_; }

Result<WorldCreation, DbError> WorldCreation::begin(const fs::path& data_root,
                                                    std::string_view world) {
  // Refused before the creation owns a directory: removing a path cut at its NUL byte could
  // reach far beyond it.
  if (holds_nul(data_root)) return Err{io_error_to_storage_error(nul_path_error())};
  WorldCreation creation(data_root, world_dir_name(world));
  const fs::path dir = creation.building_dir();
  std::error_code ec;
  // What an earlier creation of this world left when its own removal failed.
  remove_tree(dir, ec);
  if (!ec) create_dirs(dir, ec);
  if (ec) return Err{io_error_to_storage_error(ec)};
  auto opened = open_read_write(dir / kWorldDbFileName, /*existed=*/false);
  if (!opened) return Err{std::move(opened).error()};
  creation.connection_ = *std::move(opened);
  return creation;
}

Result<void, DbError> WorldCreation::publish() {
  connection_.close();
  const fs::path building = building_dir();
  const fs::path target = data_root_ / dir_name_;
  if (std::error_code ec = sync_directory(building)) return Err{io_error_to_storage_error(ec)};
  std::error_code ec;
  rename_entry(building, target, ec);
  if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
    ec = move_leftover_aside(target, building.string() + ".old");
    if (!ec) rename_entry(building, target, ec);
  }
  if (ec) return Err{io_error_to_storage_error(ec)};
  if (std::error_code unsynced = sync_directory(data_root_)) {
    // Not known to be stored: the world goes back out of sight and the write fails. Should that
    // move fail too, the world stays where every reader already sees it.
    std::error_code back;
    rename_entry(target, building, back);
    if (!back) return Err{io_error_to_storage_error(unsynced)};
  }
  dir_name_.clear();
  return {};
}

void remove_unfinished_creations(const fs::path& data_root) {
  if (holds_nul(data_root)) return;
  std::error_code ignored;
  remove_tree(data_root / kCreationDirName, ignored);
}

Result<std::optional<Connection>, DbError> open_world_db_existing(const fs::path& data_root,
                                                                  std::string_view world) {
  const fs::path db_path = world_db_path(data_root, world);
  if (!metadata_readable(db_path)) return std::optional<Connection>();
  auto opened = open_world_db_for_reading(db_path, 0);
  if (!opened) {
    // Removed meanwhile: the world is simply gone.
    if (!metadata_readable(db_path)) return std::optional<Connection>();
    return Err{std::move(opened).error()};
  }
  Connection connection = *std::move(opened);
  if (auto set = connection.set_busy_timeout(kBusyTimeoutMs); !set)
    return Err{std::move(set).error()};
  return std::optional<Connection>(std::move(connection));
}

void remove_unused_shared_index(const Connection& held, const fs::path& data_root,
                                std::string_view world) {
  if (!held.is_open() || held.file_read_only()) return;
  const fs::path index = world_db_path(data_root, world).concat("-shm");
  if (holds_nul(index) || !metadata_readable(index)) return;
  std::error_code ignored;
  remove_file(index, ignored);
}

Result<Connection, DbError> open_world_db_for_reading(const fs::path& db_path, int extra_flags) {
  auto opened = Connection::open(db_path, kOpenReadWrite | extra_flags, FileSharing::ThisProcess);
  if (!opened) return opened;
  if (auto refused = opened->execute_batch("PRAGMA query_only=1"); !refused) {
    return Err{std::move(refused).error()};
  }
  return opened;
}

Result<std::vector<std::string>, DbError> list_world_dirs(
    const fs::path& data_root, std::vector<UnreadableWorld>* unreadable) {
  if (holds_nul(data_root)) return Err{io_error_to_storage_error(nul_path_error(), kListFailed)};
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it;
  observed(detail::DirectoryChange::List, data_root, {}, ec,
           [&] { it = fs::directory_iterator(data_root, ec); });
  if (ec) return Err{io_error_to_storage_error(ec, kListFailed)};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string file_name = entry.filename().native();
    if (!is_valid_utf8(file_name)) continue;
    if (std::error_code unread = world_db_metadata_error(entry / kWorldDbFileName)) {
      if (unreadable != nullptr && !absent_file_error(unread)) {
        unreadable->push_back({decode_world_dir_name(file_name), unread});
      }
      continue;
    }
    names.push_back(decode_world_dir_name(file_name));
  }
  if (ec) return Err{io_error_to_storage_error(ec, kListFailed)};
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<std::uint64_t>, DbError> world_body_len(const fs::path& data_root,
                                                             std::string_view world) {
  auto opened = open_world_db_existing(data_root, world);
  if (!opened) return Err{std::move(opened).error()};
  if (!opened->has_value()) return std::optional<std::uint64_t>();
  auto len = read_body_len(**opened);
  if (!len) return Err{std::move(len).error()};
  return std::optional<std::uint64_t>(*len);
}

Result<std::uint64_t, DbError> read_body_len(Connection& connection) {
  auto stmt = connection.prepare_cached(kBodyLenSql);
  if (!stmt) return Err{std::move(stmt).error()};
  auto row = stmt->step();
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{DbError::no_row()};
  return body_len_column(*stmt, 0);
}

Result<std::optional<WorldHead>, DbError> world_head(const fs::path& data_root,
                                                     std::string_view world) {
  auto opened = open_world_db_existing(data_root, world);
  if (!opened) return Err{std::move(opened).error()};
  if (!opened->has_value()) return std::optional<WorldHead>();
  auto head = read_world_head(**opened);
  if (!head) return Err{std::move(head).error()};
  return std::optional<WorldHead>(*std::move(head));
}

Result<WorldHead, DbError> read_world_head(Connection& connection) {
  WorldHead head;
  {
    auto stmt = connection.prepare_cached(kHeadSql);
    if (!stmt) return Err{std::move(stmt).error()};
    auto row = stmt->step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) return Err{DbError::no_row()};
    auto size = body_len_column(*stmt, 0);
    if (!size) return Err{std::move(size).error()};
    auto content_type = stmt->column_text(1);
    if (!content_type) return Err{std::move(content_type).error()};
    head.size = *size;
    head.content_type = *std::move(content_type);
  }

  auto headers = read_meta_headers(connection);
  if (!headers) return Err{std::move(headers).error()};
  head.headers = *std::move(headers);
  return head;
}

Result<HeaderPairs, DbError> read_meta_headers(Connection& connection) {
  auto stmt = connection.prepare_cached(kHeadersSql);
  if (!stmt) return Err{std::move(stmt).error()};
  HeaderPairs headers;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) break;
    auto name = stmt->column_text(0);
    if (!name) return Err{std::move(name).error()};
    auto value = stmt->column_text(1);
    if (!value) return Err{std::move(value).error()};
    headers.emplace_back(*std::move(name), *std::move(value));
  }
  return headers;
}

std::optional<WorldFileId> world_db_file_id(const fs::path& data_root, std::string_view world) {
  const fs::path db_path = world_db_path(data_root, world);
  if (holds_nul(db_path)) return std::nullopt;
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
  return WorldFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::vector<WorldBodySize>, DbError> world_body_sizes(const fs::path& data_root) {
  auto names = list_world_dirs(data_root);
  if (!names) return Err{std::move(names).error()};
  std::vector<WorldBodySize> sizes;
  sizes.reserve(names->size());
  for (std::string& name : *names) {
    auto len = world_body_len(data_root, name);
    if (!len) return Err{std::move(len).error()};
    // A name decoded from a non-canonical directory (lower-case escapes) leads nowhere.
    if (!len->has_value()) continue;
    sizes.push_back({std::move(name), **len});
  }
  return sizes;
}

namespace detail {

void set_directory_observer(DirectoryObserver* observer) {
  g_directory_observer.store(observer, std::memory_order_release);
}

WorldFileRemoval real_world_file_removal() {
  return {
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
      [](const fs::path& p, std::error_code& ec) { remove_world_dir(p, ec); },
  };
}

bool delete_world_files(const fs::path& data_root, std::string_view world,
                        const WorldFileRemoval& removal) {
  using std::chrono::milliseconds;
  constexpr int kAttempts = 20;
  constexpr milliseconds kFirstWait{30};
  constexpr milliseconds kLongestWait{500};

  const fs::path dir = data_root / world_dir_name(world);
  if (!metadata_readable(dir)) return false;

  // Fold the write-ahead log into the file before removing it; all best effort.
  const fs::path db_path = dir / kWorldDbFileName;
  if (auto opened = Connection::open(db_path, kOpenReadWriteCreate, FileSharing::ThisProcess)) {
    if (opened->set_busy_timeout(kBusyTimeoutMs)) {
      (void)opened->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    }
  }
  std::error_code ignored;
  remove_file(dir / (std::string(kWorldDbFileName) + "-wal"), ignored);
  remove_file(dir / (std::string(kWorldDbFileName) + "-shm"), ignored);

  removal.sleep(milliseconds{10});

  bool removed = false;
  milliseconds wait = kFirstWait;
  for (int attempt = 1; attempt <= kAttempts && !removed; ++attempt) {
    if (attempt > 1) {
      removal.sleep(wait);
      wait = std::min(wait * 2, kLongestWait);
    }
    std::error_code ec;
    removal.remove_all(dir, ec);
    removed = ec ? ec == std::errc::no_such_file_or_directory : !metadata_readable(dir);
  }
  if (!removed) removed = !metadata_readable(dir);
  // Until the data root is synced a power cut can bring the world back. The world is already
  // gone for every reader, so a failed sync cannot undo the delete: it stays best effort.
  if (removed) (void)sync_directory(data_root);
  return removed;
}

}  // namespace detail

bool delete_world_files(const fs::path& data_root, std::string_view world) {
  return detail::delete_world_files(data_root, world, detail::real_world_file_removal());
}

Result<std::string, DbError> read_chain_head_hmac(Connection& connection) {
  auto stmt = connection.prepare_cached(kChainHeadSql);
  if (!stmt) return Err{std::move(stmt).error()};
  return stmt->query_text();
}

DbError io_error_to_storage_error(std::error_code error, std::string_view what) {
  // Only errno values are recognised. A "write zero" failure (a write that accepted no byte) has
  // no errno of its own and never arises from the directory and listing calls made here.
  int code = kSqliteCantOpen;
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  if (errno_value) {
    switch (error.value()) {
      case ENOSPC:
      case EDQUOT:
        code = kSqliteFull;
        break;
      case EACCES:
      case EPERM:
        code = kSqlitePerm;
        break;
      default:
        break;
    }
  }
  return DbError::sqlite(code, std::string(what) + ": " + error.message(),
                         errno_value ? error.value() : 0);
}

}  // namespace quarnel_core
