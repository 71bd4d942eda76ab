/*
 * Reads the token an Authorization value presents and grades it against the engine's tokens.
 * Bearer credentials stay a view into the header value; Basic credentials are decoded, and the
 * part after the first colon is taken. No header, or one that cannot be read, grades as Anon.
 */
#include "server/http/authorization.hpp"

#include <boost/beast/core/string.hpp>
#include <string>

#include "engine.hpp"
#include "server/http/base64.hpp"
#include "server/http/header_text.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Decoded credentials are secret; the temporary that held them is zeroed before it goes.
void zero_temporary(std::string& bytes) {
  // Writing through a volatile pointer keeps the stores from being dropped on a string about to be
  // destroyed.
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

std::optional<PresentedToken> authorization_token(std::string_view value) {
  if (value.empty() || value.size() > kMaxAuthorizationBytes) return std::nullopt;
  if (!is_visible_ascii(value)) return std::nullopt;
  std::size_t split = 0;
  while (split < value.size() && !is_blank(value[split])) ++split;
  if (split == value.size()) return std::nullopt;
  const std::string_view scheme = value.substr(0, split);
  const std::string_view credentials = trim_blanks(value.substr(split + 1));

  if (scheme.size() == 6 && boost::beast::iequals(scheme, "bearer")) {
    return PresentedToken::bearer(credentials);
  }
  if (scheme.size() == 5 && boost::beast::iequals(scheme, "basic")) {
    std::optional<std::string> decoded = decode_base64_strict(credentials);
    if (!decoded) return std::nullopt;
    const std::size_t colon = decoded->find(':');
    // The colon is found before the bytes are copied and the temporary is zeroed. For "user:pw"
    // the colon is at 4, so the token offset is 5 and bytes() yields "pw".
    SecretBuffer held(*decoded);
    zero_temporary(*decoded);
    if (colon == std::string::npos) return std::nullopt;
    return PresentedToken::basic(std::move(held), colon + 1);
  }
  return std::nullopt;
}

std::optional<PresentedToken> authorization_token(const http::fields& headers) {
  const auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return std::nullopt;
  return authorization_token(std::string_view{it->value().data(), it->value().size()});
}

TokenTier authorization_tier(const Engine& engine, const http::fields& headers) {
  const std::optional<PresentedToken> token = authorization_token(headers);
  if (!token) return TokenTier::Anon;
  return engine.token_tier(token->bytes());
}

}  // namespace quarnel_core::server
