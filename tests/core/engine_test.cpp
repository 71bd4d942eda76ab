/*
 * Tests engine start-up and teardown. The areas covered are the data-root writer lock across
 * processes and within one process, the kinds and display texts of start-up errors, the counters
 * and settings carried into engine state, audit-chain verification of each world database, and the
 * wiping of secrets on last release. Most tests first write worlds with put_world into a temporary
 * data root while no engine is open. They then alter those SQLite files with run_sql to produce
 * each failure. Lock tests fork children that report over pipes, and closing a pipe's write end is
 * what lets a blocked reader go on.
 */
#include "engine.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audit_chain.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

using test_support::open_test_engine;
using test_support::recorded_lock_holder;
using test_support::run_sql;
using test_support::TempDir;
using test_support::test_engine_config;

// Whether the ledger writer holds its connection, looked at under its lock.
bool ledger_connection_open(LedgerWriter& writer) {
  runtime::ScopedLock lock(writer.mutex);
  return writer.conn.has_value();
}

// Formats this process's ID as unsigned decimal text, the form compared against
// recorded_lock_holder and StartupError::last_writer.
std::string this_pid() { return std::to_string(static_cast<std::uint32_t>(::getpid())); }

// Writes one body straight to the store with the test key and no extra headers, while no engine is
// open. It returns the new HMAC, or an empty string after recording a non-fatal test failure so
// the caller still runs.
std::string put(const std::filesystem::path& root, std::string_view world, std::string_view body) {
  auto hmac = put_world(root, world, body, "text/plain", {}, test_support::kTestKey);
  EXPECT_TRUE(hmac);
  return hmac ? *hmac : std::string();
}

// A world database as a crash or a failed first write leaves it: schema and row, nothing else.
void make_pristine_world(const std::filesystem::path& root, std::string_view world) {
  // Opening is enough to create the schema and row; the handle is dropped at once, so nothing more
  // is written.
  auto opened = open_or_create_world_db(root, world);
  ASSERT_TRUE(opened) << opened.error().to_string();
}

Result<std::shared_ptr<Engine>, StartupError> open_on(const TempDir& dir) {
  return open_engine(test_engine_config(dir.path()));
}

