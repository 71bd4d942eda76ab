// A keyed string hash for the engine's in-memory maps whose keys come from clients.
//
// SipHash-1-3 under a 128-bit key drawn once per process from the system's random source, so a
// client cannot predict which world paths collide. It owns no map and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel_core {

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

// The same construction with two compression and four finalization rounds: the variant with
// published test vectors, which check the round, the padding and the finalization both share.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

// Hash functor for unordered containers keyed by text, under the per-process random key.
// Transparent, so lookups by std::string_view need no temporary string.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};

}  // namespace quarnel_core
