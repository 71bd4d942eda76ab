// Structured events: the engine's error and warning records.
//
// There is one process-wide sink and none is installed by default, so events produce no output.
// Tests install a capturing sink to assert on them. Building an event is skipped entirely while no
// sink is installed (`events_enabled`).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel_core {

enum class EventLevel { Error, Warn };

struct EventField {
  std::string name;
  std::string value;
};

struct Event {
  std::string target;  // for example "quarnel_core::engine_ops"
  EventLevel level = EventLevel::Error;
  std::string message;
  std::vector<EventField> fields;  // in the order the emitter gives them

  // The value of the first field called `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

using EventSink = std::function<void(const Event&)>;

// Replaces the process-wide sink; an empty function removes it.
void set_event_sink(EventSink sink);
bool events_enabled() noexcept;
void emit_event(const Event& event);

}  // namespace quarnel_core
