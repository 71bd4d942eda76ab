// Installs a capturing event sink for the lifetime of the object.
#pragma once

#include <mutex>
#include <vector>

#include "events.hpp"

namespace quarnel_core::test_support {

class CaptureEvents {
 public:
  CaptureEvents();
  ~CaptureEvents();
  CaptureEvents(const CaptureEvents&) = delete;
  CaptureEvents& operator=(const CaptureEvents&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace quarnel_core::test_support
