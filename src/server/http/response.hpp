// Assembly of the HTTP responses that the world handlers give: a status, a body of a kind (text or
// bytes) that decides Content-Type, and an ordered header list merged after it. Also the fixed
// responses more than one handler uses (400, 500, 401) and the storage-failure answers that every
// surface's error table shares.
//
// Nothing here reads a request or the engine. A response is built whole: when one of its header
// values could not be sent, the whole response becomes the fixed 500 "failed to parse header
// value".
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_types.hpp"
#include "server/http/http_types.hpp"

namespace quarnel_core::server {

// (name, value) pairs in the order they go out; a repeated name keeps every value, in order.
using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;
// The same pair borrowing its bytes, for responses assembled from values that live elsewhere.
using HeaderView = std::pair<std::string_view, std::string_view>;

enum class BodyKind : std::uint8_t { Text, Bytes };

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kBytesContentType = "application/octet-stream";

// Content-Type from the body kind first, then `headers`: a name already present (Content-Type)
// gets its value replaced where it stands, new names follow in list order (the values of a
// repeated name together, where the name first appears).
Response make_response(http::status status, BodyKind kind, std::string body,
                       const HeaderList& headers = {});
Response make_response(http::status status, BodyKind kind, std::string body,
                       std::span<const HeaderView> headers);

inline Response text_response(http::status status, std::string body,
                              const HeaderList& headers = {}) {
  return make_response(status, BodyKind::Text, std::move(body), headers);
}
inline Response bytes_response(http::status status, std::string body,
                               const HeaderList& headers = {}) {
  return make_response(status, BodyKind::Bytes, std::move(body), headers);
}
inline Response bytes_response(http::status status, std::string body,
                               std::span<const HeaderView> headers) {
  return make_response(status, BodyKind::Bytes, std::move(body), headers);
}

// 400 "bad request: {detail}\n".
Response bad_request(std::string_view detail);

// 500 "internal error: {detail}\n".
Response internal_error(std::string_view detail);

// 401 with WWW-Authenticate and "auth required: {reason}\n".
Response unauthorized_response(std::string_view reason);

// The response every assembly falls back to when a header value cannot be sent.
Response header_value_failure();

// The storage rows every HTTP error table shares, word for word: StorageBusy and ShuttingDown
// are 503 "storage temporarily unavailable: database busy", OutOfDescriptors is 503 with
// `kOutOfDescriptorsText` (and counts the refusal), both with Retry-After: 1; StorageFull is 507
// "insufficient storage: disk full"; any other kind is 500 "storage failure". A table answers its
// own rows first and asks this for the rest.
Response storage_failure_response(EngineErrorKind::Code code);

}  // namespace quarnel_core::server
