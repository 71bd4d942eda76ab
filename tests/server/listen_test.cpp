/*
 * Tests the listen feature from the wire format up to the real server. It checks how a write event
 * or a lag notice is written as a server-sent event, how Last-Event-ID becomes a replay cursor,
 * and which answer each engine error gets. StreamHarness owns a broadcast channel, a shutdown flag
 * and one permit, and drives a stream's next() on its own io_context over a subscription built by
 * hand. A clock that only tests move paces the writes. The last group runs the real router in a
 * ListenServer and reads answers with StreamClient.
 */
#include "server/http/listen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "path.hpp"
#include "runtime/broadcast_channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch_channel.hpp"
#include "server/descriptor_refusals.hpp"
#include "server/http/serve.hpp"
#include "server/startup.hpp"
#include "sse_stream.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::SseMessage;
using test_support::SseReader;

// Upper bound on every wait for the loop or a socket, so a hung stream fails a test rather than
// stalling it.
constexpr auto kMaxTestWait = 10s;

// Parses a world path, throwing so that a mistyped path in a test fails at once.
WorldPath world(std::string_view text) {
  auto parsed = WorldPath::parse(std::string(text));
  if (!parsed) throw std::runtime_error("bad world path in test");
  return std::move(*parsed);
}

// ---- The wire form of events ---------------------------------------------------------------

TEST(ListenSseEvent, LinesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    ListenSseEvent event;
    std::string wire;
  };
  // Each item is the event name, then the id (the sequence number) unless it is a lag notice, then
  // one data line per field. The etag line is left out when the tag is empty, as for delete.
  const Case cases[] = {
      {"put with entity tag",
       listen_sse_event(
           ListenStreamItem::Event{world("home/notes"), "\"hmac-ab\"", 7, WriteKind::Put}),
       "event: put\nid: 7\ndata: path: /home/notes\ndata: method: PUT\ndata: etag: "
       "\"hmac-ab\"\n\n"},
      {"post",
       listen_sse_event(ListenStreamItem::Event{world("tmp/log"), "\"v-1\"", 12, WriteKind::Post}),
       "event: post\nid: 12\ndata: path: /tmp/log\ndata: method: POST\ndata: etag: \"v-1\"\n\n"},
      {"delete has no etag line",
       listen_sse_event(ListenStreamItem::Event{world("home/a"), "", 3, WriteKind::Delete}),
       "event: delete\nid: 3\ndata: path: /home/a\ndata: method: DELETE\n\n"},
      {"lag has no id line", listen_sse_event(ListenStreamItem::Lagged{3}),
       "event: lag\ndata: missed: 3\n\n"},
      {"largest sequence number",
       listen_sse_event(
           ListenStreamItem::Event{world("home/a"), "", UINT64_MAX, WriteKind::Delete}),
       "event: delete\nid: 18446744073709551615\ndata: path: /home/a\ndata: method: DELETE\n\n"},
  };
  for (const Case& c : cases) {
    // Starting from text already there shows that append_sse_event adds to the string rather than
    // replacing it.
    std::string out = "before|";
    append_sse_event(out, c.event);
    EXPECT_EQ(out, "before|" + c.wire) << c.name;
  }
}

TEST(ListenSseEvent, ReadsBackThroughTheEventStreamRules) {
  std::string wire;
  append_sse_event(wire, listen_sse_event(ListenStreamItem::Event{world("home/notes"), "\"e\"", 7,
                                                                  WriteKind::Put}));
  append_sse_event(wire, listen_sse_event(ListenStreamItem::Lagged{2}));
  SseReader reader;
  // Data lines are joined with newlines, and the lag message has no id at all rather than an empty
  // one.
  const std::vector<SseMessage> messages = reader.feed(wire);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].event, "put");
  EXPECT_EQ(messages[0].id, "7");
  EXPECT_EQ(messages[0].data, "path: /home/notes\nmethod: PUT\netag: \"e\"");
  EXPECT_EQ(messages[1].event, "lag");
  EXPECT_EQ(messages[1].id, std::nullopt);
  EXPECT_EQ(messages[1].data, "missed: 2");
}

// ---- The cursor ----------------------------------------------------------------------------

TEST(ListenCursor, LastEventIdValues) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> cursor;
  };
  // Blanks and tabs around the number and one leading '+' are allowed, and leading zeros still
  // read as decimal. Any minus sign, a second sign, inner blanks, other characters, or a value
  // above 2^64-1 gives no cursor.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"  7 ", 7},
      {"\t+7\t", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"+-7", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"7a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_listen_cursor(c.value), c.cursor) << "'" << c.value << "'";
  }
}

TEST(ListenCursor, OnlyTheFirstVisibleHeaderCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::uint64_t> cursor;
  };
  // Only the first Last-Event-ID value is parsed, and it must be visible ASCII, so a bad first
  // value hides a good second one.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {"5"}, 5},
      {"first of two", {"5", "9"}, 5},
      {"bad first hides a good second", {"x", "9"}, std::nullopt},
      {"control byte", {std::string("5\x01", 2)}, std::nullopt},
      {"byte above ASCII", {"5\xc3\xa9"}, std::nullopt},
  };
  for (const Case& c : cases) {
    http::fields headers;
    for (const std::string& v : c.values) headers.insert("Last-Event-ID", v);
    EXPECT_EQ(listen_cursor(headers), c.cursor) << c.name;
  }
}

