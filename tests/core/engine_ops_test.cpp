#include "engine_ops.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "capture_events.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using Class = StorageErrorClass;

// Storage error classes ---

TEST(ClassifyStorageError, CodeThenTextDecides) {
  const struct {
    const char* what;
    DbError error;
    Class expected;
  } cases[] = {
      {"full, any text", DbError::sqlite(kSqliteFull, "something else"), Class::Full},
      {"full, no text", DbError::sqlite(kSqliteFull), Class::Full},
      {"busy saying disk full", DbError::sqlite(kSqliteBusy, "database or disk is full"),
       Class::Full},
      {"locked saying no space", DbError::sqlite(kSqliteLocked, "write: No Space Left"),
       Class::Full},
      {"other code, disk is full", DbError::sqlite(10, "the Disk Is Full"), Class::Full},
      {"other code, not enough space", DbError::sqlite(10, "NOT ENOUGH SPACE on volume"),
       Class::Full},
      {"busy", DbError::sqlite(kSqliteBusy, "whatever"), Class::Busy},
      {"busy recovery", DbError::sqlite(kSqliteBusy | (1 << 8)), Class::Busy},
      {"busy snapshot", DbError::sqlite(kSqliteBusy | (2 << 8), "x"), Class::Busy},
      {"locked", DbError::sqlite(kSqliteLocked, "x"), Class::Busy},
      {"locked shared cache", DbError::sqlite(kSqliteLocked | (1 << 8)), Class::Busy},
      {"error saying table locked", DbError::sqlite(1, "database table is locked: t"), Class::Busy},
      {"error saying locked", DbError::sqlite(1, "Database Is Locked"), Class::Busy},
      {"corrupt", DbError::sqlite(kSqliteCorrupt, "missing required table: events"), Class::Other},
      {"malformed", DbError::sqlite(kSqliteCorrupt), Class::Other},
      {"cannot open", DbError::sqlite(kSqliteCantOpen, "create world dir failed: x"), Class::Other},
      {"wrong column type", DbError::wrong_column_type(), Class::Other},
      {"no row", DbError::no_row(), Class::Other},
      {"invalid utf-8", DbError::invalid_utf8(), Class::Other},
      {"invalid path", DbError::invalid_path(), Class::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_storage_error(c.error), c.expected) << c.what;
  }
}

TEST(ClassifyStorageError, FileSystemErrorsAreClassedByCodeAndText) {
  const std::error_code no_space(ENOSPC, std::generic_category());
  EXPECT_EQ(classify_storage_error(io_error_to_storage_error(no_space)), Class::Full);
  // Cannot-open by code, but the operating system's text speaks of no space left.
  const DbError cant_open =
      DbError::sqlite(kSqliteCantOpen, "create world dir failed: No space left on device");
  EXPECT_EQ(classify_storage_error(cant_open), Class::Full);
  const std::error_code denied(EACCES, std::generic_category());
  EXPECT_EQ(classify_storage_error(io_error_to_storage_error(denied)), Class::Other);
}

TEST(ClassifyStorageError, ARealLockedDatabaseIsBusy) {
  test_support::TempDir dir;
  auto holder = open_or_create_world_db(dir.path(), "home/notes");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto other = open_or_create_world_db(dir.path(), "home/notes");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_busy_timeout(0));
  auto write = other->execute_batch("BEGIN IMMEDIATE");
  ASSERT_FALSE(write);
  EXPECT_EQ(classify_storage_error(write.error()), Class::Busy);
  EXPECT_EQ(sqlite_code_category(write.error()), 3);
}

TEST(ClassifyStorageError, ClassesSelectTheEngineError) {
  EXPECT_EQ(storage_error_kind(Class::Busy), EngineErrorKind::storage_busy());
  EXPECT_EQ(storage_error_kind(Class::Full), EngineErrorKind::storage_full());
  EXPECT_EQ(storage_error_kind(Class::Other), EngineErrorKind::storage());
  EXPECT_EQ(storage_error_kind(classify_storage_error(DbError::wrong_column_type())).code,
            EngineErrorKind::Code::Storage);
}