// The child takes the lock and stays alive blocked on `release`, so the parent checks the refusal
// while the lock is held. Closing `release` then lets the child exit and free the lock.
TEST(WriterLockTest, SecondProcessIsRefusedNamingTheFirstAndSucceedsAfterItEnds) {
  TempDir dir;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes the ends it doesn't use; keeping release[1] open here would stop its own read
  // from ever seeing end-of-file.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto engine = open_on(dir);
    // 'L' means the child holds an engine and 'F' that its open failed; the parent requires 'L'
    // before checking anything.
    const char status = engine ? 'L' : 'F';
    (void)!::write(ready[1], &status, 1);
    char unused;
    (void)!::read(release[0], &unused, 1);  // until the parent is done with its checks
    ::_exit(engine ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char status = 0;
  // Blocks until the child has tried its open, so the second open below runs while the child's
  // engine holds the lock.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  const std::string child_pid = std::to_string(child);
  auto second = open_on(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StartupError::Kind::WriterLockHeld);
  EXPECT_EQ(second.error().last_writer, child_pid);
  EXPECT_EQ(second.error().to_string(),
            "data root writer lock is held (last writer: PID " + child_pid + "): " + dir.str());
  EXPECT_EQ(recorded_lock_holder(dir.path()), child_pid);

  ::close(release[1]);
  // Closing release[1] gave the child end-of-file; waiting for it ensures its engine is gone
  // before the third open.
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  ::close(ready[0]);

  // Once the child has ended the lock is free, and the recorded holder becomes this process's PID.
  auto third = open_on(dir);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(recorded_lock_holder(dir.path()), this_pid());
}

// Within one process the refusal names this same PID. Resetting the only reference to the first
// engine releases the lock, so the last open succeeds.
TEST(WriterLockTest, SecondEngineInOneProcessIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  auto first = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(first);
  auto second = open_on(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StartupError::Kind::WriterLockHeld);
  EXPECT_EQ(second.error().last_writer, this_pid());
  first.reset();
  EXPECT_TRUE(open_on(dir));
}

// One contender for the lock: a child process that waits on `start`, opens an engine on `root`
// and reports through `report` either "L" (it holds the lock) or "F" and the refusal's text. It
// keeps what it got until `release` closes.
struct Contender {
  // Both fields are -1 when the report pipe could not be made; pid alone is -1 when fork failed.
  pid_t pid = -1;
  int report = -1;
};

// The start and release pipes are shared by all contenders. Each child closes their write ends, so
// the parent's single close of start[1] or release[1] reaches every child as end-of-file.
Contender start_contender(const std::filesystem::path& root, const int (&start)[2],
                          const int (&release)[2]) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(start[1]);
    ::close(release[1]);
    char unused;
    (void)!::read(start[0], &unused, 1);
    auto engine = open_engine(test_engine_config(root));
    // The report is "L" alone, or "F" followed directly by the refusal's display text with no
    // separator.
    const std::string said = engine ? "L" : "F" + engine.error().to_string();
    (void)!::write(report[1], said.data(), said.size());
    ::close(report[1]);
    (void)!::read(release[0], &unused, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent drops its copy of the write end so that read_report sees end-of-file once the child
  // closes its own.
  return {pid, report[0]};
}

// Reads until end-of-file or a read error, then closes fd; a child that ends without writing
// yields an empty string.
std::string read_report(int fd) {
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return said;
}

TEST(WriterLockTest, TwoProcessesStartingTogetherOnAFreshDataRootLeaveExactlyOneHolder) {
  // Forty rounds, because a race between the two opens shows only in some orderings. Each round's
  // root is a subdirectory that doesn't yet exist, so both children also create it.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::filesystem::path root = dir.path() / "data";
    int start[2];
    int release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Both children block on start[0] until the parent closes start[1].
    const Contender contenders[] = {start_contender(root, start, release),
                                    start_contender(root, start, release)};
    ::close(start[0]);
    ::close(release[0]);
    ::close(start[1]);  // both wake at once
    std::vector<std::string> said;
    // Reading each report to end-of-file waits until that child has finished its open attempt.
    for (const Contender& c : contenders) {
      ASSERT_GT(c.pid, 0);
      said.push_back(read_report(c.report));
    }
    ::close(release[1]);
    for (const Contender& c : contenders) ::waitpid(c.pid, nullptr, 0);

    const auto holder = std::find(said.begin(), said.end(), "L");
    // Asserted before `holder` is used, since with no "L" it would be said.end().
    ASSERT_EQ(std::count(said.begin(), said.end(), "L"), 1) << said[0] << " | " << said[1];
    // The report index matches the contender index. For example, with said {"F...", "L"} the
    // holder is contenders[1], and said[0] must name its PID.
    const pid_t holder_pid = contenders[holder - said.begin()].pid;
    EXPECT_EQ(said[holder == said.begin() ? 1 : 0],
              "Fdata root writer lock is held (last writer: PID " + std::to_string(holder_pid) +
                  "): " + root.string());
  }
}

// read_writer_lock_holder answers nullopt for a missing table, a missing row, empty text and a
// non-text value. Only non-empty text is returned.
TEST(WriterLockTest, ReadHolderGivesNoneForEmptyOrMissingRows) {
  TempDir dir;
  auto opened = Connection::open(dir.path() / "lock.sqlite3", kOpenReadWriteCreate);
  ASSERT_TRUE(opened);
  Connection& db = *opened;
  EXPECT_EQ(read_writer_lock_holder(db), std::nullopt);  // no table
  ASSERT_TRUE(db.execute_batch("CREATE TABLE writer_lock(id INTEGER PRIMARY KEY, holder);"));
  EXPECT_EQ(read_writer_lock_holder(db), std::nullopt);  // no row
  ASSERT_TRUE(db.execute_batch("INSERT INTO writer_lock VALUES(1, '');"));
  EXPECT_EQ(read_writer_lock_holder(db), std::nullopt);  // empty text
  ASSERT_TRUE(db.execute_batch("UPDATE writer_lock SET holder=77 WHERE id=1;"));
  // The integer 77 is refused, though the text '77' below is accepted.
  EXPECT_EQ(read_writer_lock_holder(db), std::nullopt);  // not text
  ASSERT_TRUE(db.execute_batch("UPDATE writer_lock SET holder='77' WHERE id=1;"));
  EXPECT_EQ(read_writer_lock_holder(db), "77");
}

