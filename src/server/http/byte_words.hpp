// Eight bytes at a time: the word tests that the header checks run on every request and response
// before they look at single bytes. Each test is nonzero exactly when some byte of the word
// matches; only the high bit of a matching byte is reliable, not which byte it is.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarnel_core::server::byte_words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Some byte of `w` is below 0x20.
constexpr std::uint64_t any_below_space(std::uint64_t w) {
  return (w - kOnes * 0x20) & ~w & kHighs;
}

// Some byte of `w` is 0x7F.
constexpr std::uint64_t any_delete(std::uint64_t w) {
  const std::uint64_t x = w ^ (kOnes * 0x7F);
  return (x - kOnes) & ~x & kHighs;
}

// Some byte of `w` is 0x7F or above.
constexpr std::uint64_t any_above_tilde(std::uint64_t w) {
  return (w | ((w & ~kHighs) + kOnes)) & kHighs;
}

}  // namespace quarnel_core::server::byte_words
