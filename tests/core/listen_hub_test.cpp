/*
 * Tests the listen hub. Publishing numbers events from one, keeps the newest in a bounded replay
 * ring and sends each event to the attached live receivers. Opening a subscription with a cursor
 * fills a replay queue from the ring, puts a lag item in front when events after the cursor have
 * already fallen out, and sets a watermark. The fixture opens a test engine with a chosen ring
 * size, permit count and optional read token, and publishes straight into that engine's hub.
 * Further tests cover pattern normalizing and matching, permits, the read token, shutdown, and
 * concurrent publishers racing resuming subscribers.
 */
#include "listen_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "engine_fixture.hpp"
#include "engine_test_access.hpp"

namespace quarnel_core {
namespace {

using test_support::engine_state;

using test_support::TempDir;

// A copy of the retained events, taken under the ring's lock.
std::deque<ListenEvent> retained(ReplayRing& ring) {
  // Holding the ring's mutex keeps a concurrent publish from changing the deque while it is
  // copied.
  runtime::ScopedLock lock(ring.mutex);
  return ring.events;
}

// The parse result is dereferenced unchecked, so callers pass only paths that parse, such as
// home/a.
WorldPath world(std::string text) { return *WorldPath::parse(std::move(text)); }

class ListenHubTest : public ::testing::Test {
 protected:
  // replay_max bounds how many events the ring keeps and permits caps how many subscriptions may
  // be open at once; with read_token set, a subscription must claim read access.
  void open(std::uint64_t replay_max, std::uint64_t permits = 8, bool read_token = false) {
    EngineConfig config = test_support::test_engine_config(dir_.path());
    config.listen_replay_max = replay_max;
    config.max_listen_connections = permits;
    if (read_token) config.tokens.read = SecretBuffer("reader");
    engine_ = test_support::open_test_engine(std::move(config));
    ASSERT_TRUE(engine_);
  }
  void publish(const char* path, WriteKind kind = WriteKind::Put, std::string etag = "sha256-x") {
    // Goes to the hub directly rather than through an engine write, so the tests choose the kind,
    // path and etag of each event.
    publish_listen_event(*engine_state(*engine_).listen_hub, kind, world(path), std::move(etag));
  }
  ListenSubscription subscribe(std::optional<std::uint64_t> cursor,
                               std::string_view pattern = "*") {
    // The boolean says whether the caller holds read access; the token tests show it matters only
    // when the engine has a read token.
    auto opened = engine_->open_listen_subscription(pattern, true, cursor);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  // Sends a bare event straight on the channel; the answer is how many receivers it reached.
  std::size_t receivers_attached() {
    // This bypasses publish_listen_event and goes straight to the channel, so the count reflects
    // live receivers only, which is how refused subscriptions are shown to attach nothing.
    return engine_state(*engine_).listen_hub->listen_sender.send(
        ListenEvent{"/home/probe", "", 0, WriteKind::Put});
  }

  TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

// The replay queue as text: "lag:2", "3:/home/a" (seq and path), in order.
std::vector<std::string> describe(const std::deque<ListenStreamItem>& queue) {
  std::vector<std::string> out;
  for (const ListenStreamItem& item : queue) {
    if (const auto* lag = std::get_if<ListenStreamItem::Lagged>(&item.value)) {
      out.push_back("lag:" + std::to_string(lag->missed));
    } else if (const auto* event = std::get_if<ListenStreamItem::Event>(&item.value)) {
      out.push_back(std::to_string(event->seq) + ":/" + event->world.str());
    } else {
      out.emplace_back("end");
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

// Five puts and then a delete: the delete's etag is empty, and the hub's sequence ends at 6, the
// last number it gave out.
TEST_F(ListenHubTest, EventsAreNumberedFromOneAndReachAttachedReceivers) {
  open(16);
  auto sub = subscribe(std::nullopt);
  for (int i = 0; i < 5; ++i) publish("home/a");
  publish("home/a", WriteKind::Delete, "");
  EXPECT_EQ(engine_state(*engine_).listen_hub->sequence.load(), 6u);
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    auto got = sub.live_receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    const ListenEvent& event = std::get<ListenEvent>(*got);
    EXPECT_EQ(event.seq, seq);
    EXPECT_EQ(event.path, "/home/a");
    EXPECT_EQ(event.kind, seq == 6 ? WriteKind::Delete : WriteKind::Put);
    EXPECT_EQ(event.etag, seq == 6 ? "" : "sha256-x");
  }
  // After the six published events, the receiver is empty.
  EXPECT_FALSE(sub.live_receiver.try_recv().has_value());
}

// The ring retains an event even when no receiver is attached.
TEST_F(ListenHubTest, PublishWithoutSubscribersStillRetains) {
  open(16);
  publish("home/a");
  const std::deque<ListenEvent> events = retained(engine_state(*engine_).listen_hub->replay);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front(), (ListenEvent{"/home/a", "sha256-x", 1, WriteKind::Put}));
}

TEST_F(ListenHubTest, RingKeepsTheNewestAndCursorReplaysWithLag) {
  // A ring of 3 fed 5 events keeps only events 3 to 5, so events 1 and 2 are gone.
  open(3);
  for (const char* path : {"home/1", "home/2", "home/3", "home/4", "home/5"}) publish(path);
  Strings ring;
  for (const ListenEvent& e : retained(engine_state(*engine_).listen_hub->replay))
    ring.push_back(e.path);
  EXPECT_EQ(ring, (Strings{"/home/3", "/home/4", "/home/5"}));

  // Cursor 0 asks for everything after 0. The two events that fell out become lag:2, followed by
  // the three retained events, and the watermark is the last seq replayed, 5.
  auto sub = subscribe(0);
  EXPECT_EQ(describe(sub.replay_queue), (Strings{"lag:2", "3:/home/3", "4:/home/4", "5:/home/5"}));
  EXPECT_EQ(sub.watermark, 5u);
  EXPECT_TRUE(sub.cursor_given);
}

TEST_F(ListenHubTest, CursorCases) {
  open(3);
  for (int i = 0; i < 5; ++i) publish("home/a");
  struct Case {
    std::optional<std::uint64_t> cursor;
    Strings queue;
    std::uint64_t watermark;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The ring holds seqs 3 to 5. With cursor 1, the next wanted event is 2, which is gone, so lag:1
  // comes before the three retained events. With no cursor the watermark is 0. When nothing is
  // replayed, a given cursor becomes the watermark itself, even above the hub's sequence.
  const Case cases[] = {
      {std::nullopt, {}, 0},                            // no cursor: nothing, even with a full ring
      {5, {}, 5},                                       // the newest: nothing
      {4, {"5:/home/a"}, 5},                            // one missed, still retained
      {2, {"3:/home/a", "4:/home/a", "5:/home/a"}, 5},  // exactly the oldest retained next
      {1, {"lag:1", "3:/home/a", "4:/home/a", "5:/home/a"}, 5},
      {99, {}, 99},    // from before a restart: no lag
      {max, {}, max},  // largest: never a lag
  };
  // Every case opens its own subscription on the same engine; with the default 8 permits, all
  // seven stay open together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor ? std::to_string(*c.cursor) : "none");
    auto sub = subscribe(c.cursor);
    EXPECT_EQ(describe(sub.replay_queue), c.queue);
    EXPECT_EQ(sub.watermark, c.watermark);
    EXPECT_EQ(sub.cursor_given, c.cursor.has_value());
  }
}

// The ring holds 3 home/a, 4 tmp/a and 5 home/a/b. The lag counts both dropped events, although
// tmp/x would not have matched. Filtered events are skipped, and the watermark is the highest seq
// replayed, or else the cursor.
TEST_F(ListenHubTest, PatternFiltersReplayButLagCountsEverything) {
  open(3);
  for (const char* path : {"home/x", "tmp/x", "home/a", "tmp/a", "home/a/b"}) publish(path);
  auto home = subscribe(0, "/home/*");
  EXPECT_EQ(describe(home.replay_queue), (Strings{"lag:2", "3:/home/a", "5:/home/a/b"}));
  EXPECT_EQ(home.watermark, 5u);
  EXPECT_EQ(home.pattern, "/home/*");

  // Cursor 3 with /tmp/a replays only 4, so the watermark is 4, not the ring's newest, 5.
  auto tmp = subscribe(3, "/tmp/a");
  EXPECT_EQ(describe(tmp.replay_queue), (Strings{"4:/tmp/a"}));
  EXPECT_EQ(tmp.watermark, 4u);

  // No world path matches /notes, since it lacks a root, so nothing is replayed and the watermark
  // stays at cursor 2.
  auto none = subscribe(2, "/notes");
  EXPECT_EQ(describe(none.replay_queue), Strings{});
  EXPECT_EQ(none.watermark, 2u);
}

TEST(ListenPatternTest, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "*"},
      {"  ", "*"},
      {"/", "*"},
      {"*", "*"},
      {"/*", "*"},
      {" /* ", "*"},
      {"home/x", "/home/x"},
      {"/home/x", "/home/x"},
      {"a", "/a"},
      {"\u3000/a\t", "/a"},
      {"home/*", "/home/*"},
      {"//x", "//x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_listen_pattern(in), out) << in;
}

TEST(ListenPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*", "/home/a", true},           {"/home/*", "/home/a", true},
      {"/home/*", "/home/a/b", true},   {"/home/*", "/tmp/a", false},
      {"/home/*", "/home", false},      {"/home*", "/homework/a", true},
      {"/home/a", "/home/a", true},     {"/home/a", "/home/a/b", false},
      {"/notes", "/home/notes", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listen_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
  }
}

// The record's path /var/log/deletes loses its slash to become the world path var/log/deletes;
// etag, seq and kind carry over unchanged.
TEST(ListenRecordTest, EventItemDropsTheLeadingSlash) {
  ListenStreamItem item = listen_event_from_record({"/var/log/deletes", "", 7, WriteKind::Delete});
  const auto& event = std::get<ListenStreamItem::Event>(item.value);
  EXPECT_EQ(event.world.str(), "var/log/deletes");
  EXPECT_EQ(event.etag, "");
  EXPECT_EQ(event.seq, 7u);
  EXPECT_EQ(event.kind, WriteKind::Delete);
}

// /notes strips to notes, which lacks a canonical root and so is no valid world path; the
// conversion stops the process rather than returning an error.
TEST(ListenRecordDeathTest, InvalidPathStopsTheProcess) {
  EXPECT_DEATH(listen_event_from_record({"/notes", "", 1, WriteKind::Put}),
               "listen events are emitted only for validated world paths");
}

// With 2 permits, a third subscription is refused with subscription_limit even when it gives a
// cursor, and it leaves behind neither a permit nor a receiver.
TEST_F(ListenHubTest, PermitsLimitSubscriptionsAndReturnOnRelease) {
  open(4, 2);
  auto first = engine_->open_listen_subscription("*", true, std::nullopt);
  auto second = engine_->open_listen_subscription("*", true, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto third = engine_->open_listen_subscription("*", true, 0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), EngineErrorKind::subscription_limit());
  EXPECT_EQ(engine_state(*engine_).listen_hub->listener_permits->available(), 0u);
  EXPECT_EQ(receivers_attached(), 2u);  // the refused one attached nothing
  { auto released = std::move(*first); }
  // The moved-out subscription died at the end of the block above, which returned its permit, so a
  // new subscription opens again.
  EXPECT_EQ(engine_state(*engine_).listen_hub->listener_permits->available(), 1u);
  EXPECT_TRUE(engine_->open_listen_subscription("*", true, std::nullopt));
}

// A caller without read access is refused before any permit is taken or any receiver attached;
// both permits stay available.
TEST_F(ListenHubTest, ReadTokenGatesSubscriptionsAndRefusalHoldsNothing) {
  open(4, 2, /*read_token=*/true);
  auto refused = engine_->open_listen_subscription("*", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineErrorKind::unauthorized(AuthNeed::Read));
  EXPECT_EQ(engine_state(*engine_).listen_hub->listener_permits->available(), 2u);
  EXPECT_EQ(receivers_attached(), 0u);
  EXPECT_TRUE(engine_->open_listen_subscription("*", true, std::nullopt));
}

TEST_F(ListenHubTest, WithoutReadTokenAnyoneMayListen) {
  open(4);
  EXPECT_TRUE(engine_->open_listen_subscription("*", false, std::nullopt));
}

// signal_shutdown flips the shutdown watch that open subscriptions hold, and later opens are
// refused. The open subscription still holds its permit and its receiver.
TEST_F(ListenHubTest, ShutdownRefusesNewSubscriptionsAndShowsInOpenOnes) {
  open(4, 2);
  auto open_before = subscribe(std::nullopt);
  EXPECT_FALSE(open_before.shutdown.has_changed());
  engine_->signal_shutdown();
  EXPECT_TRUE(open_before.shutdown.has_changed());
  auto refused = engine_->open_listen_subscription("*", true, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineErrorKind::shutting_down());
  EXPECT_EQ(engine_state(*engine_).listen_hub->listener_permits->available(), 1u);
  EXPECT_EQ(receivers_attached(), 1u);
}

// Publishers of different worlds run on several threads while subscribers resume with cursors:
// every subscriber must see each number above its cursor exactly once, in order, between its
// replay and its live receiver.
TEST_F(ListenHubTest, ConcurrentPublishersNeverLetAResumingSubscriberSkipAnEvent) {
  // 4 publishers of 300 events each give kTotal 1200. A ring twice that size never drops anything,
  // so no lag item should appear in any replay.
  constexpr int kPublishers = 4;
  constexpr int kEventsEach = 300;
  constexpr std::uint64_t kTotal = std::uint64_t{kPublishers} * kEventsEach;
  open(/*replay_max=*/2 * kTotal, /*permits=*/64);

  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  publishers.reserve(kPublishers);
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      const WorldPath w = world("home/w" + std::to_string(p));
      for (int i = 0; i < kEventsEach; ++i) {
        publish_listen_event(*engine_state(*engine_).listen_hub, WriteKind::Put, w, "e");
      }
    });
  }
  std::vector<std::pair<std::uint64_t, ListenSubscription>> subs;
  go.store(true);
  for (int i = 0; i < 40; ++i) {
    // The cursor is half the current sequence, read while the publishers run, so each subscriber
    // resumes at a different point and must piece its stream together from replay and live events.
    const std::uint64_t cursor = engine_state(*engine_).listen_hub->sequence.load() / 2;
    subs.emplace_back(cursor, subscribe(cursor));
  }
  for (std::thread& t : publishers) t.join();

