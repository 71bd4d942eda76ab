/*
 * Tests for the store that keeps each named world in its own SQLite database, at "<data
 * root>/<encoded world name>/universe.db". The tests cover the directory-name percent-encoding and
 * its length limits, and opening worlds with schema checks and WAL settings. They also cover
 * reading body length, head and chain head, listing and sizing worlds, deleting a world's
 * directory with retries, and mapping file-system errors to SQLite codes. The fixture gives each
 * test a TempDir as data root. make_world builds a world through the store, while make_db plants
 * files the store would reject. Deletion tests inject a detail::WorldFileRemoval whose wait and
 * removal hooks record each call, so retries and back-off can be checked without real delays.
 */
#include "world_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quarnel_core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The bytes that decoding puts in place of each invalid UTF-8 sequence, as the decoding and
// listing tests below expect.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Creates or truncates `p` and writes `bytes` unchanged; binary mode keeps the exact byte count
// that the damaged-file cases rely on.
void touch(const fs::path& p, std::string_view bytes = "") {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// An SQLite file at `p` holding `sql`, made without the store's opener.
void make_db(const fs::path& p, const char* sql) {
  // The parent directory must exist first, or the create flag cannot make the file.
  fs::create_directories(p.parent_path());
  // Connection::open is used directly so that none of the store's table creation or checks run,
  // and tests can plant schemas the store would refuse.
  auto db = Connection::open(p, kOpenReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch(sql)) << sql;
}

// Each test gets a fresh TempDir as its data root, so worlds from one test never appear in
// another's listings.
class WorldStoreTest : public ::testing::Test {
 protected:
  // A world created by the store, then changed with `sql` on the same connection.
  void make_world(std::string_view world, const char* sql = "") {
    // Going through the store gives the world its full schema and default stage_meta row before
    // `sql` edits it; an empty `sql` leaves the new world as created.
    auto db = open_or_create_world_db(root(), world);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute_batch(sql)) << sql;
  }
  const fs::path& root() const { return dir_.path(); }

  test_support::TempDir dir_;
};

// Directory names ---

TEST(WorldDirName, EncodesTheWorldPath) {
  // Each case pairs a world name with the exact directory name expected; '/', '.', space, control
  // bytes, non-ASCII bytes and the listed punctuation are escaped, and the other printable
  // characters are kept.
  const struct {
    std::string_view world;
    std::string_view dir;
  } cases[] = {
      {"home/notes", "home%2Fnotes"},
      {"var/log/deletes", "var%2Flog%2Fdeletes"},
      {"home/a.b", "home%2Fa%2Eb"},
      {"home/\xC3\xA9", "home%2F%C3%A9"},
      {"home/a b\t\x7F", "home%2Fa%20b%09%7F"},
      {"home/\"%*:<>?\\|", "home%2F%22%25%2A%3A%3C%3E%3F%5C%7C"},
      {"home/-_~!#$&'()+,;=@[]^`{}AZaz09", "home%2F-_~!#$&'()+,;=@[]^`{}AZaz09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world_dir_name(c.world), c.dir) << c.world;
  }
}

// Checks all 256 single-byte names against WORLD_DIR_ENCODE_SET, so the table and the encoder
// cannot drift apart.
TEST(WorldDirName, EveryByteIsEncodedExactlyWhenInTheSet) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string name = world_dir_name(byte);
    // The set: every byte up to and including space, DEL and all bytes from 0x80, plus the eleven
    // listed punctuation bytes.
    const bool in_set =
        b <= 0x20 || b >= 0x7F ||
        std::string_view("\"%*./:<>?\\|").find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(WORLD_DIR_ENCODE_SET[b], in_set) << b;
    if (in_set) {
      // Four chars hold "%XX" and the terminating NUL; for example byte 0x2E gives "%2E", with
      // upper-case hex digits.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(name, expected);
    } else {
      // Bytes outside the set pass through as themselves, one byte in, one byte out.
      EXPECT_EQ(name, byte);
    }
  }
}

// Decoding accepts escapes in either case and keeps a '%' as literal text when two hex digits do
// not follow it. In "a%%41" the first '%' is kept and "%41" becomes 'A'. After unescaping, each
// invalid UTF-8 sequence becomes one replacement.
TEST(WorldDirName, DecodingReadsEscapesInEitherCaseAndReplacesBadUtf8) {
  const struct {
    std::string_view dir;
    std::string expected;
  } cases[] = {
      {"home%2Fnotes", "home/notes"},
      {"home%2fnotes", "home/notes"},
      {"home%2Fa%2Eb", "home/a.b"},
      {"home%2F%C3%A9", "home/\xC3\xA9"},
      {"home%2F\xC3\xA9", "home/\xC3\xA9"},
      {"100%", "100%"},
      {"a%4", "a%4"},
      {"a%zz%2", "a%zz%2"},
      {"a%%41", "a%A"},
      {"a%FF", std::string("a") + kReplacement},
      {"a%E2%82", std::string("a") + kReplacement},                    // truncated sequence
      {"%E2%82x%80", std::string(kReplacement) + "x" + kReplacement},  // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_world_dir_name(c.dir), c.expected) << c.dir;
  }
}