// ---- The error table -----------------------------------------------------------------------

TEST(ListenErrorResponse, EveryKindHasItsRow) {
  using Code = EngineErrorKind::Code;
  struct Case {
    EngineErrorKind error;
    unsigned status;
    std::string body;
    bool retry_after;
  };
  // Unauthorized gets 401. A full limit, shutdown, busy storage and running out of descriptors get
  // 503 with Retry-After. Every other kind, not-found included, is a 500 with one shared body.
  const Case cases[] = {
      {EngineErrorKind::unauthorized(AuthNeed::Read), 401,
       "auth required: listen requires read token\n", false},
      {EngineErrorKind::subscription_limit(), 503, "too many listen connections\n", true},
      {EngineErrorKind::shutting_down(), 503, "listen temporarily unavailable\n", true},
      {EngineErrorKind::of(Code::StorageBusy), 503, "listen temporarily unavailable\n", true},
      {EngineErrorKind::out_of_descriptors(), 503, std::string(kOutOfDescriptorsText), true},
      {EngineErrorKind::of(Code::StorageFull), 500, "internal error: listen failed\n", false},
      {EngineErrorKind::of(Code::Storage), 500, "internal error: listen failed\n", false},
      {EngineErrorKind::not_found(), 500, "internal error: listen failed\n", false},
      {EngineErrorKind::internal("x"), 500, "internal error: listen failed\n", false},
  };
  for (const Case& c : cases) {
    const Response r = listen_error_response(c.error);
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    // Retry-After appears exactly once when expected, with the value 1, and not at all otherwise.
    EXPECT_EQ(r.count(http::field::retry_after), c.retry_after ? 1u : 0u) << c.body;
    if (c.retry_after) {
      EXPECT_EQ(r[http::field::retry_after], "1");
    }
  }
  // Only the 401 carries the Bearer challenge.
  EXPECT_EQ(listen_error_response(
                EngineErrorKind::unauthorized(AuthNeed::Read))[http::field::www_authenticate],
            "Bearer realm=\"quarnel\"");
}

// ---- The stream over a hand-made subscription ----------------------------------------------

// A subscription built from its parts, with the channel, the flag and the permits in reach.
struct StreamHarness {
  // The channel capacity sets how far a stream may fall behind before events are lost.
  explicit StreamHarness(std::size_t capacity = 8)
      : sender(runtime::make_broadcast<ListenEvent>(capacity)) {}

  // Takes the single permit, so a second live subscription in one harness throws. The receivers on
  // the channel and on the flag are made at this call.
  ListenSubscription subscribe(std::deque<ListenStreamItem> replay = {}, std::string pattern = "*",
                               std::uint64_t watermark = 0, bool cursor_given = false) {
    auto permit = permits->try_acquire();
    if (!permit) throw std::runtime_error("no permit left");
    return ListenSubscription{std::move(replay), std::move(pattern), sender.subscribe(), watermark,
                              cursor_given,      std::move(*permit), flag.subscribe()};
  }

  // Delete events carry an empty entity tag, which drops their etag line; every other kind gets a
  // fixed tag.
  void publish(std::string_view path, std::uint64_t seq, WriteKind kind = WriteKind::Put) {
    // Appended: g++ 12 -O3 reports a false -Wrestrict on "/" + std::string(path).
    std::string event_path = "/";
    event_path += path;
    sender.send(
        ListenEvent{std::move(event_path), kind == WriteKind::Delete ? "" : "\"e\"", seq, kind});
  }

  // The next piece, or nothing for the end; fails the test when none comes within the wait.
  std::optional<std::string> next(BodyStream& stream) {
    // The context is restarted because an earlier run left it stopped. run_for then drives the
    // stream until it yields a piece, ends, or the wait passes.
    auto piece = asio::co_spawn(io, stream.next(), asio::use_future);
    io.restart();
    io.run_for(kMaxTestWait);
    EXPECT_EQ(piece.wait_for(0s), std::future_status::ready);
    return piece.get();
  }

  // The events of the pieces until the stream ends, read by the event-stream rules.
  std::vector<SseMessage> drain(BodyStream& stream, std::size_t pieces_at_most = 64) {
    SseReader reader;
    // Bounded, so a stream that never ends fails the test instead of looping.
    for (std::size_t i = 0; i < pieces_at_most; ++i) {
      std::optional<std::string> piece = next(stream);
      if (!piece) return reader.messages();
      reader.feed(*piece);
    }
    ADD_FAILURE() << "the stream did not end";
    return reader.messages();
  }

  asio::io_context io;
  runtime::BroadcastSender<ListenEvent> sender;
  // The shutdown flag stays false until a test sends true.
  runtime::WatchSender<bool> flag = runtime::make_watch(false);
  // The single permit is taken by subscribe and is back once the stream ends or is destroyed.
  // Tests check this through available().
  std::shared_ptr<runtime::Semaphore> permits = runtime::Semaphore::create(1);
};

std::vector<std::string> ids_of(const std::vector<SseMessage>& messages) {
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  // Lag notices have no id, so they are listed as event:data, for example "lag:missed: 2".
  for (const SseMessage& m : messages) ids.push_back(m.id ? *m.id : m.event + ":" + m.data);
  return ids;
}

ListenStreamItem replayed(std::string_view path, std::uint64_t seq) {
  return ListenStreamItem{ListenStreamItem::Event{world(path), "\"e\"", seq, WriteKind::Put}};
}