// Each case puts something other than a usable SQLite file at the lock path before opening. Both
// become Storage errors carrying SQLite's code and message.
TEST(WriterLockTest, LockDatabaseThatCannotBeUsedIsAStorageError) {
  struct Case {
    const char* name;
    void (*spoil)(const std::filesystem::path& lock_path);
    std::string text;
  };
  const Case cases[] = {
      {"a directory in its place",
       [](const std::filesystem::path& lock_path) { std::filesystem::create_directory(lock_path); },
       "startup storage error (SQLite code 12): writer lock open failed: unable to open database "
       "file"},
      {"not a database",
       [](const std::filesystem::path& lock_path) {
         // A file of 4096 'x' bytes has no SQLite file header.
         std::ofstream(lock_path) << std::string(4096, 'x');
       },
       "startup storage error (SQLite code 22): writer lock open failed: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.spoil(dir.path() / kWriterLockFileName);
    auto opened = open_on(dir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StartupError::Kind::Storage);
    EXPECT_EQ(opened.error().to_string(), c.text);
  }
}

// Clearing the key makes start-up fail. Yet the root, with its missing parent "nested", was
// already created and the lock taken with this PID recorded, so the lock comes before the key
// check.
TEST(OpenEngineTest, KeyMissingIsReportedAfterTheLockWasTaken) {
  TempDir dir;
  const auto root = dir.path() / "nested" / "root";
  EngineConfig config = test_engine_config(root);
  config.key.reset();
  auto opened = open_engine(std::move(config));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::KeyMissing);
  EXPECT_EQ(opened.error().to_string(), "audit-chain HMAC key is missing");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_TRUE(std::filesystem::exists(root / ".quarnel-writer-lock.sqlite3"));
  EXPECT_EQ(recorded_lock_holder(root), this_pid());
  // The failed start released the lock.
  EXPECT_TRUE(open_engine(test_engine_config(root)));
}

// A regular file sits where the root directory should be. Only the prefix is fixed; the rest is
// the system's message, checked just to be non-empty.
TEST(OpenEngineTest, DataRootThatIsAFileIsAnIoError) {
  TempDir dir;
  const auto root = dir.path() / "plain-file";
  std::ofstream(root) << "x";
  auto opened = open_engine(test_engine_config(root));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::DataRootIo);
  EXPECT_TRUE(opened.error().to_string().starts_with("data root IO error: "));
  EXPECT_GT(opened.error().to_string().size(), std::strlen("data root IO error: "));
}

// A fresh root has no worlds and no ledger, the listen sequence starts at 0, and the lock names
// this process.
TEST(OpenEngineTest, EmptyDataRootStartsWithZeroCountersAndNoLedger) {
  TempDir dir;
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  const EngineState& state = engine_state(*engine);
  EXPECT_EQ(state.storage_used->load(), 0u);
  EXPECT_EQ(state.world_count->load(), 0u);
  EXPECT_FALSE(state.ledger_exists->load());
  EXPECT_EQ(state.listen_hub->sequence.load(), 0u);
  EXPECT_EQ(state.data_root, dir.path());
  EXPECT_EQ(state.key.view(), test_support::kTestKey);
  EXPECT_EQ(recorded_lock_holder(dir.path()), this_pid());
}

// Counters are summed at open from current body sizes: "hello!" is 6 and "1234567" is 7, giving 13
// over 2 worlds. The replaced "hello" no longer counts.
TEST(OpenEngineTest, CountersComeFromTheStoredBodySizes) {
  TempDir dir;
  put(dir.path(), "home/a", "hello");
  put(dir.path(), "etc/b", "1234567");
  put(dir.path(), "home/a", "hello!");  // replaced: only the current body counts
  {
    auto engine = open_test_engine(test_engine_config(dir.path()));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine_state(*engine).storage_used->load(), 13u);
    EXPECT_EQ(engine_state(*engine).world_count->load(), 2u);
    EXPECT_FALSE(engine_state(*engine).ledger_exists->load());
  }
  // Three more bytes give 16 over 3 worlds; adding this world is what turns ledger_exists true.
  put(dir.path(), "var/log/deletes", "abc");
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine_state(*engine).storage_used->load(), 16u);
  EXPECT_EQ(engine_state(*engine).world_count->load(), 3u);
  EXPECT_TRUE(engine_state(*engine).ledger_exists->load());
}

