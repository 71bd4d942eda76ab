/*
 * Implements the listen hub. Publishing numbers each change, appends it to a bounded replay ring
 * and broadcasts it, all under the ring lock. Subscribing takes a listener permit, attaches a live
 * receiver and, when given a cursor, copies the newer matching events from the ring. A pattern
 * matches a path exactly or as a prefix. Replayed records become Event items through
 * listen_event_from_record.
 */
#include "listen_hub.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text.hpp"

namespace quarnel_core {

ListenHub::ListenHub(runtime::BroadcastSender<ListenEvent> sender, std::uint64_t replay_max,
                     std::uint64_t max_listeners)
    : listen_sender(std::move(sender)),
      listener_permits(runtime::Semaphore::create(max_listeners)),
      listen_replay_max(replay_max) {}

void publish_listen_event(ListenHub& hub, WriteKind kind, const WorldPath& world,
                          std::string etag) {
  std::string path;
  path.reserve(world.str().size() + 1);
  path += '/';
  path += world.str();

  // Numbering, retaining and sending under one lock: a subscriber that copies the ring under the
  // same lock can then never miss an event numbered below one it replayed.
  runtime::ScopedLock lock(hub.replay.mutex);
  // Numbers start at 1: the counter holds the last number handed out, so the first publish turns 0
  // into 1.
  const std::uint64_t seq = hub.sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  hub.replay.events.emplace_back(path, etag, seq, kind);
  while (hub.replay.events.size() > hub.listen_replay_max) hub.replay.events.pop_front();
  hub.listen_sender.send(ListenEvent{std::move(path), std::move(etag), seq, kind});
}

Result<ListenSubscription, EngineErrorKind> subscribe_listen(
    ListenHub& hub, std::string pattern, std::optional<std::uint64_t> cursor,
    runtime::WatchReceiver<bool> shutdown) {
  std::optional<runtime::SemaphorePermit> permit = hub.listener_permits->try_acquire();
  if (!permit) return Err{EngineErrorKind::subscription_limit()};

  // Attached before the ring is copied: an event published in between reaches both, and the
  // stream drops the live copy by its number.
  runtime::BroadcastReceiver<ListenEvent> live_receiver = hub.listen_sender.subscribe();

  std::deque<ListenStreamItem> replay_queue;
  std::uint64_t watermark = 0;
  if (cursor) {
    runtime::ScopedLock lock(hub.replay.mutex);
    if (!hub.replay.events.empty()) {
      const std::uint64_t oldest = hub.replay.events.front().seq;
      // The increment saturates at the largest cursor instead of wrapping. For cursor 5 with
      // oldest retained seq 9, next_wanted is 6, and the subscriber is told that 3 events (6, 7
      // and 8) were missed.
      const std::uint64_t next_wanted =
          *cursor == std::numeric_limits<std::uint64_t>::max() ? *cursor : *cursor + 1;
      if (oldest > next_wanted) {
        replay_queue.push_back(ListenStreamItem{ListenStreamItem::Lagged{oldest - next_wanted}});
      }
    }
    // The watermark starts at the cursor and rises to the seq of each replayed event, which is the
    // number the stream uses to drop live copies of events already replayed.
    watermark = *cursor;
    ReplayIterator it = hub.replay.events.begin();
    while (auto item = next_replay_match(it, hub.replay.events.end(), *cursor, pattern)) {
      watermark = std::get<ListenStreamItem::Event>(item->value).seq;
      replay_queue.push_back(std::move(*item));
    }
  }

  return ListenSubscription{
      std::move(replay_queue), std::move(pattern), std::move(live_receiver), watermark,
      cursor.has_value(),      std::move(*permit), std::move(shutdown)};
}

std::string normalize_listen_pattern(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed == "/" || trimmed == "*" || trimmed == "/*") return "*";
  if (trimmed.front() == '/') return std::string(trimmed);
  std::string pattern;
  pattern.reserve(trimmed.size() + 1);
  pattern += '/';
  pattern += trimmed;
  return pattern;
}

bool listen_pattern_matches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return path == pattern;
}

std::optional<ListenStreamItem> next_replay_match(ReplayIterator& it, const ReplayIterator& end,
                                                  std::uint64_t cursor, std::string_view pattern) {
  while (it != end) {
    const ListenEvent& event = *it;
    ++it;
    if (event.seq > cursor && listen_pattern_matches(pattern, event.path)) {
      return listen_event_from_record(event);
    }
  }
  return std::nullopt;
}

ListenStreamItem listen_event_from_record(const ListenEvent& event) {
  std::string_view rest = event.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto world = WorldPath::parse(std::string(rest));
  if (!world) {
    std::fputs("listen events are emitted only for validated world paths\n", stderr);
    std::abort();
  }
  return ListenStreamItem{
      ListenStreamItem::Event{std::move(*world), event.etag, event.seq, event.kind}};
}

}  // namespace quarnel_core
