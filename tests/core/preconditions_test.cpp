/*
 * Tests how If-Match and If-None-Match headers parse into lists of strong, weak, any and invalid
 * entity tags, and how the list can be stepped through one item at a time. It then tests how
 * check_preconditions turns the two lists and the world's current tag, or the world's absence,
 * into one of three fixed error texts or into no error. etag_for_body is checked to be sha256-
 * followed by the body's hex digest.
 */
#include "preconditions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"

namespace quarnel_core {
namespace {

using Cond = EntityTagCondition;
using List = std::vector<EntityTagCondition>;

// Items split at every comma, even inside quotes, and blank items are dropped. A W/ or w/ prefix
// marks a weak tag, and white space may follow the slash but not precede it. Any other item that
// is not a quoted tag or a bare * stays in the list as invalid.
TEST(EntityTagList, ParsesItems) {
  const struct {
    std::string_view header;
    List expected;
  } cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"*", {Cond::any()}},
      {" * ", {Cond::any()}},
      {"\"t\"", {Cond::strong("t")}},
      {"\"\"", {Cond::strong("")}},
      {"W/\"t\"", {Cond::weak("t")}},
      {"w/\"t\"", {Cond::weak("t")}},
      {"W/ \t\"t\"", {Cond::weak("t")}},
      {"W/\"\"", {Cond::weak("")}},
      {"W/t", {Cond::invalid()}},
      {"W/", {Cond::invalid()}},
      {"W /\"t\"", {Cond::invalid()}},
      {"t", {Cond::invalid()}},
      {"\"", {Cond::invalid()}},
      {"\"a\"b\"", {Cond::invalid()}},
      {"\"t", {Cond::invalid()}},
      {"**", {Cond::invalid()}},
      {"\"a,b\"", {Cond::invalid(), Cond::invalid()}},  // commas inside quotes split too
      {"\"a\", W/\"b\",*,junk,, \"c\" ",
       {Cond::strong("a"), Cond::weak("b"), Cond::any(), Cond::invalid(), Cond::strong("c")}},
      {"\xc2\xa0\"u\"\xe3\x80\x80", {Cond::strong("u")}},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parse_entity_tag_list(c.header), c.expected) << c.header;
}

// Each call consumes the next non-blank item; once the pieces run out, every further call answers
// empty.
TEST(EntityTagList, StepsThroughPieces) {
  EntityTagPieces pieces(" \"a\" ,, W/\"b\" ");
  auto first = parse_entity_tag(pieces);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Cond::strong("a"));
  auto second = parse_entity_tag(pieces);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Cond::weak("b"));
  EXPECT_FALSE(parse_entity_tag(pieces));
  EXPECT_FALSE(parse_entity_tag(pieces));
}

struct CheckCase {
  std::string_view if_match;
  std::string_view if_none_match;
  std::optional<std::string_view> etag;  // nothing when the world does not exist
  std::optional<std::string_view> answer;
};

// If-Match decides first. Against a missing world, * or a tag fails with
// kIfMatchRequiresExistingWorld. Otherwise only * or a strong, byte-equal tag passes.
// If-None-Match then fails when * meets an existing world or when any tag, weak ones included,
// equals the current one. Invalid items never match in either header.
TEST(CheckPreconditions, Table) {
  constexpr std::string_view t = "sha256-abc";
  const std::optional<std::string_view> absent;
  const CheckCase cases[] = {
      // no conditions
      {"", "", t, std::nullopt},
      {"", "", absent, std::nullopt},
      {" , ", " ,", t, std::nullopt},  // blank items count as absent
      // If-Match
      {"*", "", t, std::nullopt},
      {"*", "", absent, kIfMatchRequiresExistingWorld},
      {"\"sha256-abc\"", "", t, std::nullopt},
      {"\"sha256-abc\"", "", absent, kIfMatchRequiresExistingWorld},
      {"W/\"sha256-abc\"", "", t, kIfMatchDidNotMatch},  // strong comparison
      {"\"other\", \"sha256-abc\"", "", t, std::nullopt},
      {"\"SHA256-ABC\"", "", t, kIfMatchDidNotMatch},   // case-sensitive
      {"junk, also junk", "", t, kIfMatchDidNotMatch},  // only Invalid items
      {"\"\"", "", t, kIfMatchDidNotMatch},
      {"\"sha256-abc,x\"", "", t, kIfMatchDidNotMatch},  // split into two Invalid items
      // If-None-Match
      {"", "*", t, kIfNoneMatchMatched},
      {"", "*", absent, std::nullopt},  // a PUT that must create
      {"", "\"sha256-abc\"", t, kIfNoneMatchMatched},
      {"", "W/\"sha256-abc\"", t, kIfNoneMatchMatched},  // weak comparison
      {"", "\"other\"", t, std::nullopt},
      {"", "\"Sha256-abc\"", t, std::nullopt},
      {"", "junk", t, std::nullopt},
      {"", "\"\"", t, std::nullopt},
      // both: If-Match decides first
      {"\"other\"", "*", t, kIfMatchDidNotMatch},
      {"*", "*", t, kIfNoneMatchMatched},
      {"*", "*", absent, kIfMatchRequiresExistingWorld},
      {"\"sha256-abc\"", "\"other\"", t, std::nullopt},
  };
  for (const auto& c : cases) {
    // A header of only blank items parses to an empty list, which counts as no condition at all.
    const Preconditions pre{parse_entity_tag_list(c.if_match),
                            parse_entity_tag_list(c.if_none_match)};
    EXPECT_EQ(check_preconditions(pre, c.etag), c.answer)
        << "If-Match [" << c.if_match << "] If-None-Match [" << c.if_none_match << "] etag "
        << (c.etag ? *c.etag : "(none)");
  }
}

TEST(CheckPreconditions, MessagesAreTheSystemTexts) {
  EXPECT_EQ(kIfMatchRequiresExistingWorld, "If-Match requires an existing world");
  EXPECT_EQ(kIfMatchDidNotMatch, "If-Match did not match current ETag");
  EXPECT_EQ(kIfNoneMatchMatched, "If-None-Match matched current ETag");
}

// The empty body and abc are checked against fixed digests.
TEST(EtagForBody, DigestForm) {
  EXPECT_EQ(etag_for_body(""),
            "sha256-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(etag_for_body("abc"),
            "sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the NUL and the byte after it in the hashed input.
  const std::string binary("\0\xff", 2);
  EXPECT_EQ(etag_for_body(binary), "sha256-" + sha256_hex(binary));
}

}  // namespace
}  // namespace quarnel_core
