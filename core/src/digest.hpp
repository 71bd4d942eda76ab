// SHA-256 and HMAC-SHA-256 over OpenSSL, as lowercase hexadecimal text.
//
// `sha256_hex` serves body digests, entity tags and volatile entries. `HmacSha256` keeps the hash
// states derived from its key, so a chain walk pays the key set-up once instead of per event, and
// wipes them on release like the key. OpenSSL's headers stay in digest.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarnel_core {

// A raw SHA-256 or HMAC-SHA-256 value.
using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256, for digests over framed pieces without building one buffer.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Finishes the digest as 64 lowercase hexadecimal digits; the object is ready for reuse.
  std::string final_hex();
  // The same into `out`, reusing its capacity (no allocation in a loop).
  void final_hex(std::string& out);
  // The same as raw bytes.
  void final_bytes(Sha256Digest& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA-256 (RFC 2104) under one key. A key longer than the block is hashed first, as the
// standard says. Not thread-safe: one instance per thread or per walk.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Starts a new message under the same key, dropping any unfinished one.
  void begin();
  void update(std::string_view bytes);
  // Finishes the current message as 64 lowercase hexadecimal digits; the next message starts.
  std::string final_hex();
  // The same into `out`, reusing its capacity (no allocation in a loop).
  void final_hex(std::string& out);
  // The same as raw bytes.
  void final_bytes(Sha256Digest& out);

 private:
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

// One-shot HMAC-SHA-256 of `message` under `key`, as 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Lowercase hexadecimal form of raw bytes.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// The same into `out`, reusing its capacity.
void to_hex(const std::uint8_t* bytes, std::size_t size, std::string& out);
// The same into the `2 * size` characters at `out`.
void to_hex(const std::uint8_t* bytes, std::size_t size, char* out);

}  // namespace quarnel_core