TEST(ListenEventStream, ReplaysThenSkipsLiveCopiesUpToTheWatermark) {
  struct Case {
    const char* name;
    bool cursor_given;
    std::uint64_t watermark;
    std::vector<std::string> ids;
  };
  // With a cursor, live copies at or below the watermark (5 and 6) are skipped, and only 7 follows
  // the replay. Without one nothing is skipped, so 5 and 6 arrive twice.
  const Case cases[] = {
      // Events 5 and 6 were copied for replay and also reached the receiver.
      {"cursor given", true, 6, {"lag:missed: 2", "5", "6", "7"}},
      {"no cursor", false, 0, {"lag:missed: 2", "5", "6", "5", "6", "7"}},
  };
  for (const Case& c : cases) {
    StreamHarness harness;
    std::deque<ListenStreamItem> replay;
    replay.push_back(ListenStreamItem{ListenStreamItem::Lagged{2}});
    replay.push_back(replayed("home/a", 5));
    replay.push_back(replayed("home/b", 6));
    auto stream =
        listen_event_stream(harness.subscribe(std::move(replay), "*", c.watermark, c.cursor_given),
                            {.keepalive_interval = 1h});
    harness.publish("home/a", 5);
    harness.publish("home/b", 6);
    harness.publish("home/c", 7);
    harness.sender = runtime::make_broadcast<ListenEvent>(1);  // the engine's sender goes: End
    EXPECT_EQ(ids_of(harness.drain(*stream)), c.ids) << c.name;
    // The permit is back once the stream has ended on its own.
    EXPECT_EQ(harness.permits->available(), 1u) << c.name;
  }
}

TEST(ListenEventStream, LiveEventsFollowThePattern) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe({}, "/home/*"), {.keepalive_interval = 1h});
  harness.publish("home/a", 1);
  harness.publish("tmp/a", 2);
  harness.publish("home/a/b", 3, WriteKind::Delete);
  harness.publish("homework/x", 4);
  harness.sender = runtime::make_broadcast<ListenEvent>(1);
  const std::vector<SseMessage> got = harness.drain(*stream);
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].event, "delete");
  EXPECT_EQ(got[1].data, "path: /home/a/b\nmethod: DELETE");
}

// A reader that falls more than the channel's capacity behind loses the oldest events and is
// told how many; the sender never waited for it.
TEST(ListenEventStream, ASlowReaderIsToldWhatItMissed) {
  StreamHarness harness(4);
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = 1h});
  // Ten events go into a channel of four: 1 to 6 are lost and reported as one lag notice before 7
  // to 10.
  for (std::uint64_t seq = 1; seq <= 10; ++seq) harness.publish("tmp/a", seq);
  harness.sender = runtime::make_broadcast<ListenEvent>(1);
  EXPECT_EQ(ids_of(harness.drain(*stream)),
            (std::vector<std::string>{"lag:missed: 6", "7", "8", "9", "10"}));
}

TEST(ListenEventStream, ShutdownEndsTheStreamAndGivesThePermitBack) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = 1h});
  harness.publish("tmp/a", 1);
  // The first event is read so that the stream is in its live phase before the wait below.
  EXPECT_EQ(ids_of(SseReader().feed(harness.next(*stream).value())),
            (std::vector<std::string>{"1"}));
  // The permit stays taken while the stream is open.
  EXPECT_EQ(harness.permits->available(), 0u);

  // Waiting for the next event when the flag changes.
  auto piece = asio::co_spawn(harness.io, stream->next(), asio::use_future);
  harness.io.restart();
  // A short run shows that next() is still waiting when the flag changes.
  harness.io.run_for(20ms);
  ASSERT_EQ(piece.wait_for(0s), std::future_status::timeout);
  harness.flag.send_replace(true);
  harness.io.run_for(kMaxTestWait);
  ASSERT_EQ(piece.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(piece.get(), std::nullopt);
  EXPECT_EQ(harness.permits->available(), 1u);
  // Once ended, the stream keeps answering with the end.
  EXPECT_EQ(harness.next(*stream), std::nullopt);
}

TEST(ListenEventStream, ShutdownBeforeTheLivePhaseEndsAfterTheReplay) {
  StreamHarness harness;
  std::deque<ListenStreamItem> replay;
  replay.push_back(replayed("home/a", 5));
  auto stream = listen_event_stream(harness.subscribe(std::move(replay), "*", 5, true),
                                    {.keepalive_interval = 1h});
  harness.publish("home/b", 6);  // waiting in the channel, never sent
  harness.flag.send_replace(true);
  // The replay is still sent in full, but shutdown is honoured before any live event.
  EXPECT_EQ(ids_of(harness.drain(*stream)), (std::vector<std::string>{"5"}));
  EXPECT_EQ(harness.permits->available(), 1u);
}

TEST(ListenEventStream, ShutdownWinsOverEventsThatKeepComing) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = 1h});
  // The flag is already set when the event arrives, so the stream ends without sending it.
  harness.flag.send_replace(true);
  harness.publish("tmp/a", 1);
  EXPECT_EQ(harness.next(*stream), std::nullopt);
}

