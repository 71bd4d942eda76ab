// Access tokens and tiers: grading a presented token against the configured read, write and
// approve tokens, and the test of whether a configured secret text is set at all.
//
// It never extracts a token from a request (the surfaces do that) and never decides an access
// rule beyond the tier; the configured tokens live only in SecretBuffers, wiped when released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "secret.hpp"

namespace quarnel_core {

// Access level of a presented token, lowest first; a higher tier includes every lower one, so
// tiers compare with < and >=.
enum class TokenTier : std::uint8_t { Anon = 0, Read = 1, Write = 2, Approve = 3 };

// The variant's name: "Anon", "Read", "Write" or "Approve".
std::string_view token_tier_name(TokenTier tier) noexcept;

// The configured tokens; a present token is never empty (start-up stores a blank one as absent).
// Move-only: each token is a SecretBuffer, wiped when the set is released.
struct TokenSet {
  std::optional<SecretBuffer> read;
  std::optional<SecretBuffer> write;
  std::optional<SecretBuffer> approve;
};

// The tier that `presented` grants. Empty or all-white-space (valid UTF-8) tokens are Anon;
// otherwise the bytes, untrimmed, are compared with approve, write and read in that order. A
// configured token of another length never matches and its bytes are not read; at equal length
// every byte pair is compared, so the time depends on the length only. Allocates nothing.
TokenTier token_tier(const TokenSet& tokens, std::string_view presented) noexcept;

// False for an empty text and for valid UTF-8 that is all Unicode white space; true otherwise
// (bytes that are not valid UTF-8 count as set).
bool secret_is_set(std::string_view secret) noexcept;

}  // namespace quarnel_core
