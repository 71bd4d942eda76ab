// Strict Base64 and the grading of an Authorization value: which token the value presents.
#include "server/http/authorization.hpp"

#include <string>

#include "fuzz_support.hpp"
#include "server/http/base64.hpp"
#include "server/http/header_text.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

// The canonical encoding, written independently of the decoder under test.
std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      group <<= 8;
      if (i < n) group |= static_cast<unsigned char>(bytes[at + i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      out.push_back(i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);

  // Only the canonical form decodes, so decoding then encoding gives the text back.
  if (const std::optional<std::string> decoded = decode_base64_strict(text)) {
    FUZZ_CHECK(encode_base64(*decoded) == text);
  }
  const std::optional<std::string> round_trip = decode_base64_strict(encode_base64(text));
  FUZZ_CHECK(round_trip.has_value() && *round_trip == text);

  // The value as it stands.
  if (const std::optional<PresentedToken> token = authorization_token(text)) {
    FUZZ_CHECK(!text.empty() && text.size() <= kMaxAuthorizationBytes);
    FUZZ_CHECK(is_visible_ascii(text));
    const std::size_t blank = text.find_first_of(" \t");
    FUZZ_CHECK(blank != std::string_view::npos);
    if (blank == 6) FUZZ_CHECK(token->bytes() == trim_blanks(text.substr(7)));
    FUZZ_CHECK(token->bytes().size() < text.size());
  }

  // The input as Basic credentials' token: the token comes back byte for byte.
  const std::string basic = "Basic " + encode_base64("user:" + std::string(text));
  const std::optional<PresentedToken> from_basic = authorization_token(basic);
  if (basic.size() <= kMaxAuthorizationBytes) {
    FUZZ_CHECK(from_basic.has_value() && from_basic->bytes() == text);
  } else {
    FUZZ_CHECK(!from_basic.has_value());
  }
  return 0;
}
