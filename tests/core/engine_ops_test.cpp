/*
 * Checks how engine operations turn database and file-system failures into error classes,
 * result-code categories, logged events and engine error kinds, and how precondition reads behave
 * on a real engine. Free functions are fed hand-built DbError values and compared against tables
 * of cases. CaptureEvents records what each call logs, so map_capturing can check the returned
 * kind and the single event, if any, together. The read tests open an engine on a temporary
 * directory, write worlds straight to disk with put_world, and look into the engine's read cache
 * through engine_state.
 */
#include "engine_ops.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "audit_chain.hpp"
#include "capture_events.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "locked_reads.hpp"
#include "read_cache.hpp"
#include "read_cache_slots.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

using Class = StorageErrorClass;

// Storage error classes ---

TEST(ClassifyStorageError, CodeThenTextDecides) {
  // A full disk wins. Text about a full disk or no space makes even a busy or locked code Full,
  // and words are matched without regard to case. Extended codes whose low byte is busy or locked
  // stay Busy, and "locked" in the text makes an error of code 1 Busy. Corrupt, cannot-open and
  // the layer's own errors fall to Other.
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
  // ENOSPC converted through io_error_to_storage_error is Full, while EACCES at the end stays
  // Other.
  const std::error_code no_space(ENOSPC, std::generic_category());
  EXPECT_EQ(classify_storage_error(io_error_to_storage_error(no_space)), Class::Full);
  // Cannot-open by code, but the operating system's text speaks of no space left.
  const DbError cant_open =
      DbError::sqlite(kSqliteCantOpen, "create world dir failed: No space left on device");
  // A cannot-open code alone is Other, as in the table above; the no-space text is what makes this
  // one Full.
  EXPECT_EQ(classify_storage_error(cant_open), Class::Full);
  const std::error_code denied(EACCES, std::generic_category());
  EXPECT_EQ(classify_storage_error(io_error_to_storage_error(denied)), Class::Other);
}

TEST(ClassifyStorageError, ASystemErrorOfAFullDiskIsFullWhateverTheCode) {
  // Primary code 10 with 19 shifted into the extended byte.
  constexpr int kIoErrShmSize = 10 | (19 << 8);
  // The system error number decides over code and text. ENOSPC or EDQUOT make even a busy error
  // Full, while EIO or no number leave a disk I/O error Other.
  const struct {
    const char* what;
    DbError error;
    Class expected;
  } cases[] = {
      {"shared memory growth, no space", DbError::sqlite(kIoErrShmSize, "disk I/O error", ENOSPC),
       Class::Full},
      {"write, quota", DbError::sqlite(10 | (3 << 8), "disk I/O error", EDQUOT), Class::Full},
      {"open, no space", DbError::sqlite(kSqliteCantOpen, "unable to open", ENOSPC), Class::Full},
      {"busy, no space", DbError::sqlite(kSqliteBusy, "database is locked", ENOSPC), Class::Full},
      {"write, device error", DbError::sqlite(10 | (3 << 8), "disk I/O error", EIO), Class::Other},
      {"write, no system error", DbError::sqlite(10 | (3 << 8), "disk I/O error"), Class::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_storage_error(c.error), c.expected) << c.what;
  }
}

TEST(ClassifyStorageError, ARealLockedDatabaseIsBusy) {
  test_support::TempDir dir;
  auto holder = open_or_create_world_db(dir.path(), "home/notes");
  ASSERT_TRUE(holder);
  // The first connection takes the write lock and keeps it for as long as holder lives.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto other = open_or_create_world_db(dir.path(), "home/notes");
  ASSERT_TRUE(other);
  // A zero timeout makes the second BEGIN IMMEDIATE fail at once instead of waiting for the lock.
  ASSERT_TRUE(other->set_busy_timeout(0));
  auto write = other->execute_batch("BEGIN IMMEDIATE");
  ASSERT_FALSE(write);
  EXPECT_EQ(classify_storage_error(write.error()), Class::Busy);
  // The real lock error falls in category 3, the same as codes 5 and 261 in the category table
  // below.
  EXPECT_EQ(sqlite_code_category(write.error()), 3);
}

