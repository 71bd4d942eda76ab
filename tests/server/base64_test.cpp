#include "server/http/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace quarnel_core::server {
namespace {

TEST(Base64Strict, DecodesCanonicalText) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"dXNlcjpwYXNz", "user:pass"},
      {"Og==", ":"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = decode_base64_strict(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Base64Strict, DecodesEveryByteValue) {
  // The 256 byte values, encoded by a small reference encoder written separately here.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < all.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, all.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(all[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      text.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  const auto got = decode_base64_strict(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, all);
}

TEST(Base64Strict, RefusesEverythingNotCanonical) {
  static const char* const cases[] = {
      "Zg",          // padding missing
      "Zm8",         // padding missing
      "Zg=",         // short padding
      "Zg===",       // too much padding
      "Z===",        // three pad characters
      "====",        // nothing but padding
      "Zg==Zg==",    // padding inside the text
      "Zm=v",        // pad before a data character
      "Zh==",        // non-zero pad bits (one byte)
      "Zm9=",        // non-zero pad bits (two bytes)
      "Zm9v\nYmFy",  // line break
      " Zm9v",       // leading blank
      "Zm9v ",       // trailing blank
      "Zm9-",        // URL-safe alphabet
      "Zm9_",        // URL-safe alphabet
      "Zm9v*A==",    // outside the alphabet
      "Zm9vY",       // not a multiple of four
  };
  for (const char* c : cases) EXPECT_FALSE(decode_base64_strict(c).has_value()) << c;
}

}  // namespace
}  // namespace quarnel_core::server
