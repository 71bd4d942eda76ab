/*
 * Checks how `parse_range` and `parse_range_header` choose a single inclusive byte range, an
 * unsatisfiable answer or "ignore" from a Range value, an optional If-Range value, a body length
 * and an entity tag, and how `parse_range_number` reads one bound. Each test passes a body length
 * and compares the returned `RangeRequest`. A Range value that cannot be served comes back as
 * Unsatisfiable, while a list of ranges or a failed If-Range comes back as Ignore.
 */
#include "server/http/range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace quarnel_core::server {
namespace {

using Kind = RangeRequest::Kind;

// The tag the resource has; an If-Range value counts only when it is this tag in double quotes.
constexpr std::string_view kTag = "sha256-abc";

TEST(RangeHeader, SelectsOneRangeOfATenByteBody) {
  // `start` and `end` are inclusive offsets and are compared only for Satisfiable rows. With 10
  // bytes the last offset is 9, so "bytes=-3" takes the last three bytes (7 to 9), "bytes=-30" and
  // "bytes=8-100" are clipped to the body, and a first byte at or past 10 is unsatisfiable.
  static const struct {
    const char* range;
    Kind kind;
    std::uint64_t start;
    std::uint64_t end;
  } cases[] = {
      {"bytes=2-5", Kind::Satisfiable, 2, 5},
      {"bytes=5-", Kind::Satisfiable, 5, 9},
      {"bytes=0-", Kind::Satisfiable, 0, 9},
      {"bytes=-3", Kind::Satisfiable, 7, 9},
      {"bytes=-30", Kind::Satisfiable, 0, 9},
      {"bytes=8-100", Kind::Satisfiable, 8, 9},
      {"bytes=0-0", Kind::Satisfiable, 0, 0},
      {"bytes=+2-+4", Kind::Satisfiable, 2, 4},
      {"  bytes=2-5\t", Kind::Satisfiable, 2, 5},
      {"bytes=0-18446744073709551615", Kind::Satisfiable, 0, 9},
      {"bytes=10-", Kind::Unsatisfiable, 0, 0},
      {"bytes=5-2", Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", Kind::Unsatisfiable, 0, 0},
      {"bytes= 0-5", Kind::Unsatisfiable, 0, 0},
      {"bytes=0 -5", Kind::Unsatisfiable, 0, 0},
      {"bytes=--3", Kind::Unsatisfiable, 0, 0},
      {"bytes=+-3", Kind::Unsatisfiable, 0, 0},
      {"bytes=-", Kind::Unsatisfiable, 0, 0},
      {"bytes=", Kind::Unsatisfiable, 0, 0},
      {"bytes=5", Kind::Unsatisfiable, 0, 0},
      {"bytes=18446744073709551616-", Kind::Unsatisfiable, 0, 0},
      {"bytes=0x1-2", Kind::Unsatisfiable, 0, 0},
      {"items=0-1", Kind::Unsatisfiable, 0, 0},
      {"Bytes=0-1", Kind::Unsatisfiable, 0, 0},
      {"bytes", Kind::Unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", Kind::Ignore, 0, 0},
      {"bytes=,", Kind::Ignore, 0, 0},
  };
  for (const auto& c : cases) {
    // No If-Range is given, so only the Range text and the length of 10 decide the result.
    const RangeRequest got = parse_range(c.range, std::nullopt, 10, kTag);
    EXPECT_EQ(got.kind, c.kind) << c.range;
    if (c.kind == Kind::Satisfiable) {
      EXPECT_EQ(got.start, c.start) << c.range;
      EXPECT_EQ(got.end, c.end) << c.range;
    }
  }
}

// With a zero-length body every single range, well formed or not, is Unsatisfiable, because no
// offset exists; a comma list still comes back as Ignore before the length matters.
TEST(RangeHeader, EmptyBodyRefusesEveryRangeButAList) {
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0", "bytes=x", "bytes"}) {
    EXPECT_EQ(parse_range(range, std::nullopt, 0, kTag).kind, Kind::Unsatisfiable) << range;
  }
  EXPECT_EQ(parse_range("bytes=0-1,2-3", std::nullopt, 0, kTag).kind, Kind::Ignore);
}

TEST(RangeHeader, AbsentRangeIsIgnored) {
  EXPECT_EQ(parse_range(std::nullopt, std::nullopt, 10, kTag), RangeRequest::ignore());
}

// Spaces and tabs around the If-Range value are trimmed, but the comparison is otherwise exact: a
// weak tag, an unquoted tag, a shorter tag, empty quotes, an empty value or a date all turn the
// range off.
TEST(RangeHeader, IfRangeMustEqualTheQuotedTag) {
  EXPECT_EQ(parse_range("bytes=0-1", "\"sha256-abc\"", 10, kTag), RangeRequest::satisfiable(0, 1));
  EXPECT_EQ(parse_range("bytes=0-1", " \t\"sha256-abc\"  ", 10, kTag),
            RangeRequest::satisfiable(0, 1));
  for (const char* if_range : {"W/\"sha256-abc\"", "sha256-abc", "\"sha256-ab\"", "\"\"", "",
                               "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    EXPECT_EQ(parse_range("bytes=0-1", if_range, 10, kTag), RangeRequest::ignore()) << if_range;
  }
  // A failed If-Range wins even over a range that could not be served.
  EXPECT_EQ(parse_range("bytes=50-", "\"other\"", 10, kTag), RangeRequest::ignore());
}

// An unusable Range value makes the header form ignore the range. An If-Range value with bytes
// outside visible ASCII is treated as absent, so the range is served instead.
TEST(RangeHeader, HeaderFormSkipsValuesThatAreNotVisibleAscii) {
  http::fields headers;
  headers.insert(http::field::range, "bytes=0-1\x7f");
  EXPECT_EQ(parse_range_header(headers, 10, kTag), RangeRequest::ignore());

  http::fields with_bad_if_range;
  with_bad_if_range.insert(http::field::range, "bytes=0-1");
  with_bad_if_range.insert(http::field::if_range, "\"caf\xc3\xa9\"");
  EXPECT_EQ(parse_range_header(with_bad_if_range, 10, kTag), RangeRequest::satisfiable(0, 1));
}

// One leading '+' is allowed, then digits only. 18446744073709551615 is the largest 64-bit value,
// and one more fails instead of wrapping around.
TEST(RangeNumber, AcceptsOnePlusAndDigitsWithinSixtyFourBits) {
  EXPECT_EQ(parse_range_number("0"), 0u);
  EXPECT_EQ(parse_range_number("+7"), 7u);
  EXPECT_EQ(parse_range_number("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-", "++1", "-1", "1 ", "1a", "18446744073709551616"}) {
    EXPECT_FALSE(parse_range_number(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarnel_core::server
