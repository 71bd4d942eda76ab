/*
 * Tests the header text helpers. These cover the byte rules for visible ASCII and for sendable
 * header values, and token rules for header names. They also cover percent-encoding of URL paths,
 * reading a header's first value only when it is visible, and decimal formatting into a caller's
 * buffer.
 */
#include "server/http/header_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarnel_core::server {
namespace {

TEST(HeaderText, VisibleAsciiAllowsTabAndPrintableOnly) {
  // The empty text counts as visible.
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_TRUE(is_visible_ascii("a b\t~ !"));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("a\nb"));
  // Built with an explicit length so the NUL stays inside the string.
  EXPECT_FALSE(is_visible_ascii(std::string("a\0b", 3)));
  EXPECT_FALSE(is_visible_ascii("caf\xc3\xa9"));
}

TEST(HeaderText, SendableValueAllowsHighBytesButNoControls) {
  // Unlike visible ASCII, bytes above 0x7F pass here; only controls other than tab, and DEL, fail.
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9\t x"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_FALSE(is_valid_header_value(std::string("\0", 1)));
}

// Every byte value at every place of values long enough to be checked several bytes at a time,
// against the rule stated byte by byte.
TEST(HeaderText, EveryByteAtEveryPlaceFollowsTheByteRule) {
  // Lengths 1, 8 and 19 give a lone byte, exactly eight bytes, and two eights plus three left
  // over. Each byte value is thus tried in every position of full groups and of a tail.
  for (unsigned c = 0; c < 256; ++c) {
    // The reference rules, stated per byte: visible means tab or 0x20 to 0x7E, sendable means
    // anything but a non-tab control or DEL.
    const bool visible = c == '\t' || (c >= 0x20 && c <= 0x7E);
    const bool sendable = !((c < 0x20 && c != '\t') || c == 0x7F);
    for (std::size_t length : {std::size_t{1}, std::size_t{8}, std::size_t{19}}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'v');
        text[at] = static_cast<char>(c);
        EXPECT_EQ(is_visible_ascii(text), visible) << c << " at " << at << " of " << length;
        EXPECT_EQ(is_valid_header_value(text), sendable) << c << " at " << at << " of " << length;
      }
    }
  }
  // Bytes next to each other that could disturb one another in a wider check.
  EXPECT_FALSE(is_valid_header_value("\xff\x7f\xff\xff\xff\xff\xff\xff"));
  EXPECT_TRUE(is_valid_header_value("\xff\x80\xff\xff\xff\xff\xff\xff\x20"));
  EXPECT_FALSE(is_visible_ascii("~~~~~~~\x7f"));
  EXPECT_TRUE(is_visible_ascii("~ ~ ~ ~ \t~~~~~~~"));
}

TEST(HeaderText, HeaderNamesAreTokens) {
  EXPECT_TRUE(is_valid_header_name("x-custom"));
  EXPECT_TRUE(is_valid_header_name("Cache-Control"));
  // Every punctuation byte that a token allows, in one name.
  EXPECT_TRUE(is_valid_header_name("a!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a b"));
  EXPECT_FALSE(is_valid_header_name("a:b"));
  EXPECT_FALSE(is_valid_header_name("caf\xc3\xa9"));
  // 65535 bytes is the longest name accepted; one more is refused.
  EXPECT_TRUE(is_valid_header_name(std::string(65535, 'a')));
  EXPECT_FALSE(is_valid_header_name(std::string(65536, 'a')));
}

TEST(HeaderText, UrlPathEncodingKeepsSlashesAndVisibleBytes) {
  // Hex digits come out in upper case, and each UTF-8 byte is escaped on its own. '%' itself is
  // escaped, while '/', the sub-delimiters, ':' and '@' are kept.
  static const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"home/a", "home/a"},
      {"home/a b#c", "home/a%20b%23c"},
      {"home/\"%<>?[\\]^`{|}", "home/%22%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {"home/caf\xc3\xa9", "home/caf%C3%A9"},
      {std::string("home/\x01\x7f", 7), "home/%01%7F"},
      {"home/!$&'()*+,-.:;=@_~", "home/!$&'()*+,-.:;=@_~"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url_path(c.in), c.out) << c.in;
}

TEST(HeaderText, VisibleHeaderTakesTheFirstValueWhenVisible) {
  http::fields headers;
  headers.insert(http::field::range, "bytes=0-1");
  headers.insert(http::field::range, "bytes=2-3");
  headers.insert("If-Range", "caf\xc3\xa9");
  // Of two Range values, only the first is read. If-Range gives nothing because its value has
  // non-ASCII bytes, and If-Match because it is absent.
  EXPECT_EQ(visible_header(headers, http::field::range), "bytes=0-1");
  EXPECT_EQ(visible_header(headers, "range"), "bytes=0-1");
  EXPECT_FALSE(visible_header(headers, http::field::if_range).has_value());
  EXPECT_FALSE(visible_header(headers, http::field::if_match).has_value());
}

TEST(HeaderText, DecimalTextHasNoLeadingZeros) {
  // The largest uint64 has 20 digits, which fit the 24-byte buffer used below.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {1024, "1024"},
      {18446744073709551615ull, "18446744073709551615"}};
  for (const auto& [n, text] : cases) {
    char buf[24];
    EXPECT_EQ(decimal_text(n, buf), text) << n;
  }
}

}  // namespace
}  // namespace quarnel_core::server
