/*
 * Byte-level tests and helpers for HTTP header text: the token set of field names, two strictness
 * levels of value checks, header lookups that treat an unprintable value as absent,
 * percent-encoding of URL paths, and trimming of spaces and tabs.
 */
#include "server/header_text.hpp"

namespace quarnel_core::server {
namespace {

// Digits, ASCII letters and the fifteen listed symbols.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Only the first field with the name is looked at. A value holding a byte outside tab and 0x20 to
// 0x7E reads as absent, not as an error.
std::optional<std::string_view> visible_or_none(const http::fields& headers,
                                                http::fields::const_iterator it) {
  if (it == headers.end()) return std::nullopt;
  const std::string_view value{it->value().data(), it->value().size()};
  if (!is_visible_ascii(value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value) {
    // Tab is the only byte below 0x20 that passes, and every byte from 0x7F up fails, so UTF-8
    // text is refused.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    // Looser than is_visible_ascii: bytes of 0x80 and above pass, and only control bytes other
    // than tab, plus 0x7F, fail.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) noexcept {
  // A name holds 1 to 65535 bytes, each a token character.
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const http::fields& headers, http::field name) {
  return visible_or_none(headers, headers.find(name));
}

std::optional<std::string_view> visible_header(const http::fields& headers, std::string_view name) {
  return visible_or_none(headers, headers.find(name));
}

bool in_url_path_encode_set(unsigned char byte) noexcept {
  // Space, control bytes and everything from 0x7F up are always encoded, along with the listed
  // delimiters.
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string encode_url_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (in_url_path_encode_set(c)) {
      out.push_back('%');
      // The high nibble then the low one in uppercase hex: a space (0x20) becomes "%20" and byte
      // 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace quarnel_core::server
