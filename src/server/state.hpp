// The state every HTTP handler receives (`AppState`) and the grading of a request's Authorization
// header into a `TokenTier`.
//
// `AppState` is built once at start-up; clones share the engine, the two header sets and the
// request counter, and nothing in it changes afterwards except the counter's value. Grading never
// refuses a request: it only says which tier the presented credentials reach; callers decide what
// that tier allows.
#pragma once

#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "secret.hpp"
#include "server/header_policy.hpp"

namespace quarnel_core {
class Engine;
enum class TokenTier : std::uint8_t;
}  // namespace quarnel_core

namespace quarnel_core::server {

namespace http = boost::beast::http;

struct AppState {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const HeaderNameSet> persist_headers;
  std::shared_ptr<const HeaderNameSet> deny_headers;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  std::uint64_t max_world_bytes = 0;

  // Moves each set into a shared allocation of its own and starts a fresh counter at 0.
  static AppState create(std::shared_ptr<Engine> engine, std::uint64_t max_world_bytes,
                         HeaderNameSet persist, HeaderNameSet deny);
};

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
