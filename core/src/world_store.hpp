// The on-disk store of persisted worlds: one directory per world under the data root, named by
// percent-encoding the world path, holding the world's SQLite database "universe.db".
//
// This module owns that layout: directory naming, the database path, the schema and pragmas, the
// two openers, the listing of the data root, the body-length, head and size reads, the removal of a
// world's files, and the conversion of file-system errors into database errors. It never writes a
// world's body or audit chain (the audit chain module does, inside its own transactions), never
// validates a world path again and keeps no state between calls. Every call blocks the calling
// thread; connections are opened per call, except that the two openers hand theirs to the caller.
// The on-disk format is described in doc/world_database.md.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine_types.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// The bytes that `world_dir_name` percent-encodes: control bytes and space, " % * . / : < > ? \ |,
// DEL and every byte from 0x80 up. Encoding "." and "/" keeps every name a single, ordinary path
// component.
inline constexpr std::array<bool, 256> WORLD_DIR_ENCODE_SET = [] {
  std::array<bool, 256> set{};
  for (int b = 0; b <= 0x20; ++b) set[b] = true;
  for (unsigned char b : {'"', '%', '*', '.', '/', ':', '<', '>', '?', '\\', '|'}) set[b] = true;
  for (int b = 0x7F; b <= 0xFF; ++b) set[b] = true;
  return set;
}();

inline constexpr const char* kWorldDbFileName = "universe.db";

// The directory under the data root where new worlds are built before they appear. Its name
// starts with a full stop, which `world_dir_name` always encodes, and it never holds a
// "universe.db" of its own, so the listing passes it by.
inline constexpr const char* kCreationDirName = ".quarnel-creating";

// The directory name of a world: each byte of WORLD_DIR_ENCODE_SET becomes "%" and two upper-case
// hexadecimal digits, every other byte is copied. home/notes -> home%2Fnotes.
std::string world_dir_name(std::string_view world);

// The longest directory name a world can have under `data_root`: the file system's longest file
// name there, less when the data root's full path (symbolic links resolved) is so long that a
// world's database path, in the creation directory, would pass the longest path SQLite opens
// (`longest_database_path`).
// Computed when the engine opens its data root.
std::size_t world_dir_name_max(const std::filesystem::path& data_root);

// Whether `world_dir_name(world)` is at most `longest` bytes (without building it). A world whose
// name is longer can never be stored: it exists nowhere and no write can create it, so it is
// decided here before anything touches the disk.
bool world_dir_name_fits(std::string_view world, std::size_t longest);

// The world text of a directory name as the listing reads it: "%" and two hexadecimal digits
// (either case) become that byte, any other "%" stays; invalid UTF-8 becomes U+FFFD.
std::string decode_world_dir_name(std::string_view dir_name);

// data_root / world_dir_name(world) / "universe.db".
std::filesystem::path world_db_path(const std::filesystem::path& data_root, std::string_view world);

// Opens the world's database read-write, creating its directory and file when missing. Runs the
// pragmas on every open and creates the schema only in a new file; an existing file that lacks a
// required table is reported as SQLITE_CORRUPT, never repaired.
Result<Connection, DbError> open_or_create_world_db(const std::filesystem::path& data_root,
                                                    std::string_view world);

// A new world's database while it is being built: in a directory of its own under the creation
// directory, out of every reader's sight, until `publish` moves it to the world's directory. A
// creation dropped unpublished is removed with its directory, so a first write that fails leaves
// no world behind; one cut short by the end of the process leaves only what
// `remove_unfinished_creations` clears at the next start. The caller holds the world's lock and
// has found no database for the world.
class WorldCreation {
 public:
  // Builds the database (pragmas and schema, as `open_or_create_world_db` does for a new file).
  static Result<WorldCreation, DbError> begin(const std::filesystem::path& data_root,
                                              std::string_view world);
  ~WorldCreation();
  WorldCreation(WorldCreation&& other) noexcept;
  WorldCreation& operator=(WorldCreation&&) = delete;
  WorldCreation(const WorldCreation&) = delete;
  WorldCreation& operator=(const WorldCreation&) = delete;

  // The new database's connection, for its first write.
  Connection& connection() { return connection_; }

  // Closes the connection, which folds the write-ahead log into the database, syncs the new
  // directory, renames it to the world's directory and syncs the data root. A directory already
  // there without a database (left by a removal cut short) is replaced. On failure nothing is
  // left in the world's place.
  Result<void, DbError> publish();

 private:
  WorldCreation(std::filesystem::path data_root, std::string dir_name)
      : data_root_(std::move(data_root)), dir_name_(std::move(dir_name)) {}
  std::filesystem::path building_dir() const;

  std::filesystem::path data_root_;
  std::string dir_name_;  // the world's directory name; empty once moved from or published
  Connection connection_;
};

// Removes what creations cut short by the end of an earlier process left; best effort. Runs at
// start-up, under the writer lock, before anything is served.
void remove_unfinished_creations(const std::filesystem::path& data_root);

// Opens an existing world's database for reading (`open_world_db_for_reading`); nullopt when it
// has no database file (also when it vanished while being opened).
Result<std::optional<Connection>, DbError> open_world_db_existing(
    const std::filesystem::path& data_root, std::string_view world);

