// Reading a request's Range and If-Range headers against the current body: one byte range, the
// whole body, or a refusal (416).
//
// Pure: it sees header values, the body length and the current entity tag, nothing else. Several
// ranges are never served; such a request gets the whole body.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/http/header_text.hpp"

namespace quarnel_core::server {

struct RangeRequest {
  enum class Kind : std::uint8_t { Ignore, Satisfiable, Unsatisfiable };

  Kind kind = Kind::Ignore;
  std::uint64_t start = 0;  // Satisfiable only; start <= end < body length
  std::uint64_t end = 0;    // inclusive

  static RangeRequest ignore() { return {}; }
  static RangeRequest unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
  static RangeRequest satisfiable(std::uint64_t s, std::uint64_t e) {
    return {Kind::Satisfiable, s, e};
  }

  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// The decision for the given visible header values (nothing = absent or not visible ASCII).
// `etag` is the current entity tag without quotes; If-Range must equal its quoted form.
RangeRequest parse_range(std::optional<std::string_view> range,
                         std::optional<std::string_view> if_range, std::uint64_t body_len,
                         std::string_view etag);

// The same, reading Range and If-Range from the request headers.
RangeRequest parse_range_header(const http::fields& headers, std::uint64_t body_len,
                                std::string_view etag);

// An optional single '+' then one or more decimal digits fitting in 64 bits; nothing else.
std::optional<std::uint64_t> parse_range_number(std::string_view text) noexcept;

}  // namespace quarnel_core::server
