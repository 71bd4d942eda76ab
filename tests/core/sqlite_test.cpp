#include "sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>

#include "failing_vfs.hpp"
#include "temp_dir.hpp"

namespace quarnel_core {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.path() / "t.db", kOpenReadWriteCreate);
    ASSERT_TRUE(opened);
    db_ = *std::move(opened);
    ASSERT_TRUE(
        db_.execute_batch("CREATE TABLE t(i INTEGER, s TEXT, b BLOB);"
                          "INSERT INTO t VALUES(7, 'seven', x'0001');"
                          "INSERT INTO t VALUES(NULL, CAST(x'ff' AS TEXT), NULL);"));
  }
  test_support::TempDir dir_;
  Connection db_;
};

TEST_F(SqliteTest, ColumnsAreReadStrictlyByStorageClass) {
  auto stmt = db_.prepare("SELECT i, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->column_int64(0), 7);
  EXPECT_EQ(*stmt->column_text(1), "seven");
  EXPECT_EQ(*stmt->column_blob(2), std::string("\0\1", 2));
  EXPECT_EQ(stmt->column_text(0).error().kind, DbError::Kind::WrongColumnType);
  EXPECT_EQ(stmt->column_int64(1).error().kind, DbError::Kind::WrongColumnType);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0).error().kind, DbError::Kind::WrongColumnType);
  EXPECT_EQ(stmt->column_text(1).error().kind, DbError::Kind::InvalidUtf8);
  EXPECT_FALSE(stmt->column_optional_text(2)->has_value());
  EXPECT_FALSE(*stmt->step());
}

TEST_F(SqliteTest, EmptyBlobBindsAsBlobNotNull) {
  auto insert = db_.prepare("INSERT INTO t(b) VALUES(?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_blob(1, ""));
  ASSERT_TRUE(insert->run());
  auto read = db_.prepare("SELECT typeof(b) FROM t WHERE rowid = last_insert_rowid()");
  EXPECT_EQ(*read->query_text(), "blob");
}

TEST_F(SqliteTest, BorrowedBlobIsStoredAsGivenAndLetGoWithTheCachedHandle) {
  static constexpr const char* kInsert = "INSERT INTO t(b) VALUES(?1)";
  for (const std::string_view bytes : {std::string_view(), std::string_view("\0ab", 3)}) {
    {
      const std::string held(bytes);
      auto insert = db_.prepare_cached(kInsert);
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_blob_borrowed(1, held));
      ASSERT_TRUE(insert->run());
    }
    auto read = db_.prepare("SELECT typeof(b), b FROM t WHERE rowid = last_insert_rowid()");
    ASSERT_TRUE(*read->step());
    EXPECT_EQ(*read->column_text(0), "blob");
    EXPECT_EQ(*read->column_blob(1), bytes);
  }
  // The handle cleared the binding as it went: an unbound run inserts NULL, no freed bytes.
  auto insert = db_.prepare_cached(kInsert);
  ASSERT_TRUE(insert->run());
  auto read = db_.prepare("SELECT typeof(b) FROM t WHERE rowid = last_insert_rowid()");
  EXPECT_EQ(*read->query_text(), "null");
}

TEST_F(SqliteTest, EmptyTextBindsAsTextNotNull) {
  auto read = db_.prepare("SELECT typeof(?1), length(?1)");
  ASSERT_TRUE(read);
  for (const std::string_view empty : {std::string_view(), std::string_view("")}) {
    read->reset();
    ASSERT_TRUE(read->bind_text(1, empty));
    ASSERT_TRUE(*read->step());
    EXPECT_EQ(*read->column_text(0), "text");
    EXPECT_EQ(*read->column_int64(1), 0);
  }
}

TEST_F(SqliteTest, ErrorsCarryExtendedCodesAndMessages) {
  auto bad = db_.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_sqlite());
  EXPECT_EQ(bad.error().primary_code(), 1);
  EXPECT_NE(bad.error().to_string().find("nope"), std::string::npos);
  auto none = db_.prepare("SELECT i FROM t WHERE 0");
  EXPECT_EQ(none->query_int64().error().kind, DbError::Kind::NoRow);
}