// Each limit gets a distinct number so that a swapped field would show.
TEST(OpenEngineTest, ConfigIsCarriedIntoTheState) {
  TempDir dir;
  EngineConfig config = test_engine_config(dir.path());
  config.max_storage_bytes = 99;
  config.max_world_bytes = 11;
  config.max_memory_bytes = 22;
  config.max_listen_connections = 3;
  config.listen_replay_max = 5;
  config.read_cache_max_entries = 7;
  config.tokens.read = SecretBuffer("read-token");
  auto engine = open_test_engine(std::move(config));
  ASSERT_TRUE(engine);
  const EngineState& state = engine_state(*engine);
  EXPECT_EQ(state.max_storage_bytes, 99u);
  EXPECT_EQ(state.max_world_bytes, 11u);
  EXPECT_EQ(state.max_memory_bytes, 22u);
  EXPECT_EQ(state.listen_hub->listener_permits->available(), 3u);
  EXPECT_EQ(state.listen_hub->listen_replay_max, 5u);
  // No init and no open connection: start-up doesn't open the ledger writer's database.
  EXPECT_EQ(state.ledger_writer->inits.load(), 0u);
  EXPECT_FALSE(ledger_connection_open(*state.ledger_writer));
  // Only the configured read token maps to Read; any other text falls to Anon.
  EXPECT_EQ(engine->token_tier("read-token"), TokenTier::Read);
  EXPECT_EQ(engine->token_tier("other"), TokenTier::Anon);
  // The broadcast channel holds the replay maximum raised to a power of two, and starts without
  // receivers.
  EXPECT_EQ(state.listen_hub->listen_sender.capacity(), 8u);
  // send returns how many receivers got the event.
  EXPECT_EQ(state.listen_hub->listen_sender.send(ListenEvent{"/home/a", "", 1, WriteKind::Put}),
            0u);
}

// Row id 2 is reported as event 1, so break positions count from zero. The expected value is the
// first put's HMAC, the one the second event's prev_hmac must hold.
TEST(OpenEngineTest, TamperedChainStopsStartUpNamingTheEvent) {
  TempDir dir;
  const std::string first = put(dir.path(), "home/a", "one");
  put(dir.path(), "home/a", "two");
  run_sql(world_db_path(dir.path(), "home/a"), "UPDATE events SET prev_hmac='bogus' WHERE id=2;");
  auto opened = open_on(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::AuditVerificationFailed);
  EXPECT_EQ(opened.error().world, "home/a");
  EXPECT_EQ(opened.error().to_string(),
            "audit chain verification failed for home/a: audit chain broken at event 1: "
            "expected hmac-" +
                first + ", actual hmac-bogus");
  EXPECT_EQ(opened.error().chain_break, (VerifyBreak{1, "hmac-" + first, "hmac-bogus"}));
}

// Under another key the very first event fails its check, so the break is at event 0.
TEST(OpenEngineTest, WrongKeyStopsStartUp) {
  TempDir dir;
  put(dir.path(), "home/a", "one");
  EngineConfig config = test_engine_config(dir.path());
  config.key = SecretBuffer("another key of thirty-two bytes!");
  auto opened = open_engine(std::move(config));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::AuditVerificationFailed);
  EXPECT_TRUE(opened.error().detail.starts_with("audit chain broken at event 0: expected hmac-"));
  ASSERT_TRUE(opened.error().chain_break);
  EXPECT_EQ(opened.error().chain_break->break_at, 0u);
}

// A pristine world counts as a world but adds nothing to storage_used: 2 worlds, 3 bytes from
// "abc" alone.
TEST(OpenEngineTest, PristineWorldDatabaseIsAcceptedAsAnEmptyWorld) {
  TempDir dir;
  make_pristine_world(dir.path(), "home/p");
  put(dir.path(), "home/a", "abc");
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine_state(*engine).world_count->load(), 2u);
  EXPECT_EQ(engine_state(*engine).storage_used->load(), 3u);
}

