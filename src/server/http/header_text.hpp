// Byte rules for HTTP header text: which request header values the server reads at all, which
// names and values it may send, and the percent-encoding of a world path placed in a header
// (Location, Link).
//
// Pure functions over bytes plus one lookup in a Beast header map; nothing here decides what a
// header means.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel_core::server {

namespace http = boost::beast::http;

// True when every byte is visible ASCII (0x20..0x7E) or tab. The empty value qualifies.
bool is_visible_ascii(std::string_view value) noexcept;

// True when the value may be sent: no byte below 0x20 except tab, and no 0x7F. Bytes from 0x80
// up are allowed.
bool is_valid_header_value(std::string_view value) noexcept;

// True for 1 to 65535 token characters (RFC 9110 tchar).
bool is_valid_header_name(std::string_view name) noexcept;

// The first value of `name` in `headers` when it is visible ASCII; nothing when the header is
// absent or its value holds any other byte, which the server treats alike.
std::optional<std::string_view> visible_header(const http::fields& headers, http::field name);
std::optional<std::string_view> visible_header(const http::fields& headers, std::string_view name);

// The bytes percent-encoded when a world path goes into a header: controls and blank, '"', '#',
// '%', '<', '>', '?', '[', '\', ']', '^', '`', '{', '|', '}', DEL and every byte from 0x80 up.
bool in_url_path_encode_set(unsigned char byte) noexcept;

// `text` with each byte of the set above as '%' and two upper-case hexadecimal digits.
std::string encode_url_path(std::string_view text);

// `text` without leading and trailing blanks and tabs.
std::string_view trim_blanks(std::string_view text) noexcept;

// The decimal digits of `n` without leading zeros, written into the end of `buf`.
std::string_view decimal_text(std::uint64_t n, char (&buf)[24]) noexcept;

}  // namespace quarnel_core::server
