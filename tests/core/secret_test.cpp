/*
 * Tests SecretBuffer's wiping by installing an observer that records, for each wipe, whether the
 * memory was all zero and its capacity; SetUp clears the record and installs the observer, and
 * TearDown removes it so later tests see none.
 */
#include "secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quarnel_core {
namespace {

struct Wipe {
  bool all_zero;
  std::size_t capacity;
};
std::vector<Wipe> g_wipes;

// Checks every byte up to capacity, not just size, so bytes left past the text would show.
void record_wipe(const std::uint8_t* data, std::size_t capacity) {
  g_wipes.push_back(
      {std::all_of(data, data + capacity, [](std::uint8_t b) { return b == 0; }), capacity});
}

class SecretBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wipes.clear();
    set_wipe_observer(&record_wipe);
  }
  void TearDown() override { set_wipe_observer(nullptr); }
};

TEST_F(SecretBufferTest, ReleaseZeroesTheWholeCapacity) {
  { SecretBuffer key("0123456789abcdef0123456789abcdef"); }
  ASSERT_EQ(g_wipes.size(), 1u);
  EXPECT_TRUE(g_wipes[0].all_zero);
  // The key text is 32 bytes, so its capacity matches the text exactly.
  EXPECT_EQ(g_wipes[0].capacity, 32u);
}

TEST_F(SecretBufferTest, CopiesAndMovesAreWipedOnce) {
  {
    SecretBuffer a("secret");
    SecretBuffer b = a.copy();
    EXPECT_EQ(b.view(), "secret");
    EXPECT_EQ(b.capacity(), b.size());
    SecretBuffer c = std::move(a);  // a no longer owns memory
    EXPECT_TRUE(a.empty());         // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.view(), "secret");
  }
  // Two wipes, for b and c: a handed its memory to c and frees nothing.
  ASSERT_EQ(g_wipes.size(), 2u);
  EXPECT_TRUE(g_wipes[0].all_zero && g_wipes[1].all_zero);
}

TEST_F(SecretBufferTest, ResetWipesAtOnceAndEmptyBufferNeedsNoFree) {
  SecretBuffer token("tok");
  token.reset();
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(g_wipes.size(), 1u);
  SecretBuffer empty("");
  empty.reset();
  EXPECT_EQ(g_wipes.size(), 1u);  // nothing allocated, only the fence
}

TEST(SecretKeyErrorTest, DisplayTexts) {
  EXPECT_EQ(SecretKeyError::blank().to_string(), "secret key must not be empty or all whitespace");
  EXPECT_EQ(SecretKeyError::too_short(32, 5).to_string(),
            "HMAC key must be at least 32 bytes; got 5");
}

}  // namespace
}  // namespace quarnel_core
