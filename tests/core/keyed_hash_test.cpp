#include "keyed_hash.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarnel_core
