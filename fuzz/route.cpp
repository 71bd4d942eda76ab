// The route matcher and percent-decoding: a request target in, the row it matches and the decoded
// catch-all out.
#include "server/http/route.hpp"

#include <string>

#include "fuzz_support.hpp"
#include "server/http/header_text.hpp"
#include "text.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::input_text(data, size);
  const std::string_view path = target_path(target);
  FUZZ_CHECK(path.find_first_of("?#") == std::string_view::npos);

  if (const std::optional<RouteMatch> match = match_route(path)) {
    if (match->param_name.empty()) {
      FUZZ_CHECK(match->raw_param.empty());
    } else {
      // The matched rest is the end of the path itself, after the row's literal prefix.
      FUZZ_CHECK(!match->raw_param.empty());
      FUZZ_CHECK(match->raw_param.data() + match->raw_param.size() == path.data() + path.size());
      FUZZ_CHECK(match_route(path)->handler == match->handler);
    }
  } else {
    // "/{*world}" takes every path that starts with '/' and has more after it.
    FUZZ_CHECK(path.size() < 2 || path.front() != '/');
  }

  // Decoding never grows the text, and what it accepts is UTF-8.
  const std::string decoded = percent_decode(target);
  FUZZ_CHECK(decoded.size() <= target.size());
  if (const std::optional<std::string> accepted = decode_catch_all(target)) {
    FUZZ_CHECK(*accepted == decoded);
    FUZZ_CHECK(is_valid_utf8(*accepted));
  } else {
    FUZZ_CHECK(!is_valid_utf8(decoded));
  }
  // What goes into a header decodes back to the bytes it came from.
  const std::string encoded = encode_url_path(target);
  FUZZ_CHECK(percent_decode(encoded) == target);
  for (const char c : encoded)
    FUZZ_CHECK(!in_url_path_encode_set(static_cast<unsigned char>(c)) || c == '%');
  return 0;
}
