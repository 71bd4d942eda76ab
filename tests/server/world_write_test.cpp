/*
 * Drives the HTTP write path for worlds through a WorldHarness: PUT creates or replaces a world,
 * POST appends to one that exists, and each refusal is checked for its status, body, headers and
 * pipeline error. Each test builds its own harness, so the world counter, storage use and listen
 * replay ring start empty, and HarnessOptions must set limits before the harness is built. Tests
 * read the shared engine state through harness.state() to confirm what a write changed or left
 * alone. The checks also pin an order: the token tier is checked before headers are read, and
 * preconditions before a POST looks for its world. The last tests cover write_error_response row
 * by row and the trace lines a write prints.
 */
#include "server/http/world_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "failing_vfs.hpp"
#include "server/descriptor_refusals.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::HarnessOptions;
using test_harness::header_pairs;
using test_harness::WorldHarness;
using ::testing::MatchesRegex;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One body serves every tier refusal, whether the world needed Write or WriteApprove; only the
// pipeline error tells the two apart.
constexpr const char* kWriteRefusal =
    "auth required: write requires token; system worlds need approve token\n";

// The first PUT on a missing world answers 201 with a Location. The second answers 200 with none
// and a new tag, and a GET then shows the tag of the last write.
TEST(WorldWrite, PutCreatesThenReplaces) {
  WorldHarness harness;
  const HandlerOutcome created = harness.put("home/a", "hello");
  EXPECT_EQ(created.response.result(), http::status::created);
  EXPECT_EQ(created.next.kind, PipelineStage::Kind::CommittedWrite);
  EXPECT_EQ(created.next.status, http::status::created);
  EXPECT_EQ(created.response.body(), "");
  const Pairs headers = header_pairs(created.response);
  // ASSERT rather than EXPECT, since the three indexed reads below would run past the end of a
  // shorter list.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(headers[1].first, "ETag");
  // Persisted worlds are tagged "hmac-" followed by exactly 64 lowercase hex digits, inside
  // quotes.
  EXPECT_THAT(headers[1].second, MatchesRegex("\"hmac-[0-9a-f]{64}\""));
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"Location", "/home/a"}));

  const HandlerOutcome replaced = harness.put("home/a", "hello again");
  EXPECT_EQ(replaced.response.result(), http::status::ok);
  EXPECT_EQ(replaced.response.count(http::field::location), 0u);
  EXPECT_NE(replaced.response[http::field::etag], created.response[http::field::etag]);

  const HandlerOutcome read = harness.get("home/a");
  EXPECT_EQ(read.body(), "hello again");
  EXPECT_EQ(read.response[http::field::etag], replaced.response[http::field::etag]);
}

