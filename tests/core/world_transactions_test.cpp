/*
 * Checks that put_world and append_world_body verify the world's audit chain and stage row before
 * writing, and that a refused or failing write leaves body, headers and events as they were. It
 * covers a tampered chain, a database that was changed but never recorded an event, a missing
 * stage_meta row, and a duplicate header that rolls back the whole put. It also checks how header
 * names are stored and recorded, and how put and append change the body. The AuditChainTest
 * fixture supplies the root, the key and the helpers that seed, query and verify the database.
 */
#include "world_transactions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_fixture.hpp"
#include "digest.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::kTestKey;
using test_support::kWorld;

// Adds nothing to AuditChainTest, so every test here starts from that fixture's state and helpers.
class WorldTransactionsTest : public test_support::AuditChainTest {};

TEST_F(WorldTransactionsTest, BrokenChainRefusesEveryWriteAndWritesNothing) {
  build_three();
  // Rewriting a recorded event's target after the fact makes chain verification fail on that
  // event.
  exec("UPDATE events SET target='home/other' WHERE id=1");
  // The break is read before either write, so both refusals can be compared against the same
  // expected break.
  const auto expected = broken();

  auto put_result = put_world(root(), kWorld, "new", "text/plain", {{"x-a", "1"}}, kTestKey);
  ASSERT_FALSE(put_result);
  ASSERT_EQ(put_result.error().kind(), WorldWriteError::Kind::Audit);
  ASSERT_EQ(put_result.error().audit_error().kind(), AuditError::Kind::ChainBroken);
  EXPECT_EQ(put_result.error().audit_error().chain_break(), expected);

  auto appended = append_world_body(root(), kWorld, "more", "text/plain", {}, kTestKey);
  ASSERT_FALSE(appended);
  ASSERT_EQ(appended.error().kind(), WorldWriteError::Kind::Audit);
  EXPECT_EQ(appended.error().audit_error().chain_break(), expected);

  // These are the values build_three left behind, so any partial write by either refused call
  // would change one of them.
  EXPECT_EQ(body(), "two+");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta_headers"), 2);
}

// Each case that stored a body or header without an event is expected to fail with break {0,
// "at-least-one-event", "no-events"}, while the untouched database takes its first event.
TEST_F(WorldTransactionsTest, PristineDatabaseAcceptsAWriteAndAnUsedOneWithoutEventsDoesNot) {
  const struct {
    const char* name;
    const char* sql;  // applied to a database that has never held an event
    bool accepted;
  } cases[] = {
      {"pristine", "", true},
      {"body", "UPDATE stage_meta SET body=x'00'", false},
      {"body not a blob", "UPDATE stage_meta SET body=''", false},
      {"stored header", "INSERT INTO meta_headers(name, value) VALUES('a', 'b')", false},
      {"recorded header", "INSERT INTO event_headers(event_id, name, value) VALUES(1, 'a', 'b')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own root, or an earlier case's rows would carry into the next one.
    fresh_root();
    ASSERT_TRUE(open_or_create_world_db(root(), kWorld));
    // An empty statement marks the pristine case, where nothing is run before the write.
    if (*c.sql != '\0') exec(c.sql);
    auto written = put_world(root(), kWorld, "x", "text/plain", {}, kTestKey);
    if (c.accepted) {
      EXPECT_TRUE(written);
      EXPECT_EQ(valid().events, 1u);
    } else {
      ASSERT_FALSE(written);
      ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Audit);
      EXPECT_EQ(written.error().audit_error().chain_break(),
                (VerifyBreak{0, "at-least-one-event", "no-events"}));
      // The refused put recorded nothing, so the chain still has no events for the append below to
      // walk.
      EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
      auto appended = append_world_body(root(), kWorld, "y", "text/plain", {}, kTestKey);
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().kind(), WorldWriteError::Kind::Audit);
    }
  }
}

// The kind is Storage with NoRow rather than Audit, so the missing row is reported instead of any
// chain break.
TEST_F(WorldTransactionsTest, MissingStageMetaRowIsAStorageErrorBeforeTheWalk) {
  ASSERT_TRUE(open_or_create_world_db(root(), kWorld));
  exec("DELETE FROM stage_meta");
  auto written = put_world(root(), kWorld, "x", "text/plain", {}, kTestKey);
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(written.error().storage_error().kind, DbError::Kind::NoRow);
}