// Removes the "-shm" file that connections of older versions left beside the world's database,
// while `held`, a connection to it for this process alone, has run a statement successfully: no
// other process can then have the database open (see `FileSharing::ThisProcess`), and this
// process keeps the index in memory. Nothing is removed when SQLite could open the file only
// read-only, which shares it with other processes. Best effort.
void remove_unused_shared_index(const Connection& held, const std::filesystem::path& data_root,
                                std::string_view world);

// Opens the existing database file at `db_path` the way every reader of a world does: read-write
// and for this process alone (`FileSharing::ThisProcess`), so that the log's index stays in memory
// and a read needs no disk space, with every write refused ("PRAGMA query_only=1"). The file is
// never created. `extra_flags` are added to the open flags.
Result<Connection, DbError> open_world_db_for_reading(const std::filesystem::path& db_path,
                                                      int extra_flags);

// The decoded names of the data root's entries that hold a "universe.db", ascending by bytes.
// Names are neither validated nor deduplicated. An entry whose "universe.db" cannot be looked at
// for another reason than its absence is skipped as well, and added to `unreadable` when given.
Result<std::vector<std::string>, DbError> list_world_dirs(
    const std::filesystem::path& data_root, std::vector<UnreadableWorld>* unreadable = nullptr);

// The world's body length; nullopt when the world has no database.
Result<std::optional<std::uint64_t>, DbError> world_body_len(const std::filesystem::path& data_root,
                                                             std::string_view world);

// The body length as `world_body_len` reads it, on a connection the caller already holds.
Result<std::uint64_t, DbError> read_body_len(Connection& connection);

// Content type, body size and stored headers (ordered by name); nullopt when the world has no
// database. The caller's world lock keeps the two reads consistent.
Result<std::optional<WorldHead>, DbError> world_head(const std::filesystem::path& data_root,
                                                     std::string_view world);

// The head as `world_head` reads it, on a connection the caller already holds.
Result<WorldHead, DbError> read_world_head(Connection& connection);

// The stored header pairs ("meta_headers") ordered by name, both UTF-8 text.
Result<HeaderPairs, DbError> read_meta_headers(Connection& connection);

// Which file a world's database is: device and inode of its "universe.db".
struct WorldFileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const WorldFileId&, const WorldFileId&) = default;
};

// The identity of the world's database file; nullopt when its metadata cannot be read (the same
// test by which the openers and the writes decide that a world has no database).
std::optional<WorldFileId> world_db_file_id(const std::filesystem::path& data_root,
                                            std::string_view world);

struct WorldBodySize {
  std::string world;
  std::uint64_t size = 0;

  friend bool operator==(const WorldBodySize&, const WorldBodySize&) = default;
};

// Every listed world with its body length, in listing order. A listed name whose database is not
// where its canonical directory name points is left out.
Result<std::vector<WorldBodySize>, DbError> world_body_sizes(
    const std::filesystem::path& data_root);

// Removes the world's directory with its database; true when the directory existed and is gone
// afterwards. Checkpoints the write-ahead log first, retries the removal with back-off for about
// eight seconds, and syncs the data root after it, so it belongs on the blocking pool.
bool delete_world_files(const std::filesystem::path& data_root, std::string_view world);

// The `hmac` of the newest event; a NoRow error when the world has no event.
Result<std::string, DbError> read_chain_head_hmac(Connection& connection);

// A file-system error as a database error: SQLITE_FULL for a full disk or quota, SQLITE_PERM for
// a refused permission, SQLITE_CANTOPEN otherwise, keeping its system error; the message is
// `what` (by default "create world dir failed"), ": " and the error's text.
DbError io_error_to_storage_error(std::error_code error,
                                  std::string_view what = "create world dir failed");

namespace detail {
// The store's own changes to the directory entries under a data root.
enum class DirectoryChange : std::uint8_t {
  Create = 0,  // a directory and its missing ancestors
  Rename = 1,  // `path` to `to`
  Remove = 2,  // a file or a whole tree
  Sync = 3,    // a directory's fsync, which stores the changes to its entries
  List = 4,    // a directory opened to read its entries (it changes nothing)
};

// Told of every directory change, sync and listing the store makes, so that tests can fail one and
// model which changes a power cut would undo. Calls come from any thread that runs a store
// operation; an observer must outlive its registration.
class DirectoryObserver {
 public:
  virtual ~DirectoryObserver() = default;
  // Before the change; an error returned is the change's outcome and nothing is changed.
  virtual std::error_code before(DirectoryChange change, const std::filesystem::path& path,
                                 const std::filesystem::path& to) = 0;
  // After the change succeeded.
  virtual void after(DirectoryChange change, const std::filesystem::path& path,
                     const std::filesystem::path& to) = 0;
};
// Null stops the telling.
void set_directory_observer(DirectoryObserver* observer);

// The platform steps of `delete_world_files`, replaceable so that tests can observe the waits and
// make the removal fail.
struct WorldFileRemoval {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::filesystem::path&, std::error_code&)> remove_all;
};
WorldFileRemoval real_world_file_removal();
bool delete_world_files(const std::filesystem::path& data_root, std::string_view world,
                        const WorldFileRemoval& removal);
}  // namespace detail

}  // namespace quarnel_core