TEST(OpenEngineTest, WorldWithoutEventsThatIsNotPristineStopsStartUp) {
  // Each spoiler changes a pristine world in one way. All of them get the same empty-chain
  // verdict, equal to empty_chain_break().
  const char* spoilers[] = {
      "UPDATE stage_meta SET body=x'41' WHERE id=1;",
      "UPDATE stage_meta SET body=NULL WHERE id=1;",
      "INSERT INTO meta_headers(name, value) VALUES('x-a', '1');",
      "INSERT INTO event_headers(event_id, name, value) VALUES(1, 'x-a', '1');",
      "UPDATE stage_meta SET body='' WHERE id=1;",  // empty, but text rather than a blob
      // Nothing shows these pristine, so they get the same verdict as any other empty chain.
      "DELETE FROM stage_meta;",
      "DROP TABLE meta_headers;",
  };
  for (const char* spoiler : spoilers) {
    SCOPED_TRACE(spoiler);
    TempDir dir;
    make_pristine_world(dir.path(), "home/e");
    run_sql(world_db_path(dir.path(), "home/e"), spoiler);
    auto opened = open_on(dir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StartupError::Kind::AuditVerificationFailed);
    EXPECT_EQ(opened.error().to_string(),
              "audit chain verification failed for home/e: audit chain broken at event 0: "
              "expected at-least-one-event, actual no-events");
    EXPECT_EQ(opened.error().chain_break, empty_chain_break());
  }
}

// Only a directory with the upper-case escape "%2F" is taken as a world. The renamed one is
// neither verified nor counted, so its bad state doesn't stop start-up.
TEST(OpenEngineTest, DirectoryWithLowerCaseEscapesIsSkipped) {
  TempDir dir;
  make_pristine_world(dir.path(), "home/x");
  // Not pristine and without events: it would stop start-up if it were verified.
  run_sql(world_db_path(dir.path(), "home/x"), "UPDATE stage_meta SET body=x'4142' WHERE id=1;");
  std::filesystem::rename(dir.path() / "home%2Fx", dir.path() / "home%2fx");
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine_state(*engine).world_count->load(), 0u);
  EXPECT_EQ(engine_state(*engine).storage_used->load(), 0u);
}

TEST(OpenEngineTest, WorldThatCannotBeLookedIntoIsLeftOutAndNamed) {
  TempDir dir;
  put(dir.path(), "home/open", "12345");
  // The relative target is the link's own name, so the link points at itself and resolving it
  // fails. Start-up goes on, lists the world as "home/loop" in unreadable_worlds, and counts only
  // home/open.
  std::filesystem::create_directory_symlink("home%2Floop", dir.path() / "home%2Floop");
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  const std::vector<UnreadableWorld> expected = {
      {"home/loop", std::make_error_code(std::errc::too_many_symbolic_link_levels)}};
  EXPECT_EQ(engine->unreadable_worlds(), expected);
  EXPECT_EQ(engine_state(*engine).world_count->load(), 1u);
  EXPECT_EQ(engine_state(*engine).storage_used->load(), 5u);
}