TEST(ListenEventStream, KeepaliveAfterSilenceThenEvents) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = 30ms});
  const auto start = std::chrono::steady_clock::now();
  // With no events, each interval of silence yields a comment piece, which event-stream readers
  // skip.
  EXPECT_EQ(harness.next(*stream), std::string(": keepalive\n\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(harness.next(*stream), std::string(": keepalive\n\n"));
  harness.publish("tmp/a", 1);
  EXPECT_EQ(ids_of(SseReader().feed(harness.next(*stream).value())),
            (std::vector<std::string>{"1"}));
}

TEST(ListenEventStream, KeepaliveSilenceStartsAgainAfterAnEvent) {
  constexpr auto kInterval = 200ms;
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = kInterval});
  // The event comes while the first silence is running, late in it.
  auto piece = asio::co_spawn(harness.io, stream->next(), asio::use_future);
  harness.io.restart();
  // This is 120 ms into the 200 ms silence.
  harness.io.run_for(kInterval * 3 / 5);
  ASSERT_EQ(piece.wait_for(0s), std::future_status::timeout);
  harness.publish("tmp/a", 1);
  harness.io.run_for(kMaxTestWait);
  ASSERT_EQ(piece.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ids_of(SseReader().feed(piece.get().value())), (std::vector<std::string>{"1"}));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(harness.next(*stream), std::string(": keepalive\n\n"));
  // The next keep-alive waits a whole interval from the event, not the 80 ms left of the first
  // silence.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kInterval);
}

TEST(ListenEventStream, ReleasingAnUnfinishedStreamGivesThePermitBack) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), {.keepalive_interval = 1h});
  EXPECT_EQ(harness.permits->available(), 0u);
  // Destroying the stream without reading it to its end returns the permit.
  stream.reset();
  EXPECT_EQ(harness.permits->available(), 1u);
}

// ---- Writes paced by the write interval ----------------------------------------------------

// The write interval is measured on a clock that moves only when a test moves it; the timer that
// ends an interval waits on the real clock and looks at this one again.
std::atomic<std::int64_t> g_listen_clock_ns{0};

// Presents g_listen_clock_ns as a time point from the epoch. It is shared by every test here, so
// tests only move it forward and measure from where it stands.
std::chrono::steady_clock::time_point listen_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_listen_clock_ns.load()));
}

void advance_listen_clock(std::chrono::steady_clock::duration by) {
  g_listen_clock_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

// Keep-alives are an hour away so they never interleave with the paced pieces.
ListenOptions paced(std::chrono::steady_clock::duration write_interval) {
  return {.keepalive_interval = 1h, .write_interval = write_interval, .clock = &listen_clock};
}

// Runs what is ready on the harness's loop without waiting for anything.
void poll(StreamHarness& harness) {
  // restart lets poll run after an earlier run stopped the context. poll never waits, so a timer
  // fires only if it is already due.
  harness.io.restart();
  harness.io.poll();
}

TEST(ListenEventStream, AnEventAfterAQuietIntervalIsWrittenAtOnce) {
  // Exactly one interval, a nanosecond more, and far more: each counts as quiet long enough.
  const std::chrono::nanoseconds quiets[] = {1h, 1h + 1ns, 5h};
  for (const std::chrono::nanoseconds quiet : quiets) {
    StreamHarness harness;
    auto stream = listen_event_stream(harness.subscribe(), paced(1h));
    // Nothing written yet: the first event leaves at once.
    harness.publish("tmp/a", 1);
    // poll is enough here, since nothing has to wait.
    auto first = asio::co_spawn(harness.io, stream->next(), asio::use_future);
    poll(harness);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(ids_of(SseReader().feed(first.get().value())), (std::vector<std::string>{"1"}));

    advance_listen_clock(quiet);
    auto piece = asio::co_spawn(harness.io, stream->next(), asio::use_future);
    poll(harness);
    ASSERT_EQ(piece.wait_for(0s), std::future_status::timeout);  // waiting for an event
    harness.publish("tmp/b", 2);
    poll(harness);
    ASSERT_EQ(piece.wait_for(0s), std::future_status::ready) << quiet.count();
    EXPECT_EQ(ids_of(SseReader().feed(piece.get().value())), (std::vector<std::string>{"2"}));
  }
}

// Events that come while the previous piece is less than an interval old wait for its end and
// then leave in one piece, each once and in order; a reader that fell behind meanwhile is told
// what it lost first.
TEST(ListenEventStream, EventsWithinTheIntervalLeaveTogetherWhenItEnds) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::uint64_t burst;  // events 2 .. 1 + burst, published within the interval
    std::vector<std::string> ids;
  };
  // With capacity 4, events 2 to 10 overfill the channel. Events 2 to 6 are lost and reported
  // first, then 7 to 10 leave in one piece.
  const Case cases[] = {
      {"burst", 8, 3, {"2", "3", "4"}},
      {"burst past the channel's capacity", 4, 9, {"lag:missed: 5", "7", "8", "9", "10"}},
  };
  constexpr auto kInterval = 20ms;
  for (const Case& c : cases) {
    StreamHarness harness(c.capacity);
    auto stream = listen_event_stream(harness.subscribe(), paced(kInterval));
    harness.publish("tmp/a", 1);
    EXPECT_EQ(ids_of(SseReader().feed(harness.next(*stream).value())),
              (std::vector<std::string>{"1"}))
        << c.name;

    auto piece = asio::co_spawn(harness.io, stream->next(), asio::use_future);
    // Polling before each publish lets the stream take each event while its piece is held.
    for (std::uint64_t seq = 2; seq <= 1 + c.burst; ++seq) {
      poll(harness);
      harness.publish("tmp/a", seq);
    }
    poll(harness);
    // The interval has not passed on the stream's clock, however long the test took.
    ASSERT_EQ(piece.wait_for(0s), std::future_status::timeout) << c.name;
    // Moving the clock a full interval lets the real-clock timer's recheck find the interval over.
    advance_listen_clock(kInterval);
    harness.io.restart();
    harness.io.run_for(kMaxTestWait);
    ASSERT_EQ(piece.wait_for(0s), std::future_status::ready) << c.name;
    EXPECT_EQ(ids_of(SseReader().feed(piece.get().value())), c.ids) << c.name;
  }
}

