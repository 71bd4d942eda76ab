// SecretBuffer: the only owner of secret bytes (the audit key, its copies, the access tokens).
//
// Its memory is released only through `wipe_secret`: every byte of the whole capacity is zeroed
// with stores the compiler cannot drop, then a sequentially consistent fence, then the free. The
// buffer is move-only so that no copy escapes the wipe; `copy()` makes an explicit, separately
// wiped duplicate whose capacity equals its length. Beside it, `SecretKeyError`: what the key
// check at start-up reports about a configured key. Nothing here reads a key from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_core {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Copies `bytes` into a fresh allocation whose capacity equals the length.
  explicit SecretBuffer(std::string_view bytes);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // An explicit duplicate (capacity equal to length), wiped on its own release.
  SecretBuffer copy() const { return SecretBuffer(view()); }

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Wipes and frees now; the buffer is empty afterwards.
  void reset();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The error of the key check that start-up applies to the configured key.
struct SecretKeyError {
  enum class Kind : std::uint8_t { Blank = 0, TooShort = 1 };

  Kind kind = Kind::Blank;
  std::uint64_t min = 0;  // TooShort: the required byte length
  std::uint64_t got = 0;  // TooShort: the key's byte length

  static SecretKeyError blank() { return {}; }
  static SecretKeyError too_short(std::uint64_t min_bytes, std::uint64_t got_bytes) {
    return {Kind::TooShort, min_bytes, got_bytes};
  }
  std::string to_string() const;
};

// Zeroes `capacity` bytes at `data` (never optimised away), issues a full fence, then frees `data`
// with `operator delete[]`. A null pointer or capacity 0 still gets the fence.
void wipe_secret(std::uint8_t* data, std::size_t capacity) noexcept;

// Test hook: called with (pointer, capacity) right after the zeroing and before the free, so tests
// can observe that the whole capacity was zeroed. Empty by default.
using WipeObserver = void (*)(const std::uint8_t* data, std::size_t capacity);
void set_wipe_observer(WipeObserver observer) noexcept;

}  // namespace quarnel_core
