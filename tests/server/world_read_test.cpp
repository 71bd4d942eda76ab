/*
 * Tests the world read path end to end: GET and HEAD through the harness, byte ranges, If-Range
 * and If-None-Match, read-token gating, stored response headers, trace output, and the mapping
 * from engine errors to read responses. Most tests use a fixture that first PUTs a ten-byte body
 * with a content type and a stored Cache-Control header, so every expectation is checked against
 * that known world and its ETag. A few tests call the world_read helpers directly, with no harness
 * or engine. Header lists are compared as ordered pairs, so these tests pin the order in which
 * headers are emitted, not only their presence.
 */
#include "server/http/world_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/descriptor_refusals.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::HarnessOptions;
using test_harness::header_pairs;
using test_harness::WorldHarness;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Link values carried by every served read of home/a; the monitor target is the world path under
// /listen, while the collection target does not depend on the world.
constexpr const char* kMonitor = "</listen/home/a>; rel=\"monitor\"";
constexpr const char* kCollection = "</proc/worlds>; rel=\"collection\"";

// Each test gets a fresh harness on its own temporary data root, so home/a always starts as the
// same ten bytes.
class WorldRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cache-Control is stored with the world and comes back lowercased on reads, unlike the
    // headers the handler writes itself.
    const HandlerOutcome put = harness_.put(
        "home/a", "0123456789", {{"Content-Type", "text/x"}, {"Cache-Control", "no-store"}});
    // 201 because home/a does not exist yet; later PUTs to the same world answer 200.
    ASSERT_EQ(put.response.result(), http::status::created);
    // Kept with its quotes so it can be compared with ETag headers and passed as an If-Range or
    // If-None-Match value unchanged.
    etag_ = std::string(put.response[http::field::etag]);
  }

  WorldHarness harness_;
  std::string etag_;  // quoted
};

TEST_F(WorldRead, GetSendsTheWholeWorld) {
  const HandlerOutcome out = harness_.get("home/a");
  EXPECT_EQ(out.response.result(), http::status::ok);
  EXPECT_EQ(out.next.kind, PipelineStage::Kind::ExecutedRead);
  EXPECT_EQ(out.next.status, http::status::ok);
  EXPECT_EQ(out.body(), "0123456789");
  // On a full GET, Content-Length is the last header; HEAD below puts it right after Content-Type
  // instead.
  EXPECT_EQ(header_pairs(out.response), (Pairs{{"Content-Type", "text/x"},
                                               {"Accept-Ranges", "bytes"},
                                               {"ETag", etag_},
                                               {"Link", kMonitor},
                                               {"Link", kCollection},
                                               {"cache-control", "no-store"},
                                               {"Content-Length", "10"}}));
}

TEST_F(WorldRead, HeadSendsTheHeadersWithoutBody) {
  const HandlerOutcome out = harness_.head("home/a");
  EXPECT_EQ(out.response.result(), http::status::ok);
  EXPECT_EQ(out.body(), "");
  // Same headers as the GET, but Content-Length still reports the stored size of 10 even though no
  // body is sent.
  EXPECT_EQ(header_pairs(out.response), (Pairs{{"Content-Type", "text/x"},
                                               {"Content-Length", "10"},
                                               {"Accept-Ranges", "bytes"},
                                               {"ETag", etag_},
                                               {"Link", kMonitor},
                                               {"Link", kCollection},
                                               {"cache-control", "no-store"}}));
}