TEST(SqliteOpen, ThisProcessAloneMakesNoSharedIndexAndTellsAReadOnlyFile) {
  test_support::TempDir dir;
  const auto path = dir.path() / "x.db";
  auto writer = Connection::open(path, kOpenReadWriteCreate, FileSharing::ThisProcess);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(i);"));
  EXPECT_FALSE(writer->file_read_only());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.db-shm"));
  auto reader = Connection::open(path, kOpenReadOnly, FileSharing::ThisProcess);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->file_read_only());
  EXPECT_TRUE(reader->execute_batch("SELECT * FROM t"));

  // (That another process finds the file locked is shown end to end, with a process of its own:
  // a forked child would inherit SQLite's record of this process's locks.)
}

TEST(SqliteSystemError, AnIoFailureCarriesTheSystemErrorOfItsConnection) {
  test_support::TempDir dir;
  test_support::FailingVfs vfs;
  auto writer = Connection::open(dir.path() / "w.db", kOpenReadWriteCreate);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(i UNIQUE);"));
  auto opened = Connection::open(dir.path() / "w.db", kOpenReadWriteCreate);
  ASSERT_TRUE(opened);

  constexpr int kIoErrShmSize = 10 | (19 << 8);
  vfs.arm({test_support::VfsStep::ShmMap, kIoErrShmSize, ENOSPC, ""});
  auto failed = opened->execute_batch("INSERT INTO t VALUES(1)");
  vfs.disarm();
  ASSERT_FALSE(failed);
  EXPECT_GT(vfs.failures(), 0);
  EXPECT_EQ(failed.error().extended_code, kIoErrShmSize);
  EXPECT_EQ(failed.error().system_errno, ENOSPC);

  // A later failure of another kind does not inherit the earlier system error.
  ASSERT_TRUE(opened->execute_batch("INSERT INTO t VALUES(2)"));
  auto duplicate = opened->execute_batch("INSERT INTO t VALUES(2)");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(duplicate.error().system_errno, 0);
}

