/*
 * Tests the keyed audit chain of a world database. The fixture writes three events, and each test
 * reads them back, checks a walk's verdict, or alters stored rows with SQL and checks where the
 * walk reports a break. A break gives the index from zero, then the expected and actual values in
 * 'hmac-' or 'meta-sha256-' report form. Changes the chain does not cover leave it valid. Mistyped
 * columns come back as database errors rather than breaks, in a walk and in a write alike.
 */
#include "audit_chain.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit_fixture.hpp"
#include "digest.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core {
namespace {

using test_support::AuditChainTest;
using test_support::kPlainMeta;
using test_support::kTestKey;
using test_support::kWorld;

// A chain break prints its three fields, and a storage error prints only the database message.
TEST(AuditErrorTest, DebugForms) {
  EXPECT_EQ(to_string(AuditError::chain_broken({0, "at-least-one-event", "no-events"})),
            "ChainBroken(VerifyBreak { break_at: 0, expected: \"at-least-one-event\", "
            "actual: \"no-events\" })");
  const DbError busy = DbError::sqlite(kSqliteBusy, "database is locked");
  EXPECT_EQ(to_string(AuditError::storage(busy)), "Storage(database is locked)");
}

TEST_F(AuditChainTest, ThreeValidEventsReportGenesisLatestAndCount) {
  build_three();
  const auto stored = events();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i].hmac, hmacs_[i]);
  // The first event links to the empty text, and each later event links to the stored hmac of the
  // one before it.
  EXPECT_EQ(stored[0].prev_hmac, "");
  EXPECT_EQ(stored[1].prev_hmac, hmacs_[0]);
  EXPECT_EQ(stored[2].prev_hmac, hmacs_[1]);

  const auto v = valid();
  EXPECT_EQ(v.events, 3u);
  // Genesis and latest are reported in report form: the stored hmac with 'hmac-' in front.
  EXPECT_EQ(v.genesis, "hmac-" + hmacs_[0]);
  EXPECT_EQ(v.latest, "hmac-" + hmacs_[2]);
}

TEST_F(AuditChainTest, EventsRecordWhatTheWritesDid) {
  build_three();
  const auto stored = events();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].event_type, "put");
  EXPECT_EQ(stored[0].target, kWorld);
  EXPECT_EQ(stored[0].body_sha256, sha256_hex("one"));
  // The size is the body's length in bytes: 3 for 'one', 4 for 'two+'.
  EXPECT_EQ(stored[0].size, 3);
  EXPECT_EQ(stored[0].meta_sha256, kPlainMeta);
  // The third write is an append: its digest and size cover the body after the append, 'two+',
  // which body() also returns further down.
  EXPECT_EQ(stored[2].event_type, "append");
  EXPECT_EQ(stored[2].body_sha256, sha256_hex("two+"));
  EXPECT_EQ(stored[2].size, 4);
  EXPECT_EQ(stored[2].content_type, "text/markdown");
  // The stored hmac is the framing of the stored fields under the key.
  for (const auto& e : stored) {
    EXPECT_EQ(e.hmac, audit_hmac(kTestKey, {e.prev_hmac, e.event_type, e.target, e.body_sha256,
                                            e.content_type, e.meta_sha256, e.size}));
  }
}

TEST_F(AuditChainTest, EmptyChainIsBrokenUnlessAllowed) {
  ASSERT_TRUE(open_or_create_world_db(root(), kWorld));
  EXPECT_EQ(broken(), (VerifyBreak{0, "at-least-one-event", "no-events"}));
  // Allowing an empty chain gives a valid verdict with zero events, and both genesis and latest
  // are the bare prefix 'hmac-'.
  auto allowed = walk(true);
  ASSERT_TRUE(allowed && allowed->is_valid());
  EXPECT_EQ(allowed->valid(), (ChainVerdict::Valid{"hmac-", "hmac-", 0}));
}

