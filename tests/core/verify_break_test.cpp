/*
 * Checks the debug text of VerifyBreak: its break position, then its expected and actual values
 * quoted, in a fixed brace form.
 */
#include "verify_break.hpp"

#include <gtest/gtest.h>

namespace quarnel_core {
namespace {

TEST(VerifyBreakTest, DebugFormOfAnEmptyChain) {
  const VerifyBreak chain_break{0, "at-least-one-event", "no-events"};
  EXPECT_EQ(to_string(chain_break),
            R"(VerifyBreak { break_at: 0, expected: "at-least-one-event", actual: "no-events" })");
}

TEST(VerifyBreakTest, DebugFormWritesTheNumberInDecimal) {
  // The largest 64-bit value prints in full.
  const VerifyBreak chain_break{18446744073709551615ull, "hmac-ab", "hmac-cd"};
  EXPECT_EQ(
      to_string(chain_break),
      R"(VerifyBreak { break_at: 18446744073709551615, expected: "hmac-ab", actual: "hmac-cd" })");
}

}  // namespace
}  // namespace quarnel_core