// A database in write-ahead-log mode with one row, its log folded in and gone.
void make_logged_database(const std::filesystem::path& path) {
  auto db = Connection::open(path, kOpenReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(i); INSERT INTO t VALUES(1);"));
}

// SQLite's file layer tries a failed read-write open again read-only, and for a log that does
// not exist yet that second try fails for a missing file: the error still names the lack of
// descriptors that made the open fail.
TEST(SqliteSystemError, AnOpenThatFoundNoDescriptorCarriesThatError) {
  test_support::TempDir dir;
  test_support::FailingVfs vfs;
  make_logged_database(dir.path() / "w.db");
  auto db = Connection::open(dir.path() / "w.db", kOpenReadWrite, FileSharing::ThisProcess);
  ASSERT_TRUE(db);
  vfs.arm_nth_open(1);  // the log's
  auto read = db->execute_batch("SELECT * FROM t");
  vfs.disarm();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(read.error().system_errno, EMFILE);
  EXPECT_TRUE(db->execute_batch("SELECT * FROM t"));
}

// Where the read-write open found no descriptor and the read-only try after it found one, the
// open fails: a connection on a read-only file would fail every write.
TEST(SqliteSystemError, AReadWriteOpenThatFoundNoDescriptorIsNotReadOnly) {
  test_support::TempDir dir;
  test_support::FailingVfs vfs;
  make_logged_database(dir.path() / "w.db");
  for (const FileSharing sharing : {FileSharing::Processes, FileSharing::ThisProcess}) {
    vfs.arm_nth_open(1);  // the database's, read-write
    auto db = Connection::open(dir.path() / "w.db", kOpenReadWriteCreate, sharing);
    vfs.disarm();
    ASSERT_FALSE(db) << "read-only: " << db->file_read_only();
    EXPECT_EQ(db.error().primary_code(), SQLITE_CANTOPEN);
    EXPECT_EQ(db.error().system_errno, EMFILE);
  }
}

// SQLite keeps no system error for a failure met while a statement ends, as a COMMIT's sync is.
TEST(SqliteSystemError, ACommitWhoseSyncFailsCarriesTheSystemError) {
  test_support::TempDir dir;
  test_support::FailingVfs vfs;
  auto db = Connection::open(dir.path() / "w.db", kOpenReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(i INTEGER);"));
  for (const int system_errno : {ENOSPC, EIO}) {
    SCOPED_TRACE(system_errno);
    auto tx = Transaction::begin_deferred(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES(1)"));
    vfs.arm({test_support::VfsStep::Sync, SQLITE_IOERR_FSYNC, system_errno, "-wal"});
    auto committed = tx->commit();
    vfs.disarm();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().primary_code(), SQLITE_IOERR);
    EXPECT_EQ(committed.error().system_errno, system_errno);
  }
}

// The frames of a COMMIT whose sync failed would otherwise be found by the next recovery (after
// the process is killed, or when the last connection to close cannot fold the log in), bringing
// back a transaction that was reported as failed. When the disk stays failing, the connection
// truncates the log as it closes.
TEST(SqliteTransaction, ACommitWhoseSyncFailedNeverComesBack) {
  for (const bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "the disk stays failing until the close" : "one failing sync");
    test_support::TempDir dir;
    test_support::FailingVfs vfs;
    auto db = Connection::open(dir.path() / "w.db", kOpenReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(i INTEGER);"
        "INSERT INTO t VALUES(1);"));
    // A reader open on the log: the writer's close is not the last one.
    auto reader = Connection::open(dir.path() / "w.db", kOpenReadOnly);
    ASSERT_TRUE(reader);
    ASSERT_EQ(*reader->prepare("SELECT COUNT(*) FROM t")->query_int64(), 1);
    // A commit's last storage call is the log's sync.
    int commit_calls = 0;
    for (const bool fail : {false, true}) {
      auto tx = Transaction::begin_deferred(*db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES(2)"));
      if (fail) {
        vfs.arm_nth({commit_calls, test_support::FaultKind::IoError, lasting});
      } else {
        vfs.count_calls();
      }
      auto committed = tx->commit();
      commit_calls = vfs.calls();
      if (!lasting || !fail) vfs.disarm();
      ASSERT_EQ(committed.has_value(), !fail);
      if (!fail) {
        ASSERT_TRUE(db->execute_batch("DELETE FROM t WHERE i = 2"));
      }
    }
    vfs.disarm();
    EXPECT_EQ(*db->prepare("SELECT COUNT(*) FROM t")->query_int64(), 1);
    if (lasting) db->close();
    // The files as a kill would leave them.
    const auto copy = dir.path() / "copy";
    std::filesystem::create_directory(copy);
    for (const char* name : {"w.db", "w.db-wal"}) {
      if (std::filesystem::exists(dir.path() / name)) {
        std::filesystem::copy_file(dir.path() / name, copy / name);
      }
    }
    auto recovered = Connection::open(copy / "w.db", kOpenReadWriteCreate);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered->prepare("SELECT COUNT(*) FROM t")->query_int64(), 1);
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin_deferred(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.execute_batch("DELETE FROM t"));
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM t")->query_int64(), 2);
  auto tx = Transaction::begin_deferred(db_);
  ASSERT_TRUE(db_.execute_batch("DELETE FROM t"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM t")->query_int64(), 0);
}

// Every connection reports extended result codes: a NOT NULL violation is
// SQLITE_CONSTRAINT_NOTNULL (1299), not the bare SQLITE_CONSTRAINT (19).
TEST_F(SqliteTest, ConnectionsReportExtendedResultCodes) {
  ASSERT_TRUE(db_.execute_batch("CREATE TABLE n(v TEXT NOT NULL)"));
  auto insert = db_.prepare("INSERT INTO n VALUES(NULL)");
  ASSERT_TRUE(insert);
  auto stepped = insert->run();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().extended_code, 1299);
  EXPECT_EQ(stepped.error().primary_code(), 19);
  auto batch = db_.execute_batch("INSERT INTO n VALUES(NULL)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().extended_code, 1299);
}

// A COMMIT that fails leaves SQLite inside the transaction; it is rolled back and the COMMIT's
// error returned.
TEST_F(SqliteTest, FailedCommitRollsBack) {
  ASSERT_TRUE(
      db_.execute_batch("PRAGMA foreign_keys=ON;"
                        "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin_deferred(db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db_.execute_batch("INSERT INTO c VALUES(1); DELETE FROM t;"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().extended_code, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM c")->query_int64(), 0);
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM t")->query_int64(), 2);
}

// A cached statement is prepared once; each handle finds it reset with its bindings cleared.
TEST_F(SqliteTest, CachedStatementIsReusedResetAndCleared) {
  constexpr const char* kSql = "SELECT ?1, i FROM t ORDER BY rowid";
  {
    auto first = db_.prepare_cached(kSql);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind_int64(1, 42));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->column_int64(0), 42);
    EXPECT_EQ(*first->column_int64(1), 7);
  }  // dropped mid-result: the second row is never read
  EXPECT_EQ(db_.cached_statement_count(), 1u);
  // The same text from another buffer finds the same statement.
  const std::string copy(kSql);
  auto again = db_.prepare_cached(copy.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(db_.cached_statement_count(), 1u);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->column_type(0), ColumnType::Null);
  EXPECT_EQ(*again->column_int64(1), 7);
}

// A second lease of a statement in use gets its own statement; both run independently and the
// cached one is still reused afterwards.
TEST_F(SqliteTest, NestedUseOfACachedStatementGetsItsOwn) {
  constexpr const char* kSql = "SELECT rowid FROM t ORDER BY rowid";
  auto outer = db_.prepare_cached(kSql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->column_int64(0), 1);
  {
    auto inner = db_.prepare_cached(kSql);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(*inner->column_int64(0), 1);
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(*inner->column_int64(0), 2);
  }
  EXPECT_EQ(db_.cached_statement_count(), 1u);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->column_int64(0), 2);
  EXPECT_FALSE(*outer->step());
  *outer = Statement();  // hands the cached statement back
  auto reused = db_.prepare_cached(kSql);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused->query_int64(), 1);
  EXPECT_EQ(db_.cached_statement_count(), 1u);
}

