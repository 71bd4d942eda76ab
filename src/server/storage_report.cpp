#include "server/storage_report.hpp"

#include <memory>
#include <utility>

namespace quarnel_core::server {

namespace {

// The message of the engine's storage-error events (engine_ops).
constexpr std::string_view kStorageErrorMessage = "engine storage error";
constexpr auto kLineInterval = std::chrono::seconds(1);

std::string field_or(const Event& event, std::string_view name, std::string_view otherwise) {
  const std::string* value = event.field(name);
  return value != nullptr ? *value : std::string(otherwise);
}

}  // namespace

std::string unreadable_worlds_text(const std::vector<UnreadableWorld>& worlds) {
  std::string out;
  for (const UnreadableWorld& w : worlds) {
    out += "  warning: world " + w.world + " left out: its database cannot be read (" +
           w.error.message() + ")\n";
  }
  return out;
}

std::string storage_failure_line(const Event& event, std::uint64_t held_back) {
  std::string line = "quarnel-core: storage failure on world " + field_or(event, "world", "?") +
                     " (" + field_or(event, "operation", "?") +
                     "): " + field_or(event, "error", "unknown error");
  if (const std::string* system_error = event.field("system_error")) {
    line += " (" + *system_error + ")";
  }
  if (held_back > 0) {
    line += "; " + std::to_string(held_back) + " more storage failures since the last line";
  }
  return line + "\n";
}

void StorageFailureLines::report(const Event& event, Clock::time_point now) {
  if (event.message != kStorageErrorMessage) return;
  std::uint64_t held_back = 0;
  {
    runtime::ScopedLock lock(mutex_);
    if (last_written_ && now - *last_written_ < kLineInterval) {
      ++held_back_;
      return;
    }
    last_written_ = now;
    held_back = std::exchange(held_back_, 0);
  }
  out_(storage_failure_line(event, held_back));
}

StorageFailureReporting::StorageFailureReporting(LineSink out) {
  auto lines = std::make_shared<StorageFailureLines>(std::move(out));
  set_event_sink([lines](const Event& event) { lines->report(event); });
}

StorageFailureReporting::~StorageFailureReporting() { set_event_sink({}); }

}  // namespace quarnel_core::server
