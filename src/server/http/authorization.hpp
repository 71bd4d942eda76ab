// The grading of a request's Authorization header: which token, if any, its value presents
// (Bearer, or strictly decoded Basic credentials), and the `TokenTier` that token reaches.
//
// Grading never refuses a request: it only says which tier the presented credentials reach;
// callers decide what that tier allows. Decoded Basic credentials are held in a buffer that is
// wiped when released.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "secret.hpp"

namespace quarnel_core {
class Engine;
enum class TokenTier : std::uint8_t;
}  // namespace quarnel_core

namespace quarnel_core::server {

namespace http = boost::beast::http;

// Authorization values longer than this are not graded.
inline constexpr std::size_t kMaxAuthorizationBytes = 8192;

// The token bytes that an Authorization value presents: the trimmed credentials of a Bearer
// value (a view into the header, nothing copied), or the bytes after the first ':' of strictly
// decoded Basic credentials (held in a buffer that is wiped when released).
class PresentedToken {
 public:
  static PresentedToken bearer(std::string_view token) { return PresentedToken(token); }
  static PresentedToken basic(SecretBuffer decoded, std::size_t token_offset) {
    return PresentedToken(std::move(decoded), token_offset);
  }

  std::string_view bytes() const {
    return decoded_.empty() ? bearer_ : decoded_.view().substr(offset_);
  }

 private:
  explicit PresentedToken(std::string_view token) : bearer_(token) {}
  PresentedToken(SecretBuffer decoded, std::size_t offset)
      : decoded_(std::move(decoded)), offset_(offset) {}

  std::string_view bearer_;
  SecretBuffer decoded_;
  std::size_t offset_ = 0;
};

// The token that `value` presents, or nothing when it presents none that could be graded: an
// empty or overlong value, a byte outside visible ASCII and tab, a scheme word without
// credentials, a scheme other than Bearer and Basic (any case), Basic credentials that are not
// canonical Base64 or hold no ':'.
std::optional<PresentedToken> authorization_token(std::string_view value);

// The first Authorization header's token, as above; nothing when there is no such header.
std::optional<PresentedToken> authorization_token(const http::fields& headers);

// The tier the request's Authorization header reaches against the engine's tokens; Anon when it
// presents no token.
TokenTier authorization_tier(const Engine& engine, const http::fields& headers);

}  // namespace quarnel_core::server