// Round trip over names holding '/', '.', multibyte UTF-8, a literal "%41", quotes and wildcards;
// "%41" must come back as typed, so '%' has to be escaped when encoding.
TEST(WorldDirName, DecodingUndoesEncoding) {
  for (std::string_view world :
       {"home/notes", "var/log/deletes", "home/a.b", "home/\xE2\x82\xAC x", "usr/%41/\"q\"/*?"}) {
    EXPECT_EQ(decode_world_dir_name(world_dir_name(world)), world);
  }
}

// Directory name limits ---

TEST(WorldDirName, FitsCountsEachEncodedByteAsThree) {
  // Each case checks world_dir_name_fits against the real encoded length, so the fit test must
  // count 3 bytes for every escaped byte without building the name.
  const struct {
    std::string world;
    std::size_t longest;
    bool fits;
  } cases[] = {
      {"home/" + std::string(248, 'a'), 255, true},  // home%2F and 248 letters: 255 bytes
      {"home/" + std::string(249, 'a'), 255, false},
      {"home/a.b", 12, true},  // home%2Fa%2Eb
      {"home/a.b", 11, false},
      {"home/\xC3\xA9", 13, true},  // home%2F%C3%A9
      {"home/\xC3\xA9", 12, false},
      {"home/" + std::string(100, '.'), 255, false},  // 105 bytes, 307 once encoded
      {"home/a", 0, false},
  };
  // The second expectation ties each case's `fits` flag to the actual encoded size, so a wrong
  // table entry fails too.
  for (const auto& c : cases) {
    EXPECT_EQ(world_dir_name_fits(c.world, c.longest), c.fits) << c.world << " " << c.longest;
    EXPECT_EQ(c.fits, world_dir_name(c.world).size() <= c.longest) << c.world;
  }
}

// The world whose directory name is `length` bytes long: "home%2F" and letters.
std::string world_with_dir_name_of(std::size_t length) {
  // "home%2F" is 7 bytes, so `length` must be at least 7; for 255 this yields "home/" and 248
  // letters.
  return "home/" + std::string(length - 7, 'w');
}

// With a short root, the path limit does not bind, and the per-name limit is the file system's own
// NAME_MAX for that directory.
TEST_F(WorldStoreTest, ShortDataRootTakesTheFileSystemsLongestName) {
  const std::size_t longest = world_dir_name_max(root());
  EXPECT_EQ(longest, static_cast<std::size_t>(::pathconf(root().c_str(), _PC_NAME_MAX)));
  // A name of exactly the limit is created; one byte more is refused.
  EXPECT_TRUE(open_or_create_world_db(root(), world_with_dir_name_of(longest)));
  EXPECT_FALSE(open_or_create_world_db(root(), world_with_dir_name_of(longest + 1)));
}

// A path under `base` that is exactly `length` bytes long (`base` is shorter by two or more).
fs::path path_of_length(const fs::path& base, std::size_t length) {
  // Appends components of at most 200 bytes until the path is exactly `length`. `base` must be
  // shorter by two or more, so the first component is at least one byte. When more than 200 bytes
  // remain, taking name - 2 keeps at least two bytes, a separator and one letter, for the next
  // round. For example, with a 20-byte base and a target of 500, components of 200, 200 and 77
  // bytes give 221, 422 and then 500.
  fs::path p = base;
  while (p.native().size() < length) {
    std::size_t name = length - p.native().size() - 1;
    if (name > 200) name = std::min<std::size_t>(200, name - 2);
    p /= std::string(name, 'r');
  }
  return p;
}

// SQLite opens a database by its full path with symbolic links resolved, and refuses one that
// passes its limit: under a long data root the longest name is exactly what it still opens.
TEST_F(WorldStoreTest, LongDataRootLowersTheLimitToWhatSqliteOpens) {
  // Room for a directory name of 100 bytes between the root's creation directory and
  // "/universe.db".
  const std::size_t root_length =
      longest_database_path() - 100 - 1 - std::strlen(kCreationDirName) - 1 - 1 - 11;
  // The canonical root is used so the measured length is the resolved path that SQLite sees, with
  // no links left in it.
  const fs::path long_root = path_of_length(fs::canonical(root()), root_length);
  fs::create_directories(long_root);
  // The link is short, but it resolves to the long root, so both must report the same lower limit.
  const fs::path link = root() / "l";
  fs::create_directory_symlink(long_root, link);

  const std::size_t longest = world_dir_name_max(long_root);
  EXPECT_EQ(longest, 100u);
  EXPECT_EQ(world_dir_name_max(link), longest);
  // Both the real long root and the short link must accept a name of exactly the limit, and refuse
  // one byte more.
  for (const fs::path& data_root : {long_root, link}) {
    auto fits = WorldCreation::begin(data_root, world_with_dir_name_of(longest));
    ASSERT_TRUE(fits) << fits.error().to_string();
    // A write through the begun creation proves the database at the longest allowed path is really
    // usable, not just opened.
    EXPECT_TRUE(
        fits->connection().execute_batch("INSERT OR REPLACE INTO meta_headers VALUES('a', 'b')"));
    EXPECT_FALSE(WorldCreation::begin(data_root, world_with_dir_name_of(longest + 1)));
  }
  // A data root with no room left holds no persisted world at all.
  const fs::path full_root = long_root / std::string(100, 'f');
  fs::create_directories(full_root);
  EXPECT_EQ(world_dir_name_max(full_root), 0u);
}

