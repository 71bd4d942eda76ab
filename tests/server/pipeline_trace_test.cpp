/*
 * Checks the exact text a request trace produces: the bracketed prefix with request id and elapsed
 * milliseconds, elapsed time held at zero, the fixed-width stage labels, error reasons and HTTP
 * status phrases. Each test builds a PipelineTrace with a fixed start time, or calls a free
 * formatting function, and compares whole strings. Any change to a column width or a word must be
 * made here as well.
 */
#include "server/http/pipeline_trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarnel_core::server {
namespace {

using namespace std::chrono_literals;

// The id is left-aligned in at least 7 columns plus a space, and the milliseconds are
// right-aligned in at least 7 columns with three decimals. So 7 and 1.5 give "req-7   " and "
// 1.500". Wider values push the columns out instead of being cut, and 12345.6789 rounds to
// 12345.679.
TEST(PipelineTrace, PrefixPadsIdAndMilliseconds) {
  PipelineTrace seven(RequestId{7}, true, PipelineTrace::Clock::time_point{});
  EXPECT_EQ(seven.prefix(1.5), "[req-7   +  1.500ms] ");
  PipelineTrace big(RequestId{1234}, true, PipelineTrace::Clock::time_point{});
  EXPECT_EQ(big.prefix(12345.6789), "[req-1234 +12345.679ms] ");
}

// A clock reading before the start yields 0.0, not a negative value. Later readings keep
// sub-millisecond precision: 2 s + 500 µs gives 2000.5.
TEST(PipelineTrace, ElapsedIsZeroWhenClockReadsEarlier) {
  auto start = PipelineTrace::Clock::time_point{} + 10s;
  PipelineTrace trace(RequestId{1}, true, start);
  EXPECT_EQ(trace.elapsed_ms(start - 1s), 0.0);
  EXPECT_DOUBLE_EQ(trace.elapsed_ms(start + 2s + 500us), 2000.5);
}

// Every stage label is padded to 15 columns, for example "Received" plus 7 spaces. Received ends
// with the body size and a "B". An aux line is indented by two spaces and drops its detail when
// none is given.
TEST(PipelineTrace, StageTextsMatchTheLineFormats) {
  EXPECT_EQ(received_text("PATCH", "tmp/x", 12), "Received       PATCH tmp/x 12B");
  EXPECT_EQ(path_validated_text("home/notes"), "PathValidated  world=home/notes");
  EXPECT_EQ(dispatched_text(RequestVerb::Delete), "Dispatched     verb=Delete");
  EXPECT_EQ(stage_status_text(PipelineStage::committed_write(http::status::created)),
            "CommittedWrite status=201 Created");
  EXPECT_EQ(stage_status_text(PipelineStage::executed_read(http::status::not_modified)),
            "ExecutedRead   status=304 Not Modified");
  EXPECT_EQ(done_text(http::status::ok, 0.25), "Done           status=200 OK total=0.250ms");
  EXPECT_EQ(aux_text("notify_sent", std::nullopt), "  aux            notify_sent");
  EXPECT_EQ(aux_text("quota_check", "used=1 quota=2"),
            "  aux            quota_check used=1 quota=2");
}

// An auth reason names its need in parentheses, and a code-only reason is its bare name. A
// string-bearing reason is quoted with its quotes and backslashes escaped, so a"b\c is written as
// "a\"b\\c".
TEST(PipelineTrace, ErrorReasons) {
  EXPECT_EQ(error_text(http::status::unauthorized, PipelineError::auth(AuthNeed::Read)),
            "Error          status=401 Unauthorized reason=Auth(Read)");
  EXPECT_EQ(error_text(http::status::method_not_allowed,
                       PipelineError::of(PipelineError::Code::MethodNotAllowed)),
            "Error          status=405 Method Not Allowed reason=MethodNotAllowed");
  EXPECT_EQ(pipeline_error_text(PipelineError::path_invalid("world path is empty")),
            "PathInvalid(\"world path is empty\")");
  EXPECT_EQ(pipeline_error_text(PipelineError::path_invalid("a\"b\\c")),
            "PathInvalid(\"a\\\"b\\\\c\")");
  EXPECT_EQ(pipeline_error_text(PipelineError::auth(AuthNeed::WriteApprove)), "Auth(WriteApprove)");
  EXPECT_EQ(error_text(http::status::bad_request, PipelineError::header_unreadable("If-Match")),
            "Error          status=400 Bad Request reason=HeaderUnreadable(\"If-Match\")");
}

// Each code is paired with its reason phrase, and 418 gets "<unknown status code>" in place of a
// phrase.
TEST(PipelineTrace, StatusPhrases) {
  static const struct {
    unsigned code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {412, "412 Precondition Failed"},
      {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"},
      {507, "507 Insufficient Storage"},
      {418, "418 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(static_cast<http::status>(c.code)), c.text);
}

}  // namespace
}  // namespace quarnel_core::server
