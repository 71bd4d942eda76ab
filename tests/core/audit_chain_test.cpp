#include "audit_chain.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "digest.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

using test_support::kTestKey;

constexpr std::string_view kWorld = "home/notes";
const std::string kHello = "hello";
const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kPlainMeta = "6552a4e2437b346b3dd23145f690d2068994a617ccdf03086c93a0830537c018";

std::string framed(std::string_view label, std::string_view value) {
  std::string out(label);
  out.push_back('\0');
  out += std::to_string(value.size());
  out.push_back('\0');
  out.append(value);
  out.push_back('\0');
  return out;
}

// Framing ---

TEST(AuditFramingTest, MetaDigestOfContentTypeAloneIsTheKnownValue) {
  EXPECT_EQ(meta_sha256("text/plain", {}), kPlainMeta);
  EXPECT_EQ(sha256_hex(std::string("content-type\0text/plain\0", 24)), kPlainMeta);
}

TEST(AuditFramingTest, MetaDigestFramesHeadersInTheOrderGiven) {
  const HeaderPairs headers = {{"x-a", "1"}, {"x-b", "two"}};
  // Independently computed over "content-type\0text/plain\0x-a\0" "1\0x-b\0two\0".
  EXPECT_EQ(meta_sha256("text/plain", headers),
            "10a215f40a8abb2b6fa56852110fa433e41208327ecf695b2162555b7e89cb47");
  EXPECT_NE(meta_sha256("text/plain", {{"x-b", "two"}, {"x-a", "1"}}),
            meta_sha256("text/plain", headers));
}

TEST(AuditFramingTest, EventHmacIsTheHmacOfTheFramedFields) {
  const AuditEvent event{"", "put", "home/notes", kHelloSha, "text/plain", kPlainMeta, 5};
  const std::string message = framed("prev", "") + framed("type", "put") +
                              framed("target", "home/notes") + framed("body-sha256", kHelloSha) +
                              framed("size", "5") + framed("content-type", "text/plain") +
                              framed("meta-sha256", kPlainMeta);
  ASSERT_EQ(message.substr(0, 7), std::string("prev\0"
                                              "0\0\0",
                                              7));
  ASSERT_NE(message.find(std::string("type\0"
                                     "3\0put\0",
                                     11)),
            std::string::npos);
  EXPECT_EQ(audit_hmac(kTestKey, event), hmac_sha256_hex(kTestKey, message));
  // The same bytes through `openssl dgst -sha256 -hmac <key>`.
  EXPECT_EQ(audit_hmac(kTestKey, event),
            "077433ed829eb2b5a821828a6d90c93967f6b1ea390da5e6135422f971ae6a46");
}

TEST(AuditFramingTest, NegativeSizeAndLongKeyFollowTheStandard) {
  const std::string long_key(100, 'k');
  const AuditEvent event{"abc", "append", "home/x", "", "", "", -12};
  const std::string message = framed("prev", "abc") + framed("type", "append") +
                              framed("target", "home/x") + framed("body-sha256", "") +
                              framed("size", "-12") + framed("content-type", "") +
                              framed("meta-sha256", "");
  ASSERT_NE(message.find(std::string("size\0"
                                     "3\0-12\0",
                                     10)),
            std::string::npos);
  EXPECT_EQ(audit_hmac(long_key, event), hmac_sha256_hex(long_key, message));
  EXPECT_EQ(audit_hmac(long_key, event),
            "6f70b67e6815397702146221e4ce59b728202f3403abebdb1e9a6eeafba29872");
}

TEST(AuditFramingTest, LargeFieldsAreFramedLikeSmallOnes) {
  const std::string big(5000, 'v');
  const AuditEvent event{"", "put", big, "", big, "", 1};
  const std::string message = framed("prev", "") + framed("type", "put") + framed("target", big) +
                              framed("body-sha256", "") + framed("size", "1") +
                              framed("content-type", big) + framed("meta-sha256", "");
  EXPECT_EQ(audit_hmac(kTestKey, event), hmac_sha256_hex(kTestKey, message));
  const HeaderPairs headers = {{"x-big", big}};
  EXPECT_EQ(meta_sha256(big, headers),
            sha256_hex("content-type" + std::string(1, '\0') + big + std::string(1, '\0') +
                       "x-big" + std::string(1, '\0') + big + std::string(1, '\0')));
}