TEST_F(WorldStoreTest, DatabasePathIsDataRootThenDirectoryThenUniverseDb) {
  // The world name is encoded into one directory level; its '/' becomes "%2F" and never nests
  // directories.
  EXPECT_EQ(world_db_path(root(), "home/notes"), root() / "home%2Fnotes" / "universe.db");
}

// Opening ---

TEST_F(WorldStoreTest, NewWorldStartsEmptyWithWalAndFullSync) {
  // Opening a missing world creates its directory, the database file, the schema and the single
  // stage_meta row with id 1.
  auto db = open_or_create_world_db(root(), "home/notes");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(root() / "home%2Fnotes" / "universe.db"));
  // The journal mode is persisted in the file as WAL, and synchronous is read back on this same
  // connection.
  EXPECT_EQ(*db->prepare("PRAGMA journal_mode")->query_text(), "wal");
  EXPECT_EQ(*db->prepare("PRAGMA synchronous")->query_int64(), 2);  // FULL
  EXPECT_EQ(*db->prepare("SELECT COUNT(*) FROM events")->query_int64(), 0);
  EXPECT_EQ(*db->prepare("SELECT COUNT(*) FROM event_headers")->query_int64(), 0);
  // The default body is an empty blob, not NULL or text, so body-length readers see 0 and not a
  // type error.
  EXPECT_EQ(*db->prepare("SELECT typeof(body) FROM stage_meta WHERE id=1")->query_text(), "blob");

  auto head = world_head(root(), "home/notes");
  ASSERT_TRUE(head) << head.error().to_string();
  ASSERT_TRUE(head->has_value());
  // A new world's head is the octet-stream content type, length 0 and no headers.
  EXPECT_EQ(**head, (WorldHead{"application/octet-stream", 0, {}}));
  EXPECT_EQ(*world_body_len(root(), "home/notes"), std::optional<std::uint64_t>(0));
}

TEST_F(WorldStoreTest, ReopeningKeepsTheStoredWorld) {
  // Headers are inserted out of name order, so the expected head below shows they are returned
  // sorted by name.
  make_world("home/notes",
             "UPDATE stage_meta SET body=x'0102', content_type='text/plain' "
             "WHERE id=1;INSERT INTO meta_headers VALUES('x-b','2'),('x-a','1');");
  // A second open of an existing world must keep the rows and not rerun anything that resets them.
  ASSERT_TRUE(open_or_create_world_db(root(), "home/notes"));
  auto head = world_head(root(), "home/notes");
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ(**head, (WorldHead{"text/plain", 2, {{"x-a", "1"}, {"x-b", "2"}}}));
}

// The four tables are checked in a fixed order, and only the first missing one is reported. The
// open fails as corruption and never repairs the file.
TEST_F(WorldStoreTest, MissingRequiredTableIsReportedInOrderAndNotCreated) {
  const struct {
    const char* missing;
    const char* schema;
  } cases[] = {
      {"stage_meta",
       "CREATE TABLE meta_headers(n);CREATE TABLE events(i);CREATE TABLE event_headers(e);"},
      {"meta_headers",
       "CREATE TABLE stage_meta(i);CREATE TABLE events(i);CREATE TABLE event_headers(e);"},
      {"events",
       "CREATE TABLE stage_meta(i);CREATE TABLE meta_headers(n);CREATE TABLE event_headers(e);"},
      {"event_headers",
       "CREATE TABLE stage_meta(i);CREATE TABLE meta_headers(n);CREATE TABLE events(i);"},
      {"stage_meta", "CREATE TABLE unrelated(x);"},  // the first missing one is named
  };
  for (const auto& c : cases) {
    test_support::TempDir data;
    // make_db writes straight to the store's path, so the store finds a file it did not create.
    const fs::path file = world_db_path(data.path(), "home/notes");
    make_db(file, c.schema);
    auto db = open_or_create_world_db(data.path(), "home/notes");
    ASSERT_FALSE(db) << c.missing;
    EXPECT_TRUE(db.error().is_sqlite());
    EXPECT_EQ(db.error().extended_code, kSqliteCorrupt);
    EXPECT_EQ(db.error().to_string(), std::string("missing required table: ") + c.missing);

    // A fresh read-only connection checks sqlite_master, so the store's failed open must have left
    // the table uncreated.
    auto check = Connection::open(file, kOpenReadOnly);
    ASSERT_TRUE(check);
    auto stmt = check->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name=?1");
    ASSERT_TRUE(stmt->bind_text(1, c.missing));
    EXPECT_EQ(*stmt->query_int64(), 0) << c.missing << " was created";
  }
}

TEST_F(WorldStoreTest, ForeignFileGivesErrorValues) {
  // A file with varied bytes and no SQLite header sits at a world's database path.
  const fs::path file = world_db_path(root(), "home/junk");
  fs::create_directories(file.parent_path());
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) & 0xFF);
  touch(file, junk);

  auto rw = open_or_create_world_db(root(), "home/junk");
  ASSERT_FALSE(rw);
  EXPECT_TRUE(rw.error().is_sqlite());
  EXPECT_FALSE(world_body_len(root(), "home/junk"));
  EXPECT_FALSE(world_head(root(), "home/junk"));
  // Sizing the whole root fails as soon as one world cannot be read.
  EXPECT_FALSE(world_body_sizes(root()));
  // Listing only looks for the file's presence and never opens it, so the damaged world is still
  // named.
  auto names = list_world_dirs(root());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"home/junk"});
}