TEST(ClassifyStorageError, ClassesSelectTheEngineError) {
  // Each class selects exactly one engine kind; a layer error reaches the plain Storage code
  // through Other.
  EXPECT_EQ(storage_error_kind(Class::Busy), EngineErrorKind::storage_busy());
  EXPECT_EQ(storage_error_kind(Class::Full), EngineErrorKind::storage_full());
  EXPECT_EQ(storage_error_kind(Class::Other), EngineErrorKind::storage());
  EXPECT_EQ(storage_error_kind(classify_storage_error(DbError::wrong_column_type())).code,
            EngineErrorKind::Code::Storage);
}

// Result-code category ---

TEST(SqliteCodeCategory, FollowsThePrimaryCode) {
  // The category depends only on the low byte of the extended code. 261 is 5 plus 1 << 8 and
  // shares 5's category 3; 2067 is 19 plus 8 << 8 and shares 19's category 16. Codes 0, 1, 16, 24,
  // 27, 28, 100 and 101 all land on 23.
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
  // Errors raised by the database layer itself carry no result code, so none of them has a
  // category.
  for (const DbError& e : {DbError::no_row(), DbError::wrong_column_type(), DbError::invalid_utf8(),
                           DbError::invalid_path()}) {
    EXPECT_EQ(sqlite_code_category(e), std::nullopt);
  }
}

// Error events ---

std::vector<std::string> field_names(const Event& e) {
  // Names are kept in the order the event holds them, so the tests check field order as well as
  // presence.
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
  // A SQLite error adds sqlite_code between world and error. The full code logs category 11, the
  // same as 13 in the category table.
  EXPECT_EQ(field_names(e),
            (std::vector<std::string>{"scope", "operation", "world", "sqlite_code", "error"}));
  EXPECT_EQ(e.fields[0].value, "storage read");
  EXPECT_EQ(e.fields[1].value, "read");
  EXPECT_EQ(e.fields[2].value, "home/notes");
  EXPECT_EQ(e.fields[3].value, "11");
  EXPECT_EQ(e.fields[4].value, "database or disk is full");
}

TEST(StorageErrorEvents, SystemErrorIsRecordedAfterTheErrorWhenThereIsOne) {
  test_support::CaptureEvents capture;
  log_storage_error("storage read",
                    DbError::sqlite(kSqliteCantOpen, "unable to open database file", EACCES),
                    "read", "home/locked");
  const auto events = capture.with_message("engine storage error");
  ASSERT_EQ(events.size(), 1u);
  // system_error comes last, and only when the error carries an errno; it holds the system's text
  // for that number.
  EXPECT_EQ(field_names(events[0]),
            (std::vector<std::string>{"scope", "operation", "world", "sqlite_code", "error",
                                      "system_error"}));
  EXPECT_EQ(*events[0].field("system_error"), "Permission denied");
}

TEST(StorageErrorEvents, LayerErrorHasNoCodeAndWorldMayBeEmpty) {
  test_support::CaptureEvents capture;
  const DbError error = DbError::wrong_column_type();
  // An empty world is still recorded, as an empty field.
  log_storage_error("storage metadata", error, "disk_usage", "");
  const auto events = capture.with_message("engine storage error");
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  // With no result code, the sqlite_code field is left out entirely.
  EXPECT_EQ(field_names(e), (std::vector<std::string>{"scope", "operation", "world", "error"}));
  EXPECT_EQ(e.fields[1].value, "disk_usage");
  EXPECT_EQ(e.fields[2].value, "");
  EXPECT_EQ(e.fields[3].value, error.to_string());
  EXPECT_FALSE(e.fields[3].value.empty());
}

