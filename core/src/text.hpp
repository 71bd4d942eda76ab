// Small text helpers shared by the engine and the surfaces: UTF-8 validity and repair, trimming of
// Unicode white space, ASCII lower-casing, percent-decoding, the quoted form of a text in
// diagnostics.
//
// They work on bytes as given and never allocate, except `utf8_lossy`, `to_ascii_lower`,
// `percent_decode` and `debug_quoted`, which return a new string. Nothing here knows about worlds,
// tokens or headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_core {

// True when `bytes` is well-formed UTF-8: shortest-form encodings only, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD (EF BF BD); valid
// UTF-8 comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// True for the characters with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// `text` without the White_Space characters at either end. Meant for valid UTF-8; on other input
// it removes only complete encoded white-space characters, so a result that is empty means the
// whole input was white space and therefore valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// A copy of `text` with the ASCII letters A-Z lowered; every other byte is kept.
std::string to_ascii_lower(std::string_view text);

// `text` with every "%" followed by two hex digits (either case) replaced by that byte. Any other
// "%" is kept as it stands, and "+" stays "+". The result may be any bytes: a caller that needs
// UTF-8 checks or repairs it.
std::string percent_decode(std::string_view text);

// Whether `debug_quoted` escapes the C1 controls U+0080..U+009F (encoded C2 80..C2 9F). The
// audit-chain texts escape them; the request trace prints them as they came.
enum class C1Controls : std::uint8_t { Escaped, Kept };

// `text` between double quotes, with backslash, double quote and control characters escaped
// (\\, \", \t, \r, \n, \0, and \u{hex} for the other C0 controls, DEL and, when `c1` says so,
// the C1 controls). Every other byte is kept as it stands.
std::string debug_quoted(std::string_view text, C1Controls c1);

}  // namespace quarnel_core
