// Range and If-Range against a body: the body length, the entity tag, Range and If-Range values
// in, one byte range, the whole body or a refusal out.
#include "server/http/range.hpp"

#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "server/http/header_text.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

constexpr std::string_view kAbsent = "-";  // a field that holds only this stands for no header

std::optional<std::string_view> header_field(std::string_view field) {
  if (field == kAbsent) return std::nullopt;
  return field;
}

}  // namespace

// Lines: body length, entity tag, Range ("-" for none), If-Range ("-" for none).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::input_text(data, size), 4);
  const std::uint64_t body_len = parse_range_number(fields[0]).value_or(fields[0].size());
  const std::string_view etag = fields[1];
  const std::optional<std::string_view> range = header_field(fields[2]);
  const std::optional<std::string_view> if_range = header_field(fields[3]);

  const RangeRequest decision = parse_range(range, if_range, body_len, etag);
  switch (decision.kind) {
    case RangeRequest::Kind::Satisfiable:
      FUZZ_CHECK(decision.start <= decision.end);
      FUZZ_CHECK(decision.end < body_len);
      break;
    case RangeRequest::Kind::Unsatisfiable:
    case RangeRequest::Kind::Ignore:
      FUZZ_CHECK(decision.start == 0 && decision.end == 0);
      break;
  }
  if (!range) FUZZ_CHECK(decision.kind == RangeRequest::Kind::Ignore);
  // A validator that is not the current quoted tag means the whole body.
  if (if_range && trim_blanks(*if_range) != "\"" + std::string(etag) + "\"") {
    FUZZ_CHECK(decision.kind == RangeRequest::Kind::Ignore);
  }
  // The same request with the matching validator decides as one without it.
  if (range) {
    const std::string validator = "\"" + std::string(etag) + "\"";
    FUZZ_CHECK(parse_range(range, validator, body_len, etag) ==
               parse_range(range, std::nullopt, body_len, etag));
  }

  // A number is digits with at most one '+' in front, and it is the number those digits write.
  if (const std::optional<std::uint64_t> number = parse_range_number(fields[2])) {
    char buf[24];
    std::string_view digits = fields[2];
    if (digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(decimal_text(*number, buf) == digits);
  }
  return 0;
}
