/*
 * Filters a request's headers down to those a write stores. Names are lowercased, then dropped
 * when reserved (by prefix or exact name) or in the deny set. A survivor is kept only if the fixed
 * allowlist or the persist set names it and its value is visible ASCII or tab. A std::map gathers
 * the survivors, so a repeated name keeps its last value and the result comes out in ascending
 * name order.
 */
#include "server/http/header_policy.hpp"

#include <algorithm>
#include <map>

#include "server/http/header_text.hpp"
#include "text.hpp"

namespace quarnel_core::server {
namespace {

// Grouped by length; 90 names.
// clang-format off
constexpr std::array<std::string_view, 90> kReservedHeaderNames = {
    "te", "b3",
    "dnt", "dpr", "ect", "rtt", "age", "via",
    "host", "from", "etag", "link", "date", "vary",
    "range", "width", "allow",
    "cookie", "accept", "expect", "origin", "prefer", "server", "pragma",
    "trailer", "upgrade", "referer", "alt-svc", "baggage",
    "referrer", "if-match", "if-range", "downlink", "alt-used", "priority", "location",
    "save-data", "accept-ch", "forwarded", "x-real-ip", "client-ip",
    "set-cookie", "connection", "keep-alive", "user-agent", "early-data", "tracestate",
    "traceparent", "critical-ch", "retry-after",
    "max-forwards", "x-powered-by", "content-type", "x-request-id", "x-elapsed-us", "x-elapsed-ms",
    "authorization", "if-none-match", "device-memory", "dictionary-id", "content-range",
    "accept-ranges", "server-timing",
    "http2-settings", "accept-charset", "viewport-width", "service-worker", "content-length",
    "true-client-ip", "http3-settings",
    "accept-encoding", "accept-language", "x-forwarded-for", "clear-site-data", "idempotency-key",
    "proxy-connection", "www-authenticate", "x-forwarded-host",
    "transfer-encoding", "if-modified-since", "x-forwarded-proto",
    "proxy-authenticate", "preference-applied",
    "proxy-authorization", "if-unmodified-since",
    "available-dictionary",
    "x-content-type-options",
    "upgrade-insecure-requests",
    "attribution-reporting-eligible",
    "service-worker-navigation-preload",
};
// clang-format on

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the name just compares unequal:
  // "cf" against "cf-" is false.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_reserved_header(std::string_view lowercase_name) {
  if (lowercase_name.empty()) return false;
  // Prefixes are tried first; ":" covers pseudo-header names.
  for (std::string_view prefix : RESERVED_HEADER_PREFIXES) {
    if (starts_with(lowercase_name, prefix)) return true;
  }
  // Exact match only: "hosts" is not reserved though "host" is.
  return std::find(kReservedHeaderNames.begin(), kReservedHeaderNames.end(), lowercase_name) !=
         kReservedHeaderNames.end();
}

std::vector<std::pair<std::string, std::string>> collect_persisted_headers(
    const http::fields& headers, const HeaderNameSet& persist, const HeaderNameSet& deny) {
  std::map<std::string, std::string> kept;
  for (const auto& field : headers) {
    std::string name = to_ascii_lower({field.name_string().data(), field.name_string().size()});
    // Reserved and denied names lose even when the persist set or allowlist names them.
    if (is_reserved_header(name) || deny.contains(name)) continue;
    const bool allowed =
        std::find(PERSISTED_HEADER_ALLOWLIST.begin(), PERSISTED_HEADER_ALLOWLIST.end(), name) !=
        PERSISTED_HEADER_ALLOWLIST.end();
    if (!allowed && !persist.contains(name)) continue;
    const std::string_view value{field.value().data(), field.value().size()};
    // A value with any other byte is skipped without refusing the request.
    if (!is_visible_ascii(value)) continue;
    // Assignment overwrites, so the last of repeated fields wins.
    kept[std::move(name)] = std::string(value);
  }
  return {kept.begin(), kept.end()};
}

}  // namespace quarnel_core::server
