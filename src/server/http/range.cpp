/*
 * Turns a request's Range and If-Range values into one decision: serve the whole body, serve one
 * inclusive byte range, or answer 416. If-Range is checked first; a mismatch serves the whole body
 * whatever Range says. parse_range_number reads both bounds and refuses overflow.
 */
#include "server/http/range.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace quarnel_core::server {

std::optional<std::uint64_t> parse_range_number(std::string_view text) noexcept {
  // At most one leading '+' is dropped; "++5" fails at its second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before overflow: 18446744073709551616 fails on its last digit, while the maximum,
    // 18446744073709551615, still parses.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RangeRequest parse_range(std::optional<std::string_view> range,
                         std::optional<std::string_view> if_range, std::uint64_t body_len,
                         std::string_view etag) {
  if (if_range) {
    const std::string_view given = trim_blanks(*if_range);
    // Exact match with the quoted tag only, so a weak W/"..." form never matches and the whole
    // body goes out.
    const bool matches = given.size() == etag.size() + 2 && given.front() == '"' &&
                         given.back() == '"' && given.substr(1, etag.size()) == etag;
    if (!matches) return RangeRequest::ignore();
  }
  if (!range) return RangeRequest::ignore();
  const std::string_view value = trim_blanks(*range);
  constexpr std::string_view kUnit = "bytes=";
  // A unit other than "bytes=" is a 416, not an ignore.
  if (value.size() < kUnit.size() || value.substr(0, kUnit.size()) != kUnit) {
    return RangeRequest::unsatisfiable();
  }
  const std::string_view spec = value.substr(kUnit.size());
  // Several ranges are never served; any comma gives the whole body.
  if (spec.find(',') != std::string_view::npos) return RangeRequest::ignore();
  const std::size_t dash = spec.find('-');
  // An empty body can satisfy no range.
  if (dash == std::string_view::npos || body_len == 0) return RangeRequest::unsatisfiable();
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second = spec.substr(dash + 1);

  if (first.empty()) {
    const auto suffix = parse_range_number(second);
    if (!suffix || *suffix == 0) return RangeRequest::unsatisfiable();
    // Suffix form: "bytes=-500" on 1000 bytes gives 500..999; a suffix longer than the body gives
    // the whole body, 0..len-1.
    const std::uint64_t start = *suffix > body_len ? 0 : body_len - *suffix;
    return RangeRequest::satisfiable(start, body_len - 1);
  }
  const auto start = parse_range_number(first);
  if (!start || *start >= body_len) return RangeRequest::unsatisfiable();
  std::uint64_t end = body_len - 1;
  if (!second.empty()) {
    const auto given_end = parse_range_number(second);
    if (!given_end || *given_end < *start) return RangeRequest::unsatisfiable();
    // The end is clamped to the body: "bytes=10-5000" on 100 bytes gives 10..99.
    end = std::min(*given_end, body_len - 1);
  }
  return RangeRequest::satisfiable(*start, end);
}

RangeRequest parse_range_header(const http::fields& headers, std::uint64_t body_len,
                                std::string_view etag) {
  return parse_range(visible_header(headers, http::field::range),
                     visible_header(headers, http::field::if_range), body_len, etag);
}

}  // namespace quarnel_core::server
