/*
 * Checks how an Authorization header value becomes a presented token and then a token tier. Bearer
 * values yield their trimmed rest; Basic values yield everything after the first colon of strictly
 * decoded base64. Any other value, or one over the length limit, yields nothing. Header-level
 * tests show that only the first Authorization field is read, and the tier test grades values
 * against the tokens held by a harness engine.
 */
#include "server/http/authorization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tokens.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::HarnessOptions;
using test_harness::WorldHarness;

// Copies the token bytes into an owned string so each case can compare against a plain literal;
// std::nullopt means no token, which differs from an empty token such as the one "Bearer " gives.
std::optional<std::string> token_of(std::string_view value) {
  const std::optional<PresentedToken> t = authorization_token(value);
  if (!t) return std::nullopt;
  return std::string(t->bytes());
}

// The scheme matches in any letter case and may be followed by blanks or tabs; only outer
// whitespace is trimmed, so "Bearer a b" keeps its inner blank.
TEST(AuthorizationToken, BearerTokenIsTheTrimmedRest) {
  static const struct {
    const char* value;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"bEaReR abc", "abc"},
      {"Bearer \t  abc  \t", "abc"},
      {"Bearer\tabc", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer ", ""},
      {"Bearer    ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(token_of(c.value), c.token) << c.value;
}

TEST(AuthorizationToken, BasicTokenIsEverythingAfterTheFirstColon) {
  static const struct {
    const char* value;
    std::string token;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", "pass"},          // user:pass
      {"basic dXNlcjpwYXNz", "pass"},          //
      {"BASIC   dXNlcjpwYXNz  ", "pass"},      //
      {"Basic OnRvaw==", "tok"},               // :tok
      {"Basic dTphOmI6Yw==", "a:b:c"},         // u:a:b:c
      {"Basic Og==", ""},                      // ":" gives the empty token
      {"Basic dTr/", std::string("\xff", 1)},  // "u:\xff": not UTF-8, kept as is
  };
  for (const auto& c : cases) EXPECT_EQ(token_of(c.value), c.token) << c.value;
}

// Each value here must give no token at all, not even an empty one: a scheme glued to more
// letters, a control byte, DEL or a byte above 0x7F anywhere, or Basic credentials that are not
// canonical base64 or hold no colon.
TEST(AuthorizationToken, PresentsNothingForEverythingElse) {
  static const char* const cases[] = {
      "",                      // empty
      "Bearer",                // scheme alone
      "Basic",                 //
      "Basic ",                // empty credentials decode to nothing, so no ':'
      "Token abc",             // other schemes
      "Digest abc",            //
      "Bearerx abc",           //
      "Bearer abc\x7f",        // DEL
      "Bearer ab\ncd",         // control byte
      "Bearer caf\xc3\xa9",    // byte above 0x7F
      "Basic dXNlcg==",        // "user": no ':'
      "Basic dXNlcjpwYXNz\n",  // line break
      "Basic dXNlcjpwYXM",     // padding missing
      "Basic dXNlcjpwYXN=",    // non-zero pad bits
      "Basic dXNlcjpw-XNz",    // URL-safe alphabet
      "Basic dXNl cjpwYXNz",   // blank inside
  };
  for (const char* c : cases) EXPECT_FALSE(token_of(c).has_value()) << c;
}

// The limit counts the whole value, scheme and blank included: 7 bytes of prefix plus 8185 't'
// make exactly 8192, which passes, and one byte more fails.
TEST(AuthorizationToken, LengthLimitIsInclusive) {
  const std::string prefix = "Bearer ";
  const std::string at_limit = prefix + std::string(kMaxAuthorizationBytes - prefix.size(), 't');
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_TRUE(token_of(at_limit).has_value());
  EXPECT_FALSE(token_of(at_limit + "t").has_value());
}

// An empty field set gives no token; with two fields the first decides alone, so a bad first hides
// a good second and a good first wins over a bad second.
TEST(AuthorizationToken, OnlyTheFirstHeaderCounts) {
  http::fields headers;
  EXPECT_FALSE(authorization_token(headers).has_value());
  headers.insert(http::field::authorization, "Token nope");
  headers.insert(http::field::authorization, "Bearer abc");
  EXPECT_FALSE(authorization_token(headers).has_value());

  http::fields reversed;
  reversed.insert(http::field::authorization, "Bearer abc");
  reversed.insert(http::field::authorization, "Token nope");
  const auto t = authorization_token(reversed);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bytes(), "abc");
}

TEST(AuthorizationTier, GradesTheHeaderAgainstTheEnginesTokens) {
  HarnessOptions options;
  // Turned on so the engine also holds a read-tier token; the cases tie Read, Write and Approve
  // each to its own token.
  options.read_token = true;
  WorldHarness harness(options);
  static const struct {
    const char* value;
    TokenTier tier;
  } cases[] = {
      {"Bearer read-token", TokenTier::Read},
      {"bearer  write-token ", TokenTier::Write},
      {"BEARER approve-token", TokenTier::Approve},
      {"Basic dXNlcjphcHByb3ZlLXRva2Vu", TokenTier::Approve},  // user:approve-token
      {"Basic OndyaXRlLXRva2Vu", TokenTier::Write},            // :write-token
      {"Bearer nope", TokenTier::Anon},
      {"Token write-token", TokenTier::Anon},
      {"Bearer", TokenTier::Anon},
  };
  for (const auto& c : cases) {
    http::fields headers;
    headers.insert(http::field::authorization, c.value);
    EXPECT_EQ(authorization_tier(*harness.app().engine, headers), c.tier) << c.value;
  }
  // With no Authorization field at all the grade is Anon, as for unknown tokens and other schemes.
  EXPECT_EQ(authorization_tier(*harness.app().engine, http::fields{}), TokenTier::Anon);
}

}  // namespace
}  // namespace quarnel_core::server
