/*
 * Tests that Result holds either a value or an Err-wrapped error, that Err keeps the two apart
 * even when both types match, and that move-only values and a void value type work.
 */
#include "result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quarnel_core {
namespace {

// Zero and negatives return Err, so parse_positive(0) fails; a plain int converts to the success
// case.
Result<int, std::string> parse_positive(int x) {
  if (x <= 0) return Err{std::string("not positive")};
  return x;
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not positive");
}

TEST(Result, SameTypeForValueAndErrorStaysDistinct) {
  Result<std::string, std::string> ok = std::string("v");
  Result<std::string, std::string> bad = Err{std::string("e")};
  EXPECT_TRUE(ok.has_value());
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(7);
  // Dereferencing the moved Result hands out the unique_ptr by move.
  std::unique_ptr<int> p = *std::move(r);
  EXPECT_EQ(*p, 7);
  // A default-constructed Result<void, int> counts as success.
  Result<void, int> done;
  EXPECT_TRUE(done);
  Result<void, int> failed = Err{5};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 5);
}

}  // namespace
}  // namespace quarnel_core