// Whatever lies at a world's "universe.db" path, every reader and opener answers an error value;
// the name is still listed and the directory can still be removed.
TEST_F(WorldStoreTest, DamagedFilesGiveErrorValues) {
  // Returns a maker that writes `bytes` to the path it is given; the cases below share it.
  const auto write_file = [](const std::string& bytes) {
    return [bytes](const fs::path& f) { touch(f, bytes); };
  };
  // The first two pages of a real world database whose schema spans more.
  std::string truncated;
  {
    test_support::TempDir source;
    {
      auto db = open_or_create_world_db(source.path(), "home/a");
      ASSERT_TRUE(db);
      // Two hundred 100-byte blobs spread the table over many pages. The checkpoint and the switch
      // to DELETE mode move everything into the main file, so copying that file alone captures the
      // whole database.
      ASSERT_TRUE(db->execute_batch(
          "CREATE TABLE pad(x);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
          "INSERT INTO pad SELECT randomblob(100) FROM n;"
          "PRAGMA wal_checkpoint(TRUNCATE);PRAGMA journal_mode=DELETE;"));
    }
    std::ifstream in(world_db_path(source.path(), "home/a"), std::ios::binary);
    truncated.assign(std::istreambuf_iterator<char>(in), {});
    // The file must span more than what is kept, so the cut lands inside data the schema still
    // points to.
    ASSERT_GT(truncated.size(), 8192u);
    truncated.resize(4096 + 100);
  }
  // The four cases cover an empty file, a bare 100-byte header with the magic text and 0xff
  // filler, a cut database, and a directory where the file should be.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"empty file", write_file("")},
      {"header only", write_file(std::string("SQLite format 3\0", 16) + std::string(84, '\xff'))},
      {"truncated database", write_file(truncated)},
      {"directory", [](const fs::path& f) { fs::create_directories(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir data;
    const fs::path file = world_db_path(data.path(), "home/x");
    fs::create_directories(file.parent_path());
    c.make(file);

    auto rw = open_or_create_world_db(data.path(), "home/x");
    ASSERT_FALSE(rw);
    EXPECT_TRUE(rw.error().is_sqlite());
    // Body length must give a SQLite error value, not a crash or a none, even for the directory
    // case.
    auto len = world_body_len(data.path(), "home/x");
    ASSERT_FALSE(len);
    EXPECT_TRUE(len.error().is_sqlite());
    EXPECT_FALSE(world_head(data.path(), "home/x"));
    EXPECT_FALSE(world_body_sizes(data.path()));
    EXPECT_EQ(*list_world_dirs(data.path()), std::vector<std::string>{"home/x"});
    // Deletion works on the world's directory as a whole, so whatever lies inside is removed.
    EXPECT_TRUE(delete_world_files(data.path(), "home/x"));
    EXPECT_FALSE(fs::exists(file.parent_path()));
  }
}

TEST_F(WorldStoreTest, DirectoryThatCannotBeCreatedIsAStorageError) {
  // The data root is a regular file, so creating a directory under it fails with ENOTDIR, which
  // maps to kSqliteCantOpen below.
  touch(root() / "plain-file");
  auto db = open_or_create_world_db(root() / "plain-file", "home/notes");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().extended_code, kSqliteCantOpen);
  // rfind with position 0 tests that the message starts with the prefix.
  EXPECT_EQ(db.error().to_string().rfind("create world dir failed: ", 0), 0u)
      << db.error().to_string();
}

TEST_F(WorldStoreTest, ExistingOpenerAnswersNoneWithoutCreatingAnything) {
  // A missing world is a success holding no connection, not an error.
  auto db = open_world_db_existing(root(), "home/absent");
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->has_value());
  EXPECT_EQ(*world_body_len(root(), "home/absent"), std::nullopt);
  EXPECT_EQ(*world_head(root(), "home/absent"), std::nullopt);
  // Neither the opener nor the two readers may create the world directory.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(WorldStoreTest, ExistingOpenerIsReadOnly) {
  make_world("home/notes");
  auto db = open_world_db_existing(root(), "home/notes");
  ASSERT_TRUE(db && db->has_value());
  auto write = (*db)->execute_batch("DELETE FROM meta_headers");
  ASSERT_FALSE(write);
  // The existing opener gives a read-only connection, so even a statement that would change
  // nothing is refused.
  EXPECT_EQ(write.error().primary_code(), 8);  // SQLITE_READONLY
}

// The names in a world's directory, sorted.
std::vector<std::string> dir_entries(const fs::path& dir) {
  // Only file names are kept, and they are sorted, so comparisons do not depend on the directory's
  // iteration order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WorldStoreTest, ReadersKeepTheLogIndexInMemoryAndLeaveNoFile) {
  // Once make_world's connection closes, only the database file may remain, with no log or
  // shared-memory file.
  make_world("home/notes", "UPDATE stage_meta SET body=x'0102' WHERE id=1");
  const fs::path dir = root() / "home%2Fnotes";
  ASSERT_EQ(dir_entries(dir), std::vector<std::string>{"universe.db"});
  {
    // The reader is opened before the writer, so it must see the writer's later commit without
    // being reopened.
    auto reader = open_world_db_existing(root(), "home/notes");
    ASSERT_TRUE(reader && reader->has_value());
    EXPECT_EQ(*read_body_len(**reader), 2u);
    // A writer beside the reader shares the index in memory; the reader sees its commit.
    auto writer = open_or_create_world_db(root(), "home/notes");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch("UPDATE stage_meta SET body=x'010203' WHERE id=1"));
    EXPECT_EQ(*read_body_len(**reader), 3u);
    // The shared index lives in memory, so even with both connections open there is no
    // shared-memory file on disk.
    EXPECT_FALSE(fs::exists(dir / "universe.db-shm"));
  }
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"universe.db"});
}