// A volatile world's tag starts with "sha256-" and is tied to the body. The same body written
// again still counts as a replace (200), not a create.
TEST(WorldWrite, VolatilePutAnswersWithABodyDigestTag) {
  WorldHarness harness;
  const HandlerOutcome first = harness.put("tmp/x", "abc");
  EXPECT_EQ(first.response.result(), http::status::created);
  EXPECT_EQ(first.response[http::field::etag],
            "\"sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(first.response[http::field::location], "/tmp/x");
  EXPECT_EQ(harness.put("tmp/x", "abc").response.result(), http::status::ok);
  // Volatile worlds are not counted among persisted worlds and use no storage.
  EXPECT_EQ(harness.state().world_count->load(), 0u);
  EXPECT_EQ(harness.state().storage_used->load(), 0u);
}

// The counter is read first rather than assumed zero. Only the 201 adds one; a replace and an
// append leave it as it was.
TEST(WorldWrite, WorldCounterGrowsOnlyForNewPersistedWorlds) {
  WorldHarness harness;
  const std::uint64_t before = harness.state().world_count->load();
  ASSERT_EQ(harness.put("home/a", "1").response.result(), http::status::created);
  ASSERT_EQ(harness.put("home/a", "2").response.result(), http::status::ok);
  ASSERT_EQ(harness.post("home/a", "3").response.result(), http::status::ok);
  EXPECT_EQ(harness.state().world_count->load(), before + 1);
}

// A space becomes %20 and '#' becomes %23, while the '/' between the parts stays literal.
TEST(WorldWrite, LocationEncodesThePath) {
  WorldHarness harness;
  const HandlerOutcome created = harness.put("home/a b#c", "x");
  EXPECT_EQ(created.response[http::field::location], "/home/a%20b%23c");
}

// All cases share one harness, so each allowed world is new when written and answers 201. Worlds
// under etc/ and var/ need WriteApprove, which the Write tier lacks. Read and Anon may write
// nowhere, not even under tmp/.
TEST(WorldWrite, AccessByTier) {
  WorldHarness harness;
  static const struct {
    const char* world;
    TokenTier tier;
    bool allowed;
    AuthNeed need;
  } cases[] = {
      {"home/a", TokenTier::Write, true, AuthNeed::Write},
      {"etc/a", TokenTier::Write, false, AuthNeed::WriteApprove},
      {"var/log/x", TokenTier::Write, false, AuthNeed::WriteApprove},
      {"etc/a", TokenTier::Approve, true, AuthNeed::WriteApprove},
      {"var/log/deletes", TokenTier::Approve, true, AuthNeed::WriteApprove},
      {"home/b", TokenTier::Read, false, AuthNeed::Write},
      {"home/b", TokenTier::Anon, false, AuthNeed::Write},
      {"tmp/b", TokenTier::Anon, false, AuthNeed::Write},
  };
  for (const auto& c : cases) {
    // {} sends no extra headers; the tier is the fourth argument.
    const HandlerOutcome out = harness.put(c.world, "x", {}, c.tier);
    if (c.allowed) {
      EXPECT_EQ(out.response.result(), http::status::created) << c.world;
      // An allowed case has nothing left to check, so the refusal checks below are skipped.
      continue;
    }
    EXPECT_EQ(out.response.result(), http::status::unauthorized) << c.world;
    EXPECT_EQ(out.response.body(), kWriteRefusal);
    EXPECT_EQ(out.response[http::field::www_authenticate], "Bearer realm=\"quarnel\"");
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
    // The error carries the AuthNeed, which tells a Write refusal from a WriteApprove one where
    // the body cannot.
    EXPECT_EQ(out.next.error, PipelineError::auth(c.need)) << c.world;
    // A refused POST is refused the same way, before it looks for the world.
    EXPECT_EQ(harness.post(c.world, "x", {}, c.tier).response.result(), http::status::unauthorized);
  }
}

// A Content-Type is stored with leading and trailing spaces and tabs removed. If it is missing,
// blank, or holds a byte above ASCII (the UTF-8 'é' here), application/octet-stream is stored
// instead.
TEST(WorldWrite, ContentTypeIsTrimmedOrDefaulted) {
  WorldHarness harness;
  static const struct {
    const char* world;
    std::optional<std::string> given;
    const char* stored;
  } cases[] = {
      {"home/none", std::nullopt, "application/octet-stream"},
      {"home/blank", " \t ", "application/octet-stream"},
      {"home/html", "  text/html\t", "text/html"},
      {"home/high", "text/caf\xc3\xa9", "application/octet-stream"},
  };
  // Each case writes its own world, so every PUT is a create and must answer 201.
  for (const auto& c : cases) {
    Pairs headers;
    if (c.given) headers.emplace_back("Content-Type", *c.given);
    ASSERT_EQ(harness.put(c.world, "x", headers).response.result(), http::status::created);
    EXPECT_EQ(harness.get(c.world).response[http::field::content_type], c.stored) << c.world;
  }
}

// Cache-Control is kept without being listed; other headers are kept only if named in
// persist_headers. The option "x-custom" matches the header sent as "X-Custom", while X-Other and
// Set-Cookie are dropped.
TEST(WorldWrite, StoresTheCollectedHeaders) {
  HarnessOptions options;
  options.persist_headers = "x-custom";
  WorldHarness harness(options);
  ASSERT_EQ(harness
                .put("home/a", "x",
                     {{"Cache-Control", "no-store"},
                      {"X-Custom", "1"},
                      {"X-Other", "2"},
                      {"Set-Cookie", "a=b"}})
                .response.result(),
            http::status::created);
  // The stored headers are looked up by lowercase name on the read.
  const Response read = harness.get("home/a").response;
  EXPECT_EQ(read["cache-control"], "no-store");
  EXPECT_EQ(read["x-custom"], "1");
  EXPECT_EQ(read.count("x-other"), 0u);
  EXPECT_EQ(read.count("set-cookie"), 0u);
}

// Four refusals and successes in a row: a stale If-Match fails; If-None-Match "*" fails on an
// existing world; the current tag succeeds; "*" passes on a missing world. The final GET shows
// "v2", so neither failed write stored anything.
TEST(WorldWrite, PreconditionsAreCheckedUnderTheLock) {
  WorldHarness harness;
  const std::string etag = std::string(harness.put("home/a", "v1").response[http::field::etag]);

  // No real tag can match "\"hmac-0\"", since persisted tags carry 64 hex digits.
  const HandlerOutcome stale = harness.put("home/a", "v2", {{"If-Match", "\"hmac-0\""}});
  EXPECT_EQ(stale.response.result(), http::status::precondition_failed);
  EXPECT_EQ(stale.response.body(), "precondition failed: If-Match did not match current ETag\n");
  EXPECT_EQ(stale.next.error.code, PipelineError::Code::PreconditionFailed);

  const HandlerOutcome exists = harness.put("home/a", "v2", {{"If-None-Match", "*"}});
  EXPECT_EQ(exists.response.result(), http::status::precondition_failed);
  EXPECT_EQ(exists.response.body(), "precondition failed: If-None-Match matched current ETag\n");

  EXPECT_EQ(harness.put("home/a", "v2", {{"If-Match", etag}}).response.result(), http::status::ok);
  EXPECT_EQ(harness.put("home/new", "v", {{"If-None-Match", "*"}}).response.result(),
            http::status::created);
  // If-Match "*" needs a world to exist, so on a missing world it fails rather than creating one.
  EXPECT_EQ(harness.put("home/other", "v", {{"If-Match", "*"}}).response.result(),
            http::status::precondition_failed);
  EXPECT_EQ(harness.get("home/a").body(), "v2");
}

// Dropping a condition the server cannot read would turn the write into a blind overwrite.
TEST(WorldWrite, UnreadableConditionIsRefusedAndWritesNothing) {
  WorldHarness harness;
  const std::string etag = std::string(harness.put("home/a", "kept").response[http::field::etag]);
  // Each value would stop the write if it were read; dropped, nothing would.
  const std::pair<const char*, std::string> headers[] = {{"If-Match", "\"x{}\""},
                                                         {"If-None-Match", "*{}"}};
  // Control bytes, DEL, and bytes with the high bit set; each falls outside the visible ASCII
  // range, and none is a tab.
  const char* bytes[] = {"\x01", "\x1f", "\x7f", "\x80", "\xff"};
  for (const RequestVerb verb : {RequestVerb::Put, RequestVerb::Post}) {
    for (const auto& [name, pattern] : headers) {
      for (const char* byte : bytes) {
        // The byte takes the place of "{}": "\"x{}\"" with "\x01" becomes a quote, x, byte 1 and a
        // quote.
        std::string bad = pattern;
        bad.replace(bad.find("{}"), 2, byte);
        // Alone, after a readable occurrence that would let it through, and before one.
        const Pairs sent[] = {
            {{name, bad}}, {{name, etag}, {name, bad}}, {{name, bad}, {name, "\"y\""}}};
        // 2 verbs, 2 headers, 5 bytes and 3 placements make 60 requests. Each must be refused 400,
        // naming the header, even when another occurrence of that header could be read.
        for (const Pairs& lines : sent) {
          // The byte is cast to unsigned char so the label shows, for example, 255 for "\xff"
          // rather than a negative number.
          SCOPED_TRACE(std::string(request_verb_name(verb)) + " " + name + " " +
                       std::to_string(static_cast<unsigned char>(byte[0])) + " lines " +
                       std::to_string(lines.size()));
          const HandlerOutcome out =
              harness.request(verb, "home/a", TokenTier::Write, "changed", lines);
          EXPECT_EQ(out.response.result(), http::status::bad_request);
          EXPECT_EQ(out.response.body(), "bad request: " + std::string(name) +
                                             " holds a byte outside visible ASCII and tab\n");
          EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
          EXPECT_EQ(out.next.status, http::status::bad_request);
          EXPECT_EQ(out.next.error, PipelineError::header_unreadable(name));
        }
      }
    }
  }
  // The world keeps its body and its tag, so none of the 60 refused requests wrote anything.
  const HandlerOutcome read = harness.get("home/a");
  EXPECT_EQ(read.body(), "kept");
  EXPECT_EQ(read.response[http::field::etag], etag);
  // Nor is a world created behind a condition that could not be read.
  EXPECT_EQ(harness.put("home/new", "x", {{"If-Match", "\"x\x01\""}}).response.result(),
            http::status::bad_request);
  // The refused PUT did not create the world as a side effect.
  EXPECT_EQ(harness.get("home/new").response.result(), http::status::not_found);
  // A caller who may not write learns only that.
  EXPECT_EQ(
      harness.put("home/a", "x", {{"If-Match", "\"x\x01\""}}, TokenTier::Read).response.result(),
      http::status::unauthorized);
  // Even with an unreadable header, a caller the tier refuses gets 401 and not 400. This holds
  // here for a system world at the harness's default tier, which AccessByTier shows lacks
  // WriteApprove.
  EXPECT_EQ(harness.post("etc/a", "x", {{"If-None-Match", "*\x80"}}).response.result(),
            http::status::unauthorized);
}

// Every occurrence of a condition counts, as one list: a second "*" still guards the world.
TEST(WorldWrite, RepeatedConditionHeadersJoinIntoOneList) {
  WorldHarness harness;
  const std::string etag = std::string(harness.put("home/a", "kept").response[http::field::etag]);
  // The first tag matches nothing, but the "*" in the second line still matches the existing
  // world, so the write fails.
  const HandlerOutcome guarded =
      harness.put("home/a", "changed", {{"If-None-Match", "\"other\""}, {"If-None-Match", "*"}});
  EXPECT_EQ(guarded.response.result(), http::status::precondition_failed);
  EXPECT_EQ(harness.get("home/a").body(), "kept");
  // Either occurrence of If-Match may name the current tag.
  EXPECT_EQ(harness.put("home/a", "changed", {{"If-Match", "\"other\""}, {"If-Match", etag}})
                .response.result(),
            http::status::ok);
  // The If-Match write succeeded through its second line, so the body changed.
  EXPECT_EQ(harness.get("home/a").body(), "changed");
}

// The limit caps the world's size after the write, not the body alone. For PUT, 9 bytes is refused
// and 8 is created. For POST, the existing 5 plus 4 makes 9 and is refused, while 5 plus 3 makes 8
// and passes.
TEST(WorldWrite, PutAndPostOverTheWorldLimitAreTooLarge) {
  HarnessOptions options;
  options.max_world_bytes = 8;
  WorldHarness harness(options);
  static const struct {
    RequestVerb verb;
    const char* world;
    const char* existing;  // nullptr: no world before the write
    const char* over;      // one byte more than the limit allows
    const char* fits;      // exactly the limit
    http::status fit_status;
  } cases[] = {
      {RequestVerb::Put, "home/put", nullptr, "123456789", "12345678", http::status::created},
      {RequestVerb::Post, "home/post", "12345", "6789", "678", http::status::ok},
  };
  for (const auto& c : cases) {
    const std::string verb(request_verb_name(c.verb));
    if (c.existing != nullptr) {
      ASSERT_EQ(harness.put(c.world, c.existing).response.result(), http::status::created) << verb;
    }
    // For the PUT case, the later fitting request answers 201, so the refused one did not create
    // the world.
    const HandlerOutcome out = harness.request(c.verb, c.world, TokenTier::Write, c.over);
    EXPECT_EQ(out.response.result(), http::status::payload_too_large) << verb;
    EXPECT_EQ(out.response.body(), "payload too large: max bytes 8\n") << verb;
    EXPECT_EQ(out.next.error.code, PipelineError::Code::PayloadTooLarge) << verb;
    EXPECT_EQ(harness.request(c.verb, c.world, TokenTier::Write, c.fits).response.result(),
              c.fit_status)
        << verb;
  }
}

// The memory limit of 10 covers all volatile worlds together and is reported instead of the larger
// world limit. tmp/a takes 6 bytes; a second 6 would make 12, and appending 5 to tmp/a would make
// 11.
TEST(WorldWrite, VolatileMemoryQuotaAnswersTooLargeWithTheMemoryLimit) {
  HarnessOptions options;
  options.max_world_bytes = 100;
  options.max_memory_bytes = 10;
  WorldHarness harness(options);
  EXPECT_EQ(harness.put("tmp/a", "123456").response.result(), http::status::created);
  const HandlerOutcome put = harness.put("tmp/b", "123456");
  EXPECT_EQ(put.response.result(), http::status::payload_too_large);
  EXPECT_EQ(put.response.body(), "payload too large: max bytes 10\n");
  const HandlerOutcome post = harness.post("tmp/a", "12345");
  EXPECT_EQ(post.response.result(), http::status::payload_too_large);
  EXPECT_EQ(post.response.body(), "payload too large: max bytes 10\n");
  EXPECT_EQ(harness.get("tmp/a").body(), "123456");
}

// Quota 100 with 90 in use. A new 30-byte world would bring the total to 120, so the server needs
// 120 - 100 = 20 more bytes, and this figure is reported in the body and in x-storage-needed.
TEST(WorldWrite, StorageQuotaRefusesWithUsageHeaders) {
  HarnessOptions options;
  options.max_storage_bytes = 100;
  WorldHarness harness(options);
  ASSERT_EQ(harness.put("home/filler", std::string(70, 'f')).response.result(),
            http::status::created);
  ASSERT_EQ(harness.put("home/b", std::string(20, 'b')).response.result(), http::status::created);
  ASSERT_EQ(harness.state().storage_used->load(), 90u);

  const HandlerOutcome refused = harness.put("home/new", std::string(30, 'n'));
  EXPECT_EQ(refused.response.result(), http::status::insufficient_storage);
  EXPECT_EQ(refused.response.body(),
            "storage quota exceeded: current 90 bytes, quota 100 bytes, need 20 more bytes\n");
  // Compares the full list in order: Content-Type, then usage, quota and needed.
  EXPECT_EQ(header_pairs(refused.response), (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"x-storage-usage", "90"},
                                                   {"x-storage-quota", "100"},
                                                   {"x-storage-needed", "20"}}));
  EXPECT_EQ(refused.next.error.code, PipelineError::Code::QuotaExceeded);
  // The refused write neither counts storage nor leaves a world behind.
  EXPECT_EQ(harness.state().storage_used->load(), 90u);
  EXPECT_EQ(harness.get("home/new").response.result(), http::status::not_found);

  // Replacing 20 bytes by 30 lands exactly on the quota.
  EXPECT_EQ(harness.put("home/b", std::string(30, 'b')).response.result(), http::status::ok);
  // 90 - 20 + 30 = 100, which equals the quota and is allowed. One more byte would need 1 byte.
  EXPECT_EQ(harness.state().storage_used->load(), 100u);
  const HandlerOutcome append = harness.post("home/b", "x");
  EXPECT_EQ(append.response.result(), http::status::insufficient_storage);
  EXPECT_EQ(append.response["x-storage-needed"], "1");
  // A smaller body gives storage back.
  EXPECT_EQ(harness.put("home/filler", std::string(64, 'f')).response.result(), http::status::ok);
  // Shrinking filler from 70 to 64 frees 6 bytes: 100 - 6 = 94.
  EXPECT_EQ(harness.state().storage_used->load(), 94u);
}