TEST(ListenEventStream, ShutdownWithinTheIntervalEndsTheStreamAtOnce) {
  StreamHarness harness;
  auto stream = listen_event_stream(harness.subscribe(), paced(1h));
  harness.publish("tmp/a", 1);
  EXPECT_EQ(ids_of(SseReader().feed(harness.next(*stream).value())),
            (std::vector<std::string>{"1"}));
  auto piece = asio::co_spawn(harness.io, stream->next(), asio::use_future);
  poll(harness);
  harness.publish("tmp/a", 2);
  poll(harness);
  // Event 2 is being held for the rest of the interval.
  ASSERT_EQ(piece.wait_for(0s), std::future_status::timeout);
  harness.flag.send_replace(true);
  harness.io.restart();
  harness.io.run_for(kMaxTestWait);
  ASSERT_EQ(piece.wait_for(0s), std::future_status::ready);
  // Shutdown ends the stream without sending the held event, and the permit comes back.
  EXPECT_EQ(piece.get(), std::nullopt);
  EXPECT_EQ(harness.permits->available(), 1u);
}

// ---- The handler and the stream through the real server ------------------------------------

constexpr std::string_view kReadToken = "read-token";
constexpr std::string_view kWriteToken = "write-token";

// By default there is no read token, keep-alive is an hour away, two listeners are allowed, and
// the production write interval applies.
struct ServerOptions {
  bool read_token = false;
  std::chrono::steady_clock::duration keepalive = 1h;
  std::chrono::steady_clock::duration header_timeout = 60s;
  std::uint64_t max_listen = 2;
  std::chrono::steady_clock::duration write_interval = kListenWriteInterval;
};

// What a client has read of one answer: the header once complete, the decoded body so far, and
// the body's events read by the event-stream rules.
class StreamClient {
 public:
  StreamClient(unsigned short port, const std::string& request) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket_, asio::buffer(request));
    // eager lets one put() go on from the header into the body, so body bytes show up as they
    // come.
    parser_.eager(true);
    // The body limit is lifted because an event stream may grow without bound.
    parser_.body_limit(boost::none);
  }

  // Reads until `done` holds; false when it did not within the wait or the server closed first.
  bool read_until(const std::function<bool(const StreamClient&)>& done,
                  std::chrono::steady_clock::duration wait = kMaxTestWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done(*this)) {
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
      std::array<char, 4096> buf;
      bool read = false;
      // The handler captures buf and read by reference, so it must have run before this loop
      // iteration ends.
      socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        read = true;
        // Any error, the server closing included, marks the client closed; the loop then returns
        // false unless done already holds.
        if (ec) closed_ = true;
        absorb(std::string_view(buf.data(), n));
      });
      io_.restart();
      io_.run_until(deadline);
      // When no read completed by the deadline, the pending read is cancelled and run to
      // completion, so its handler never touches buf after it is gone.
      if (!read) {
        socket_.cancel();
        io_.restart();
        io_.run();
      }
    }
    return true;
  }

  bool header_done() const { return parser_.is_header_done(); }
  bool body_done() const { return parser_.is_done(); }
  bool closed() const { return closed_; }
  const http::response<http::string_body>& response() const { return parser_.get(); }
  const SseReader& events() const { return sse_; }
  void close() { socket_.close(); }

 private:
  void absorb(std::string_view bytes) {
    raw_ += bytes;
    // Feeds buffered bytes to the parser and drops what it used. need_more waits for further
    // bytes, and a call that used nothing stops the loop rather than spinning.
    while (!raw_.empty() && !parser_.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser_.put(asio::buffer(raw_), ec);
      raw_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        ADD_FAILURE() << "not an answer: " << ec.message();
        closed_ = true;
        break;
      }
      if (used == 0) break;
    }
    const std::string& body = parser_.get().body();
    // The parser's body is the decoded content, growing as chunks arrive. Only the part not yet
    // given to the event reader is fed, tracked by body_seen_.
    if (body.size() > body_seen_) {
      sse_.feed(std::string_view(body).substr(body_seen_));
      body_seen_ = body.size();
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  http::response_parser<http::string_body> parser_;
  std::string raw_;
  std::size_t body_seen_ = 0;
  bool closed_ = false;
  SseReader sse_;
};

