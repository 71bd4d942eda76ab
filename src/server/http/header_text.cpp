/*
 * Classifies header bytes and shapes header text. The value checks share all_bytes, which tests
 * eight bytes at a time with a cheap word test and goes byte by byte only through a word that test
 * flags. Names go through a compile-time token table. visible_header finds the first field of a
 * name and gives nothing when it is absent or fails is_visible_ascii.
 */
#include "server/http/header_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "server/http/byte_words.hpp"

namespace quarnel_core::server {
namespace {

constexpr bool is_tchar_slow(unsigned char c) {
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

// Built at compile time from is_tchar_slow, so each name byte costs one index.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = is_tchar_slow(static_cast<unsigned char>(c));
  return table;
}();

// Headers are checked on every response; eight bytes at a time keeps that off the profile.
using byte_words::any_above_tilde;
using byte_words::any_below_space;
using byte_words::any_delete;
using byte_words::load8;

// `byte_ok` decides each byte; `chunk_clean` says that eight bytes need no closer look.
template <class ByteOk, class ChunkClean>
bool all_bytes(std::string_view text, ByteOk byte_ok, ChunkClean chunk_clean) {
  const char* p = text.data();
  std::size_t n = text.size();
  if (n >= 8) {
    // The last eight bytes, overlapping what came before, stand in for a byte-wise tail.
    const char* last = p + n - 8;
    for (;; p += 8) {
      // The final word is pulled back to end at the last byte: for 12 bytes, words start at 0 and
      // 4, and bytes 4 to 7 are checked twice, which is harmless.
      if (p > last) p = last;
      // chunk_clean may only say true when all eight bytes would pass byte_ok; a flagged word is
      // settled by byte_ok alone.
      if (!chunk_clean(load8(p))) {
        for (int i = 0; i < 8; ++i) {
          if (!byte_ok(static_cast<unsigned char>(p[i]))) return false;
        }
      }
      if (p == last) return true;
    }
  }
  for (; n > 0; ++p, --n) {
    if (!byte_ok(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

std::optional<std::string_view> visible_or_none(const http::fields& headers,
                                                const http::fields::const_iterator& it) {
  // An absent field and a value with other bytes both give nothing.
  if (it == headers.end()) return std::nullopt;
  const std::string_view value{it->value().data(), it->value().size()};
  if (!is_visible_ascii(value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_visible_ascii(std::string_view value) noexcept {
  // The word test flags tab as below space, so such a word falls to the byte test, which accepts
  // tab.
  return all_bytes(
      value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); },
      [](std::uint64_t w) { return (any_below_space(w) | any_above_tilde(w)) == 0; });
}

bool is_valid_header_value(std::string_view value) noexcept {
  return all_bytes(
      value, [](unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7F); },
      [](std::uint64_t w) { return (any_below_space(w) | any_delete(w)) == 0; });
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name) {
    // Indexed as unsigned char, so bytes from 0x80 up are never token characters.
    if (!kTchar[c]) return false;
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
  std::size_t run = 0;  // start of the bytes that go out as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_url_path_encode_set(c)) continue;
    out.append(text.data() + run, i - run);
    // Each escape is two upper-case hex digits of the byte: a blank becomes "%20".
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escape, sizeof escape);
    run = i + 1;
  }
  // Flushes the bytes after the last escape, or all of text when none was needed.
  out.append(text.data() + run, text.size() - run);
  return out;
}

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view decimal_text(std::uint64_t n, char (&buf)[24]) noexcept {
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits go backwards from the end of buf, so 305 is written 5, 0, 3 and read as "305". The
  // do-while gives 0 as "0", and the 20 digits of the largest uint64 fit.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  // The view points into the caller's buf and is valid only as long as it is.
  return {p, static_cast<std::size_t>(end - p)};
}

}  // namespace quarnel_core::server
