/*
 * Checks how `read_entity_tag_preconditions` turns If-Match and If-None-Match headers into lists
 * of strong, weak or wildcard conditions, or into an error that names the unreadable header. It
 * also checks the 400 answer that `unreadable_condition_response` builds from that error, and how
 * `if_none_match_matches` compares a tag weakly. In every case a value is readable only if it
 * holds visible ASCII bytes or tabs.
 */
#include "server/http/request_conditions.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::server {
namespace {

using Kind = EntityTagCondition::Kind;

// `W/` marks a weak tag, and `*` becomes the Any condition instead of a tag.
TEST(RequestConditions, ReadsBothListsFromVisibleValues) {
  http::fields headers;
  headers.insert(http::field::if_match, "\"a\", W/\"b\"");
  headers.insert(http::field::if_none_match, "*");
  const auto p = read_entity_tag_preconditions(headers);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->if_match.size(), 2u);
  EXPECT_EQ(p->if_match[0], EntityTagCondition::strong("a"));
  EXPECT_EQ(p->if_match[1], EntityTagCondition::weak("b"));
  ASSERT_EQ(p->if_none_match.size(), 1u);
  EXPECT_EQ(p->if_none_match[0].kind, Kind::Any);
  // No headers is still a successful read, giving two empty lists instead of an error.
  const auto none = read_entity_tag_preconditions(http::fields{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->if_match.empty());
  EXPECT_TRUE(none->if_none_match.empty());
}

// Each header's occurrences are joined in the order they were inserted, and other headers in
// between do not interfere. The empty element before the comma in " , *" adds nothing.
TEST(RequestConditions, RepeatedHeadersJoinInOrder) {
  http::fields headers;
  headers.insert(http::field::if_none_match, "\"a\"");
  headers.insert(http::field::if_match, "\"m\"");
  headers.insert(http::field::if_none_match, " , *");
  const auto p = read_entity_tag_preconditions(headers);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->if_match, std::vector<EntityTagCondition>{EntityTagCondition::strong("m")});
  EXPECT_EQ(p->if_none_match, (std::vector<EntityTagCondition>{EntityTagCondition::strong("a"),
                                                               EntityTagCondition::any()}));
}

// Any occurrence with a byte outside visible ASCII and tab makes the conditions unreadable, and
// the refusal names its header.
TEST(RequestConditions, ValuesWithOtherBytesAreUnreadable) {
  // In the last row both values are unreadable and If-Match is the header expected in the error.
  static const struct {
    const char* if_match;       // null: absent
    const char* if_none_match;  // null: absent
    const char* named;
  } cases[] = {
      {"\"caf\xc3\xa9\"", nullptr, "If-Match"},
      {nullptr, "\"a\"\x7f", "If-None-Match"},
      {"\"a\"", "*\x01", "If-None-Match"},
      {"\"a\x80\"", "*", "If-Match"},
      {"\xff", "\x1f", "If-Match"},
  };
  for (const auto& c : cases) {
    http::fields headers;
    if (c.if_match != nullptr) headers.insert(http::field::if_match, c.if_match);
    if (c.if_none_match != nullptr) headers.insert(http::field::if_none_match, c.if_none_match);
    const auto p = read_entity_tag_preconditions(headers);
    ASSERT_FALSE(p) << c.named;
    // The error carries the header's canonical spelling, whatever the test passed in.
    EXPECT_EQ(p.error().header, c.named);
  }
  // The second occurrence counts as much as the first.
  http::fields repeated;
  repeated.insert(http::field::if_match, "*");
  repeated.insert(http::field::if_match, "\"b\t\x01\"");
  const auto p = read_entity_tag_preconditions(repeated);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().header, "If-Match");
  // Tab is readable.
  http::fields tabbed;
  tabbed.insert(http::field::if_match, "\t\"a\"\t");
  ASSERT_TRUE(read_entity_tag_preconditions(tabbed));
}

// The answer has status 400 and a body that names the header, and it sends the pipeline to its
// Error stage with the same header name.
TEST(RequestConditions, UnreadableConditionAnswerNamesTheHeader) {
  const HandlerOutcome out = unreadable_condition_response({"If-None-Match"});
  EXPECT_EQ(out.response.result(), http::status::bad_request);
  EXPECT_EQ(out.response.body(),
            "bad request: If-None-Match holds a byte outside visible ASCII and tab\n");
  EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
  EXPECT_EQ(out.next.error, PipelineError::header_unreadable("If-None-Match"));
}

// A read keeps taking an unreadable If-None-Match as absent: the whole body loses nothing.
TEST(RequestConditions, IfNoneMatchComparesWeakly) {
  // A lowercase `w/` is accepted, and an element that cannot be read, such as "garbage", is
  // skipped while a later tag still matches. An unquoted tag, an empty value or a value with
  // unreadable bytes never matches.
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
      {"*\x01", false},
      {"\"hmac-1\"\x80", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    headers.insert(http::field::if_none_match, c.value);
    EXPECT_EQ(if_none_match_matches(headers, "hmac-1"), c.matches) << c.value;
  }
  // With no If-None-Match at all, nothing matches.
  EXPECT_FALSE(if_none_match_matches(http::fields{}, "hmac-1"));
}

}  // namespace
}  // namespace quarnel_core::server
