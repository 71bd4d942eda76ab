// Which request headers a PUT stores with a world, and which names are never stored or sent back.
//
// Owns the fixed reserved names and the fixed allowlist, and applies them with the configurable
// name sets (`HeaderNameSet`, in server/header_names.hpp). Everything is synchronous and read-only
// after start-up; it never looks at a header's meaning beyond its name and the bytes of its value.
#pragma once

#include <array>
#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/header_names.hpp"

namespace quarnel_core::server {

namespace http = boost::beast::http;

inline constexpr std::array<std::string_view, 7> RESERVED_HEADER_PREFIXES = {
    "sec-", "access-control-request-", "want-", "x-b3-", "x-amzn-", "cf-", ":"};

// Names that are never stored: credentials, connection and request-only headers, headers the
// server sets itself, client hints and tracing.
bool is_reserved_header(std::string_view lowercase_name);

// Names stored without configuration.
inline constexpr std::array<std::string_view, 21> PERSISTED_HEADER_ALLOWLIST = {
    "expires",
    "content-md5",
    "x-robots-tag",
    "cache-control",
    "x-frame-options",
    "referrer-policy",
    "content-encoding",
    "content-language",
    "permissions-policy",
    "content-disposition",
    "access-control-max-age",
    "content-security-policy",
    "cross-origin-opener-policy",
    "access-control-allow-origin",
    "access-control-allow-methods",
    "access-control-allow-headers",
    "cross-origin-resource-policy",
    "cross-origin-embedder-policy",
    "access-control-expose-headers",
    "access-control-allow-credentials",
    "content-security-policy-report-only",
};

// The (name, value) pairs of `headers` that a write stores, names lowercase, in ascending byte
// order of name; for a repeated name the last value wins.
std::vector<std::pair<std::string, std::string>> collect_persisted_headers(
    const http::fields& headers, const HeaderNameSet& persist, const HeaderNameSet& deny);

}  // namespace quarnel_core::server
