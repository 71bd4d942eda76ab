// The fixture of the audit chain and world transaction tests: one world on a temporary data
// root, written through the transactions and read back row by row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_chain.hpp"
#include "chain_oracle.hpp"
#include "digest.hpp"
#include "temp_dir.hpp"
#include "world_store.hpp"
#include "world_transactions.hpp"

namespace quarnel_core::test_support {

// The one world every fixture helper reads and writes; each helper opens this world's database
// under the current root().
inline constexpr std::string_view kWorld = "home/notes";
// meta_sha256 of "text/plain" without headers.
inline const std::string kPlainMeta =
    "6552a4e2437b346b3dd23145f690d2068994a617ccdf03086c93a0830537c018";

// One row of the events table; the members are initialised by position in events(), so their order
// must match the SELECT column order there.
struct StoredEvent {
  std::int64_t id;
  std::string event_type, target, body_sha256, content_type, meta_sha256, hmac, prev_hmac;
  std::int64_t size;
};

class AuditChainTest : public ::testing::Test {
 protected:
  // Writes the body through put_world, signed with kTestKey, and returns the resulting HMAC; on
  // failure it records a non-fatal failure with the described error and returns an empty string,
  // so the test goes on.
  std::string put(const std::string& body, const std::string& content_type = "text/plain",
                  const HeaderPairs& headers = {}) {
    auto hmac = put_world(root(), kWorld, body, content_type, headers, kTestKey);
    EXPECT_TRUE(hmac) << (hmac ? "" : describe(hmac.error()));
    return hmac ? *hmac : std::string();
  }

  // Turns a write error into readable text for failure messages, naming whether storage or the
  // audit step failed.
  static std::string describe(const WorldWriteError& error) {
    if (error.kind() == WorldWriteError::Kind::Storage) {
      return "Storage: " + error.storage_error().to_string();
    }
    return "Audit: " + to_string(error.audit_error());
  }

  // Each call opens a new read-write-create connection, so every helper sees what earlier writes
  // committed; on failure it records the failure and returns a default Connection.
  Connection open() {
    auto connection = Connection::open(world_db_path(root(), kWorld), kOpenReadWriteCreate);
    EXPECT_TRUE(connection);
    return connection ? *std::move(connection) : Connection();
  }

  // An ASSERT inside a void helper returns only from this helper, not from the calling test.
  void exec(const std::string& sql) {
    Connection db = open();
    auto done = db.execute_batch(sql.c_str());
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  }

  // Reads the first column of the query's first row as an integer; it yields -1 when no value
  // comes back.
  std::int64_t count(const std::string& sql) {
    Connection db = open();
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    auto value = statement->query_int64();
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }

  // Reads the blob of stage_meta row 1, the staged body.
  std::string body() {
    Connection db = open();
    auto statement = db.prepare("SELECT body FROM stage_meta WHERE id=1");
    EXPECT_TRUE(*statement->step());
    return *statement->column_blob(0);
  }

  // Collects every events row in id order, which is chain order.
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

  // The two-stream walk; every walk is also checked against the joined-query walk, which must
  // reach the same outcome on every database.
  Result<ChainVerdict, DbError> walk(bool allow_empty = false) {
    Connection db = open();
    auto events = db.prepare(kChainEventsQuery);
    auto headers = db.prepare(kChainHeadersQuery);
    EXPECT_TRUE(events && headers);
    // Only the streamed verdict is returned; the joined-query walk serves just as a cross-check.
    auto streamed = verify_chain_streams(*events, *headers, kTestKey, allow_empty);
    auto query = db.prepare(test_support::kChainQuery);
    EXPECT_TRUE(query);
    expect_same(test_support::verify_chain_rows(*query, kTestKey, allow_empty), streamed);
    return streamed;
  }

  // When both walks fail, compares the error kind, extended code and message; otherwise it
  // compares validity, then the valid summary or the break, whichever applies.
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

  // Expects a broken chain; it returns a default VerifyBreak when the walk errors or the chain is
  // valid, after recording the failure.
  VerifyBreak broken() {
    auto verdict = walk();
    EXPECT_TRUE(verdict);
    EXPECT_TRUE(verdict && !verdict->is_valid());
    return verdict && !verdict->is_valid() ? verdict->broken() : VerifyBreak{};
  }

  // Expects a valid chain; on a break the failure message carries the break's text, and a default
  // Valid is returned.
  ChainVerdict::Valid valid() {
    auto verdict = walk();
    EXPECT_TRUE(verdict) << (verdict ? "" : verdict.error().to_string());
    EXPECT_TRUE(verdict && verdict->is_valid())
        << (verdict && !verdict->is_valid() ? to_string(verdict->broken()) : "");
    return verdict && verdict->is_valid() ? verdict->valid() : ChainVerdict::Valid{};
  }

  // Three events: a plain put, a put with headers, an append.
  void build_three() {
    hmacs_.push_back(put("one"));
    hmacs_.push_back(put("two", "text/markdown", {{"X-Trace", "1"}, {"Accept", "b"}}));
    // The append names the same two headers as the second put, in the other order.
    auto appended = append_world_body(root(), kWorld, "+", "text/markdown",
                                      {{"Accept", "b"}, {"X-Trace", "1"}}, kTestKey);
    // The append result wraps an optional: both layers must hold a value, and the inner value is
    // the new HMAC.
    ASSERT_TRUE(appended && appended->has_value());
    hmacs_.push_back(**appended);
  }

  void SetUp() override { fresh_root(); }

  // Each case of a table gets a data root of its own.
  void fresh_root() {
    // Resetting before emplacing removes the old temporary directory before the new one is
    // created.
    dir_.reset();
    dir_.emplace();
    // Cleared so that positions in hmacs_ match the events of the new root.
    hmacs_.clear();
  }
  const std::filesystem::path& root() const { return dir_->path(); }

  // Optional so that fresh_root can replace the directory in the middle of a test.
  std::optional<test_support::TempDir> dir_;
  // HMACs returned by the writes, in write order.
  std::vector<std::string> hmacs_;
};

}  // namespace quarnel_core::test_support
