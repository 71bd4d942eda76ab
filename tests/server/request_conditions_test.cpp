#include "server/http/request_conditions.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::server {
namespace {

using Kind = EntityTagCondition::Kind;

TEST(RequestConditions, ReadsBothListsFromVisibleValues) {
  http::fields headers;
  headers.insert(http::field::if_match, "\"a\", W/\"b\"");
  headers.insert(http::field::if_none_match, "*");
  const Preconditions p = read_entity_tag_preconditions(headers);
  ASSERT_EQ(p.if_match.size(), 2u);
  EXPECT_EQ(p.if_match[0], EntityTagCondition::strong("a"));
  EXPECT_EQ(p.if_match[1], EntityTagCondition::weak("b"));
  ASSERT_EQ(p.if_none_match.size(), 1u);
  EXPECT_EQ(p.if_none_match[0].kind, Kind::Any);
}

TEST(RequestConditions, ValuesWithOtherBytesCountAsAbsent) {
  http::fields headers;
  headers.insert(http::field::if_match, "\"caf\xc3\xa9\"");
  headers.insert(http::field::if_none_match, "\"a\"\x7f");
  const Preconditions p = read_entity_tag_preconditions(headers);
  EXPECT_TRUE(p.if_match.empty());
  EXPECT_TRUE(p.if_none_match.empty());
  EXPECT_TRUE(read_entity_tag_preconditions(http::fields{}).if_match.empty());
}

TEST(RequestConditions, IfNoneMatchComparesWeakly) {
  static const struct {
    const char* value;
    bool matches;
  } cases[] = {
      {"*", true},
      {"\"hmac-1\"", true},
      {"W/\"hmac-1\"", true},
      {"w/\"hmac-1\"", true},
      {"\"x\", \"hmac-1\"", true},
      {"garbage, \"hmac-1\"", true},
      {"\"hmac-2\"", false},
      {"hmac-1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    headers.insert(http::field::if_none_match, c.value);
    EXPECT_EQ(if_none_match_matches(headers, "hmac-1"), c.matches) << c.value;
  }
  EXPECT_FALSE(if_none_match_matches(http::fields{}, "hmac-1"));
}

}  // namespace
}  // namespace quarnel_core::server
