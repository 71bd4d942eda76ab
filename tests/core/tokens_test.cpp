/*
 * Grades a presented token string against a set of optional configured secrets, giving one of four
 * ordered tiers, and checks how such a set is owned and wiped. The helpers build a TokenSet from
 * optional strings, and each test then calls token_tier and compares the tier. Together the tests
 * pin down these rules: comparison is exact on bytes, with no trimming or case folding; Approve
 * beats Write, which beats Read; a token that is absent or blank never matches; and when a set is
 * released, each secret's buffer is zeroed before it reaches the wipe observer.
 */
#include "tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarnel_core {
namespace {

// Always yields a value, so the result can be assigned straight to one of TokenSet's optional
// fields.
std::optional<SecretBuffer> token(std::string_view text) { return SecretBuffer(text); }

// Each nullopt argument leaves that tier unconfigured, so a test can model any mix of configured
// tokens.
TokenSet make_tokens(std::optional<std::string_view> read, std::optional<std::string_view> write,
                     std::optional<std::string_view> approve) {
  TokenSet set;
  if (read) set.read = token(*read);
  if (write) set.write = token(*write);
  if (approve) set.approve = token(*approve);
  return set;
}

// The set can only be moved, and a move cannot throw; ReleaseWipesEveryToken expects exactly one
// wipe per token after a move.
static_assert(!std::is_copy_constructible_v<TokenSet>);
static_assert(std::is_nothrow_move_constructible_v<TokenSet>);

TEST(TokenTier, NamesAndOrder) {
  EXPECT_EQ(token_tier_name(TokenTier::Anon), "Anon");
  EXPECT_EQ(token_tier_name(TokenTier::Read), "Read");
  EXPECT_EQ(token_tier_name(TokenTier::Write), "Write");
  EXPECT_EQ(token_tier_name(TokenTier::Approve), "Approve");
  EXPECT_LT(TokenTier::Anon, TokenTier::Read);
  EXPECT_LT(TokenTier::Read, TokenTier::Write);
  EXPECT_LT(TokenTier::Write, TokenTier::Approve);
}

TEST(TokenTier, GradesPresentedTokens) {
  // The three tokens are distinct, so each exact match picks out one tier, and every near miss
  // below falls back to Anon.
  const TokenSet tokens = make_tokens("read-token", "write-token", "approve-token");
  const struct {
    std::string presented;
    TokenTier tier;
  } cases[] = {
      {"", TokenTier::Anon},
      {" ", TokenTier::Anon},
      {" \t\n\r\v\f", TokenTier::Anon},
      {"\xc2\xa0\xe3\x80\x80", TokenTier::Anon},  // NBSP and ideographic space
      {"read-token", TokenTier::Read},
      {"write-token", TokenTier::Write},
      {"approve-token", TokenTier::Approve},
      {"write-token ", TokenTier::Anon},  // not trimmed here
      {" write-token", TokenTier::Anon},
      {"Write-Token", TokenTier::Anon},   // no case folding
      {"write-toke", TokenTier::Anon},    // prefix
      {"write-tokenX", TokenTier::Anon},  // extra bytes
      {"write-tokem", TokenTier::Anon},   // last byte differs
      {"xrite-token", TokenTier::Anon},   // first byte differs
      {"nothing", TokenTier::Anon},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_tier(tokens, c.presented), c.tier) << '"' << c.presented << '"';
  }
}

TEST(TokenTier, ApproveThenWriteThenRead) {
  // When one string is configured for several tiers, the highest of them wins.
  EXPECT_EQ(token_tier(make_tokens(std::nullopt, "same", "same"), "same"), TokenTier::Approve);
  EXPECT_EQ(token_tier(make_tokens("same", "same", std::nullopt), "same"), TokenTier::Write);
  EXPECT_EQ(token_tier(make_tokens("same", "same", "same"), "same"), TokenTier::Approve);
}