// Result-code category ---

TEST(SqliteCodeCategory, FollowsThePrimaryCode) {
  const struct {
    int extended;
    int category;
  } cases[] = {
      {13, 11}, {5, 3},   {2, 0},    {15, 13},  {17, 14}, {23, 20},   {25, 21}, {26, 22},
      {11, 9},  {14, 12}, {3, 1},    {19, 16},  {0, 23},  {1, 23},    {16, 23}, {24, 23},
      {27, 23}, {28, 23}, {100, 23}, {101, 23}, {261, 3}, {2067, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite_code_category(DbError::sqlite(c.extended, "m")), c.category) << c.extended;
  }
}

TEST(SqliteCodeCategory, AbsentForErrorsOfTheLayer) {
  for (const DbError& e : {DbError::no_row(), DbError::wrong_column_type(), DbError::invalid_utf8(),
                           DbError::invalid_path()}) {
    EXPECT_EQ(sqlite_code_category(e), std::nullopt);
  }
}

// Error events ---

std::vector<std::string> field_names(const Event& e) {
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  return names;
}

TEST(StorageErrorEvents, SqliteFailureRecordsItsCategory) {
  test_support::CaptureEvents capture;
  log_storage_error("storage read", DbError::sqlite(kSqliteFull, "database or disk is full"),
                    "read", "home/notes");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.target, "quarnel_core::engine_ops");
  EXPECT_EQ(e.level, EventLevel::Error);
  EXPECT_EQ(e.message, "engine storage error");
  EXPECT_EQ(field_names(e),
            (std::vector<std::string>{"scope", "operation", "world", "sqlite_code", "error"}));
  EXPECT_EQ(e.fields[0].value, "storage read");
  EXPECT_EQ(e.fields[1].value, "read");
  EXPECT_EQ(e.fields[2].value, "home/notes");
  EXPECT_EQ(e.fields[3].value, "11");
  EXPECT_EQ(e.fields[4].value, "database or disk is full");
}

TEST(StorageErrorEvents, LayerErrorHasNoCodeAndWorldMayBeEmpty) {
  test_support::CaptureEvents capture;
  const DbError error = DbError::wrong_column_type();
  log_storage_error("storage metadata", error, "disk_usage", "");
  const auto events = capture.with_message("engine storage error");
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(field_names(e), (std::vector<std::string>{"scope", "operation", "world", "error"}));
  EXPECT_EQ(e.fields[1].value, "disk_usage");
  EXPECT_EQ(e.fields[2].value, "");
  EXPECT_EQ(e.fields[3].value, error.display());
  EXPECT_FALSE(e.fields[3].value.empty());
}

TEST(StorageErrorEvents, ChainBreakRecordsTheBreak) {
  test_support::CaptureEvents capture;
  log_audit_chain_broken("storage/audit", VerifyBreak{3, "hmac-aa", "hmac-bb"}, "write_audit",
                         "home/notes");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.target, "quarnel_core::engine_ops");
  EXPECT_EQ(e.level, EventLevel::Error);
  EXPECT_EQ(e.message, "engine audit chain broken");
  EXPECT_EQ(field_names(e), (std::vector<std::string>{"scope", "operation", "world", "break_at",
                                                      "expected", "actual"}));
  EXPECT_EQ(e.fields[0].value, "storage/audit");
  EXPECT_EQ(e.fields[1].value, "write_audit");
  EXPECT_EQ(e.fields[2].value, "home/notes");
  EXPECT_EQ(e.fields[3].value, "3");
  EXPECT_EQ(e.fields[4].value, "hmac-aa");
  EXPECT_EQ(e.fields[5].value, "hmac-bb");
}

}  // namespace
}  // namespace quarnel_core