// POST appends the body but keeps the Content-Type and Cache-Control set by the PUT, ignoring the
// POST's own Content-Type. Its answer has no Location.
TEST(WorldWrite, PostAppendsAndKeepsTheWorldsMetadata) {
  WorldHarness harness;
  ASSERT_EQ(harness.put("home/a", "ab", {{"Content-Type", "text/x"}, {"Cache-Control", "no-cache"}})
                .response.result(),
            http::status::created);
  const HandlerOutcome appended = harness.post("home/a", "cd", {{"Content-Type", "text/y"}});
  EXPECT_EQ(appended.response.result(), http::status::ok);
  EXPECT_EQ(appended.next.kind, PipelineStage::Kind::CommittedWrite);
  EXPECT_EQ(appended.response.body(), "");
  EXPECT_EQ(header_pairs(appended.response).size(), 2u);  // Content-Type, ETag
  EXPECT_THAT(std::string(appended.response[http::field::etag]),
              MatchesRegex("\"hmac-[0-9a-f]{64}\""));

  const HandlerOutcome read_out = harness.get("home/a");
  const Response& read = read_out.response;
  EXPECT_EQ(read_out.body(), "abcd");
  EXPECT_EQ(read[http::field::content_type], "text/x");
  EXPECT_EQ(read["cache-control"], "no-cache");
  EXPECT_EQ(read[http::field::etag], appended.response[http::field::etag]);
  // Storage counts the appended total, 2 + 2 = 4 bytes.
  EXPECT_EQ(harness.state().storage_used->load(), 4u);

  // An empty append still records an event: the tag moves.
  const HandlerOutcome empty = harness.post("home/a", "");
  EXPECT_EQ(empty.response.result(), http::status::ok);
  EXPECT_NE(empty.response[http::field::etag], appended.response[http::field::etag]);
}