TEST(AuditFramingTest, ReportFormAddsThePrefixOnce) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "hmac-"},      {"abc", "hmac-abc"},       {"hmac-abc", "hmac-abc"},
      {"hmac-", "hmac-"}, {"HMAC-x", "hmac-HMAC-x"}, {"hmac", "hmac-hmac"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_chain_value(c.in), c.out) << c.in;
}

TEST(AuditFramingTest, DebugFormsOfAuditErrors) {
  EXPECT_EQ(debug_form(AuditError::chain_broken({0, "at-least-one-event", "no-events"})),
            "ChainBroken(VerifyBreak { break_at: 0, expected: \"at-least-one-event\", "
            "actual: \"no-events\" })");
  const DbError busy = DbError::sqlite(kSqliteBusy, "database is locked");
  EXPECT_EQ(debug_form(AuditError::storage(busy)), "Storage(database is locked)");
}

// Chains on disk ---

struct StoredEvent {
  std::int64_t id;
  std::string event_type, target, body_sha256, content_type, meta_sha256, hmac, prev_hmac;
  std::int64_t size;
};

class AuditChainTest : public ::testing::Test {
 protected:
  std::string put(const std::string& body, const std::string& content_type = "text/plain",
                  const HeaderPairs& headers = {}) {
    auto hmac = put_world(root(), kWorld, body, content_type, headers, kTestKey);
    EXPECT_TRUE(hmac) << (hmac ? "" : describe(hmac.error()));
    return hmac ? *hmac : std::string();
  }

  static std::string describe(const WorldWriteError& error) {
    if (error.kind() == WorldWriteError::Kind::Storage) {
      return "Storage: " + error.storage_error().display();
    }
    return "Audit: " + debug_form(error.audit_error());
  }

  Connection open() {
    auto connection = Connection::open(world_db_path(root(), kWorld), kOpenReadWriteCreate);
    EXPECT_TRUE(connection);
    return connection ? *std::move(connection) : Connection();
  }