// A text body or a missing stage_meta row leaves the stored length unreadable. The error then
// carries no SQLite code and only the bare detail, without the world's name.
TEST(OpenEngineTest, UnreadableBodyLengthIsAStorageErrorWithTheBareDetail) {
  struct Case {
    const char* sql;
    const char* display;
  };
  const Case cases[] = {
      {"UPDATE stage_meta SET body='text' WHERE id=1",
       "startup storage error: column holds a value of another type"},
      {"DELETE FROM stage_meta", "startup storage error: query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    put(dir.path(), "home/a", "abc");
    run_sql(world_db_path(dir.path(), "home/a"), c.sql);
    auto opened = open_on(dir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StartupError::Kind::Storage);
    EXPECT_EQ(opened.error().sqlite_code, std::nullopt);
    EXPECT_EQ(opened.error().to_string(), c.display);
  }
}

// etc/a's body length can't be read and home/b's event row has its size changed. Start-up reports
// home/b's audit failure, not etc/a's storage error.
TEST(OpenEngineTest, BrokenChainOfALaterWorldOutranksAnEarlierUnreadableBodyLength) {
  TempDir dir;
  put(dir.path(), "etc/a", "abc");
  run_sql(world_db_path(dir.path(), "etc/a"), "UPDATE stage_meta SET body='text' WHERE id=1;");
  put(dir.path(), "home/b", "one");
  run_sql(world_db_path(dir.path(), "home/b"), "UPDATE events SET size=99 WHERE id=1;");
  auto opened = open_on(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::AuditVerificationFailed);
  EXPECT_EQ(opened.error().world, "home/b");
}

// The database has stage_meta but no events table. The SQLite failure is reported with its code
// and the world's name.
TEST(OpenEngineTest, UnreadableWorldDatabaseIsAStorageErrorWithItsCategory) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home%2Fbad");
  {
    auto created =
        Connection::open(dir.path() / "home%2Fbad" / "universe.db", kOpenReadWriteCreate);
    ASSERT_TRUE(created);
    ASSERT_TRUE(
        created->execute_batch("CREATE TABLE stage_meta(id INTEGER PRIMARY KEY, body);"
                               "INSERT INTO stage_meta VALUES(1, x'');"));
  }
  auto opened = open_on(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StartupError::Kind::Storage);
  EXPECT_EQ(opened.error().sqlite_code, 23);  // SQLITE_ERROR
  EXPECT_EQ(opened.error().to_string(),
            "startup storage error (SQLite code 23): audit verification for home/bad failed: "
            "no such table: events");
}