// Host is included because HTTP/1.1 requires it.
std::string get_request(const std::string& target, const std::string& headers = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// The real router (world pipeline and listen route) over an engine with two listener permits and
// four retained events, served on 127.0.0.1; stopping sets the engine's shutdown flag first, as
// the program's interrupt does.
class ListenServer {
 public:
  explicit ListenServer(const ServerOptions& options = {}) {
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    // The read token is set only when asked, so by default anyone may listen; the write token is
    // always set, for put().
    if (options.read_token) config.tokens.read = SecretBuffer(kReadToken);
    config.tokens.write = SecretBuffer(kWriteToken);
    config.max_world_bytes = 1024;
    config.max_memory_bytes = std::uint64_t{1024} * 1024;
    config.max_listen_connections = options.max_listen;
    // Four events are retained, so a cursor further back than that gets a lag notice.
    config.listen_replay_max = 4;
    auto opened = open_engine(std::move(config));
    if (!opened.has_value()) throw std::runtime_error(opened.error().to_string());
    engine_ = *opened;
    // Empty persist and deny sets.
    app_ = make_app_state(engine_, 1024, HeaderNameSet::parse(""), HeaderNameSet::parse(""));

    // Port 0 lets the system pick a free port, which is read back below.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // The shutdown trigger handed to serve_http waits on stop_signal_, which expires only at the
    // end of time, so only the cancel from stop() completes it. as_tuple keeps the cancellation
    // from throwing. The engine's shutdown flag is then set as the trigger finishes.
    auto shutdown = [](asio::steady_timer& signal,
                       std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
      co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
      engine->signal_shutdown();
    }(stop_signal_, engine_);
    ServeOptions serve_options;
    serve_options.header_timeout = options.header_timeout;
    serve_options.connection_threads = 2;
    served_ = asio::co_spawn(
        io_,
        serve_http(std::move(acceptor), io_.get_executor(),
                   make_app_router(app_, ListenOptions{.keepalive_interval = options.keepalive,
                                                       .write_interval = options.write_interval}),
                   std::move(shutdown), serve_options),
        asio::use_future);
    // The server's loop runs on its own thread, so test code can block on sockets.
    thread_ = std::thread([this] { io_.run(); });
  }

  // A throw while stopping fails the test run, which is what a test wants.
  ~ListenServer() {  // NOLINT(bugprone-exception-escape)
    stop();
    EXPECT_EQ(served_.wait_for(kMaxTestWait), std::future_status::ready);
    // Releasing the work guard lets io_.run() return once the remaining work is done, so the join
    // can finish.
    work_.reset();
    thread_.join();
  }

  void stop() {
    // The timer is cancelled on the server's thread, which owns it.
    asio::post(io_, [this] { stop_signal_.cancel(); });
  }
  // True once serve_http has returned within the wait.
  bool drained(std::chrono::steady_clock::duration wait) {
    return served_.wait_for(wait) == std::future_status::ready;
  }

  unsigned short port() const { return port_; }
  const AppState& app() const { return app_; }

  // A PUT of a small body to a volatile world; the world's new entity tag.
  std::string put(const std::string& world_path) {
    // Client sockets run on their own context, apart from the server's loop.
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string body = "x";
    asio::write(socket, asio::buffer("PUT /" + world_path + " HTTP/1.1\r\nHost: x\r\n" +
                                     "Authorization: Bearer " + std::string(kWriteToken) +
                                     "\r\nContent-Length: 1\r\n\r\n" + body));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    // A non-2xx answer fails the test, yet the tag is still returned.
    if (answer.result_int() / 100 != 2) ADD_FAILURE() << "PUT answered " << answer.result_int();
    // The header quotes the entity tag; events carry it bare.
    std::string etag(answer[http::field::etag]);
    if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') {
      ADD_FAILURE() << "ETag " << etag;
      return etag;
    }
    return etag.substr(1, etag.size() - 2);
  }

  // One whole answer on a new connection.
  http::response<http::string_body> exchange(const std::string& request, bool head = false) {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // For HEAD, the parser is told that no body follows, whatever the header says.
    parser.skip(head);
    http::read(socket, buffer, parser);
    return parser.release();
  }

 private:
  test_support::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  AppState app_;
  asio::io_context io_;
  // Keeps io_.run() going while the server has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer stop_signal_{io_, asio::steady_timer::time_point::max()};
  // Holds serve_http's result, ready once serving has drained.
  std::future<Result<void, std::string>> served_;
  std::thread thread_;
  asio::io_context client_io_;
  unsigned short port_ = 0;
};

