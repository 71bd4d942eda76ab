#include "server/http/header_controls.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "server/http/byte_words.hpp"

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

using byte_words::load8;

// Nonzero when some byte of `w` is below 0x20 or is 0x7F.
constexpr std::uint64_t any_value_stop(std::uint64_t w) {
  return byte_words::any_below_space(w) | byte_words::any_delete(w);
}

// True when `bytes` hold a whole header block (up to its first empty line, past which the
// line-by-line scan never reads) without a byte to hide: the usual request, in one quick pass.
bool whole_header_is_clean(std::span<const char> bytes) {
  static_assert(std::endian::native == std::endian::little, "the first flagged byte is the lowest");
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (n - i >= 8) {
      // The lowest flagged byte is exact; those above it may not be, so each is looked at again.
      const std::uint64_t stops = any_value_stop(load8(p + i));
      if (stops == 0) {
        i += 7;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\r') {
      if (n - i >= 4 && std::memcmp(p + i, "\r\n\r\n", 4) == 0) return true;
    } else if (is_hidden_control(c)) {
      return false;
    }
  }
  return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void HeaderControlScan::scan(std::span<char> bytes) {
  if (state_ == State::kRequestStart && whole_header_is_clean(bytes)) {
    state_ = State::kDone;
    return;
  }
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
          name_size_ = 0;
          state_ = State::kName;
        }
        break;
      case State::kName:
        scan_name(it, end);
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

void HeaderControlScan::scan_name(std::span<char>::iterator& it, std::span<char>::iterator end) {
  for (; it != end; ++it) {
    const char c = *it;
    if (c == ':') {
      framing_ = {};
      if (name_size_ <= sizeof name_) {
        const std::string_view name(name_, name_size_);
        for (std::string_view framing : kFramingFields) {
          if (name == framing) framing_ = framing;
        }
      }
      state_ = State::kValue;
      ++it;
      return;
    }
    if (c == '\r' || c == '\n') {
      state_ = State::kDone;
      return;
    }
    if (name_size_ < sizeof name_) name_[name_size_] = ascii_lower(c);
    ++name_size_;
  }
}

void HeaderControlScan::scan_value(std::span<char>::iterator& it, std::span<char>::iterator end) {
  for (; it != end; ++it) {
    // Values hold no control byte but their line's end, as a rule: eight bytes at a time.
    while (end - it >= 8 && !any_value_stop(load8(&*it))) it += 8;
    if (it == end) return;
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
