/*
 * Builds the server's plain-text and header-bearing responses. assemble validates every extra
 * header, places Content-Type first (from the list or from the body kind) and then appends the
 * rest in order. Any invalid or oversized name or value replaces the whole response with a 500.
 * The error helpers wrap a detail in a fixed prefix and newline. storage_failure_response maps
 * capacity and shutdown codes to 503 or 507, also counting descriptor refusals.
 */
#include "server/http/response.hpp"

#include <boost/beast/core/string.hpp>

#include "server/descriptor_refusals.hpp"
#include "server/http/header_text.hpp"

namespace quarnel_core::server {
namespace {

// The most the response's header container stores for one name or value; it throws beyond.
constexpr std::size_t kMaxFieldBytes = 65533;

Response plain_text(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, kTextPlainUtf8);
  res.body() = std::move(body);
  return res;
}

}  // namespace

Response header_value_failure() {
  return plain_text(http::status::internal_server_error, "failed to parse header value");
}

namespace {

template <class Pairs>
Response assemble(http::status status, BodyKind kind, std::string body, const Pairs& headers) {
  // All pairs are checked before anything is built; one bad pair discards the intended status and
  // body for header_value_failure's 500.
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value) ||
        name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      return header_value_failure();
    }
  }
  // Content-Type stands first; a Content-Type in the list replaces it there.
  const typename Pairs::value_type* replacement = nullptr;
  // The first Content-Type in the list, compared without regard to case, is the one moved to the
  // front.
  for (const auto& pair : headers) {
    if (boost::beast::iequals(pair.first, "content-type")) {
      replacement = &pair;
      break;
    }
  }
  Response res{status, 11};
  // With no Content-Type in the list, Text bodies get text/plain UTF-8 and every other kind the
  // bytes type.
  res.insert(http::field::content_type,
             replacement != nullptr
                 ? std::string_view(replacement->second)
                 : (kind == BodyKind::Text ? kTextPlainUtf8 : kBytesContentType));
  for (const auto& pair : headers) {
    // Every other pair keeps its order.
    if (&pair != replacement) res.insert(pair.first, pair.second);
  }
  res.body() = std::move(body);
  return res;
}

}  // namespace

// Both overloads share assemble, so owned and viewed header lists follow the same rules.
Response make_response(http::status status, BodyKind kind, std::string body,
                       const HeaderList& headers) {
  return assemble(status, kind, std::move(body), headers);
}

Response make_response(http::status status, BodyKind kind, std::string body,
                       std::span<const HeaderView> headers) {
  return assemble(status, kind, std::move(body), headers);
}

Response bad_request(std::string_view detail) {
  return plain_text(http::status::bad_request, "bad request: " + std::string(detail) + "\n");
}

Response internal_error(std::string_view detail) {
  return plain_text(http::status::internal_server_error,
                    "internal error: " + std::string(detail) + "\n");
}

// The 401 always names the Bearer scheme, so clients know which credential to send.
Response unauthorized_response(std::string_view reason) {
  return text_response(http::status::unauthorized, "auth required: " + std::string(reason) + "\n",
                       {{"WWW-Authenticate", "Bearer realm=\"quarnel\""}});
}

Response storage_failure_response(EngineErrorKind::Code code) {
  using Code = EngineErrorKind::Code;
  switch (code) {
    // Busy and shutting down share one 503 text and ask for a retry after one second.
    case Code::StorageBusy:
    case Code::ShuttingDown:
      return text_response(http::status::service_unavailable,
                           "storage temporarily unavailable: database busy\n",
                           {{"Retry-After", "1"}});
    case Code::OutOfDescriptors:
      // Each such answer also counts one refusal in the process-wide descriptor refusal counter.
      descriptor_refusals().count_refusal();
      return text_response(http::status::service_unavailable, std::string(kOutOfDescriptorsText),
                           {{"Retry-After", "1"}});
    case Code::StorageFull:
      // A full disk is 507 with no Retry-After.
      return text_response(http::status::insufficient_storage, "insufficient storage: disk full\n");
    case Code::Unauthorized:
    case Code::InvalidPath:
    case Code::NotFound:
    case Code::AppendOnly:
    case Code::PayloadTooLarge:
    case Code::PreconditionFailed:
    case Code::QuotaExceeded:
    case Code::Storage:
    case Code::SubscriptionLimit:
    case Code::Internal:
      break;
  }
  // Codes that are not storage failures fall to a generic 500.
  return internal_error("storage failure");
}

}  // namespace quarnel_core::server