// Traced for length 10: "-3" is a suffix, start 10-3=7, so 7-9; "-30" is longer than the body and
// clamps to 0-9; "8-100" clamps its end to the last index 9, giving "89"; "5-" runs to the end,
// 5-9.
TEST_F(WorldRead, RangesOfATenByteBody) {
  static const struct {
    const char* range;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-5", "2345", "bytes 2-5/10"},       {"bytes=5-", "56789", "bytes 5-9/10"},
      {"bytes=0-", "0123456789", "bytes 0-9/10"},  {"bytes=-3", "789", "bytes 7-9/10"},
      {"bytes=-30", "0123456789", "bytes 0-9/10"}, {"bytes=8-100", "89", "bytes 8-9/10"},
  };
  for (const auto& c : cases) {
    const HandlerOutcome out = harness_.get("home/a", {{"Range", c.range}});
    EXPECT_EQ(out.response.result(), http::status::partial_content) << c.range;
    EXPECT_EQ(out.next.status, http::status::partial_content);
    EXPECT_EQ(out.body(), c.body) << c.range;
    EXPECT_EQ(out.response[http::field::content_range], c.content_range) << c.range;
    // Content-Length follows the size of the slice served, not the stored size.
    EXPECT_EQ(out.response[http::field::content_length],
              std::to_string(std::string_view(c.body).size()));
  }
  // On a 206, Content-Length and then Content-Range are the final two headers, in that order.
  const Pairs headers = header_pairs(harness_.get("home/a", {{"Range", "bytes=2-5"}}).response);
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Content-Range", "bytes 2-5/10"}));
  EXPECT_EQ(headers[headers.size() - 2],
            (std::pair<std::string, std::string>{"Content-Length", "4"}));
}

TEST_F(WorldRead, UnsatisfiableRangesAnswer416) {
  for (const char* range : {"bytes=10-", "bytes=5-2", "bytes=-0", "items=0-1", "Bytes=0-1"}) {
    const HandlerOutcome out = harness_.get("home/a", {{"Range", range}});
    EXPECT_EQ(out.response.result(), http::status::range_not_satisfiable) << range;
    EXPECT_EQ(out.body(), "range not satisfiable\n");
    EXPECT_EQ(header_pairs(out.response), (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                                 {"Accept-Ranges", "bytes"},
                                                 {"Content-Range", "bytes */10"}}));
    EXPECT_EQ(out.next.error.code, PipelineError::Code::RangeNotSatisfiable);
  }
  // A multi-range request is not refused but ignored, so the whole body comes back with 200.
  EXPECT_EQ(harness_.get("home/a", {{"Range", "bytes=0-1,4-5"}}).response.result(),
            http::status::ok);
}

TEST_F(WorldRead, HeadWithARange) {
  // HEAD with a satisfiable range reports the 206 headers for one byte and sends nothing.
  const HandlerOutcome out = harness_.head("home/a", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(out.response.result(), http::status::partial_content);
  EXPECT_EQ(out.body(), "");
  EXPECT_EQ(header_pairs(out.response), (Pairs{{"Content-Type", "text/x"},
                                               {"Accept-Ranges", "bytes"},
                                               {"ETag", etag_},
                                               {"Link", kMonitor},
                                               {"Link", kCollection},
                                               {"cache-control", "no-store"},
                                               {"Content-Length", "1"},
                                               {"Content-Range", "bytes 0-0/10"}}));
}

// Reads of one version hand out a single shared buffer: the range read points at the same bytes as
// the whole read, and response.body() stays empty, so out.body() takes its content from
// shared_body. HEAD gets no shared buffer at all.
TEST_F(WorldRead, ReadsOfOneVersionShareOneBodyAndARangeIsPartOfIt) {
  const HandlerOutcome whole = harness_.get("home/a");
  const HandlerOutcome part = harness_.get("home/a", {{"Range", "bytes=2-4"}});
  ASSERT_NE(whole.shared_body.bytes, nullptr);
  EXPECT_EQ(part.shared_body.bytes, whole.shared_body.bytes);
  EXPECT_EQ(whole.body(), "0123456789");
  EXPECT_EQ(part.body(), "234");
  EXPECT_EQ(whole.response.body(), "");
  EXPECT_EQ(harness_.head("home/a").shared_body.bytes, nullptr);
}

// A GET answered before an overwrite keeps its old bytes and old ETag; a GET after the PUT sees
// the new body "abc" from offset 1 and the tag the PUT returned.
TEST_F(WorldRead, ReadAfterAnAnsweredWriteSeesItWhileEarlierReadersKeepTheirBody) {
  const HandlerOutcome before = harness_.get("home/a");
  const HandlerOutcome put = harness_.put("home/a", "abc");
  ASSERT_EQ(put.response.result(), http::status::ok);
  const HandlerOutcome after = harness_.get("home/a", {{"Range", "bytes=1-"}});
  EXPECT_EQ(after.body(), "bc");
  EXPECT_EQ(after.response[http::field::etag], put.response[http::field::etag]);
  EXPECT_EQ(before.body(), "0123456789");
  EXPECT_EQ(before.response[http::field::etag], etag_);
}

TEST_F(WorldRead, IfRangeMustNameTheCurrentTag) {
  // Surrounding spaces around the tag are ignored, so this still matches and the range is served.
  EXPECT_EQ(harness_.get("home/a", {{"Range", "bytes=0-1"}, {"If-Range", " " + etag_ + " "}})
                .response.result(),
            http::status::partial_content);
  // A weak tag does not match If-Range, so the range is dropped and the whole body is sent with
  // 200.
  EXPECT_EQ(harness_.get("home/a", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + etag_}})
                .response.result(),
            http::status::ok);
  // A date in If-Range is not taken as a match either; the whole body comes back.
  EXPECT_EQ(
      harness_
          .get("home/a", {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}})
          .body(),
      "0123456789");
}