TEST(StorageErrorEvents, ChainBreakRecordsTheBreak) {
  test_support::CaptureEvents capture;
  // The break's index and its expected and actual values fill break_at, expected and actual, after
  // the same three leading fields that storage errors carry.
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

// Operation errors ---

using Code = EngineErrorKind::Code;

// The one event a mapping emitted: its message, scope, operation and world; empty when none.
struct Emitted {
  std::string message, scope, operation, world;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};
std::ostream& operator<<(std::ostream& os, const Emitted& e) {
  return os << "{" << e.message << ", " << e.scope << ", " << e.operation << ", " << e.world << "}";
}

// Runs one mapping while capturing events and fails the test if more than one was emitted. Returns
// the kind together with that event's message, scope, operation and world, or nullopt when nothing
// was logged.
template <class Map>
std::pair<EngineErrorKind, std::optional<Emitted>> map_capturing(Map map) {
  test_support::CaptureEvents capture;
  EngineErrorKind kind = map();
  const auto events = capture.events();
  EXPECT_LE(events.size(), 1u);
  if (events.empty()) return {kind, std::nullopt};
  const Event& e = events[0];
  return {kind, Emitted{e.message, *e.field("scope"), *e.field("operation"), *e.field("world")}};
}

// One error for each class: busy, full, and the layer's no-row error for Other.
const DbError kBusy = DbError::sqlite(kSqliteBusy, "database is locked");
const DbError kFull = DbError::sqlite(kSqliteFull);
const DbError kOther = DbError::no_row();

TEST(MapReadError, UnauthorizedIsQuietAndStorageFailuresAreLogged) {
  // A refusal is an expected outcome and logs nothing.
  auto [refused, refused_event] =
      map_capturing([] { return map_read_error(ReadOpError::unauthorized(AuthNeed::Read), "w"); });
  EXPECT_EQ(refused, EngineErrorKind::unauthorized(AuthNeed::Read));
  EXPECT_FALSE(refused_event);

  const struct {
    DbError error;
    ReadOpError::Kind kind;
    Code code;
  } cases[] = {{kBusy, ReadOpError::Kind::Busy, Code::StorageBusy},
               {kFull, ReadOpError::Kind::Full, Code::StorageFull},
               {kOther, ReadOpError::Kind::Other, Code::Storage}};
  for (const auto& c : cases) {
    // The storage constructor classes the error at once, so kind already says Busy, Full or Other
    // before any mapping. Each such failure is logged with operation read and the world passed to
    // the mapping.
    ReadOpError error = ReadOpError::storage("storage read", c.error);
    EXPECT_EQ(error.kind, c.kind);
    auto [kind, event] = map_capturing([&] { return map_read_error(error, "home/a"); });
    EXPECT_EQ(kind.code, c.code);
    EXPECT_EQ(event, (Emitted{"engine storage error", "storage read", "read", "home/a"}));
  }
}

TEST(MapWriteError, EachKindMapsWithItsEvent) {
  const std::optional<std::string_view> world = "home/w";
  const VerifyBreak chain_break{2, "hmac-a", "hmac-b"};
  // Refusals, limits, a missing world and internal errors map to their engine kinds without
  // logging. Storage failures are logged with operation read or write_audit, depending on whether
  // they came from a read or from the audit. A broken chain maps to plain storage under its own
  // message.
  const struct {
    const char* what;
    WriteOpError error;
    EngineErrorKind expected;
    std::optional<Emitted> event;
  } cases[] = {
      {"unauthorized", WriteOpError::unauthorized(AuthNeed::WriteApprove),
       EngineErrorKind::unauthorized(AuthNeed::WriteApprove), std::nullopt},
      {"too large", WriteOpError::payload_too_large(9), EngineErrorKind::payload_too_large(9),
       std::nullopt},
      {"precondition", WriteOpError::precondition_failed("If-Match did not match current ETag"),
       EngineErrorKind::precondition_failed("If-Match did not match current ETag"), std::nullopt},
      {"not found", WriteOpError::not_found(), EngineErrorKind::not_found(), std::nullopt},
      {"quota", WriteOpError::quota_exceeded({1, 2, 3}), EngineErrorKind::quota_exceeded({1, 2, 3}),
       std::nullopt},
      {"busy audited", WriteOpError::audit_failure("storage/audit", kBusy),
       EngineErrorKind::storage_busy(),
       Emitted{"engine storage error", "storage/audit", "write_audit", "home/w"}},
      {"busy read", WriteOpError::read_failure("precondition read", kBusy),
       EngineErrorKind::storage_busy(),
       Emitted{"engine storage error", "precondition read", "read", "home/w"}},
      {"full audited", WriteOpError::audit_failure("storage/audit", kFull),
       EngineErrorKind::storage_full(),
       Emitted{"engine storage error", "storage/audit", "write_audit", "home/w"}},
      {"full read", WriteOpError::read_failure("storage metadata", kFull),
       EngineErrorKind::storage_full(),
       Emitted{"engine storage error", "storage metadata", "read", "home/w"}},
      {"read storage", WriteOpError::read_failure("storage metadata", kOther),
       EngineErrorKind::storage(),
       Emitted{"engine storage error", "storage metadata", "read", "home/w"}},
      {"audit storage", WriteOpError::audit_failure("storage/audit", kOther),
       EngineErrorKind::storage(),
       Emitted{"engine storage error", "storage/audit", "write_audit", "home/w"}},
      {"chain broken", WriteOpError::chain_broken("storage/audit", chain_break),
       EngineErrorKind::storage(),
       Emitted{"engine audit chain broken", "storage/audit", "write_audit", "home/w"}},
      {"internal", WriteOpError::internal("write permit gate mismatch"),
       EngineErrorKind::internal("write permit gate mismatch"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [kind, event] = map_capturing([&] { return map_write_error(c.error, world); });
    EXPECT_EQ(kind, c.expected) << c.what;
    EXPECT_EQ(event, c.event) << c.what;
  }
}

TEST(MapWriteError, ClassifiedFailuresKeepTheirOrigin) {
  // Busy and full keep one kind each, with the audit flag telling where they came from; other
  // failures split into ReadStorage and AuditStorage.
  EXPECT_EQ(WriteOpError::read_failure("r", kBusy).kind, WriteOpError::Kind::Busy);
  EXPECT_FALSE(WriteOpError::read_failure("r", kBusy).audit);
  EXPECT_TRUE(WriteOpError::audit_failure("a", kFull).audit);
  EXPECT_EQ(WriteOpError::read_failure("r", kOther).kind, WriteOpError::Kind::ReadStorage);
  EXPECT_EQ(WriteOpError::audit_failure("a", kOther).kind, WriteOpError::Kind::AuditStorage);

  // Without a world the event names none.
  auto [kind, event] = map_capturing(
      [] { return map_write_error(WriteOpError::read_failure("r", kOther), std::nullopt); });
  EXPECT_EQ(kind, EngineErrorKind::storage());
  ASSERT_TRUE(event);
  // The world field is still present, holding an empty string.
  EXPECT_EQ(event->world, "");
}

TEST(MapDeleteError, EachKindMapsWithItsEvent) {
  const VerifyBreak chain_break{0, "at-least-one-event", "no-events"};
  const Emitted intent_storage{"engine storage error", "audit", "delete_intent", "home/d"};
  // Storage errors are logged with operation delete and the world carried by the error itself,
  // since map_delete_error is given no world. Ledger failures are logged under scope audit and
  // operation delete_intent. A lost worker becomes an internal error with its own message, and a
  // failed remove or commit maps to storage without logging.
  const struct {
    const char* what;
    DeleteOpError error;
    EngineErrorKind expected;
    std::optional<Emitted> event;
  } cases[] = {
      {"unauthorized", DeleteOpError::unauthorized(AuthNeed::Delete),
       EngineErrorKind::unauthorized(AuthNeed::Delete), std::nullopt},
      {"append only", DeleteOpError::append_only(), EngineErrorKind::append_only(), std::nullopt},
      {"precondition", DeleteOpError::precondition_failed("If-Match requires an existing world"),
       EngineErrorKind::precondition_failed("If-Match requires an existing world"), std::nullopt},
      {"not found", DeleteOpError::not_found(), EngineErrorKind::not_found(), std::nullopt},
      {"busy", delete_storage_error("precondition read", "home/d", kBusy),
       EngineErrorKind::storage_busy(),
       Emitted{"engine storage error", "precondition read", "delete", "home/d"}},
      {"full", delete_storage_error("storage read", "home/d", kFull),
       EngineErrorKind::storage_full(),
       Emitted{"engine storage error", "storage read", "delete", "home/d"}},
      {"other", delete_storage_error("storage read", "home/d", kOther), EngineErrorKind::storage(),
       Emitted{"engine storage error", "storage read", "delete", "home/d"}},
      {"ledger job lost", DeleteOpError::audit("home/d", LedgerWriteError::worker()),
       EngineErrorKind::internal("sqlite worker failed"),
       Emitted{"engine storage worker failed", "audit", "delete_intent", "home/d"}},
      {"ledger busy", DeleteOpError::audit("home/d", LedgerWriteError::sqlite(kBusy)),
       EngineErrorKind::storage_busy(), intent_storage},
      {"ledger append full",
       DeleteOpError::audit("home/d", LedgerWriteError::audit(AuditError::storage(kFull))),
       EngineErrorKind::storage_full(), intent_storage},
      {"ledger chain broken",
       DeleteOpError::audit("home/d",
                            LedgerWriteError::audit(AuditError::chain_broken(chain_break))),
       EngineErrorKind::storage(),
       Emitted{"engine audit chain broken", "audit", "delete_intent", "home/d"}},
      {"remove failed", DeleteOpError::remove_failed(), EngineErrorKind::storage(), std::nullopt},
      {"commit failed", DeleteOpError::commit_failed(), EngineErrorKind::storage(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [kind, event] = map_capturing([&] { return map_delete_error(c.error); });
    EXPECT_EQ(kind, c.expected) << c.what;
    EXPECT_EQ(event, c.event) << c.what;
  }
}

TEST(DeleteStorageError, ClassesTheErrorAndCopiesTheWorld) {
  std::string world = "home/copied";
  // The world is copied into the error: changing the source string afterwards leaves home/copied.
  DeleteOpError error = delete_storage_error("precondition read", world, kBusy);
  world.assign("home/changed");
  EXPECT_EQ(error.kind, DeleteOpError::Kind::Busy);
  EXPECT_EQ(error.world, "home/copied");
  EXPECT_EQ(error.op, "precondition read");
  EXPECT_EQ(delete_storage_error("x", "w", kFull).kind, DeleteOpError::Kind::Full);
  EXPECT_EQ(delete_storage_error("x", "w", kOther).kind, DeleteOpError::Kind::Other);
}

TEST(LogWorkerFailure, WorkerEventCarriesScopeOperationAndWorld) {
  test_support::CaptureEvents capture;
  log_worker_failure("audit", LedgerWriteError::worker(), "delete_commit", "home/x");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quarnel_core::engine_ops");
  EXPECT_EQ(events[0].level, EventLevel::Error);
  EXPECT_EQ(events[0].message, "engine storage worker failed");
  // The worker event carries only the three naming fields, with no code or error text.
  EXPECT_EQ(field_names(events[0]), (std::vector<std::string>{"scope", "operation", "world"}));
  EXPECT_EQ(events[0].fields[1].value, "delete_commit");
}

// Reads ---

class EngineReadsTest : public ::testing::Test {
 protected:
  // A read token, when given, goes into the configuration as a SecretBuffer; otherwise tokens.read
  // stays as the test configuration sets it.
  void open(std::optional<std::string> read_token = std::nullopt) {
    EngineConfig config = test_support::test_engine_config(root_.path());
    if (read_token) config.tokens.read = SecretBuffer(*read_token);
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }
  std::string put(std::string_view world, std::string_view body) {
    // Writes the world straight to disk with the test key, bypassing the engine, and returns the
    // HMAC the tests turn into an ETag. On failure it records the failure and returns an empty
    // string.
    auto hmac =
        put_world(root_.path(), world, body, "text/plain", {{"x-a", "1"}}, test_support::kTestKey);
    EXPECT_TRUE(hmac);
    return hmac ? *hmac : std::string();
  }
  void make_garbage(std::string_view world) {
    // Replaces the world's database with 4096 bytes that are not a database, so any read of it
    // fails.
    const auto db = world_db_path(root_.path(), world);
    std::filesystem::create_directories(db.parent_path());
    std::ofstream(db) << std::string(4096, 'g');
  }
  // If-Match lists go in the first field and If-None-Match lists in the second, each parsed from
  // header text.
  static Preconditions if_match(std::string_view list) { return {parse_entity_tag_list(list), {}}; }
  static Preconditions if_none_match(std::string_view list) {
    return {{}, parse_entity_tag_list(list)};
  }
  ReadCache& cache() { return *engine_state(*engine_).read_cache; }

  test_support::TempDir root_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineReadsTest, PreconditionReadOnlyReadsWhenAConditionIsGiven) {
  open();
  // The ETag is the stored HMAC after an "hmac-" prefix, all in quotes.
  const std::string etag = "\"hmac-" + put("home/a", "body") + "\"";
  // A list whose items were all blank is empty: nothing is read.
  EXPECT_TRUE(precondition_read(engine_state(*engine_), "home/a", if_match(" , ,")));
  EXPECT_EQ(cache().stats().misses, 0u);

  // A real condition reads the world through the read cache, which counts one miss.
  EXPECT_TRUE(precondition_read(engine_state(*engine_), "home/a", if_match(etag)));
  EXPECT_EQ(cache().stats().misses, 1u);

  // Each failing case must give the same text from the write form and the delete form, each with
  // its own PreconditionFailed kind.
  const struct {
    const char* world;
    Preconditions preconditions;
    std::string_view message;
  } failing[] = {
      {"home/none", if_match("*"), "If-Match requires an existing world"},
      {"home/a", if_match("\"other\""), "If-Match did not match current ETag"},
      {"home/a", if_none_match("*"), "If-None-Match matched current ETag"},
  };
  for (const auto& c : failing) {
    auto checked = precondition_read(engine_state(*engine_), c.world, c.preconditions);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().kind, WriteOpError::Kind::PreconditionFailed);
    EXPECT_EQ(checked.error().text, c.message);
    auto checked_delete =
        precondition_read_delete(engine_state(*engine_), c.world, c.preconditions);
    ASSERT_FALSE(checked_delete) << c.message;
    EXPECT_EQ(checked_delete.error().kind, DeleteOpError::Kind::PreconditionFailed);
    EXPECT_EQ(checked_delete.error().text, c.message);
  }
  // If-None-Match * passes on a world that doesn't exist, and the stored ETag passes If-Match for
  // a delete.
  EXPECT_TRUE(precondition_read(engine_state(*engine_), "home/none", if_none_match("*")));
  EXPECT_TRUE(precondition_read_delete(engine_state(*engine_), "home/a", if_match(etag)));
}

TEST_F(EngineReadsTest, PreconditionReadFailuresBecomeOperationErrors) {
  open();
  make_garbage("home/garbage");
  // The unreadable database turns into ReadStorage for the write form, with the read's scope as
  // op.
  auto write = precondition_read(engine_state(*engine_), "home/garbage", if_match("*"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, WriteOpError::Kind::ReadStorage);
  EXPECT_EQ(write.error().op, "precondition read");

  auto del = precondition_read_delete(engine_state(*engine_), "home/garbage", if_match("*"));
  // The delete form classes the same failure as Other and keeps the world.
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, DeleteOpError::Kind::Other);
  EXPECT_EQ(del.error().op, "precondition read");
  EXPECT_EQ(del.error().world, "home/garbage");
}

TEST_F(EngineReadsTest, ExhaustedReadBudgetsAreBusyForEveryRead) {
  open();
  // A slot that never leaves Opening: both read loops run out and answer SQLITE_BUSY.
  slots_of(cache()).map.insert_or_replace("home/stuck",
                                          std::make_shared<CacheSlot>(SlotStateKind::Opening, 0));
  test_support::CaptureEvents capture;
  // storage_read maps the exhausted retry budget to storage busy and logs it once with sqlite_code
  // 3, the category of busy codes, though no database call failed.
  EXPECT_EQ(engine_->storage_read("home/stuck", false).error(), EngineErrorKind::storage_busy());
  const auto logged = capture.with_message("engine storage error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("scope"), "storage read");
  EXPECT_EQ(*logged[0].field("operation"), "read");
  EXPECT_EQ(*logged[0].field("world"), "home/stuck");
  EXPECT_EQ(*logged[0].field("sqlite_code"), "3");
  EXPECT_EQ(*logged[0].field("error"),
            "read cache transient retry budget exhausted for home/stuck");

  // Precondition reads meet the same stuck slot and report Busy, not marked as coming from the
  // audit, for both the write and the delete forms.
  auto write = precondition_read(engine_state(*engine_), "home/stuck", if_none_match("*"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, WriteOpError::Kind::Busy);
  EXPECT_FALSE(write.error().audit);
  EXPECT_EQ(write.error().op, "precondition read");

  auto del = precondition_read_delete(engine_state(*engine_), "home/stuck", if_match("*"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, DeleteOpError::Kind::Busy);
  EXPECT_EQ(del.error().op, "precondition read");
  EXPECT_EQ(del.error().world, "home/stuck");
}

}  // namespace
}  // namespace quarnel_core