TEST_F(WorldStoreTest, AKeptWritersLogIsCutBackAfterItsCheckpoints) {
  // The writer stays open for the whole loop, so its log is never removed by a close and only
  // checkpoints limit its size.
  auto writer = open_or_create_world_db(root(), "home/notes");
  ASSERT_TRUE(writer);
  const fs::path log = root() / "home%2Fnotes" / "universe.db-wal";
  std::uintmax_t largest = 0;
  // Each transaction rewrites a 100-byte blob and adds an event row; `largest` keeps the peak log
  // size seen after any commit.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(writer->execute_batch(
        "BEGIN;UPDATE stage_meta SET body=randomblob(100) WHERE id=1;"
        "INSERT INTO events(timestamp, event_type, hmac) VALUES('t', 'put', hex(randomblob(32)));"
        "COMMIT;"));
    largest = std::max(largest, fs::file_size(log));
  }
  // Without a checkpoint every few dozen pages the log would hold all 400 pages.
  EXPECT_LE(largest, 384u * 1024);
  // And after the next checkpoint it is cut back.
  EXPECT_LE(fs::file_size(log), 320u * 1024);
}

// Reads ---

TEST_F(WorldStoreTest, BodyLengthAndHeadReadTheStoredWorld) {
  // The world name holds a '.', so this also reads through an escaped directory name.
  make_world("home/a.b",
             "UPDATE stage_meta SET body=x'00010203040506', content_type='text/x' WHERE id=1;"
             "INSERT INTO meta_headers VALUES('X-Trace','1'),('Accept','*');");
  // The length is the blob's 7 bytes, read without fetching a text column.
  EXPECT_EQ(*world_body_len(root(), "home/a.b"), std::optional<std::uint64_t>(7));
  auto head = world_head(root(), "home/a.b");
  ASSERT_TRUE(head && head->has_value());
  // Head reports the same length, the stored content type, and the headers sorted by name:
  // "Accept" comes before "X-Trace".
  EXPECT_EQ(**head, (WorldHead{"text/x", 7, {{"Accept", "*"}, {"X-Trace", "1"}}}));
}

TEST_F(WorldStoreTest, DamagedStageMetaRowsAreErrors) {
  // Each case damages the single stage_meta row; a body that is text or NULL gives a type error,
  // and a missing row gives NoRow, for both readers.
  const struct {
    const char* sql;
    DbError::Kind len_error;  // of world_body_len
    DbError::Kind head_error;
  } cases[] = {
      {"UPDATE stage_meta SET body='text' WHERE id=1", DbError::Kind::WrongColumnType,
       DbError::Kind::WrongColumnType},
      {"UPDATE stage_meta SET body=NULL WHERE id=1", DbError::Kind::WrongColumnType,
       DbError::Kind::WrongColumnType},
      {"DELETE FROM stage_meta", DbError::Kind::NoRow, DbError::Kind::NoRow},
  };
  for (const auto& c : cases) {
    // A fresh data root per case keeps each damage apart from the others.
    test_support::TempDir data;
    auto db = open_or_create_world_db(data.path(), "home/notes");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(c.sql));
    auto len = world_body_len(data.path(), "home/notes");
    ASSERT_FALSE(len) << c.sql;
    EXPECT_EQ(len.error().kind, c.len_error) << c.sql;
    auto head = world_head(data.path(), "home/notes");
    ASSERT_FALSE(head) << c.sql;
    EXPECT_EQ(head.error().kind, c.head_error) << c.sql;
  }
}

TEST_F(WorldStoreTest, HeadRefusesNullOrInvalidTexts) {
  // Head validates every text it returns. NULL or blob values give WrongColumnType, and text that
  // is not valid UTF-8 gives InvalidUtf8, whether it is the content type or a header value.
  const struct {
    const char* sql;
    DbError::Kind error;
  } cases[] = {
      {"UPDATE stage_meta SET content_type=NULL WHERE id=1", DbError::Kind::WrongColumnType},
      {"UPDATE stage_meta SET content_type=CAST(x'ff' AS TEXT) WHERE id=1",
       DbError::Kind::InvalidUtf8},
      {"INSERT INTO meta_headers VALUES('x-a', CAST(x'c3' AS TEXT))", DbError::Kind::InvalidUtf8},
      {"INSERT INTO meta_headers VALUES('x-a', x'41')", DbError::Kind::WrongColumnType},
  };
  for (const auto& c : cases) {
    test_support::TempDir data;
    auto db = open_or_create_world_db(data.path(), "home/notes");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(c.sql));
    auto head = world_head(data.path(), "home/notes");
    ASSERT_FALSE(head) << c.sql;
    EXPECT_EQ(head.error().kind, c.error) << c.sql;
  }
}

