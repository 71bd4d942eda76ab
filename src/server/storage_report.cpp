/*
 * Formats the standard-error lines about stored worlds: start-up warnings for worlds left out, and
 * rate-limited lines for the engine's storage-error events. StorageFailureReporting installs a
 * sink that hands every engine event to a shared StorageFailureLines. That object drops all but
 * storage errors and asks its LineRate whether a line may go out now. Refused events are counted
 * and carried into the next line, or written alone by write_held_back.
 */
#include "server/storage_report.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quarnel_core::server {

namespace {

// The message of the engine's storage-error events (engine_ops).
constexpr std::string_view kStorageErrorMessage = "engine storage error";

// A missing field reads as the fallback text, so an event lacking fields still yields a whole
// line.
std::string field_or(const Event& event, std::string_view name, std::string_view otherwise) {
  const std::string* value = event.field(name);
  return value != nullptr ? *value : std::string(otherwise);
}

// A directory's decoded name can hold any byte; a control byte would let it forge lines.
std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20, and DEL, become \x with two lower-case hex digits: a newline, 0x0A, is
    // written as \x0a. Every other byte, including those above 0x7F, passes through unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string unreadable_worlds_text(const std::vector<UnreadableWorld>& worlds) {
  std::string out;
  for (const UnreadableWorld& w : worlds) {
    out += "  warning: world " + escape_controls(w.world) +
           " left out: its database cannot be read (" + w.error.message() + ")\n";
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
  // held_back comes from LineRate::admit: after three refused events, the next admitted line ends
  // with "; 3 more storage failures since the last line".
  if (held_back > 0) {
    line += "; " + std::to_string(held_back) + " more storage failures since the last line";
  }
  return line + "\n";
}

std::string held_back_storage_failures_line(std::uint64_t count) {
  return "quarnel-core: " + std::to_string(count) + " more storage failures since the last line\n";
}

void StorageFailureLines::report(const Event& event, Clock::time_point now) {
  // Only events whose message equals the storage-error text are counted or written.
  if (event.message != kStorageErrorMessage) return;
  if (const std::optional<std::uint64_t> held_back = rate_.admit(now)) {
    out_(storage_failure_line(event, *held_back));
  }
}

void StorageFailureLines::write_held_back(Clock::time_point now, bool at_stop) {
  if (const std::uint64_t held_back = rate_.take_held_back(now, at_stop)) {
    out_(held_back_storage_failures_line(held_back));
  }
}

StorageFailureReporting::StorageFailureReporting(LineSink out)
    : lines_(std::make_shared<StorageFailureLines>(std::move(out))) {
  // The lambda holds its own shared reference, so the lines object stays alive as long as any copy
  // of this sink does.
  set_event_sink([lines = lines_](const Event& event) { lines->report(event); });
}

void StorageFailureReporting::write_held_back(bool at_stop) const {
  lines_->write_held_back(StorageFailureLines::Clock::now(), at_stop);
}

StorageFailureReporting::~StorageFailureReporting() { set_event_sink({}); }

}  // namespace quarnel_core::server