  void exec(const std::string& sql) {
    Connection db = open();
    auto done = db.execute_batch(sql.c_str());
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  std::int64_t count(const std::string& sql) {
    Connection db = open();
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    auto value = statement->query_int64();
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }

  std::string body() {
    Connection db = open();
    auto statement = db.prepare("SELECT body FROM stage_meta WHERE id=1");
    EXPECT_TRUE(*statement->step());
    return *statement->column_blob(0);
  }

  std::vector<StoredEvent> events() {
    Connection db = open();
    auto statement = db.prepare(
        "SELECT id, event_type, target, body_sha256, content_type, meta_sha256, hmac, prev_hmac, "
        "size FROM events ORDER BY id");
    std::vector<StoredEvent> out;
    while (*statement->step()) {
      out.push_back(
          {*statement->column_int64(0), *statement->column_text(1), *statement->column_text(2),
           *statement->column_text(3), *statement->column_text(4), *statement->column_text(5),
           *statement->column_text(6), *statement->column_text(7), *statement->column_int64(8)});
    }
    return out;
  }

  // The walk of the chain query; every walk is also checked against the two-stream walk that the
  // writes use, which must reach the same outcome on every database.
  Result<ChainVerdict, DbError> walk(bool allow_empty = false) {
    Connection db = open();
    auto query = db.prepare(kChainQuery);
    EXPECT_TRUE(query);
    auto joined = verify_chain_rows(*query, kTestKey, allow_empty);
    auto events = db.prepare(kChainEventsQuery);
    auto headers = db.prepare(kChainHeadersQuery);
    EXPECT_TRUE(events && headers);
    expect_same(joined, verify_chain_streams(*events, *headers, kTestKey, allow_empty));
    return joined;
  }

  static void expect_same(const Result<ChainVerdict, DbError>& joined,
                          const Result<ChainVerdict, DbError>& streamed) {
    ASSERT_EQ(joined.has_value(), streamed.has_value());
    if (!joined) {
      EXPECT_EQ(joined.error().kind, streamed.error().kind);
      EXPECT_EQ(joined.error().extended_code, streamed.error().extended_code);
      EXPECT_EQ(joined.error().message, streamed.error().message);
      return;
    }
    ASSERT_EQ(joined->is_valid(), streamed->is_valid());
    if (joined->is_valid()) {
      EXPECT_EQ(joined->valid(), streamed->valid());
    } else {
      EXPECT_EQ(joined->broken(), streamed->broken());
    }
  }

  VerifyBreak broken() {
    auto verdict = walk();
    EXPECT_TRUE(verdict);
    EXPECT_TRUE(verdict && !verdict->is_valid());
    return verdict && !verdict->is_valid() ? verdict->broken() : VerifyBreak{};
  }

  ChainVerdict::Valid valid() {
    auto verdict = walk();
    EXPECT_TRUE(verdict) << (verdict ? "" : verdict.error().display());
    EXPECT_TRUE(verdict && verdict->is_valid())
        << (verdict && !verdict->is_valid() ? debug_form(verdict->broken()) : "");
    return verdict && verdict->is_valid() ? verdict->valid() : ChainVerdict::Valid{};
  }

  // Three events: a plain put, a put with headers, an append.
  void build_three() {
    hmacs_.push_back(put("one"));
    hmacs_.push_back(put("two", "text/markdown", {{"X-Trace", "1"}, {"Accept", "b"}}));
    auto appended = append_world_body(root(), kWorld, "+", "text/markdown",
                                      {{"Accept", "b"}, {"X-Trace", "1"}}, kTestKey);
    ASSERT_TRUE(appended && appended->has_value());
    hmacs_.push_back(**appended);
  }

  void SetUp() override { fresh_root(); }

  // Each case of a table gets a data root of its own.
  void fresh_root() {
    dir_.reset();
    dir_.emplace();
    hmacs_.clear();
  }
  const std::filesystem::path& root() const { return dir_->path(); }

  std::optional<test_support::TempDir> dir_;
  std::vector<std::string> hmacs_;
};

TEST_F(AuditChainTest, ThreeValidEventsReportGenesisLatestAndCount) {
  build_three();
  const auto stored = events();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i].hmac, hmacs_[i]);
  EXPECT_EQ(stored[0].prev_hmac, "");
  EXPECT_EQ(stored[1].prev_hmac, hmacs_[0]);
  EXPECT_EQ(stored[2].prev_hmac, hmacs_[1]);

  const auto v = valid();
  EXPECT_EQ(v.events, 3u);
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
  EXPECT_EQ(stored[0].size, 3);
  EXPECT_EQ(stored[0].meta_sha256, kPlainMeta);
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
  auto allowed = walk(true);
  ASSERT_TRUE(allowed && allowed->is_valid());
  EXPECT_EQ(allowed->valid(), (ChainVerdict::Valid{"hmac-", "hmac-", 0}));
}

