/*
 * Collects every event given to the process-wide event sink while the object lives. A mutex guards
 * the list between the sink and the readers, and each reader gets a copy.
 */
#include "capture_events.hpp"

namespace quarnel_core::test_support {

CaptureEvents::CaptureEvents() {
  set_event_sink([this](const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  });
}

// Clearing the sink keeps it from calling into a destroyed object.
CaptureEvents::~CaptureEvents() { set_event_sink(nullptr); }

std::vector<Event> CaptureEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureEvents::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace quarnel_core::test_support