TEST_F(WorldStoreTest, ChainHeadIsTheNewestEvent) {
  make_world("home/notes");
  auto db = open_or_create_world_db(root(), "home/notes");
  ASSERT_TRUE(db);
  // With no events the chain has no head, which is reported as NoRow.
  auto none = read_chain_head_hmac(*db);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbError::Kind::NoRow);
  // Id 5 is inserted before id 2, and "second" is still returned, so the head is chosen by the
  // highest id and not by insertion order.
  ASSERT_TRUE(db->execute_batch(
      "INSERT INTO events(id, timestamp, event_type, hmac) VALUES(5, 't', 'put', 'second');"
      "INSERT INTO events(id, timestamp, event_type, hmac) VALUES(2, 't', 'put', 'first');"));
  EXPECT_EQ(*read_chain_head_hmac(*db), "second");
}

TEST_F(WorldStoreTest, ChainHeadOfAnotherTypeOrInvalidUtf8IsAnError) {
  const struct {
    const char* hmac_sql;
    DbError::Kind error;
  } cases[] = {
      {"x'6162'", DbError::Kind::WrongColumnType},
      {"CAST(x'ff' AS TEXT)", DbError::Kind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    test_support::TempDir data;
    auto db = open_or_create_world_db(data.path(), "home/notes");
    ASSERT_TRUE(db);
    // The valid row goes first, so the auto-assigned id makes the bad row the newest, and that row
    // must be the one rejected.
    const std::string insert =
        std::string("INSERT INTO events(timestamp, event_type, hmac) VALUES('t', 'put', 'ok');") +
        "INSERT INTO events(timestamp, event_type, hmac) VALUES('t', 'put', " + c.hmac_sql + ");";
    ASSERT_TRUE(db->execute_batch(insert.c_str()));
    auto head = read_chain_head_hmac(*db);
    ASSERT_FALSE(head) << c.hmac_sql;
    EXPECT_EQ(head.error().kind, c.error) << c.hmac_sql;
  }
}

// Listing and sizes ---

TEST_F(WorldStoreTest, OnlyDirectoriesHoldingUniverseDbAreListed) {
  // A root-level lock file is not a directory, so it never counts as a world.
  touch(root() / ".quarnel-writer-lock.sqlite3");
  EXPECT_EQ(*list_world_dirs(root()), std::vector<std::string>{});
  // An empty listing gives an empty size list, not an error.
  EXPECT_EQ(*world_body_sizes(root()), std::vector<WorldBodySize>{});

  // An empty directory, one holding only a log file and a subdirectory, and a plain file with an
  // encoded-looking name all lack "universe.db".
  fs::create_directories(root() / "home%2Fempty");
  fs::create_directories(root() / "home%2Fother" / "sub");
  touch(root() / "home%2Fother" / "universe.db-wal");
  touch(root() / "home%2Fplain");
  EXPECT_EQ(*list_world_dirs(root()), std::vector<std::string>{});
}

TEST_F(WorldStoreTest, EntriesThatCannotBeLookedIntoAreSkippedAndReported) {
  // One readable world sits beside an empty directory, a plain file, the lock file and a link
  // loop; only the loop counts as unreadable.
  make_world("home/open");
  fs::create_directories(root() / "home%2Fempty");
  touch(root() / "home%2Fplain");
  touch(root() / ".quarnel-writer-lock.sqlite3");
  // A link to itself cannot be resolved whoever looks, root included.
  fs::create_directory_symlink("home%2Floop", root() / "home%2Floop");

  std::vector<UnreadableWorld> unreadable;
  // The optional out-parameter gathers entries whose check failed, each with its decoded name and
  // the error code seen.
  auto names = list_world_dirs(root(), &unreadable);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, std::vector<std::string>{"home/open"});
  const std::vector<UnreadableWorld> expected = {
      {"home/loop", std::make_error_code(std::errc::too_many_symbolic_link_levels)}};
  EXPECT_EQ(unreadable, expected);
  // Without a place to report them they are skipped all the same.
  EXPECT_EQ(*list_world_dirs(root()), std::vector<std::string>{"home/open"});
}

TEST_F(WorldStoreTest, ListingDecodesAndSortsByBytes) {
  // The worlds are made in an order unlike the expected one, so the result must come from sorting.
  make_world("var/log/deletes");
  make_world("home/notes", "UPDATE stage_meta SET body=x'0102030405' WHERE id=1");
  make_world("home/\xC3\xA9");
  make_world("etc/z");
  // The same world under a lower-case escape, and a name that is not UTF-8 once decoded.
  make_db(root() / "home%2fnotes" / "universe.db", "CREATE TABLE x(y);");
  make_db(root() / "a%FF" / "universe.db", "CREATE TABLE x(y);");
  // An entry name that is not UTF-8 itself is skipped.
  fs::create_directories(root() / "\xFF");
  touch(root() / "\xFF" / "universe.db");

  // Plain byte order: "a" comes first, and "home/notes" sorts before the non-ASCII name because
  // 'n' is below 0xC3.
  const std::vector<std::string> expected = {std::string("a") + kReplacement,
                                             "etc/z",
                                             "home/notes",
                                             "home/notes",
                                             "home/\xC3\xA9",
                                             "var/log/deletes"};
  EXPECT_EQ(*list_world_dirs(root()), expected);
}