// A field of a stored event changed, or events inserted, removed or reordered: the break, where
// it is, and the two values it reports.
TEST_F(AuditChainTest, TamperingBreaksTheChainWhereItHappened) {
  // Each case runs on a fresh root with three freshly built events, so each expected value is a
  // function of that run's hmacs h.
  struct Case {
    const char* name;
    const char* sql;
    std::function<VerifyBreak(const std::vector<std::string>& h)> expected;
  };
  const auto meta = [](const std::string& ct, const HeaderPairs& headers) {
    return "meta-sha256-" + meta_sha256(ct, headers);
  };
  const HeaderPairs recorded = {{"accept", "b"}, {"x-trace", "1"}};
  // Builds the hmac the walk recomputes for the second event once a covered field has changed: the
  // first event's hmac as the link, the altered fields and the unchanged meta digest. The break
  // reports it as expected and the stored hmac as actual.
  const auto forged_hmac = [](const std::vector<std::string>& h, std::string_view type,
                              std::string_view target, std::string_view body_sha,
                              std::int64_t size) {
    return "hmac-" +
           audit_hmac(kTestKey,
                      {h[0], type, target, body_sha, "text/markdown",
                       meta_sha256("text/markdown", {{"accept", "b"}, {"x-trace", "1"}}), size});
  };
  const Case cases[] = {
      {"event type", "UPDATE events SET event_type='append' WHERE id=2",
       [&](const auto& h) {
         return VerifyBreak{1, forged_hmac(h, "append", kWorld, sha256_hex("two"), 3),
                            "hmac-" + h[1]};
       }},
      {"target", "UPDATE events SET target='home/other' WHERE id=2",
       [&](const auto& h) {
         return VerifyBreak{1, forged_hmac(h, "put", "home/other", sha256_hex("two"), 3),
                            "hmac-" + h[1]};
       }},
      {"body digest", "UPDATE events SET body_sha256='00' WHERE id=2",
       [&](const auto& h) {
         return VerifyBreak{1, forged_hmac(h, "put", kWorld, "00", 3), "hmac-" + h[1]};
       }},
      {"size", "UPDATE events SET size=4 WHERE id=2",
       [&](const auto& h) {
         return VerifyBreak{1, forged_hmac(h, "put", kWorld, sha256_hex("two"), 4), "hmac-" + h[1]};
       }},
      {"hmac of the first event", "UPDATE events SET hmac='beef' WHERE id=1",
       [&](const auto& h) {
         // A changed first hmac breaks at index 0: expected is the recomputed hmac, actual the
         // stored 'beef'.
         return VerifyBreak{0, "hmac-" + h[0], "hmac-beef"};
       }},
      // Stored values are compared as texts: the same digits in upper case, or the report
      // prefix stored with them, do not match.
      {"hmac of the first event in upper case", "UPDATE events SET hmac=upper(hmac) WHERE id=1",
       [&](const auto& h) {
         std::string upper = h[0];
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return VerifyBreak{0, "hmac-" + h[0], "hmac-" + upper};
       }},
      {"hmac stored in report form", "UPDATE events SET hmac='hmac-' || hmac WHERE id=1",
       [&](const auto& h) {
         // The report adds 'hmac-' only when the stored text lacks it, so both sides print the
         // same here, although the stored text differs from the computed one.
         return VerifyBreak{0, "hmac-" + h[0], "hmac-" + h[0]};
       }},
      {"stored meta digest in upper case",
       "UPDATE events SET meta_sha256=upper(meta_sha256) WHERE id=2",
       [&](const auto&) {
         std::string upper = meta_sha256("text/markdown", recorded);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return VerifyBreak{1, meta("text/markdown", recorded), "meta-sha256-" + upper};
       }},
      {"content type", "UPDATE events SET content_type='text/html' WHERE id=2",
       [&](const auto&) {
         // The meta digest of an event is compared before its hmac: expected is recomputed from
         // the stored content type and headers, actual is the stored meta digest. Changing the
         // content type is therefore reported as a meta break, not an hmac break.
         return VerifyBreak{1, meta("text/html", recorded), meta("text/markdown", recorded)};
       }},
      {"stored meta digest", "UPDATE events SET meta_sha256='abc' WHERE id=3",
       [&](const auto&) {
         return VerifyBreak{2, meta("text/markdown", recorded), "meta-sha256-abc"};
       }},
      {"recorded header value",
       "UPDATE event_headers SET value='2' WHERE event_id=2 AND "
       "name='x-trace'",
       [&](const auto&) {
         // Recorded headers are covered only through the meta digest: a changed value or a removed
         // row gives a different recomputed digest at that event.
         return VerifyBreak{1, meta("text/markdown", {{"accept", "b"}, {"x-trace", "2"}}),
                            meta("text/markdown", recorded)};
       }},
      {"recorded header removed", "DELETE FROM event_headers WHERE event_id=3 AND name='accept'",
       [&](const auto&) {
         return VerifyBreak{2, meta("text/markdown", {{"x-trace", "1"}}),
                            meta("text/markdown", recorded)};
       }},
      {"previous link", "UPDATE events SET prev_hmac='zz' WHERE id=3",
       [&](const auto& h) {
         // A changed link breaks at the event that holds it, with the previous event's hmac as
         // expected.
         return VerifyBreak{2, "hmac-" + h[1], "hmac-zz"};
       }},
      {"previous link already prefixed", "UPDATE events SET prev_hmac='hmac-zz' WHERE id=3",
       [&](const auto& h) {
         return VerifyBreak{2, "hmac-" + h[1], "hmac-zz"};
       }},
      {"middle event deleted", "DELETE FROM events WHERE id=2",
       [&](const auto& h) {
         // Deleting the middle event breaks at index 1: the third event now comes second, where
         // the first event's hmac is expected as its link, but it stores the second's.
         return VerifyBreak{1, "hmac-" + h[0], "hmac-" + h[1]};
       }},
      {"first event deleted", "DELETE FROM events WHERE id=1",
       [&](const auto& h) {
         // With the first event gone, the old second event opens the chain; a genesis expects the
         // empty link, which prints as a bare 'hmac-'.
         return VerifyBreak{0, "hmac-", "hmac-" + h[0]};
       }},
      {"events reordered",
       "UPDATE events SET id=-2 WHERE id=2; UPDATE events SET id=2 WHERE id=3; "
       "UPDATE events SET id=3 WHERE id=-2",
       [&](const auto& h) {
         // Rows are walked in id order, so swapping ids 2 and 3 breaks at index 1 on the link; -2
         // only holds a free id during the swap.
         return VerifyBreak{1, "hmac-" + h[0], "hmac-" + h[1]};
       }},
      {"copy of the first event inserted before it",
       "INSERT INTO events(id, timestamp, event_type, target, body_sha256, size, content_type, "
       "meta_sha256, hmac, prev_hmac) SELECT 0, timestamp, event_type, target, body_sha256, size, "
       "content_type, meta_sha256, hmac, prev_hmac FROM events WHERE id=1",
       [&](const auto& h) {
         // The copy at id 0 is a valid genesis, so the real first event, now at index 1, expects
         // the copy's hmac as its link but stores the empty one.
         return VerifyBreak{1, "hmac-" + h[0], "hmac-"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    build_three();
    exec(c.sql);
    EXPECT_EQ(broken(), c.expected(hmacs_));
  }
}

// Timestamps, id gaps, the dropped newest event and the current body lie outside the chain. Each
// case stays valid, with `latest` the index of the hmac expected last.
TEST_F(AuditChainTest, UncoveredChangesLeaveTheChainValid) {
  const struct {
    const char* name;
    const char* sql;
    std::uint64_t events;
    std::size_t latest;
  } cases[] = {
      {"timestamp", "UPDATE events SET timestamp='1999-01-01 00:00:00' WHERE id=2", 3, 2},
      {"id gaps", "UPDATE events SET id=id*10; UPDATE event_headers SET event_id=event_id*10", 3,
       2},
      {"newest event deleted", "DELETE FROM events WHERE id=3", 2, 1},
      {"current body replaced", "UPDATE stage_meta SET body=x'00'", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    build_three();
    exec(c.sql);
    const auto v = valid();
    EXPECT_EQ(v.events, c.events);
    EXPECT_EQ(v.genesis, "hmac-" + hmacs_[0]);
    EXPECT_EQ(v.latest, "hmac-" + hmacs_[c.latest]);
  }
}

TEST_F(AuditChainTest, MistypedEventColumnsAreDatabaseErrorsNotBreaks) {
  const struct {
    const char* sql;
    DbError::Kind kind;
  } cases[] = {
      {"UPDATE events SET target=NULL WHERE id=2", DbError::Kind::WrongColumnType},
      {"UPDATE events SET prev_hmac=NULL WHERE id=1", DbError::Kind::WrongColumnType},
      {"UPDATE events SET size='three' WHERE id=2", DbError::Kind::WrongColumnType},
      {"UPDATE events SET size=3.5 WHERE id=2", DbError::Kind::WrongColumnType},
      {"UPDATE events SET hmac=x'00' WHERE id=3", DbError::Kind::WrongColumnType},
      {"UPDATE events SET content_type=CAST(x'ff' AS TEXT) WHERE id=1", DbError::Kind::InvalidUtf8},
      {"UPDATE event_headers SET value=CAST(x'c0af' AS TEXT) WHERE event_id=2",
       DbError::Kind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fresh_root();
    build_three();
    exec(c.sql);
    auto verdict = walk();
    // NULL, text, real or blob values in typed columns, and invalid UTF-8 text, fail the walk with
    // that database error kind instead of giving a verdict.
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, c.kind);

    // A write finds the same error inside its transaction and changes nothing.
    auto written = put_world(root(), kWorld, "new", "text/plain", {}, kTestKey);
    ASSERT_FALSE(written);
    ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Audit);
    ASSERT_EQ(written.error().audit_error().kind(), AuditError::Kind::Storage);
    EXPECT_EQ(written.error().audit_error().storage_error().kind, c.kind);
    // The failed write left the body and the event count as the fixture built them.
    EXPECT_EQ(body(), "two+");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
  }
}

// Recorded headers that join no event, or that sort in unusual ways, as the two walks read them.
TEST_F(AuditChainTest, HeaderRowsJoinTheirEventOnlyThroughAnIntegerId) {
  const struct {
    const char* name;
    const char* sql;
    bool valid;
  } cases[] = {
      {"orphans before, between and after the events",
       "INSERT INTO event_headers VALUES(0, 'x', '1'), (-5, 'x', '1'), (99, 'x', '1');"
       "UPDATE events SET id=id*10; UPDATE event_headers SET event_id=event_id*10 "
       "WHERE event_id BETWEEN 1 AND 3; INSERT INTO event_headers VALUES(15, 'x', '1')",
       true},
      {"ids that are no integers",
       "INSERT INTO event_headers VALUES('2x', 'x', '1'), (2.5, 'x', "
       "'1'), (x'02', 'x', '1')",
       true},
      {"an id given as text of the number joins", "INSERT INTO event_headers VALUES('2', 'a', '1')",
       false},
      {"a repeated pair",
       "INSERT INTO event_headers SELECT event_id, name, value FROM "
       "event_headers WHERE event_id=2 AND name='accept'",
       false},
      {"a value that is no text", "UPDATE event_headers SET value=7 WHERE event_id=3", false},
      {"a name that is no text", "INSERT INTO event_headers VALUES(1, x'00', 'b')", false},
      {"every header gone", "DELETE FROM event_headers", false},
  };
  // Header rows whose event_id is not an integer join no event. An id stored as the text '2' still
  // joins, and its extra header then changes event 2's meta digest. A duplicated pair also counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    build_three();
    exec(c.sql);
    auto verdict = walk();  // checks that both walks agree
    if (c.valid) {
      ASSERT_TRUE(verdict && verdict->is_valid());
      EXPECT_EQ(verdict->valid().events, 3u);
    } else {
      EXPECT_FALSE(verdict && verdict->is_valid());
    }
  }
}

TEST_F(AuditChainTest, VerifyChainReportsAFailedPrepareAsStorage) {
  auto raw = Connection::open(root() / "bare.db", kOpenReadWriteCreate);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->execute_batch("CREATE TABLE events(id INTEGER PRIMARY KEY)"));
  // A table holding only an id column makes preparing the chain queries fail, even with an empty
  // chain allowed; this is reported as a storage error that carries the SQLite error.
  auto verified = verify_chain(*raw, kTestKey, true);
  ASSERT_FALSE(verified);
  ASSERT_EQ(verified.error().kind(), AuditError::Kind::Storage);
  EXPECT_TRUE(verified.error().storage_error().is_sqlite());
  EXPECT_EQ(to_string(verified.error()).rfind("Storage(", 0), 0u);
}

TEST_F(AuditChainTest, AWalkThatStopsEarlyLeavesTheStatementReusable) {
  build_three();
  exec("UPDATE events SET hmac='beef' WHERE id=1");
  Connection db = open();
  auto events = db.prepare(kChainEventsQuery);
  auto headers = db.prepare(kChainHeadersQuery);
  ASSERT_TRUE(events && headers);
  // The first walk breaks at the first event and stops early; the same prepared statements then
  // run a second time.
  auto first = verify_chain_streams(*events, *headers, kTestKey, false);
  ASSERT_TRUE(first && !first->is_valid());
  // No read snapshot is held: a write on another connection succeeds, and the second walk sees it.
  exec("UPDATE events SET hmac='" + hmacs_[0] + "' WHERE id=1");
  auto second = verify_chain_streams(*events, *headers, kTestKey, false);
  ASSERT_TRUE(second && second->is_valid());
  EXPECT_EQ(second->valid().events, 3u);
}

TEST_F(AuditChainTest, RecordedHeadersSortByNameThenValue) {
  // Names are lower-cased for the digest: 'A'/'1' becomes 'a'/'1', which sorts before 'a'/'2' by
  // value.
  put("b", "text/plain", {{"b", "1"}, {"a", "2"}, {"A", "1"}});
  // Stored headers keep their own case, so "A" and "a" are two names; recorded ones sort.
  EXPECT_EQ(events()[0].meta_sha256,
            meta_sha256("text/plain", {{"a", "1"}, {"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(valid().events, 1u);
}

TEST_F(AuditChainTest, LedgerAppendsAllowAnEmptyChainOnlyWhenAsked) {
  auto opened = open_or_create_world_db(root(), kWorld);
  ASSERT_TRUE(opened);
  Connection& db = *opened;
  const HeaderPairs headers = {{"X-Why", "test"}};

  // The strict append refuses a database with no events as a break at index 0, leaving no
  // transaction open and no event written.
  auto strict = append_audit_strict(db, "delete_intent", "home/a", "", 0, "", headers, kTestKey);
  ASSERT_FALSE(strict);
  ASSERT_EQ(strict.error().kind(), AuditError::Kind::ChainBroken);
  EXPECT_EQ(strict.error().chain_break(), (VerifyBreak{0, "at-least-one-event", "no-events"}));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);

  // Allowing the empty chain writes the genesis, and the strict append then accepts a chain of
  // one; both return the new event's stored hmac.
  auto first =
      append_audit_allow_empty(db, "delete_intent", "home/a", "", 0, "", headers, kTestKey);
  ASSERT_TRUE(first);
  auto second = append_audit_strict(db, "delete_commit", "home/a", "", 0, "", {}, kTestKey);
  ASSERT_TRUE(second);
  EXPECT_FALSE(db.in_transaction());
  const auto v = valid();
  EXPECT_EQ(v.events, 2u);
  EXPECT_EQ(v.genesis, "hmac-" + *first);
  EXPECT_EQ(v.latest, "hmac-" + *second);
  // The recorded header name is stored lower-cased: 'X-Why' is counted as 'x-why'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_headers WHERE name='x-why'"), 1);
}

TEST_F(AuditChainTest, AKeyOtherThanTheWritersBreaksTheFirstEvent) {
  build_three();
  Connection db = open();
  auto events = db.prepare(kChainEventsQuery);
  auto headers = db.prepare(kChainHeadersQuery);
  // A key other than the writer's fails at index 0, the first event checked, because the
  // recomputed hmac differs from the stored one.
  const std::string other_key(32, 'z');
  auto verdict = verify_chain_streams(*events, *headers, other_key, false);
  ASSERT_TRUE(verdict && !verdict->is_valid());
  EXPECT_EQ(verdict->broken().break_at, 0u);
  EXPECT_EQ(verdict->broken().actual, "hmac-" + hmacs_[0]);
  EXPECT_NE(verdict->broken().expected, verdict->broken().actual);
}

}  // namespace
}  // namespace quarnel_core
