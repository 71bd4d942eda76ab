#include "digest.hpp"

// The one-call SHA-256 functions are deprecated in OpenSSL 3 in favour of EVP, but they skip the
// provider dispatch and its locks, which cost more than the hashing itself for the short messages
// of a chain walk. Only this file uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <new>
#include <type_traits>

#include "secret.hpp"

namespace quarnel_core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kBlockSize = SHA256_CBLOCK;

static_assert(SHA256_DIGEST_LENGTH == 32);

const unsigned char* bytes_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

void to_hex(const std::uint8_t* bytes, std::size_t size, char* out) {
  // Two digits per table entry: a chain walk formats two digests per event.
  static constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kHexDigits[b >> 4];
      pairs[2 * b + 1] = kHexDigits[b & 0x0F];
    }
    return pairs;
  }();
  for (std::size_t i = 0; i < size; ++i)
    std::memcpy(out + 2 * i, &kHexPairs[2 * std::size_t{bytes[i]}], 2);
}

void to_hex(const std::uint8_t* bytes, std::size_t size, std::string& out) {
  out.resize(size * 2);
  to_hex(bytes, size, out.data());
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  to_hex(bytes, size, out);
  return out;
}

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { SHA256_Init(&impl_->ctx); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  SHA256_Update(&impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::final_bytes(Sha256Digest& out) {
  SHA256_Final(out.data(), &impl_->ctx);
  SHA256_Init(&impl_->ctx);
}

void Sha256::final_hex(std::string& out) {
  Sha256Digest digest;
  final_bytes(digest);
  to_hex(digest.data(), digest.size(), out);
}

std::string Sha256::final_hex() {
  std::string out;
  final_hex(out);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest;
  SHA256(bytes_of(bytes), bytes.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

// The hash states after the key block XOR ipad and XOR opad: each message starts from copies of
// them, so the key is processed once per key, not twice per message. They stand for the key, so
// their memory is wiped like the key's on release.
struct HmacSha256::Impl {
  SHA256_CTX inner;
  SHA256_CTX outer;
  SHA256_CTX message;  // the current message's inner hash
};

void HmacSha256::ImplDeleter::operator()(Impl* impl) const noexcept {
  static_assert(std::is_trivially_destructible_v<Impl>);
  wipe_secret(reinterpret_cast<std::uint8_t*>(impl), sizeof(Impl));
}

HmacSha256::HmacSha256(std::string_view key) {
  // Allocated as bytes so that wipe_secret, which frees with delete[], can release it.
  impl_.reset(new (new std::uint8_t[sizeof(Impl)]) Impl);
  std::array<unsigned char, kBlockSize> block{};
  if (key.size() > kBlockSize) {
    SHA256(bytes_of(key), key.size(), block.data());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  for (auto& b : block) b ^= 0x36;
  SHA256_Init(&impl_->inner);
  SHA256_Update(&impl_->inner, block.data(), block.size());
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&impl_->outer);
  SHA256_Update(&impl_->outer, block.data(), block.size());
  OPENSSL_cleanse(block.data(), block.size());
  begin();
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::begin() { impl_->message = impl_->inner; }

void HmacSha256::update(std::string_view bytes) {
  SHA256_Update(&impl_->message, bytes.data(), bytes.size());
}

void HmacSha256::final_bytes(Sha256Digest& out) {
  Sha256Digest inner_digest;
  SHA256_Final(inner_digest.data(), &impl_->message);
  impl_->message = impl_->outer;
  SHA256_Update(&impl_->message, inner_digest.data(), inner_digest.size());
  SHA256_Final(out.data(), &impl_->message);
  begin();
}

void HmacSha256::final_hex(std::string& out) {
  Sha256Digest digest;
  final_bytes(digest);
  to_hex(digest.data(), digest.size(), out);
}

std::string HmacSha256::final_hex() {
  std::string out;
  final_hex(out);
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  HmacSha256 mac(key);
  mac.update(message);
  return mac.final_hex();
}

}  // namespace quarnel_core
