#include "verify_break.hpp"

#include <gtest/gtest.h>

namespace quarnel_core {
namespace {

TEST(VerifyBreakTest, DebugFormOfAnEmptyChain) {
  const VerifyBreak brk{0, "at-least-one-event", "no-events"};
  EXPECT_EQ(debug_form(brk),
            R"(VerifyBreak { break_at: 0, expected: "at-least-one-event", actual: "no-events" })");
}

TEST(VerifyBreakTest, DebugFormWritesTheNumberInDecimal) {
  const VerifyBreak brk{18446744073709551615ull, "hmac-ab", "hmac-cd"};
  EXPECT_EQ(
      debug_form(brk),
      R"(VerifyBreak { break_at: 18446744073709551615, expected: "hmac-ab", actual: "hmac-cd" })");
}

TEST(VerifyBreakTest, QuotedTextsEscapeBackslashQuoteAndControls) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                   // C1 control NEL
      {"\xc3\xa9\xc2\xa0", "\"\xc3\xa9\xc2\xa0\""},  // é and no-break space are not controls
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
  }
}

}  // namespace
}  // namespace quarnel_core