TEST_F(WorldRead, IfNoneMatchGivesNotModifiedEvenWithARange) {
  // "*", the exact tag, its weak form and a list that contains it all match, and the 304 wins over
  // the Range header.
  for (const std::string& given : {std::string("*"), etag_, "W/" + etag_, "\"x\", " + etag_}) {
    const HandlerOutcome out =
        harness_.get("home/a", {{"If-None-Match", given}, {"Range", "bytes=0-1"}});
    EXPECT_EQ(out.response.result(), http::status::not_modified) << given;
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::ExecutedRead);
    EXPECT_EQ(out.body(), "");
    // On a 304, ETag comes before Accept-Ranges and there is no Content-Length.
    EXPECT_EQ(header_pairs(out.response), (Pairs{{"Content-Type", "text/x"},
                                                 {"ETag", etag_},
                                                 {"Accept-Ranges", "bytes"},
                                                 {"Link", kMonitor},
                                                 {"Link", kCollection},
                                                 {"cache-control", "no-store"}}));
  }
  EXPECT_EQ(harness_.head("home/a", {{"If-None-Match", etag_}}).response.result(),
            http::status::not_modified);
  // A tag that does not match lets the read proceed normally.
  EXPECT_EQ(harness_.get("home/a", {{"If-None-Match", "\"other\""}}).response.result(),
            http::status::ok);
  // If-Match is not evaluated on reads.
  EXPECT_EQ(harness_.get("home/a", {{"If-Match", "\"other\""}}).response.result(),
            http::status::ok);
}