// Opens /listen/* streams until one is let in or the test's wait runs out: the last status, 0
// when a stream's header never came.
unsigned listen_status_once_let_in(unsigned short port) {
  // Retries every 10 ms while the server has yet to take back a gone client's permit. A header
  // that never comes ends it at once with 0.
  const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
  unsigned status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    StreamClient again(port, get_request("/listen/*"));
    if (!again.read_until([](const StreamClient& c) { return c.header_done(); })) return 0;
    status = again.response().result_int();
    if (status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

bool has_events(const StreamClient& client, std::size_t n) {
  return client.events().messages().size() >= n;
}

TEST(ListenServer, OptionsAndRefusedMethodsNeedNoToken) {
  // Even with a read token configured, OPTIONS and the 405 answers need none.
  ListenServer server({.read_token = true});
  const auto options = server.exchange("OPTIONS /listen/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(options.result_int(), 204u);
  EXPECT_EQ(options[http::field::allow], "GET, OPTIONS");
  EXPECT_EQ(options[http::field::content_length], "0");
  EXPECT_EQ(options.count(http::field::content_type), 0u);
  EXPECT_EQ(options.body(), "");
  // Every answer carries a request id.
  EXPECT_NE(options["x-request-id"], "");

  for (const char* method : {"HEAD", "PUT", "POST", "DELETE", "PATCH"}) {
    const bool head = std::string_view(method) == "HEAD";
    const auto refused = server.exchange(
        std::string(method) + " /listen/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", head);
    EXPECT_EQ(refused.result_int(), 405u) << method;
    EXPECT_EQ(refused[http::field::allow], "GET, OPTIONS") << method;
    EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8") << method;
    EXPECT_EQ(refused.body(), head ? "" : "method not allowed\n") << method;
  }
}

TEST(ListenServer, ReadTokenDecidesWhoMayListen) {
  {
    ListenServer server({.read_token = true});
    const auto refused = server.exchange(get_request("/listen/*"));
    EXPECT_EQ(refused.result_int(), 401u);
    EXPECT_EQ(refused.body(), "auth required: listen requires read token\n");
    EXPECT_EQ(refused[http::field::www_authenticate], "Bearer realm=\"quarnel\"");
    // A wrong token is treated like a missing one.
    const auto wrong = server.exchange(get_request("/listen/*", "Authorization: Bearer nope\r\n"));
    EXPECT_EQ(wrong.result_int(), 401u);

    StreamClient reader(
        server.port(),
        get_request("/listen/*", "Authorization: Bearer " + std::string(kReadToken) + "\r\n"));
    ASSERT_TRUE(reader.read_until([](const StreamClient& c) { return c.header_done(); }));
    EXPECT_EQ(reader.response().result_int(), 200u);
  }
  // Without a read token configured, a request with no Authorization is let in.
  ListenServer open_server;
  StreamClient anyone(open_server.port(), get_request("/listen/*"));
  ASSERT_TRUE(anyone.read_until([](const StreamClient& c) { return c.header_done(); }));
  EXPECT_EQ(anyone.response().result_int(), 200u);
}

TEST(ListenServer, StreamsLiveEventsWithTheirHeaders) {
  ListenServer server;
  StreamClient client(server.port(), get_request("/listen/*"));
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return c.header_done(); }));
  const auto& r = client.response();
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[http::field::content_type], "text/event-stream");
  EXPECT_EQ(r[http::field::cache_control], "no-cache");
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r.count(http::field::content_length), 0u);
  // The first request on a fresh server has id 1.
  EXPECT_EQ(r["x-request-id"], "1");
  EXPECT_EQ(r["x-content-type-options"], "nosniff");
  // The header is sent before any event: a client knows it is subscribed once it has it.
  EXPECT_EQ(r.body(), "");

  // Sequence numbers start at 1 on a fresh engine, so these writes are events 1 and 2.
  const std::string first = server.put("tmp/a");
  const std::string second = server.put("tmp/b/c");
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return has_events(c, 2); }));
  EXPECT_EQ(r.body(),
            "event: put\nid: 1\ndata: path: /tmp/a\ndata: method: PUT\ndata: etag: " + first +
                "\n\nevent: put\nid: 2\ndata: path: /tmp/b/c\ndata: method: "
                "PUT\ndata: etag: " +
                second + "\n\n");
}

// The pattern is the decoded rest of the path; escapes are decoded before it is normalised and it
// is never made canonical. Replayed from cursor 0, every match arrives before the first keep-alive.
TEST(ListenServer, PatternsWithEscapes) {
  struct Case {
    const char* target;
    std::vector<std::string> ids;  // of the events of tmp/ab (1), tmp/a/c (2) and home/x (3)
  };
  const Case cases[] = {
      {"/listen/tmp/a%2A", {"1", "2"}},
      {"/listen/tmp/a/%2a", {"2"}},
      {"/listen/%2Ftmp%2Fab", {"1"}},
      {"/listen/tmp%2Fa%2Fc", {"2"}},
      {"/listen/%20*%20", {"1", "2", "3"}},
      {"/listen/home/x?since=2", {"3"}},
      {"/listen/home%2Fx%3Fsince=2", {}},
      {"/listen/x", {}},
      {"/listen/%zz", {}},
  };
  // Sixteen permits mean the nine streams, opened one after another, never meet the limit. The 20
  // ms keep-alive marks the end of each replay.
  ListenServer server({.keepalive = 20ms, .max_listen = 16});
  server.put("tmp/ab");
  server.put("tmp/a/c");
  server.put("home/x");
  for (const Case& c : cases) {
    // Cursor 0 replays every retained match before the first keep-alive.
    StreamClient client(server.port(), get_request(c.target, "Last-Event-ID: 0\r\n"));
    ASSERT_TRUE(client.read_until([](const StreamClient& s) {
      return !s.events().comments().empty();
    })) << c.target;
    EXPECT_EQ(client.response().result_int(), 200u) << c.target;
    EXPECT_EQ(ids_of(client.events().messages()), c.ids) << c.target;
  }
}