  for (auto& [cursor, sub] : subs) {
    SCOPED_TRACE(cursor);
    std::uint64_t expected = cursor + 1;
    // The replay must run unbroken from cursor+1; a lag or end item fails the null check.
    for (const ListenStreamItem& item : sub.replay_queue) {
      const auto* event = std::get_if<ListenStreamItem::Event>(&item.value);
      ASSERT_NE(event, nullptr);
      ASSERT_EQ(event->seq, expected);
      ++expected;
    }
    ASSERT_EQ(sub.watermark, expected - 1);
    // try_recv stops at the first empty poll; the publishers have already joined, so everything
    // sent is waiting in the receiver.
    while (auto got = sub.live_receiver.try_recv()) {
      const auto* event = std::get_if<ListenEvent>(&*got);
      ASSERT_NE(event, nullptr);
      // An event published after the receiver attached but before the replay was taken arrives
      // both ways; any seq at or below the watermark was already replayed and is skipped.
      if (event->seq <= sub.watermark) continue;
      ASSERT_EQ(event->seq, expected);
      ++expected;
    }
    // Replay and live events together must deliver each number from cursor+1 to 1200 exactly once,
    // in order.
    EXPECT_EQ(expected, kTotal + 1);
  }
}

}  // namespace
}  // namespace quarnel_core