// After "a" and then "bc", the tag equals the one a PUT of "abc" gets in
// VolatilePutAnswersWithABodyDigestTag, so it covers the whole body and not just the append.
TEST(WorldWrite, PostToVolatileWorldTagsTheWholeBody) {
  WorldHarness harness;
  ASSERT_EQ(harness.put("tmp/a", "a").response.result(), http::status::created);
  const HandlerOutcome appended = harness.post("tmp/a", "bc");
  EXPECT_EQ(appended.response.result(), http::status::ok);
  EXPECT_EQ(appended.response[http::field::etag],
            "\"sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

// A POST to a missing world answers 404 for both persisted and volatile worlds. With an If-Match
// it answers 412 instead, so the precondition is checked before the world is looked up.
TEST(WorldWrite, PostNeedsAnExistingWorldAndChecksPreconditionsFirst) {
  WorldHarness harness;
  for (const char* world : {"home/missing", "tmp/missing"}) {
    const HandlerOutcome missing = harness.post(world, "x");
    EXPECT_EQ(missing.response.result(), http::status::not_found) << world;
    EXPECT_EQ(missing.response.body(), "world not found\n");
    EXPECT_EQ(missing.next.error.code, PipelineError::Code::NotFound);
    EXPECT_EQ(harness.post(world, "x", {{"If-Match", "\"hmac-1\""}}).response.result(),
              http::status::precondition_failed)
        << world;
  }
}

// Only the PUT and POST that succeeded are published. The failed precondition adds no event, so
// exactly two are expected, in order and with rising seq.
TEST(WorldWrite, SuccessfulWritesPublishChanges) {
  WorldHarness harness;
  const std::string put_tag = std::string(harness.put("home/a", "1").response[http::field::etag]);
  const std::string post_tag = std::string(harness.post("home/a", "2").response[http::field::etag]);
  ASSERT_EQ(harness.put("home/a", "3", {{"If-Match", "\"nope\""}}).response.result(),
            http::status::precondition_failed);
  ReplayRing& replay = harness.state().listen_hub->replay;
  // The events are copied while the replay mutex is held, and the checks then read that copy.
  runtime::ScopedLock lock(replay.mutex);
  const std::deque<ListenEvent> events = replay.events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].path, "/home/a");
  EXPECT_EQ(events[0].kind, WriteKind::Put);
  // Events store the tag without the quotes that the ETag header carries.
  EXPECT_EQ("\"" + events[0].etag + "\"", put_tag);
  EXPECT_EQ(events[1].kind, WriteKind::Post);
  EXPECT_EQ("\"" + events[1].etag + "\"", post_tag);
  EXPECT_LT(events[0].seq, events[1].seq);
}