TEST_F(WorldStoreTest, SizesLeaveOutNamesThatLeadToAnotherDirectory) {
  make_world("home/notes", "UPDATE stage_meta SET body=x'0102030405' WHERE id=1");
  make_world("var/log/deletes", "UPDATE stage_meta SET body=x'01' WHERE id=1");
  // The lower-case directory holds an unrelated table; the upper-case one is the canonical
  // directory for home/notes.
  make_db(root() / "home%2fnotes" / "universe.db", "CREATE TABLE x(y);");
  make_db(root() / "home%2fother" / "universe.db", "CREATE TABLE x(y);");

  // Sizes re-encode each decoded name and read that canonical directory, so both "home/notes"
  // entries get size 5.
  auto sizes = world_body_sizes(root());
  ASSERT_TRUE(sizes) << sizes.error().to_string();
  // home/notes is listed twice and sized twice through its canonical directory; home/other
  // has no canonical directory and drops out.
  const std::vector<WorldBodySize> expected = {
      {"home/notes", 5}, {"home/notes", 5}, {"var/log/deletes", 1}};
  EXPECT_EQ(*sizes, expected);
}

TEST_F(WorldStoreTest, ListingAMissingDataRootFails) {
  // A missing root is an error value with kSqliteCantOpen and a message prefix, not an empty list.
  auto names = list_world_dirs(root() / "absent");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().extended_code, kSqliteCantOpen);
  EXPECT_EQ(names.error().to_string().rfind("list data root failed: ", 0), 0u);
  EXPECT_FALSE(world_body_sizes(root() / "absent"));
}

// A data root holding a NUL byte names no directory: nothing may act on the text before the NUL
// (here the real data root beside it), and each call answers as for a missing path.
TEST_F(WorldStoreTest, DataRootWithNulByteTouchesNothing) {
  make_world("home/notes", "UPDATE stage_meta SET body=x'0102' WHERE id=1");
  // The NUL is put inside the path's bytes; the text before it is the real root, which holds
  // home/notes.
  const fs::path nul_root = fs::path(root().native() + std::string("\0junk", 5));

  // Deleting through the NUL path must fail and must not remove the world under the real root.
  EXPECT_FALSE(delete_world_files(nul_root, "home/notes"));
  auto existing = open_world_db_existing(nul_root, "home/notes");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->has_value());
  EXPECT_EQ(*world_body_len(nul_root, "home/notes"), std::nullopt);
  EXPECT_EQ(*world_head(nul_root, "home/notes"), std::nullopt);

  auto created = open_or_create_world_db(nul_root, "home/new");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().extended_code, kSqliteCantOpen);
  EXPECT_EQ(created.error().to_string().rfind("create world dir failed: ", 0), 0u);
  auto listed = list_world_dirs(nul_root);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().extended_code, kSqliteCantOpen);
  EXPECT_FALSE(world_body_sizes(nul_root));

  // The real root still holds home/notes with its 2-byte body, so no call acted on it.
  EXPECT_EQ(*list_world_dirs(root()), std::vector<std::string>{"home/notes"});
  EXPECT_EQ(*world_body_len(root(), "home/notes"), std::optional<std::uint64_t>(2));
}

// Removal ---

TEST_F(WorldStoreTest, DeleteRemovesTheWholeDirectory) {
  // A second world checks that deletion stays inside the named world's directory.
  make_world("home/notes", "UPDATE stage_meta SET body=x'01' WHERE id=1");
  make_world("home/keep");
  EXPECT_TRUE(delete_world_files(root(), "home/notes"));
  EXPECT_FALSE(fs::exists(root() / "home%2Fnotes"));
  EXPECT_TRUE(fs::exists(world_db_path(root(), "home/keep")));
  EXPECT_EQ(*list_world_dirs(root()), std::vector<std::string>{"home/keep"});
}

TEST_F(WorldStoreTest, DeleteOfAWorldWithoutDirectoryTouchesNothing) {
  make_world("home/keep");
  // Both hooks bump the same counter, so a zero result shows neither a wait nor a removal was
  // tried.
  int calls = 0;
  const detail::WorldFileRemoval counting{[&](milliseconds) { ++calls; },
                                          [&](const fs::path&, std::error_code&) { ++calls; }};
  // With no directory for the world, the call gives false and leaves everything untouched.
  EXPECT_FALSE(detail::delete_world_files(root(), "home/absent", counting));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(root() / "home%2Fabsent"));
  EXPECT_TRUE(fs::exists(world_db_path(root(), "home/keep")));
}

TEST_F(WorldStoreTest, DeleteRetriesWithBackOffUntilTheRemovalWorks) {
  make_world("home/notes");
  std::vector<milliseconds> waits;
  int attempts = 0;
  // The first three removals report EBUSY, and the fourth removes the directory.
  const detail::WorldFileRemoval flaky{
      [&](milliseconds wait) { waits.push_back(wait); },
      [&](const fs::path& p, std::error_code& ec) {
        if (++attempts <= 3) {
          ec = std::make_error_code(std::errc::device_or_resource_busy);
          return;
        }
        fs::remove_all(p, ec);
      }};
  EXPECT_TRUE(detail::delete_world_files(root(), "home/notes", flaky));
  EXPECT_EQ(attempts, 4);
  // Four attempts record four waits, so one wait comes before every attempt, the first included.
  // The waits go 10, 30, 60 and 120 milliseconds.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds{10}, milliseconds{30}, milliseconds{60},
                                              milliseconds{120}}));
  EXPECT_FALSE(fs::exists(root() / "home%2Fnotes"));
}