// A field of a stored event changed, or events inserted, removed or reordered: the break, where
// it is, and the two values it reports.
TEST_F(AuditChainTest, TamperingBreaksTheChainWhereItHappened) {
  struct Case {
    const char* name;
    const char* sql;
    std::function<VerifyBreak(const std::vector<std::string>& h)> expected;
  };
  const auto meta = [](const std::string& ct, const HeaderPairs& headers) {
    return "meta-sha256-" + meta_sha256(ct, headers);
  };
  const HeaderPairs recorded = {{"accept", "b"}, {"x-trace", "1"}};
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
         return VerifyBreak{2, "hmac-" + h[1], "hmac-zz"};
       }},
      {"previous link already prefixed", "UPDATE events SET prev_hmac='hmac-zz' WHERE id=3",
       [&](const auto& h) {
         return VerifyBreak{2, "hmac-" + h[1], "hmac-zz"};
       }},
      {"middle event deleted", "DELETE FROM events WHERE id=2",
       [&](const auto& h) {
         return VerifyBreak{1, "hmac-" + h[0], "hmac-" + h[1]};
       }},
      {"first event deleted", "DELETE FROM events WHERE id=1",
       [&](const auto& h) {
         return VerifyBreak{0, "hmac-", "hmac-" + h[0]};
       }},
      {"events reordered",
       "UPDATE events SET id=-2 WHERE id=2; UPDATE events SET id=2 WHERE id=3; "
       "UPDATE events SET id=3 WHERE id=-2",
       [&](const auto& h) {
         return VerifyBreak{1, "hmac-" + h[0], "hmac-" + h[1]};
       }},
      {"copy of the first event inserted before it",
       "INSERT INTO events(id, timestamp, event_type, target, body_sha256, size, content_type, "
       "meta_sha256, hmac, prev_hmac) SELECT 0, timestamp, event_type, target, body_sha256, size, "
       "content_type, meta_sha256, hmac, prev_hmac FROM events WHERE id=1",
       [&](const auto& h) {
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
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, c.kind);

    // A write finds the same error inside its transaction and changes nothing.
    auto written = put_world(root(), kWorld, "new", "text/plain", {}, kTestKey);
    ASSERT_FALSE(written);
    ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Audit);
    ASSERT_EQ(written.error().audit_error().kind(), AuditError::Kind::Storage);
    EXPECT_EQ(written.error().audit_error().storage_error().kind, c.kind);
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
  auto verified = verify_chain(*raw, kTestKey, true);
  ASSERT_FALSE(verified);
  ASSERT_EQ(verified.error().kind(), AuditError::Kind::Storage);
  EXPECT_TRUE(verified.error().storage_error().is_sqlite());
  EXPECT_EQ(debug_form(verified.error()).rfind("Storage(", 0), 0u);
}

TEST_F(AuditChainTest, AWalkThatStopsEarlyLeavesTheStatementReusable) {
  build_three();
  exec("UPDATE events SET hmac='beef' WHERE id=1");
  Connection db = open();
  auto query = db.prepare(kChainQuery);
  ASSERT_TRUE(query);
  auto first = verify_chain_rows(*query, kTestKey, false);
  ASSERT_TRUE(first && !first->is_valid());
  // No read snapshot is held: a write on another connection succeeds, and the second walk sees it.
  exec("UPDATE events SET hmac='" + hmacs_[0] + "' WHERE id=1");
  auto second = verify_chain_rows(*query, kTestKey, false);
  ASSERT_TRUE(second && second->is_valid());
  EXPECT_EQ(second->valid().events, 3u);
}

TEST_F(AuditChainTest, BrokenChainRefusesEveryWriteAndWritesNothing) {
  build_three();
  exec("UPDATE events SET target='home/other' WHERE id=1");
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

  EXPECT_EQ(body(), "two+");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta_headers"), 2);
}

TEST_F(AuditChainTest, PristineDatabaseAcceptsAWriteAndAnUsedOneWithoutEventsDoesNot) {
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
    fresh_root();
    ASSERT_TRUE(open_or_create_world_db(root(), kWorld));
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
      EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
      auto appended = append_world_body(root(), kWorld, "y", "text/plain", {}, kTestKey);
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().kind(), WorldWriteError::Kind::Audit);
    }
  }
}

TEST_F(AuditChainTest, MissingStageMetaRowIsAStorageErrorBeforeTheWalk) {
  ASSERT_TRUE(open_or_create_world_db(root(), kWorld));
  exec("DELETE FROM stage_meta");
  auto written = put_world(root(), kWorld, "x", "text/plain", {}, kTestKey);
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(written.error().storage_error().kind, DbError::Kind::NoRow);
}