// With one event on record, put and append both fail on the missing row, and the event count stays
// at 1.
TEST_F(WorldTransactionsTest, MissingStageMetaRowFailsEveryWriteOfAWorldWithEvents) {
  put("kept");
  exec("DELETE FROM stage_meta");
  auto written = put_world(root(), kWorld, "x", "text/plain", {}, kTestKey);
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(written.error().storage_error().kind, DbError::Kind::NoRow);
  auto appended = append_world_body(root(), kWorld, "y", "text/plain", {}, kTestKey);
  ASSERT_FALSE(appended);
  ASSERT_EQ(appended.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(appended.error().storage_error().kind, DbError::Kind::NoRow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
}

// Two x-b entries break a constraint partway through the put, and every earlier step of that put
// is rolled back with it.
TEST_F(WorldTransactionsTest, RepeatedHeaderNameFailsThePutAndRollsBack) {
  const std::string first = put("kept", "text/plain", {{"x-a", "1"}});
  auto written =
      put_world(root(), kWorld, "lost", "text/html", {{"x-b", "1"}, {"x-b", "2"}}, kTestKey);
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(written.error().storage_error().primary_code(), 19);  // SQLITE_CONSTRAINT
  // The old body, the old x-a header and the single event all survive, and the chain's latest
  // entry still matches the first put.
  EXPECT_EQ(body(), "kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta_headers WHERE name='x-a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(valid().latest, "hmac-" + first);
}

// The failed put still creates the database file, but its rollback leaves no event and no stage
// change, so the next put is taken as a first write.
TEST_F(WorldTransactionsTest, FailedFirstPutLeavesAPristineDatabaseThatTheNextPutAccepts) {
  auto failed = put_world(root(), kWorld, "x", "text/plain", {{"a", "1"}, {"a", "2"}}, kTestKey);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::filesystem::exists(world_db_path(root(), kWorld)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  put("y");
  EXPECT_EQ(valid().events, 1u);
}

// Stored headers keep the caller's spelling and order (X-Trace, then Accept). Recorded ones are
// lower-cased and come out name-sorted (accept before x-trace), and the meta digest is taken over
// that sorted, lower-cased list.
TEST_F(WorldTransactionsTest, StoredHeadersKeepTheirCaseAndRecordedOnesAreLowerCased) {
  put("b", "text/plain", {{"X-Trace", "1"}, {"Accept", "Z"}});
  Connection db = open();
  auto stored = db.prepare("SELECT name, value FROM meta_headers ORDER BY rowid");
  ASSERT_TRUE(*stored->step());
  EXPECT_EQ(*stored->column_text(0), "X-Trace");
  ASSERT_TRUE(*stored->step());
  EXPECT_EQ(*stored->column_text(0), "Accept");
  auto recorded = db.prepare("SELECT name, value FROM event_headers ORDER BY rowid");
  ASSERT_TRUE(*recorded->step());
  EXPECT_EQ(*recorded->column_text(0), "accept");
  EXPECT_EQ(*recorded->column_text(1), "Z");
  ASSERT_TRUE(*recorded->step());
  EXPECT_EQ(*recorded->column_text(0), "x-trace");
  EXPECT_EQ(events()[0].meta_sha256,
            meta_sha256("text/plain", {{"accept", "Z"}, {"x-trace", "1"}}));
  EXPECT_EQ(valid().events, 1u);
}

TEST_F(WorldTransactionsTest, PutReplacesBodyTypeAndHeaders) {
  put("first", "text/plain", {{"x-a", "1"}, {"x-b", "2"}});
  // The length argument keeps the leading NUL, which a plain C string would end at, so the stored
  // body is 4 bytes.
  put(std::string("\0bin", 4), "application/x", {{"x-c", "3"}});
  EXPECT_EQ(body(), std::string("\0bin", 4));
  auto head = world_head(root(), kWorld);
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->content_type, "application/x");
  // The second put's header list replaces the first's whole: x-a and x-b are gone.
  EXPECT_EQ((*head)->headers, (HeaderPairs{{"x-c", "3"}}));
}

// Appending "cd" to "ab" keeps the type and the X-A header. The append event records size 4 and
// the digest of all of "abcd", not of "cd" alone, and its meta digest uses the lower-cased header
// name.
TEST_F(WorldTransactionsTest, AppendExtendsTheBodyAndKeepsTypeAndHeaders) {
  put("ab", "text/plain", {{"X-A", "1"}});
  auto appended = append_world_body(root(), kWorld, "cd", "text/plain", {{"X-A", "1"}}, kTestKey);
  ASSERT_TRUE(appended && appended->has_value());
  EXPECT_EQ(body(), "abcd");
  auto head = world_head(root(), kWorld);
  EXPECT_EQ((*head)->content_type, "text/plain");
  EXPECT_EQ((*head)->headers, (HeaderPairs{{"X-A", "1"}}));
  const auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].event_type, "append");
  // A successful append returns the new event's hmac, which must be the one stored.
  EXPECT_EQ(stored[1].hmac, **appended);
  EXPECT_EQ(stored[1].size, 4);
  EXPECT_EQ(stored[1].body_sha256, sha256_hex("abcd"));
  EXPECT_EQ(stored[1].meta_sha256, meta_sha256("text/plain", {{"x-a", "1"}}));
}

// A missing world is an empty success rather than an error, and the append must not create the
// world's directory.
TEST_F(WorldTransactionsTest, AppendToAMissingWorldAnswersNoneAndCreatesNothing) {
  auto appended = append_world_body(root(), kWorld, "x", "text/plain", {}, kTestKey);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(appended->has_value());
  EXPECT_FALSE(std::filesystem::exists(root() / world_dir_name(kWorld)));
}

// The count is the number of rows deleted: 3 the first time, then 0 once the table is empty.
TEST_F(WorldTransactionsTest, ClearMetaHeadersCountsTheRowsRemoved) {
  put("b", "text/plain", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Connection db = open();
  auto cleared = clear_meta_headers(db);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 3u);
  cleared = clear_meta_headers(db);
  EXPECT_EQ(*cleared, 0u);
}

}  // namespace
}  // namespace quarnel_core
