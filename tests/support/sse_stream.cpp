/*
 * Splits the fed bytes into lines and hands each to `line`, which builds up fields and emits a
 * message on a blank line; the CR flag and partial line carry over between `feed` calls.
 */
#include "sse_stream.hpp"

namespace quarnel_core::test_support {

std::vector<SseMessage> SseReader::feed(std::string_view bytes) {
  std::vector<SseMessage> out;
  for (const char c : bytes) {
    // A CR already ended the line, so this LF is dropped, even when it arrives in the next `feed`
    // call.
    if (c == '\n' && last_was_cr_) {  // the LF of a CRLF ends nothing more
      last_was_cr_ = false;
      continue;
    }
    last_was_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      line(pending_, out);
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
  messages_.insert(messages_.end(), out.begin(), out.end());
  return out;
}

void SseReader::line(std::string_view text, std::vector<SseMessage>& out) {
  if (text.empty()) {
    if (!data_.empty()) {
      data_.pop_back();  // the line feed after the last data line
      // Each data line added a trailing '\n', so "data: a" then "data: b" gives "a\nb".
      out.push_back({event_.empty() ? "message" : event_, data_, id_, last_event_id_});
    }
    // Cleared even without data, so an event name never carries into the next event;
    // `last_event_id_` does carry over.
    event_.clear();
    data_.clear();
    id_.reset();
    return;
  }
  if (text.front() == ':') {
    comments_.emplace_back(text.substr(1));
    return;
  }
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  // A line with no colon is a field name with an empty value, so a bare "data" adds an empty line.
  std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "event") {
    event_ = value;
  } else if (name == "data") {
    data_ += value;
    data_ += '\n';
  } else if (name == "id" && value.find('\0') == std::string_view::npos) {
    id_ = std::string(value);
    last_event_id_ = value;
  }
}

}  // namespace quarnel_core::test_support