TEST(WorldWrite, AFullDiskIsAnsweredInsufficientStorageFromItsFirstFailure) {
  // Declared before the harness, so it is destroyed after it; locals are destroyed in reverse
  // order.
  test_support::FailingVfs vfs;  // outlives the harness's connections
  WorldHarness harness;
  ASSERT_EQ(harness.put("home/kept", "kept").response.result(), http::status::created);
  // The disk fills while a new world's shared-memory index grows, which SQLite reports as an
  // I/O error.
  constexpr int kIoErrShmSize = 10 | (19 << 8);
  // Fails the shared-memory mapping step with errno ENOSPC. Both new worlds must then get the
  // disk-full answer, the first failure as well as the second.
  vfs.arm({test_support::VfsStep::ShmMap, kIoErrShmSize, ENOSPC, ""});
  for (const char* world : {"home/first", "home/second"}) {
    const HandlerOutcome refused = harness.put(world, "body");
    EXPECT_EQ(refused.response.result(), http::status::insufficient_storage) << world;
    EXPECT_EQ(refused.response.body(), "insufficient storage: disk full\n") << world;
  }
  // A positive count shows the armed step was actually reached, so the 507s came from the injected
  // failure.
  EXPECT_GT(vfs.failures(), 0);
  vfs.disarm();
  EXPECT_EQ(harness.get("home/first").response.result(), http::status::not_found);
  EXPECT_EQ(harness.put("home/first", "body").response.result(), http::status::created);
  // home/kept and the later home/first make 2. Neither failed write was counted.
  EXPECT_EQ(harness.state().world_count->load(), 2u);
}

