/*
 * Implements SipHash with a chosen number of rounds, and a string hash functor keyed by a random
 * 128-bit key drawn on first use. The message is read as 8-byte little-endian words. The final
 * word carries the leftover bytes and the length. The result is the xor of the four state words.
 */
#include "keyed_hash.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace quarnel_core {
namespace {

struct ProcessKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

ProcessKey draw_process_key() {
  std::random_device source;
  // std::random_device yields unsigned int values, so two draws are combined to give each key half
  // 64 bits.
  auto draw64 = [&source] { return (std::uint64_t{source()} << 32) ^ std::uint64_t{source()}; };
  return {draw64(), draw64()};
}

const ProcessKey& process_key() {
  // A function-local static is initialised once, thread-safely, on the first hash, so every hash
  // in the process uses the same key.
  static const ProcessKey key = draw_process_key();
  return key;
}

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t v = 0;
  // Assembles from the last byte down, so p[0] lands in the low byte: bytes 01 02 .. 08 give
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// SipHash with `C` compression and `D` finalization rounds.
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto absorb = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) absorb(load_le64(bytes.data() + i));
  // The top byte holds the length modulo 256. For n = 13, whole is 8, and the five tail bytes fill
  // the low five bytes beneath 13 << 56.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t i = whole; i < n; ++i) {
    last |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * (i - whole));
  }
  absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return siphash<1, 3>(k0, k1, bytes);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return siphash<2, 4>(k0, k1, bytes);
}

std::size_t KeyedStringHash::operator()(std::string_view text) const noexcept {
  const ProcessKey& key = process_key();
  return static_cast<std::size_t>(siphash13(key.k0, key.k1, text));
}

}  // namespace quarnel_core
