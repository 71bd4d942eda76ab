#include "keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_core {
namespace {

TEST(KeyedHash, SipHash13Properties) {
  // The same key and input always hash alike; a change of key or of any input byte changes it.
  EXPECT_EQ(siphash13(1, 2, "home/a"), siphash13(1, 2, "home/a"));
  EXPECT_NE(siphash13(1, 2, "home/a"), siphash13(1, 3, "home/a"));
  EXPECT_NE(siphash13(1, 2, "home/a"), siphash13(1, 2, "home/b"));
  // Lengths are part of the input: trailing zero bytes matter.
  EXPECT_NE(siphash13(1, 2, std::string_view("\0", 1)), siphash13(1, 2, ""));
  EXPECT_NE(siphash13(1, 2, std::string(8, 'a')), siphash13(1, 2, std::string(9, 'a')));
  const KeyedStringHash hash;
  EXPECT_EQ(hash("tmp/a"), hash(std::string("tmp/a")));
}

// The published SipHash-2-4 vectors (key 00 01 .. 0f, input the first n bytes of 00 01 02 ..),
// which check the round, the tail padding and the finalization that SipHash-1-3 shares.
TEST(KeyedHash, SipHash24MatchesThePublishedVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
      {3, 0x85676696d7fb7e2d},  {4, 0xcf2794e0277187b7},  {5, 0x18765564cd99a68d},
      {6, 0xcbc9466e58fee3ce},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  std::string input;
  for (int i = 0; i < 64; ++i) input += static_cast<char>(i);
  const std::uint64_t k0 = 0x0706050403020100;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908;
  for (const Case& c : cases) {
    EXPECT_EQ(siphash24(k0, k1, std::string_view(input).substr(0, c.length)), c.hash) << c.length;
  }
}

}  // namespace
}  // namespace quarnel_core
