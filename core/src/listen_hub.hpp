// The listen hub: numbering, retaining and broadcasting the change events of worlds, and opening
// the subscriptions that replay retained events and then follow live ones.
//
// One `ListenHub` per engine, shared through `EngineState`. Publishing never waits and never
// fails; opening a subscription never waits either (the permit is taken or the subscription
// refused). This module never sends anything to a client: the stream that turns a
// subscription into server-sent events belongs to the HTTP surface. Sequence numbers live in
// memory only and start again at 1 with every start of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine_types.hpp"
#include "path.hpp"
#include "result.hpp"
#include "runtime/broadcast_channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch_channel.hpp"

namespace quarnel_core {

// The kind of a published change.
enum class WriteKind : std::uint8_t { Put = 0, Post = 1, Delete = 2 };

// Text that the readers of one published event derive from it: made once, by the first reader
// that asks, and shared by the others, so a change sent to many listeners is rendered once. A
// copy starts empty; comparisons ignore it.
class DerivedText {
 public:
  DerivedText() = default;
  DerivedText(const DerivedText& /*other*/) {}
  DerivedText& operator=(const DerivedText& other) {
    if (this != &other) delete text_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~DerivedText() { delete text_.load(std::memory_order_acquire); }
  friend bool operator==(const DerivedText& /*a*/, const DerivedText& /*b*/) { return true; }

  // Thread-safe. Readers that ask at the same time may each make the text; the first to finish
  // is kept, and every caller gets that one.
  template <class Make>
  const std::string& get(Make&& make) const {
    if (const std::string* made = text_.load(std::memory_order_acquire)) return *made;
    auto mine = std::make_unique<const std::string>(std::forward<Make>(make)());
    const std::string* expected = nullptr;
    if (text_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) {
      return *mine.release();
    }
    return *expected;
  }

 private:
  mutable std::atomic<const std::string*> text_{nullptr};
};

// One published change, as kept in the replay ring and sent on the broadcast channel.
struct ListenEvent {
  ListenEvent() = default;
  ListenEvent(std::string world_path, std::string entity_tag, std::uint64_t number,
              WriteKind write_kind)
      : path(std::move(world_path)), etag(std::move(entity_tag)), seq(number), kind(write_kind) {}

  std::string path;  // "/" followed by the world path text
  std::string etag;  // the new entity tag; empty for Delete
  std::uint64_t seq = 0;
  WriteKind kind = WriteKind::Put;
  DerivedText wire;  // filled by the surface that sends it

  friend bool operator==(const ListenEvent&, const ListenEvent&) = default;
};

// What a subscription delivers.
struct ListenStreamItem {
  struct Event {
    WorldPath world;  // without the leading "/"
    std::string etag;
    std::uint64_t seq = 0;
    WriteKind kind = WriteKind::Put;
  };
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct End {};

  std::variant<Event, Lagged, End> value;
};

// An open subscription, owned by one listen stream. Releasing it gives its permit back.
struct ListenSubscription {
  // A Lagged marker first when retained events were missed, then the replayed events in ring order.
  std::deque<ListenStreamItem> replay_queue;
  std::string pattern;  // normalised
  // Attached before the replay copy was taken, so nothing published in between is lost.
  runtime::BroadcastReceiver<ListenEvent> live_receiver;
  // The seq of the last replayed event, or the cursor when nothing was replayed; 0 without one.
  std::uint64_t watermark = 0;
  // Live events are compared with `watermark` only when the subscriber gave a cursor.
  bool cursor_given = false;
  runtime::SemaphorePermit permit;
  // Carries the version the engine's own receiver had seen, so a flag already set shows as a
  // change.
  runtime::WatchReceiver<bool> shutdown;
};

// The retained events for replay, oldest first; at most `listen_replay_max` of them.
struct ReplayRing {
  runtime::Mutex mutex;
  std::deque<ListenEvent> events GUARDED_BY(mutex);
};

// The numbering, the replay ring, the broadcast channel and the listener permits of one engine.
struct ListenHub {
  // `replay_max` is at least 1; `max_listeners` is the number of permits.
  ListenHub(runtime::BroadcastSender<ListenEvent> sender, std::uint64_t replay_max,
            std::uint64_t max_listeners);
  ListenHub(const ListenHub&) = delete;
  ListenHub& operator=(const ListenHub&) = delete;

  runtime::BroadcastSender<ListenEvent> listen_sender;  // sending is thread-safe
  std::shared_ptr<runtime::Semaphore> listener_permits;
  ReplayRing replay;
  std::atomic<std::uint64_t> sequence{0};  // the last number handed out
  std::uint64_t listen_replay_max = 1;
};

// Numbers the change, retains it in the replay ring and sends it to every attached receiver.
// The number is taken, the ring appended and the event sent all under the ring lock, so ring
// order, channel order and number order always agree. Never fails; never waits on a subscriber.
// REQUIRES: the world's lock is held by the caller (one world's events then keep their order).
void publish_listen_event(ListenHub& hub, WriteKind kind, const WorldPath& world, std::string etag);

// Takes a listener permit without waiting, attaches a receiver and, with a cursor, copies the
// retained events newer than it that match `pattern` (already normalised) for replay. A refusal
// (SubscriptionLimit) holds nothing. `shutdown` travels with the subscription.
Result<ListenSubscription, EngineErrorKind> subscribe_listen(ListenHub& hub, std::string pattern,
                                                             std::optional<std::uint64_t> cursor,
                                                             runtime::WatchReceiver<bool> shutdown);

// Trims Unicode white space; "", "/", "*" and "/*" become "*"; any other text not starting with
// "/" gets one in front. The pattern is not made canonical.
std::string normalize_listen_pattern(std::string_view text);

// "*" matches everything; a pattern ending in "*" matches every path starting with the rest;
// any other pattern matches only an equal path.
bool listen_pattern_matches(std::string_view pattern, std::string_view path);

// Advances `it` to just past the next retained event whose seq is above `cursor` and whose path
// matches `pattern`, and answers it as an Event item; none when the ring holds no further match.
// The ring itself is not changed.
using ReplayIterator = std::deque<ListenEvent>::const_iterator;
std::optional<ListenStreamItem> next_replay_match(ReplayIterator& it, const ReplayIterator& end,
                                                  std::uint64_t cursor, std::string_view pattern);

// The Event item of a published record. Every published path comes from a WorldPath; one that is
// not stops the process.
ListenStreamItem listen_event_from_record(const ListenEvent& event);

}  // namespace quarnel_core