TEST_F(WorldStoreTest, DeleteGivesUpAfterTwentyAttempts) {
  // After 10 ms the waits double from 30 and stop growing at 500, over twenty attempts.
  const std::vector<milliseconds> expected_waits = {
      milliseconds{10},  milliseconds{30},  milliseconds{60},  milliseconds{120},
      milliseconds{240}, milliseconds{480}, milliseconds{500}, milliseconds{500},
      milliseconds{500}, milliseconds{500}, milliseconds{500}, milliseconds{500},
      milliseconds{500}, milliseconds{500}, milliseconds{500}, milliseconds{500},
      milliseconds{500}, milliseconds{500}, milliseconds{500}, milliseconds{500}};
  // A removal that fails, and one that claims success while the directory stays.
  const std::function<void(std::error_code&)> outcomes[] = {
      [](std::error_code& ec) { ec = std::make_error_code(std::errc::permission_denied); },
      [](std::error_code& ec) { ec.clear(); },
  };
  for (const auto& outcome : outcomes) {
    // make_world reopens the same world on each pass; the directory from the last pass is still
    // there, because nothing removed it.
    make_world("home/stuck");
    std::vector<milliseconds> waits;
    int attempts = 0;
    const detail::WorldFileRemoval stuck{[&](milliseconds wait) { waits.push_back(wait); },
                                         [&](const fs::path&, std::error_code& ec) {
                                           ++attempts;
                                           outcome(ec);
                                         }};
    EXPECT_FALSE(detail::delete_world_files(root(), "home/stuck", stuck));
    EXPECT_EQ(attempts, 20);
    EXPECT_EQ(waits, expected_waits);
    // Leaving out the first 10 ms wait, 30+60+120+240+480 = 930, and fourteen waits of 500 make
    // 7000, for 7930 ms in all.
    milliseconds total{0};
    for (std::size_t i = 1; i < waits.size(); ++i) total += waits[i];
    EXPECT_EQ(total, milliseconds{7930});
    // After giving up, the directory is left in place.
    EXPECT_TRUE(fs::exists(root() / "home%2Fstuck"));
  }
}

TEST_F(WorldStoreTest, DeleteCountsADirectoryGoneMeanwhileAsRemoved) {
  make_world("home/notes");
  int attempts = 0;
  // The hook removes the directory and then still reports ENOENT, as if something else had removed
  // it first.
  const detail::WorldFileRemoval vanished{
      [](milliseconds) {},
      [&](const fs::path& p, std::error_code& ec) {
        ++attempts;
        std::error_code ignored;
        fs::remove_all(p, ignored);
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      }};
  // A directory that is gone counts as removed, so there is no retry.
  EXPECT_TRUE(detail::delete_world_files(root(), "home/notes", vanished));
  EXPECT_EQ(attempts, 1);
}

TEST_F(WorldStoreTest, DeleteFoldsTheLogAndRemovesSideFiles) {
  // A writer still holds the world open: its log and shared-memory files exist.
  auto db = open_or_create_world_db(root(), "home/notes");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch("UPDATE stage_meta SET body=x'0102' WHERE id=1"));
  const fs::path dir = root() / "home%2Fnotes";
  ASSERT_TRUE(fs::exists(dir / "universe.db-wal"));
  std::vector<fs::path> seen;
  const detail::WorldFileRemoval observing{[](milliseconds) {},
                                           [&](const fs::path& p, std::error_code& ec) {
                                             // The hook lists the directory just before removing
                                             // it, which shows what deletion left there.
                                             for (const auto& e : fs::directory_iterator(p)) {
                                               seen.push_back(e.path().filename());
                                             }
                                             fs::remove_all(p, ec);
                                           }};
  EXPECT_TRUE(detail::delete_world_files(root(), "home/notes", observing));
  // Only the database remains, so the log was checkpointed into it and the side files were removed
  // before the directory removal ran.
  EXPECT_EQ(seen, std::vector<fs::path>{"universe.db"});
}

// File-system errors ---

TEST(IoErrorToStorageError, MapsErrnoKinds) {
  // ENOSPC and EDQUOT map to full, EACCES and EPERM map to permission, and each other code listed
  // maps to cannot-open.
  const struct {
    int errno_value;
    int code;
  } cases[] = {
      {ENOSPC, kSqliteFull},    {EDQUOT, kSqliteFull},     {EACCES, kSqlitePerm},
      {EPERM, kSqlitePerm},     {ENOENT, kSqliteCantOpen}, {ENOTDIR, kSqliteCantOpen},
      {EROFS, kSqliteCantOpen}, {EIO, kSqliteCantOpen},
  };
  for (const auto& c : cases) {
    // The same errno value must map the same way under the generic and the system category.
    for (const auto& category : {&std::generic_category(), &std::system_category()}) {
      const std::error_code ec(c.errno_value, *category);
      const DbError err = io_error_to_storage_error(ec);
      EXPECT_TRUE(err.is_sqlite());
      EXPECT_EQ(err.extended_code, c.code) << c.errno_value;
      EXPECT_EQ(err.primary_code(), c.code);
      // Every mapped error has the directory-creation prefix followed by the error code's own
      // message.
      EXPECT_EQ(err.to_string(), "create world dir failed: " + ec.message());
    }
  }
}

TEST(IoErrorToStorageError, ErrorsOfOtherCategoriesCannotOpen) {
  // A code from an unrelated category has no errno meaning and falls back to cannot-open.
  const std::error_code ec = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(io_error_to_storage_error(ec).extended_code, kSqliteCantOpen);
}

}  // namespace
}  // namespace quarnel_core