TEST(TokenTier, AbsentTokensNeverMatch) {
  const TokenSet none;
  // A default TokenSet has no tokens, so any presentation grades as Anon.
  EXPECT_EQ(token_tier(none, "anything"), TokenTier::Anon);
  const TokenSet write_only = make_tokens(std::nullopt, "w", std::nullopt);
  EXPECT_EQ(token_tier(write_only, "w"), TokenTier::Write);
  EXPECT_EQ(token_tier(write_only, "r"), TokenTier::Anon);
}

// Bytes that are not valid UTF-8 are never blank and compare byte for byte.
TEST(TokenTier, InvalidUtf8ComparedAsBytes) {
  // The explicit length of 4 keeps the embedded zero byte and the 0x85 after it.
  const std::string raw("\xff\xfe\x00\x85", 4);
  const TokenSet tokens = make_tokens(raw, std::nullopt, std::nullopt);
  EXPECT_EQ(token_tier(tokens, raw), TokenTier::Read);
  // This differs from the token only in the last byte, after the zero, so the comparison runs over
  // the whole length.
  EXPECT_EQ(token_tier(tokens, std::string("\xff\xfe\x00\x86", 4)), TokenTier::Anon);
  // A lone 0x85 byte is not U+0085, so it is not blank; it only matches itself.
  const TokenSet lone = make_tokens(std::nullopt, "\x85", std::nullopt);
  EXPECT_EQ(token_tier(lone, "\x85"), TokenTier::Write);
  // The two-byte encoding of U+0085 does not match the single configured byte 0x85.
  EXPECT_EQ(token_tier(lone, "\xc2\x85"), TokenTier::Anon);
}

// A token configured to white space (start-up stores it as absent, but the engine must still not
// let a blank presentation match it).
TEST(TokenTier, BlankPresentationNeverMatches) {
  // A presented space equals every configured value here, yet it still grades Anon.
  const TokenSet tokens = make_tokens(" ", " ", " ");
  EXPECT_EQ(token_tier(tokens, " "), TokenTier::Anon);
}

// A global vector, because the observer is a plain function pointer and cannot capture state.
std::vector<std::size_t> g_wiped_capacities;
void record_wipe(const std::uint8_t* data, std::size_t capacity) {
  // The buffer must already be zero over its whole capacity when the observer sees it.
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], 0u);
  g_wiped_capacities.push_back(capacity);
}

TEST(TokenSet, ReleaseWipesEveryToken) {
  g_wiped_capacities.clear();
  set_wipe_observer(&record_wipe);
  {
    TokenSet tokens = make_tokens("r", "wr", "app");
    // The expected list below has one entry per token, so the moved-from set reports no wipes of
    // its own.
    TokenSet moved = std::move(tokens);
    EXPECT_EQ(token_tier(moved, "app"), TokenTier::Approve);
  }
  set_wipe_observer(nullptr);
  // The test does not fix the order of the wipes, so it sorts them first; 1, 2 and 3 are the
  // lengths of "r", "wr" and "app".
  std::sort(g_wiped_capacities.begin(), g_wiped_capacities.end());
  EXPECT_EQ(g_wiped_capacities, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(SecretIsSet, Table) {
  const struct {
    std::string text;
    bool set;
  } cases[] = {
      {"", false},
      {" ", false},
      {"\t\n\v\f\r ", false},
      {"\xc2\xa0", false},      // U+00A0
      {"\xe3\x80\x80", false},  // U+3000
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", false},
      {"\xe2\x80\x8b", true},  // U+200B is not White_Space
      {"a", true},
      {"  key  ", true},
      {"\xff", true},    // not valid UTF-8
      {" \xc2 ", true},  // truncated sequence between blanks
      {std::string(1, '\0'), true},
  };
  // Only empty text, or valid UTF-8 that is all White_Space, counts as unset; invalid bytes, a NUL
  // or U+200B make the secret set.
  for (const auto& c : cases) EXPECT_EQ(secret_is_set(c.text), c.set) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quarnel_core
