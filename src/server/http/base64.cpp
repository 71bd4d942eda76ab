/*
 * Decodes Base64 four characters at a time. Each group's sextets are packed into a 24-bit word and
 * split into up to three bytes, and padding is allowed only in the final group.
 */
#include "server/http/base64.hpp"

#include <array>
#include <cstdint>

namespace quarnel_core::server {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Built at compile time: each alphabet character maps to its index, 0 to 63, and every other byte
// maps to kInvalid.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::uint8_t sextet(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last_group = at + 4 == text.size();
    std::size_t pads = 0;
    if (last_group) {
      // A '=' at position 2 without one at position 3 is not counted as padding, so it is read as
      // data and fails as invalid.
      if (text[at + 3] == '=') pads = text[at + 2] == '=' ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - pads; ++i) {
      const std::uint8_t v = sextet(text[at + i]);
      if (v == kInvalid) return std::nullopt;  // also catches a '=' anywhere but the tail
      bits = (bits << 6) | v;
    }
    bits <<= 6 * pads;
    // One pad leaves 2 bits of the last character unused, two pads leave 4; they must be zero.
    const std::uint32_t unused_mask = pads == 0 ? 0 : (pads == 1 ? 0x3u << 6 : 0xFu << 12);
    if ((bits & unused_mask) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace quarnel_core::server
