#include "tokens.hpp"

#include <cstddef>
#include <cstdint>

#include "text.hpp"

namespace quarnel_core {
namespace {

// An input that trims to nothing consisted of whole encoded white-space characters only, so it
// is valid UTF-8 as well: one trim answers both questions.
bool is_blank(std::string_view bytes) noexcept { return trim_unicode_whitespace(bytes).empty(); }

// Equal-length comparison that visits every byte pair. The empty asm makes the accumulator
// opaque to the optimiser, so it cannot stop the loop once a difference has been seen.
bool constant_time_equal(const std::uint8_t* a, const char* b, std::size_t size) noexcept {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) {
    diff |= static_cast<std::uint8_t>(a[i] ^ static_cast<std::uint8_t>(b[i]));
    __asm__ __volatile__("" : "+r"(diff));
  }
  return diff == 0;
}

bool token_matches(const std::optional<SecretBuffer>& token, std::string_view presented) noexcept {
  if (!token.has_value() || token->size() != presented.size()) return false;
  return constant_time_equal(token->data(), presented.data(), presented.size());
}

}  // namespace

std::string_view token_tier_name(TokenTier tier) noexcept {
  switch (tier) {
    case TokenTier::Anon:
      return "Anon";
    case TokenTier::Read:
      return "Read";
    case TokenTier::Write:
      return "Write";
    case TokenTier::Approve:
      return "Approve";
  }
  return "?";
}

TokenTier token_tier(const TokenSet& tokens, std::string_view presented) noexcept {
  if (presented.empty() || is_blank(presented)) return TokenTier::Anon;
  if (token_matches(tokens.approve, presented)) return TokenTier::Approve;
  if (token_matches(tokens.write, presented)) return TokenTier::Write;
  if (token_matches(tokens.read, presented)) return TokenTier::Read;
  return TokenTier::Anon;
}

bool secret_is_set(std::string_view secret) noexcept {
  return !secret.empty() && !is_blank(secret);
}

}  // namespace quarnel_core