TEST_F(AuditChainTest, RepeatedHeaderNameFailsThePutAndRollsBack) {
  const std::string first = put("kept", "text/plain", {{"x-a", "1"}});
  auto written =
      put_world(root(), kWorld, "lost", "text/html", {{"x-b", "1"}, {"x-b", "2"}}, kTestKey);
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), WorldWriteError::Kind::Storage);
  EXPECT_EQ(written.error().storage_error().primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(body(), "kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta_headers WHERE name='x-a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(valid().latest, "hmac-" + first);
}

TEST_F(AuditChainTest, FailedFirstPutLeavesAPristineDatabaseThatTheNextPutAccepts) {
  auto failed = put_world(root(), kWorld, "x", "text/plain", {{"a", "1"}, {"a", "2"}}, kTestKey);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::filesystem::exists(world_db_path(root(), kWorld)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  put("y");
  EXPECT_EQ(valid().events, 1u);
}

TEST_F(AuditChainTest, StoredHeadersKeepTheirCaseAndRecordedOnesAreLowerCased) {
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

TEST_F(AuditChainTest, RecordedHeadersSortByNameThenValue) {
  put("b", "text/plain", {{"b", "1"}, {"a", "2"}, {"A", "1"}});
  // Stored headers keep their own case, so "A" and "a" are two names; recorded ones sort.
  EXPECT_EQ(events()[0].meta_sha256,
            meta_sha256("text/plain", {{"a", "1"}, {"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(valid().events, 1u);
}

TEST_F(AuditChainTest, PutReplacesBodyTypeAndHeaders) {
  put("first", "text/plain", {{"x-a", "1"}, {"x-b", "2"}});
  put(std::string("\0bin", 4), "application/x", {{"x-c", "3"}});
  EXPECT_EQ(body(), std::string("\0bin", 4));
  auto head = world_head(root(), kWorld);
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->content_type, "application/x");
  EXPECT_EQ((*head)->headers, (HeaderPairs{{"x-c", "3"}}));
}

TEST_F(AuditChainTest, AppendExtendsTheBodyAndKeepsTypeAndHeaders) {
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
  EXPECT_EQ(stored[1].hmac, **appended);
  EXPECT_EQ(stored[1].size, 4);
  EXPECT_EQ(stored[1].body_sha256, sha256_hex("abcd"));
  EXPECT_EQ(stored[1].meta_sha256, meta_sha256("text/plain", {{"x-a", "1"}}));
}

TEST_F(AuditChainTest, AppendToAMissingWorldAnswersNoneAndCreatesNothing) {
  auto appended = append_world_body(root(), kWorld, "x", "text/plain", {}, kTestKey);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(appended->has_value());
  EXPECT_FALSE(std::filesystem::exists(root() / world_dir_name(kWorld)));
}

TEST_F(AuditChainTest, LedgerAppendsAllowAnEmptyChainOnlyWhenAsked) {
  auto opened = open_or_create_world_db(root(), kWorld);
  ASSERT_TRUE(opened);
  Connection& db = *opened;
  const HeaderPairs headers = {{"X-Why", "test"}};

  auto strict = append_audit_strict(db, "delete_intent", "home/a", "", 0, "", headers, kTestKey);
  ASSERT_FALSE(strict);
  ASSERT_EQ(strict.error().kind(), AuditError::Kind::ChainBroken);
  EXPECT_EQ(strict.error().chain_break(), (VerifyBreak{0, "at-least-one-event", "no-events"}));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);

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
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_headers WHERE name='x-why'"), 1);
}

TEST_F(AuditChainTest, ClearMetaHeadersCountsTheRowsRemoved) {
  put("b", "text/plain", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Connection db = open();
  auto cleared = clear_meta_headers(db);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 3u);
  cleared = clear_meta_headers(db);
  EXPECT_EQ(*cleared, 0u);
}

TEST_F(AuditChainTest, AKeyOtherThanTheWritersBreaksTheFirstEvent) {
  build_three();
  Connection db = open();
  auto query = db.prepare(kChainQuery);
  const std::string other_key(32, 'z');
  auto verdict = verify_chain_rows(*query, other_key, false);
  ASSERT_TRUE(verdict && !verdict->is_valid());
  EXPECT_EQ(verdict->broken().break_at, 0u);
  EXPECT_EQ(verdict->broken().actual, "hmac-" + hmacs_[0]);
  EXPECT_NE(verdict->broken().expected, verdict->broken().actual);
}

}  // namespace
}  // namespace quarnel_core
