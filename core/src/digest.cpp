#include "digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarnel_core {
namespace {

// Allocation failure or a broken OpenSSL build is not something a request can be answered for.
[[noreturn]] void openssl_failed(const char* what) {
  std::fprintf(stderr, "quarnel-core: OpenSSL failure: %s\n", what);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once: passing EVP_sha256() instead makes every init look the algorithm up again in the
// provider store, under its locks.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) openssl_failed("sha256 fetch");
  return md;
}

// An unkeyed HMAC-SHA-256 context per thread. Copying it is cheaper than making a new one and
// naming its digest, which looks the digest up again in the provider store; no key ever reaches
// it, and no other thread reads it.
EVP_MAC_CTX* hmac_template() {
  thread_local const MacCtxPtr tmpl = [] {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) openssl_failed("HMAC fetch");
    MacCtxPtr ctx{EVP_MAC_CTX_new(mac)};
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) openssl_failed("HMAC context");
    return ctx;
  }();
  return tmpl.get();
}

}  // namespace

void to_hex(const std::uint8_t* bytes, std::size_t size, std::string& out) {
  // Two digits per table entry: a chain walk formats two digests per event.
  static constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = kHexDigits[b >> 4];
      pairs[2 * b + 1] = kHexDigits[b & 0x0F];
    }
    return pairs;
  }();
  out.resize(size * 2);
  char* digits = out.data();
  for (std::size_t i = 0; i < size; ++i) std::memcpy(digits + 2 * i, &kHexPairs[2 * bytes[i]], 2);
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  to_hex(bytes, size, out);
  return out;
}

struct Sha256::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void init() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
      openssl_failed("sha256 init");
    }
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->init(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    openssl_failed("sha256 update");
  }
}

void Sha256::final_hex(std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len) != 1) openssl_failed("sha256 final");
  impl_->init();
  to_hex(digest, len, out);
}

std::string Sha256::final_hex() {
  std::string out;
  final_hex(out);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, sha256_md(), nullptr) != 1) {
    openssl_failed("sha256");
  }
  return to_hex(digest, len);
}

struct HmacSha256::Impl {
  // Keyed once; each message re-initialises it with the same key, which costs no allocation.
  MacCtxPtr ctx;
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MAC_CTX_dup(hmac_template()));
  if (!impl_->ctx) openssl_failed("HMAC context");
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(impl_->ctx.get(), key_bytes, key.size(), nullptr) != 1) {
    openssl_failed("HMAC init");
  }
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::begin() {
  // A null key keeps the key already set.
  if (EVP_MAC_init(impl_->ctx.get(), nullptr, 0, nullptr) != 1) openssl_failed("HMAC reinit");
}

void HmacSha256::update(std::string_view bytes) {
  if (EVP_MAC_update(impl_->ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    openssl_failed("HMAC update");
  }
}

void HmacSha256::final_hex(std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(impl_->ctx.get(), digest, &len, sizeof digest) != 1) {
    openssl_failed("HMAC final");
  }
  to_hex(digest, len, out);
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