// Calls the mapping directly on a made-up root and world. Busy and locked become WriterLockHeld, a
// full disk becomes a disk-full Storage error, and anything else becomes a plain Storage error.
TEST(OpenEngineTest, StorageFailuresDuringVerificationAreReportedByClass) {
  struct Case {
    DbError error;
    StartupError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {DbError::sqlite(kSqliteBusy, "database is locked"), StartupError::Kind::WriterLockHeld,
       "data root writer lock is held: /srv/data"},
      {DbError::sqlite(kSqliteLocked, "database table is locked"),
       StartupError::Kind::WriterLockHeld, "data root writer lock is held: /srv/data"},
      {DbError::sqlite(kSqliteFull, "database or disk is full"), StartupError::Kind::Storage,
       "startup storage error (SQLite code 11): disk full: no space left for the data root "
       "/srv/data (audit verification for home/a failed with sqlite code Some(11): database or "
       "disk is full); free space on its file system and start again"},
      // Full by its message alone: the category is the I/O error's.
      {DbError::sqlite(10 | (13 << 8), "disk is full"), StartupError::Kind::Storage,
       "startup storage error (SQLite code 8): disk full: no space left for the data root "
       "/srv/data (audit verification for home/a failed with sqlite code Some(8): disk is full); "
       "free space on its file system and start again"},
      // Full by the system error behind an I/O error.
      {DbError::sqlite(10 | (4 << 8), "disk I/O error", ENOSPC), StartupError::Kind::Storage,
       "startup storage error (SQLite code 8): disk full: no space left for the data root "
       "/srv/data (audit verification for home/a failed with sqlite code Some(8): disk I/O "
       "error); free space on its file system and start again"},
      {DbError::sqlite(kSqliteCorrupt, "database disk image is malformed"),
       StartupError::Kind::Storage,
       "startup storage error (SQLite code 9): audit verification for home/a failed: database disk "
       "image is malformed"},
      {DbError::no_row(), StartupError::Kind::Storage,
       "startup storage error: audit verification for home/a failed: query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StartupError error = detail::verification_storage_failure("/srv/data", "home/a", c.error);
    EXPECT_EQ(error.kind, c.kind);
    // No case names a last writer, since nothing here reads the lock's holder.
    EXPECT_EQ(error.last_writer, std::nullopt);
    EXPECT_EQ(error.to_string(), c.text);
  }
}

// Only database files may remain in the tree. Sorted by name, the lock database comes first,
// because '.' orders before 'u'.
TEST(OpenEngineTest, StartUpAndReadsLeaveOnlyTheDatabasesBehind) {
  TempDir dir;
  put(dir.path(), "home/a", "alpha");
  put(dir.path(), "home/b", "beta");
  const std::vector<std::string> databases = {".quarnel-writer-lock.sqlite3", "universe.db",
                                              "universe.db"};
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // The list without its first entry is the state before any engine has run: the two world
  // databases.
  ASSERT_EQ(files(), std::vector<std::string>(databases.begin() + 1, databases.end()));
  {
    auto engine = open_on(dir);
    ASSERT_TRUE(engine);
    EXPECT_EQ(files(), databases);  // the verification closed every world again
    for (const char* world : {"home/a", "home/b"}) {
      // Reading both worlds must not leave a -shm file behind.
      auto read = (*engine)->storage_read(world, true);
      ASSERT_TRUE(read && *read) << world;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home%2Fa" / "universe.db-shm"));
  }
  // Releasing the engine leaves the lock database in place and adds nothing.
  EXPECT_EQ(files(), databases);
}

TEST(OpenEngineTest, StartUpRemovesTheSharedIndexThatOlderVersionsLeft) {
  TempDir dir;
  put(dir.path(), "home/a", "alpha");
  const std::filesystem::path index = dir.path() / "home%2Fa" / "universe.db-shm";
  // A 32768-byte file of zeros at the -shm path is deleted by start-up, and reading still works
  // without recreating it.
  std::ofstream(index) << std::string(32768, '\0');
  {
    auto engine = open_on(dir);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(std::filesystem::exists(index));
    auto read = (*engine)->storage_read("home/a", true);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(*(*read)->body, "alpha");
  }
  EXPECT_FALSE(std::filesystem::exists(index));
}

TEST(ShutdownTest, SecondSignalWakesNobodyAndLateReceiversSeeTheFlag) {
  TempDir dir;
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  boost::asio::io_context io;
  int wakeups = 0;
  bool ended = false;
  // The coroutine counts each change and sets `ended` once changed() reports false.
  boost::asio::co_spawn(
      io,
      [&, receiver = engine->shutdown_receiver()]() mutable -> boost::asio::awaitable<void> {
        while (co_await receiver.changed()) ++wakeups;
        ended = true;  // the sender is gone
      },
      boost::asio::detached);
  // poll runs only ready handlers, so the coroutine is parked on changed() with no wakeup yet.
  io.poll();
  EXPECT_EQ(wakeups, 0);
  engine->signal_shutdown();
  // The second signal sets the value already held, so it wakes nobody: one wakeup in all.
  engine->signal_shutdown();
  io.poll();
  EXPECT_EQ(wakeups, 1);
  EXPECT_FALSE(ended);

  // A receiver made after the signal sees the flag set but no pending change.
  runtime::WatchReceiver<bool> late = engine->shutdown_receiver();
  EXPECT_TRUE(late.borrow());
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(engine_state(*engine).shutdown_receiver.borrow());

  // Dropping the last engine reference drops the sender, which ends the loop; run() drives the
  // coroutine to that end.
  engine.reset();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(wakeups, 1);
}

TEST(TeardownTest, LastReleaseClosesTheListenChannelForOpenSubscriptions) {
  TempDir dir;
  auto engine = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(engine);
  auto opened = engine->open_listen_subscription("*", true, std::nullopt);
  ASSERT_TRUE(opened);
  ListenSubscription subscription = *std::move(opened);
  // Published straight into the hub, outside any write path, as the first event, so it gets
  // sequence 1.
  publish_listen_event(*engine_state(*engine).listen_hub, WriteKind::Put,
                       *WorldPath::parse("home/a"), "sha256-x");
  engine.reset();

  // The event sent before the release is still delivered, then the channel reports its end.
  auto first = subscription.live_receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<ListenEvent>(*first));
  EXPECT_EQ(std::get<ListenEvent>(*first).seq, 1u);
  auto second = subscription.live_receiver.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(*second));
  // The writer lock went with the engine although the subscription is still held.
  EXPECT_TRUE(open_on(dir));
}

// Records each wiped buffer by address and capacity. Tests clear both globals before installing
// the observer and remove it afterward, so other tests are not recorded.
std::vector<std::pair<const std::uint8_t*, std::size_t>> g_wiped;
bool g_wiped_all_zero = true;
void record_wipe(const std::uint8_t* data, std::size_t capacity) {
  g_wiped.emplace_back(data, capacity);
  // Checks every byte up to capacity, not only the secret's length, and turns the flag false on
  // any nonzero byte.
  for (std::size_t i = 0; i < capacity; ++i) g_wiped_all_zero &= data[i] == 0;
}