TEST(ListenServer, ResumesFromLastEventIdWithReplayAndLag) {
  struct Case {
    const char* last_event_id;
    std::vector<std::string> replay;
  };
  // Six writes with four retained leave 3 to 6 in store. Cursor 4 replays 5 and 6, cursor 0
  // reports 1 and 2 missed, cursor 1 reports only 2, and an unparsable cursor replays nothing.
  const Case cases[] = {
      {"4", {"5", "6"}},
      {" +5 ", {"6"}},
      {"6", {}},
      {"0", {"lag:missed: 2", "3", "4", "5", "6"}},
      {"1", {"lag:missed: 1", "3", "4", "5", "6"}},
      {"abc", {}},
      {"-1", {}},
  };
  for (const Case& c : cases) {
    ListenServer server;  // four events retained
    for (int i = 1; i <= 6; ++i) server.put("tmp/r" + std::to_string(i));
    StreamClient client(
        server.port(),
        get_request("/listen/*", "Last-Event-ID: " + std::string(c.last_event_id) + "\r\n"));
    // The whole replay is read before the live write, so event 7 arrives after it.
    ASSERT_TRUE(client.read_until([&](const StreamClient& s) {
      return s.header_done() && has_events(s, c.replay.size());
    })) << c.last_event_id;
    server.put("tmp/live");
    std::vector<std::string> expected = c.replay;
    expected.emplace_back("7");  // live, after the replay, once
    EXPECT_TRUE(client.read_until([&](const StreamClient& s) {
      return has_events(s, expected.size());
    })) << c.last_event_id;
    EXPECT_EQ(ids_of(client.events().messages()), expected) << c.last_event_id;
  }
}

TEST(ListenServer, KeepaliveCommentAfterSilenceAndTheHeaderTimeoutNeverCutsAStream) {
  // Six comments at 50 ms take at least 300 ms, three times the 100 ms header timeout.
  ListenServer server({.keepalive = 50ms, .header_timeout = 100ms});
  StreamClient client(server.port(), get_request("/listen/*"));
  // Well past the header timeout, with several keep-alive comments.
  ASSERT_TRUE(
      client.read_until([](const StreamClient& c) { return c.events().comments().size() >= 6; }));
  for (const std::string& comment : client.events().comments()) EXPECT_EQ(comment, " keepalive");
  EXPECT_TRUE(client.events().messages().empty());
  // Each comment is 13 bytes, so the first 26 bytes are two of them.
  EXPECT_EQ(client.response().body().substr(0, 26), ": keepalive\n\n: keepalive\n\n");
  server.put("tmp/a");
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return has_events(c, 1); }));
  // The stream is still open after all that silence.
  EXPECT_FALSE(client.closed());
}

TEST(ListenServer, LimitRefusesAndADisconnectedClientGivesItsPermitBackAtOnce) {
  ListenServer server;  // two permits, keep-alive an hour away: nothing is written meanwhile
  auto first = std::make_unique<StreamClient>(server.port(), get_request("/listen/*"));
  StreamClient second(server.port(), get_request("/listen/*"));
  ASSERT_TRUE(first->read_until([](const StreamClient& c) { return c.header_done(); }));
  ASSERT_TRUE(second.read_until([](const StreamClient& c) { return c.header_done(); }));

  // A third listener finds both permits taken.
  const auto refused = server.exchange(get_request("/listen/*"));
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "too many listen connections\n");
  EXPECT_EQ(refused[http::field::retry_after], "1");

  first.reset();  // the client goes away without a word
  EXPECT_EQ(listen_status_once_let_in(server.port()), 200u);
}

TEST(ListenServer, AClientThatLeavesWithinTheWriteIntervalGivesItsPermitBackAtOnce) {
  // One permit and an hour-long write interval: the second write is held, and the permit must come
  // back without waiting for it.
  ListenServer server({.max_listen = 1, .write_interval = 1h});
  auto client = std::make_unique<StreamClient>(server.port(), get_request("/listen/*"));
  ASSERT_TRUE(client->read_until([](const StreamClient& c) { return c.header_done(); }));
  server.put("tmp/a");
  ASSERT_TRUE(client->read_until([](const StreamClient& c) { return has_events(c, 1); }));
  server.put("tmp/b");  // held for the rest of the hour

  client.reset();
  EXPECT_EQ(listen_status_once_let_in(server.port()), 200u);
}

TEST(ListenServer, ShutdownEndsOpenStreamsAndServingDrains) {
  ListenServer server;
  StreamClient client(server.port(), get_request("/listen/*"));
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return c.header_done(); }));
  server.put("tmp/a");
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return has_events(c, 1); }));

  server.stop();
  // The body ends properly (last chunk) without a final event, and the connection closes.
  EXPECT_TRUE(client.read_until([](const StreamClient& c) { return c.body_done(); }));
  // Only the event from before the stop arrives.
  EXPECT_EQ(client.events().messages().size(), 1u);
  EXPECT_TRUE(client.read_until([](const StreamClient& c) { return c.closed(); }));
  EXPECT_TRUE(server.drained(kMaxTestWait));

  // Later subscriptions are refused as a shutdown.
  Request late;
  late.method(http::verb::get);
  // Called directly on the app state, a later subscription meets the engine's shutdown and gets no
  // stream.
  const RoutedResponse answer = listen_events(server.app(), "*", late);
  EXPECT_EQ(answer.stream, nullptr);
  EXPECT_EQ(answer.response.result_int(), 503u);
  EXPECT_EQ(answer.response.body(), "listen temporarily unavailable\n");
  EXPECT_EQ(answer.response[http::field::retry_after], "1");
}

TEST(ListenServer, Http10ClientGetsTheStreamUntilClose) {
  ListenServer server;
  // HTTP/1.0 has no chunked encoding, so the body is sent unframed until the connection closes.
  StreamClient client(server.port(), "GET /listen/* HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return c.header_done(); }));
  EXPECT_FALSE(client.response().chunked());
  server.put("tmp/a");
  ASSERT_TRUE(client.read_until([](const StreamClient& c) { return has_events(c, 1); }));
  EXPECT_EQ(ids_of(client.events().messages()), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace quarnel_core::server
