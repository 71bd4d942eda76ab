// Strict decoding of standard Base64 (RFC 4648 section 4), as Basic credentials carry it.
//
// Only the canonical form is accepted: the standard alphabet, "=" padding to a multiple of four
// characters, pad characters only where the last group needs them, and zero pad bits. Nothing
// else is tolerated (no whitespace, no URL-safe alphabet, no missing padding). Pure; it knows
// nothing about credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnel_core::server {

// The decoded bytes, or nothing when `text` is not canonical Base64. Empty text decodes to zero
// bytes.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace quarnel_core::server