TEST_F(WorldRead, MissingWorldIsNotFound) {
  // Both verbs answer 404 with a plain-text body and the NotFound pipeline code.
  for (RequestVerb verb : {RequestVerb::Get, RequestVerb::Head}) {
    const HandlerOutcome out = harness_.request(verb, "home/missing", TokenTier::Read);
    EXPECT_EQ(out.response.result(), http::status::not_found);
    EXPECT_EQ(out.body(), "world not found\n");
    EXPECT_EQ(out.response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(out.next.error.code, PipelineError::Code::NotFound);
  }
}

// Worlds under tmp/ serve ranges and ETags the same way as home/ ones; the tag has the quoted
// "sha256-<hex>" form.
TEST_F(WorldRead, VolatileWorldsReadTheSameWay) {
  ASSERT_EQ(harness_.put("tmp/v", "abc").response.result(), http::status::created);
  const HandlerOutcome out = harness_.get("tmp/v", {{"Range", "bytes=1-"}});
  EXPECT_EQ(out.response.result(), http::status::partial_content);
  EXPECT_EQ(out.body(), "bc");
  EXPECT_EQ(out.response[http::field::etag],
            "\"sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

TEST_F(WorldRead, EmptyBodyRefusesRanges) {
  ASSERT_EQ(harness_.put("home/empty", "").response.result(), http::status::created);
  EXPECT_EQ(
      harness_.get("home/empty", {{"Range", "bytes=0-"}}).response[http::field::content_range],
      "bytes */0");
  EXPECT_EQ(harness_.get("home/empty", {{"Range", "bytes=0-0,1-1"}}).response.result(),
            http::status::ok);
}

// With a read token configured, an Anon read gets 401 with a Bearer challenge and the Read auth
// error, while Read, Write and Approve tiers all succeed.
TEST(WorldReadAccess, ReadTokenGatesAnonymousReads) {
  HarnessOptions options;
  options.read_token = true;
  WorldHarness harness(options);
  ASSERT_EQ(harness.put("home/a", "x").response.result(), http::status::created);
  const HandlerOutcome refused = harness.get("home/a", {}, TokenTier::Anon);
  EXPECT_EQ(refused.response.result(), http::status::unauthorized);
  EXPECT_EQ(refused.response.body(), "auth required: read requires read token\n");
  EXPECT_EQ(refused.response[http::field::www_authenticate], "Bearer realm=\"quarnel\"");
  EXPECT_EQ(refused.next.error, PipelineError::auth(AuthNeed::Read));
  for (TokenTier tier : {TokenTier::Read, TokenTier::Write, TokenTier::Approve}) {
    EXPECT_EQ(harness.get("home/a", {}, tier).response.result(), http::status::ok);
  }

  // With no read token, the default harness lets Anon read.
  WorldHarness open_harness;
  ASSERT_EQ(open_harness.put("home/a", "x").response.result(), http::status::created);
  EXPECT_EQ(open_harness.get("home/a", {}, TokenTier::Anon).response.result(), http::status::ok);
}

// Only served reads print a body_size line, and its value is the number of bytes sent: 10 for the
// whole body, 4 for "bytes=2-5". A 416 and a 404 print nothing.
TEST_F(WorldRead, TracePrintsTheBodySizeOfServedReads) {
  static const struct {
    const char* world;
    const char* range;
    const char* printed;
  } cases[] = {
      {"home/a", nullptr, "aux            body_size 10\n"},
      {"home/a", "bytes=2-5", "aux            body_size 4\n"},
      {"home/a", "bytes=50-", ""},
      {"home/missing", nullptr, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range != nullptr) headers.emplace_back("Range", c.range);
    ::testing::internal::CaptureStderr();
    harness_.request(RequestVerb::Get, c.world, TokenTier::Read, {}, headers,
                     /*trace_enabled=*/true);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // An empty expected string marks the rows that must print nothing at all.
    if (*c.printed == '\0') {
      EXPECT_EQ(printed, "") << c.world;
    } else {
      // Compared from "aux" on, so earlier trace lines for the same request do not affect the
      // check.
      EXPECT_EQ(printed.substr(printed.find("aux")), c.printed) << c.world;
    }
  }
  // A 304 prints the whole body's size too.
  ::testing::internal::CaptureStderr();
  harness_.request(RequestVerb::Get, "home/a", TokenTier::Read, {}, {{"If-None-Match", etag_}},
                   true);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Searched rather than compared from "aux", since the 304's trace may contain other lines around
  // it.
  EXPECT_NE(printed.find("aux            body_size 10\n"), std::string::npos) << printed;
}

// Headers already stored with a world stay visible after their name is denied on reopen; the deny
// list only affects which headers new writes store.
TEST(WorldReadStoredHeaders, DenyingANameLaterDoesNotHideItOnReads) {
  HarnessOptions options;
  options.persist_headers = "x-custom";
  WorldHarness harness(options);
  ASSERT_EQ(harness.put("home/a", "x", {{"X-Custom", "1"}}).response.result(),
            http::status::created);
  options.deny_headers = "x-custom";
  harness.reopen(options);
  EXPECT_EQ(harness.get("home/a").response["x-custom"], "1");
  // New writes do not store it any more.
  ASSERT_EQ(harness.put("home/a", "y", {{"X-Custom", "2"}}).response.result(), http::status::ok);
  // The overwrite replaced the stored header set instead of merging it, so x-custom is gone.
  EXPECT_EQ(harness.get("home/a").response.count("x-custom"), 0u);
}

TEST(WorldReadLinks, MonitorTargetIsEncoded) {
  HeaderList list;
  // The space and the hash in the world name are percent-encoded in the monitor target.
  append_link_headers(*WorldPath::parse("home/a b#c"), list);
  EXPECT_EQ(list, (HeaderList{{"Link", "</listen/home/a%20b%23c>; rel=\"monitor\""},
                              {"Link", kCollection}}));
}

TEST(WorldReadStoredHeaders, UnsendableOrReservedPairsAreLeftOut) {
  HeaderList list;
  // set-cookie is reserved, a value with a newline and a name with a space cannot be sent, so all
  // three are dropped; UTF-8 bytes in a value are kept, and names come out lowercased.
  append_stored_headers({{"Cache-Control", "no-store"},
                         {"set-cookie", "a=b"},
                         {"x-bad-value", "a\nb"},
                         {"bad name", "v"},
                         {"x-high", "caf\xc3\xa9"}},
                        list);
  EXPECT_EQ(list, (HeaderList{{"cache-control", "no-store"}, {"x-high", "caf\xc3\xa9"}}));
}

TEST(WorldReadNotModified, InvalidStoredValuesAreReplaced) {
  // An ETag with a newline and a content type with a control byte are replaced by "invalid" and
  // application/octet-stream rather than copied into the 304.
  const Response res =
      not_modified_response(*WorldPath::parse("home/a"), "bad\ntag", "text/\x01", {});
  EXPECT_EQ(res.result(), http::status::not_modified);
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res[http::field::etag], "\"invalid\"");
}

TEST(ReadErrorResponse, EveryRowOfTheTable) {
  using Code = PipelineError::Code;
  // Busy and shutting down share one 503 text; out of descriptors is 503 with the shared
  // descriptor text; disk full is 507; storage and internal errors become a generic 500 that does
  // not echo their detail; kinds a read should not produce give "unexpected read error".
  static const struct {
    EngineErrorKind error;
    http::status status;
    Code reason;
    const char* body;
  } cases[] = {
      {EngineErrorKind::storage_busy(), http::status::service_unavailable, Code::StorageRead,
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::shutting_down(), http::status::service_unavailable, Code::StorageRead,
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::out_of_descriptors(), http::status::service_unavailable, Code::StorageRead,
       kOutOfDescriptorsText.data()},
      {EngineErrorKind::storage_full(), http::status::insufficient_storage,
       Code::InsufficientStorage, "insufficient storage: disk full\n"},
      {EngineErrorKind::storage(), http::status::internal_server_error, Code::StorageRead,
       "internal error: storage failure\n"},
      {EngineErrorKind::internal("secret detail"), http::status::internal_server_error,
       Code::StorageRead, "internal error: storage failure\n"},
      {EngineErrorKind::subscription_limit(), http::status::internal_server_error,
       Code::StorageRead, "internal error: unexpected read subscription limit\n"},
      {EngineErrorKind::invalid_path(), http::status::internal_server_error, Code::StorageRead,
       "internal error: unexpected read error\n"},
      {EngineErrorKind::not_found(), http::status::internal_server_error, Code::StorageRead,
       "internal error: unexpected read error\n"},
      {EngineErrorKind::append_only(), http::status::internal_server_error, Code::StorageRead,
       "internal error: unexpected read error\n"},
      {EngineErrorKind::payload_too_large(1), http::status::internal_server_error,
       Code::StorageRead, "internal error: unexpected read error\n"},
      {EngineErrorKind::precondition_failed("x"), http::status::internal_server_error,
       Code::StorageRead, "internal error: unexpected read error\n"},
      {EngineErrorKind::quota_exceeded({}), http::status::internal_server_error, Code::StorageRead,
       "internal error: unexpected read error\n"},
  };
  for (const auto& c : cases) {
    const HandlerOutcome out = read_error_response(c.error);
    EXPECT_EQ(out.response.result(), c.status) << c.error.name();
    EXPECT_EQ(out.body(), c.body) << c.error.name();
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
    EXPECT_EQ(out.next.error.code, c.reason) << c.error.name();
    // Retry-After "1" is expected only on 503 rows; for the others the missing field reads as an
    // empty string.
    const bool busy = c.status == http::status::service_unavailable;
    EXPECT_EQ(out.response[http::field::retry_after], busy ? "1" : "") << c.error.name();
  }
}

}  // namespace
}  // namespace quarnel_core::server