TEST(TeardownTest, LastReleaseWipesKeyAndTokensAndReleasesTheLock) {
  TempDir dir;
  EngineConfig config = test_engine_config(dir.path());
  config.tokens.read = SecretBuffer("read-token");
  config.tokens.write = SecretBuffer("write-token!");
  config.tokens.approve = SecretBuffer("approve-token!!");
  auto engine = open_test_engine(std::move(config));
  ASSERT_TRUE(engine);
  const EngineState& state = engine_state(*engine);
  // Addresses and capacities are taken while the engine lives, to be matched against the wipe
  // records.
  const std::vector<std::pair<const std::uint8_t*, std::size_t>> secrets = {
      {state.key.data(), state.key.capacity()},
      {state.tokens.read->data(), state.tokens.read->capacity()},
      {state.tokens.write->data(), state.tokens.write->capacity()},
      {state.tokens.approve->data(), state.tokens.approve->capacity()},
  };
  // A second reference, so the first reset is not the last release and must wipe nothing.
  std::shared_ptr<Engine> other_holder = engine;
  g_wiped.clear();
  g_wiped_all_zero = true;
  set_wipe_observer(&record_wipe);
  engine.reset();
  const bool wiped_early = !g_wiped.empty();
  other_holder.reset();
  set_wipe_observer(nullptr);

  EXPECT_FALSE(wiped_early);  // not the last reference
  for (const auto& secret : secrets) {
    EXPECT_NE(std::find(g_wiped.begin(), g_wiped.end(), secret), g_wiped.end());
  }
  EXPECT_TRUE(g_wiped_all_zero);
  // The lock is free again once the last reference is gone.
  EXPECT_TRUE(open_on(dir));
}

// The first engine holds the lock, so the second open is refused. The secrets handed in through
// the config must still be wiped, and they are found by the addresses taken before the move.
TEST(OpenEngineTest, FailedStartWipesTheConfiguredSecrets) {
  TempDir dir;
  auto first = open_test_engine(test_engine_config(dir.path()));
  ASSERT_TRUE(first);
  EngineConfig config = test_engine_config(dir.path());
  config.tokens.write = SecretBuffer("write-token!");
  const std::pair<const std::uint8_t*, std::size_t> key{config.key->data(), config.key->capacity()};
  const std::pair<const std::uint8_t*, std::size_t> token{config.tokens.write->data(),
                                                          config.tokens.write->capacity()};
  g_wiped.clear();
  g_wiped_all_zero = true;
  set_wipe_observer(&record_wipe);
  auto refused = open_engine(std::move(config));
  set_wipe_observer(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(std::find(g_wiped.begin(), g_wiped.end(), key), g_wiped.end());
  EXPECT_NE(std::find(g_wiped.begin(), g_wiped.end(), token), g_wiped.end());
  EXPECT_TRUE(g_wiped_all_zero);
}

TEST(StartupErrorTest, DisplayTexts) {
  struct Case {
    StartupError error;
    std::string text;
  };
  // The last writer appears in parentheses only when known, and the SQLite code only when given.
  const Case cases[] = {
      {StartupError::writer_lock_held("/srv/data", std::nullopt),
       "data root writer lock is held: /srv/data"},
      {StartupError::writer_lock_held("/srv/data", "4242"),
       "data root writer lock is held (last writer: PID 4242): /srv/data"},
      {StartupError::key_missing(), "audit-chain HMAC key is missing"},
      {StartupError::audit_verification_failed("home/a", "detail"),
       "audit chain verification failed for home/a: detail"},
      {StartupError::storage("disk trouble", 11),
       "startup storage error (SQLite code 11): disk trouble"},
      {StartupError::storage("no code", std::nullopt), "startup storage error: no code"},
      {StartupError::data_root_io(std::make_error_code(std::errc::permission_denied)),
       "data root IO error: " + std::make_error_code(std::errc::permission_denied).message()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace quarnel_core
