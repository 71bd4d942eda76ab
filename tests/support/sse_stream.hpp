// A reader of server-sent events for tests, by the format's own rules: lines end in CRLF, LF or
// CR; a line starting with ':' is a comment; "name: value" sets a field (one blank after the
// colon dropped); data lines join with line feeds; an empty line dispatches the event, and an
// event without data is not dispatched. Bytes after the last complete line wait for more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_core::test_support {

struct SseMessage {
  std::string event;              // "message" when no event field was given
  std::string data;               // data lines joined with '\n'
  std::optional<std::string> id;  // the id field of this event, when it had one
  std::string last_event_id;      // the id a reconnecting client would send after this event
};

class SseReader {
 public:
  // Takes more bytes of the stream; returns the events completed by them.
  std::vector<SseMessage> feed(std::string_view bytes);

  const std::vector<SseMessage>& messages() const { return messages_; }
  const std::vector<std::string>& comments() const { return comments_; }

 private:
  void line(std::string_view text, std::vector<SseMessage>& out);

  std::string pending_;
  bool last_was_cr_ = false;
  std::vector<SseMessage> messages_;
  std::vector<std::string> comments_;
  std::string event_;
  std::string data_;
  std::optional<std::string> id_;
  std::string last_event_id_;
};

}  // namespace quarnel_core::test_support
