#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_core {
namespace {

TEST(Text, Utf8Validity) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string(1, '\0'), true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xee\x80\x80", true},       // U+E000
      {"\x80", false},              // lone continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3", false},  // truncated
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},  // bad continuation
      {"\xf0\x9f\x98\x28", false},
      {"\xff", false},
      // Around the eight-byte ASCII steps: a bad byte or sequence at or after a word boundary,
      // and a valid sequence that crosses one.
      {std::string(8, 'a') + "\xff", false},
      {std::string(9, 'a') + "\x80" + std::string(8, 'a'), false},
      {std::string(16, 'a') + "\xed\xa0\x80", false},
      {std::string(15, 'a') + "\xe2\x82", false},
      {std::string(8, 'a') + std::string(8, 'b') + std::string(1, '\0') + "\xc0\xaf", false},
      {std::string(7, 'a') + "\xc3\xa9" + std::string(8, 'b'), true},
      {std::string(6, 'a') + "\xf0\x9f\x98\x80" + std::string(10, 'b') + "\xe2\x82\xac", true},
      {std::string(64, 'z'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, Utf8LossyReplacesEachMaximalIllFormedRun) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string bytes;
    std::string repaired;
  } cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff", "a" + r},
      {"\xe2\x82", r},                 // a truncated sequence is one run
      {"\xe2\x82x\x80", r + "x" + r},  // lone continuation byte
      {"\xc0\xaf", r + r},             // neither byte can start a shortest form
      {"\xed\xa0\x80", r + r + r},     // a surrogate: the lead's prefix stops at once
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << c.bytes;
}

// Repair and validity share one decoder: every one- and two-byte text comes back unchanged
// exactly when it is valid, and always comes back valid.
TEST(Text, Utf8LossyAgreesWithValidity) {
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string bytes(1, static_cast<char>(first));
      if (second >= 0) bytes += static_cast<char>(second);
      const std::string repaired = utf8_lossy(bytes);
      ASSERT_EQ(repaired == bytes, is_valid_utf8(bytes)) << first << " " << second;
      ASSERT_TRUE(is_valid_utf8(repaired)) << first << " " << second;
    }
  }
}

TEST(Text, EveryWhiteSpaceCharacterIsTrimmed) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white)
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
  const char32_t other[] = {0x00, 0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,   0x86,
                            0x9F, 0x180E, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : other)
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);

  const std::string_view encoded[] = {"\t",           "\n",           "\v",
                                      "\f",           "\r",           " ",
                                      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                      "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                      "\xe3\x80\x80"};
  for (std::string_view ws : encoded) {
    const std::string text = std::string(ws) + "x" + std::string(ws) + "y" + std::string(ws);
    EXPECT_EQ(trim_unicode_whitespace(text), std::string("x") + std::string(ws) + "y");
    EXPECT_EQ(trim_unicode_whitespace(ws), "");
  }
}

TEST(Text, TrimKeepsOtherCharacters) {
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  EXPECT_EQ(trim_unicode_whitespace("a"), "a");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8b"
                                    "a"),
            "\xe2\x80\x8b"
            "a");  // U+200B stays
  EXPECT_EQ(trim_unicode_whitespace(" \xc3\xa9 "), "\xc3\xa9");
  // Ends of invalid input that are not whole white-space encodings stay.
  EXPECT_EQ(trim_unicode_whitespace(" \x85 "), std::string_view("\x85"));
  EXPECT_EQ(trim_unicode_whitespace("\xa0 "), "\xa0");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80 "), "\xe2\x80");
}

TEST(Text, AsciiLower) {
  EXPECT_EQ(to_ascii_lower("Content-TYPE: X"), "content-type: x");
  EXPECT_EQ(to_ascii_lower("\xc3\x89@[`{"), "\xc3\x89@[`{");
}

TEST(Text, PercentDecode) {
  const struct {
    std::string_view text;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"home/a", "home/a"},
      {"%41%62", "Ab"},
      {"%c3%A9", "\xc3\xa9"},  // either case of hex digit
      {"%FF", "\xff"},         // any byte, valid UTF-8 or not
      {"%00", std::string(1, '\0')},
      {"a+b", "a+b"},      // "+" is not a space
      {"%zz%4", "%zz%4"},  // an incomplete or non-hex escape stays as it is
      {"%", "%"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
  }
}

TEST(Text, DebugQuotedEscapesBackslashQuoteAndControls) {
  using enum C1Controls;
  const struct {
    std::string_view in;
    C1Controls c1;
    std::string_view out;
  } cases[] = {
      {"", Escaped, R"("")"},
      {"plain", Escaped, R"("plain")"},
      {R"(a"b)", Escaped, R"("a\"b")"},
      {R"(a\b)", Escaped, R"("a\\b")"},
      {"t\tr\rn\n", Escaped, R"("t\tr\rn\n")"},
      {std::string_view("\0", 1), Escaped, R"("\0")"},
      {"\x01\x1f\x7f", Escaped, R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", Escaped, R"("\u{85}")"},  // C1 control NEL
      {"\xc3\xa9\xc2\xa0", Escaped,
       "\"\xc3\xa9\xc2\xa0\""},  // é and no-break space are not controls
      {"\xc2\x80\xc2\x9f", Escaped, R"("\u{80}\u{9f}")"},
      {"\xc2", Escaped, "\"\xc2\""},  // a lone lead byte is kept
      // Kept leaves the C1 controls alone and escapes everything else alike.
      {"\xc2\x85", Kept, "\"\xc2\x85\""},
      {"\xc2\x80\xc2\x9f", Kept, "\"\xc2\x80\xc2\x9f\""},
      {"a\"\\\t\x01\x7f", Kept, R"("a\"\\\t\u{1}\u{7f}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in, c.c1), c.out) << c.out;
  }
}

// The two forms differ on exactly the encoded C1 controls, across every one- and two-byte text.
TEST(Text, DebugQuotedFormsDifferOnlyOnTheC1Controls) {
  std::vector<std::string> differing;
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string text(1, static_cast<char>(first));
      if (second >= 0) text += static_cast<char>(second);
      if (debug_quoted(text, C1Controls::Escaped) != debug_quoted(text, C1Controls::Kept)) {
        differing.push_back(text);
      }
    }
  }
  std::vector<std::string> c1;
  for (int second = 0x80; second <= 0x9F; ++second) {
    c1.push_back(std::string{'\xc2', static_cast<char>(second)});
  }
  EXPECT_EQ(differing, c1);
}

}  // namespace
}  // namespace quarnel_core