// Handles outliving their connection (closed or moved) finalize their statements themselves;
// a moved connection keeps its cache.
TEST_F(SqliteTest, CachedHandlesOutliveCloseAndMove) {
  auto held = db_.prepare_cached("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(held);
  ASSERT_TRUE(db_.prepare_cached("SELECT 1"));  // cached, not leased
  Connection moved = std::move(db_);
  EXPECT_EQ(moved.cached_statement_count(), 2u);
  EXPECT_EQ(db_.cached_statement_count(), 0u);
  EXPECT_EQ(*held->query_int64(), 2);
  moved.close();
  EXPECT_EQ(moved.cached_statement_count(), 0u);
  auto after = moved.prepare_cached("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().primary_code(), 21);  // SQLITE_MISUSE
  *held = Statement();
}

TEST_F(SqliteTest, CachedPrepareErrorsAndEmptyTextsAreNotKept) {
  auto bad = db_.prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("nope"), std::string::npos);
  EXPECT_TRUE(db_.prepare_cached(""));
  EXPECT_EQ(db_.cached_statement_count(), 0u);
}

// Transactions begin, commit and roll back through cached statements, again and again.
TEST_F(SqliteTest, RepeatedTransactionsReuseTheirStatements) {
  for (int round = 0; round < 3; ++round) {
    {
      auto tx = Transaction::begin_deferred(db_);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db_.execute_batch("INSERT INTO t(i) VALUES(1)"));
    }  // rolled back
    auto tx = Transaction::begin_deferred(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.execute_batch("INSERT INTO t(i) VALUES(2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(db_.in_transaction());
  }
  EXPECT_EQ(db_.cached_statement_count(), 3u);  // BEGIN, ROLLBACK, COMMIT
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM t WHERE i=2")->query_int64(), 3);
  EXPECT_EQ(*db_.prepare("SELECT COUNT(*) FROM t WHERE i=1")->query_int64(), 0);
}

// A closed (or moved-from) connection answers errors, never a crash.
TEST_F(SqliteTest, ClosedConnectionAnswersErrors) {
  Connection closed = std::move(db_);
  closed.close();
  closed.close();
  EXPECT_FALSE(closed.is_open());
  const auto misuse = [](const DbError& e) { return e.is_sqlite() && e.primary_code() == 21; };
  auto timeout = closed.set_busy_timeout(5000);
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(misuse(timeout.error()));
  auto batch = closed.execute_batch("SELECT 1");
  ASSERT_FALSE(batch);
  EXPECT_TRUE(misuse(batch.error()));
  auto stmt = closed.prepare("SELECT 1");
  ASSERT_FALSE(stmt);
  EXPECT_TRUE(misuse(stmt.error()));
  EXPECT_FALSE(closed.in_transaction());
  EXPECT_EQ(closed.last_insert_rowid(), 0);
  EXPECT_EQ(closed.changes(), 0);
  closed.rollback_quietly();
  EXPECT_FALSE(Transaction::begin_deferred(closed));
}

TEST_F(SqliteTest, InvalidPathsFailBeforeSqlite) {
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff.db")}) {
    auto opened = Connection::open(dir_.path() / bad, kOpenReadWriteCreate);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, DbError::Kind::InvalidPath);
  }
  auto missing = Connection::open(dir_.path() / "absent.db", kOpenReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary_code(), kSqliteCantOpen);
}

}  // namespace
}  // namespace quarnel_core
