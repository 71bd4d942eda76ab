#include "text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quarnel_core {
namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The UTF-8 sequence starting at `s[i]`: the length of its well-formed prefix and whether that
// prefix is a whole character (shortest form, no surrogate, nothing above U+10FFFF). A byte that
// cannot start a sequence has a prefix of 1 and is incomplete, so an ill-formed run is cut into
// its maximal well-formed prefixes. Forced inline: `is_valid_utf8` runs on every text a chain
// walk reads, and a call per character doubled its time on non-ASCII text.
struct Utf8Sequence {
  std::size_t length;
  bool complete;
};

[[gnu::always_inline]] inline Utf8Sequence utf8_sequence(std::string_view s,
                                                         std::size_t i) noexcept {
  const std::uint8_t c = byte_at(s, i);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  const std::size_t available = s.size() - i;
  if (available < 2) return {1, false};
  const std::uint8_t second = byte_at(s, i + 1);
  if (second < lo || second > hi) return {1, false};
  const std::size_t present = std::min(len, available);
  for (std::size_t k = 2; k < present; ++k) {
    if ((byte_at(s, i + k) & 0xC0) != 0x80) return {k, false};
  }
  return {present, present == len};
}

// Length of the encoded White_Space character that `text` starts with, or 0.
std::size_t leading_whitespace_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const std::uint8_t b0 = byte_at(text, 0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && text.size() >= 2) {
    const std::uint8_t b1 = byte_at(text, 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() < 3 || b0 < 0xE1 || b0 > 0xE3) return 0;
  const char32_t c = (char32_t{b0} & 0x0F) << 12 | (char32_t{byte_at(text, 1)} & 0x3F) << 6 |
                     (char32_t{byte_at(text, 2)} & 0x3F);
  const bool continuations = (byte_at(text, 1) & 0xC0) == 0x80 && (byte_at(text, 2) & 0xC0) == 0x80;
  return continuations && is_unicode_whitespace(c) ? 3 : 0;
}

// Length of the encoded White_Space character that `text` ends with, or 0.
std::size_t trailing_whitespace_length(std::string_view text) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    if (leading_whitespace_length(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most checked text (chain values, names) is ASCII: skip eight such bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence(bytes, i);
    if (!sequence.complete) return false;
    i += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence(bytes, i);
    if (sequence.complete) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (const std::size_t len = leading_whitespace_length(text)) text.remove_prefix(len);
  while (const std::size_t len = trailing_whitespace_length(text)) text.remove_suffix(len);
  return text;
}

std::string to_ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string debug_quoted(std::string_view text, C1Controls c1) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_unicode_escape(out, c);
    } else if (c1 == C1Controls::Escaped && c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
      append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace quarnel_core