// Each EngineErrorKind maps to one status, pipeline code and body. Several kinds share a body:
// busy and shutting_down, and invalid_path and append_only. Every response is text/plain.
TEST(WriteErrorResponse, EveryRowOfTheTable) {
  using Code = PipelineError::Code;
  static const struct {
    EngineErrorKind error;
    http::status status;
    Code reason;
    const char* body;
  } cases[] = {
      {EngineErrorKind::not_found(), http::status::not_found, Code::NotFound, "world not found\n"},
      {EngineErrorKind::payload_too_large(42), http::status::payload_too_large,
       Code::PayloadTooLarge, "payload too large: max bytes 42\n"},
      {EngineErrorKind::precondition_failed("If-Match requires an existing world"),
       http::status::precondition_failed, Code::PreconditionFailed,
       "precondition failed: If-Match requires an existing world\n"},
      {EngineErrorKind::storage_busy(), http::status::service_unavailable, Code::StorageWriteAudit,
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::shutting_down(), http::status::service_unavailable, Code::StorageWriteAudit,
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::out_of_descriptors(), http::status::service_unavailable,
       Code::StorageWriteAudit, kOutOfDescriptorsText.data()},
      {EngineErrorKind::storage_full(), http::status::insufficient_storage,
       Code::InsufficientStorage, "insufficient storage: disk full\n"},
      {EngineErrorKind::storage(), http::status::internal_server_error, Code::StorageRead,
       "internal error: storage failure\n"},
      {EngineErrorKind::subscription_limit(), http::status::internal_server_error,
       Code::StorageWriteAudit, "internal error: unexpected write subscription limit\n"},
      {EngineErrorKind::internal("write permit gate mismatch"), http::status::internal_server_error,
       Code::StorageWriteAudit, "internal error: write permit gate mismatch\n"},
      {EngineErrorKind::invalid_path(), http::status::internal_server_error,
       Code::StorageWriteAudit, "internal error: invalid world reached write adapter\n"},
      {EngineErrorKind::append_only(), http::status::internal_server_error, Code::StorageWriteAudit,
       "internal error: invalid world reached write adapter\n"},
  };
  for (const auto& c : cases) {
    const HandlerOutcome out = write_error_response(c.error);
    EXPECT_EQ(out.response.result(), c.status) << c.error.name();
    EXPECT_EQ(out.response.body(), c.body) << c.error.name();
    EXPECT_EQ(out.response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
    EXPECT_EQ(out.next.status, c.status);
    EXPECT_EQ(out.next.error.code, c.reason) << c.error.name();
    // Retry-After "1" is expected exactly on the 503 rows; the other rows expect an empty value.
    const bool busy = c.status == http::status::service_unavailable;
    EXPECT_EQ(out.response[http::field::retry_after], busy ? "1" : "") << c.error.name();
  }
  // Checked outside the table, because its pipeline error is compared whole, AuthNeed included,
  // not just by code.
  const HandlerOutcome unauthorized =
      write_error_response(EngineErrorKind::unauthorized(AuthNeed::WriteApprove));
  EXPECT_EQ(unauthorized.response.result(), http::status::unauthorized);
  EXPECT_EQ(unauthorized.response.body(), kWriteRefusal);
  EXPECT_EQ(unauthorized.next.error, PipelineError::auth(AuthNeed::WriteApprove));

  // The needed figure never goes below zero.
  const HandlerOutcome quota =
      write_error_response(EngineErrorKind::quota_exceeded(QuotaError{5, 10, 7}));
  // For these three figures the header reads "0" rather than a negative number.
  EXPECT_EQ(quota.response["x-storage-needed"], "0");
}

// With tracing on, a persisted PUT prints four lines to stderr, in this order: lock_acquired,
// quota_check with used and quota, sqlite_committed with a tag prefix, and notify_sent. Without
// tracing it prints nothing.
TEST(WorldWrite, TraceShowsTheWriteSteps) {
  HarnessOptions options;
  options.max_storage_bytes = 500;
  WorldHarness harness(options);
  ::testing::internal::CaptureStderr();
  const HandlerOutcome out =
      harness.request(RequestVerb::Put, "home/a", TokenTier::Write, "abc", {},
                      /*trace_enabled=*/true);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.response.result(), http::status::created);
  // Skips the opening quote and takes 16 characters: "hmac-" plus the first 11 hex digits of the
  // tag.
  const std::string tag = std::string(out.response[http::field::etag]).substr(1, 16);
  EXPECT_THAT(printed, MatchesRegex("\\[req-1   \\+ *[0-9]+\\.[0-9]{3}ms\\]   aux            "
                                    "lock_acquired\n"
                                    "\\[req-1 .*aux            quota_check used=0 quota=500\n"
                                    "\\[req-1 .*aux            sqlite_committed etag=" +
                                    tag +
                                    "\n"
                                    "\\[req-1 .*aux            notify_sent\n"));

  ::testing::internal::CaptureStderr();
  harness.request(RequestVerb::Put, "home/a", TokenTier::Write, "abc");
  // The same request without the trace flag writes nothing to stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quarnel_core::server
