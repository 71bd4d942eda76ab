#include "server/header_controls.hpp"

#include <algorithm>
#include <array>

namespace quarnel_core::server {
namespace {

// Names whose value decides where the request ends or whom it is for: a value that cannot be
// read there leaves no safe reading of the request.
constexpr std::array<std::string_view, 5> kFramingFields = {
    "content-length", "transfer-encoding", "host", "connection", "proxy-connection"};

// A control byte that the parser refuses in a field value, other than the line's own CR and LF
// and NUL, which stay refused.
constexpr bool is_hidden_control(unsigned char c) {
  return (c < 0x20 && c != 0x00 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// The bytes at which a value's scan stops to look: line ends and every control byte.
constexpr std::array<bool, 256> kValueStops = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = c < 0x20 ? c != '\t' : c == 0x7F;
  return table;
}();

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void HeaderControlScan::scan(std::span<char> bytes) {
  auto it = bytes.begin();
  const auto end = bytes.end();
  while (it != end) {
    const char c = *it;
    switch (state_) {
      case State::kRequestStart:
        state_ = (c == '\r' || c == '\n') ? State::kDone : State::kRequestLine;
        break;
      case State::kRequestLine: {
        const auto line_end = std::find(it, end, '\n');
        if (line_end == end) return;
        it = line_end + 1;
        state_ = State::kLineStart;
        break;
      }
      case State::kLineStart:
        if (c == ' ' || c == '\t') {
          // A folded line continues the field before it; before any field the parser refuses it.
          state_ = in_field_ ? State::kValue : State::kDone;
          ++it;
        } else if (c == '\r' || c == '\n' || c == ':') {
          state_ = State::kDone;  // the end of the header block, or a line the parser refuses
        } else {
          in_field_ = true;
          framing_ = {};
          name_size_ = 0;
          state_ = State::kName;
        }
        break;
      case State::kName:
        if (c == ':') {
          end_name();
          state_ = State::kValue;
        } else if (c == '\r' || c == '\n') {
          state_ = State::kDone;
        } else if (name_size_ < sizeof name_) {
          name_[name_size_++] = ascii_lower(c);
        } else {
          name_size_ = sizeof name_ + 1;  // longer than any framing field's name
        }
        ++it;
        break;
      case State::kValue:
        scan_value(it, end);
        break;
      case State::kValueCr:
        state_ = c == '\n' ? State::kLineStart : State::kDone;
        ++it;
        break;
      case State::kDone:
        return;
    }
  }
}

void HeaderControlScan::end_name() {
  if (name_size_ > sizeof name_) return;
  const std::string_view name(name_, name_size_);
  for (std::string_view framing : kFramingFields) {
    if (name == framing) framing_ = framing;
  }
}

void HeaderControlScan::scan_value(std::span<char>::iterator& it, std::span<char>::iterator end) {
  for (; it != end; ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (!kValueStops[c]) continue;
    if (c == '\r') {
      state_ = State::kValueCr;
      ++it;
      return;
    }
    if (!is_hidden_control(c)) {
      state_ = State::kDone;  // a bare LF or a NUL: the parser refuses the request
      return;
    }
    if (!framing_.empty()) {
      refused_ = framing_;
      state_ = State::kDone;
      return;
    }
    *it = kStandIn;
  }
}

}  // namespace quarnel_core::server
