#include "digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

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
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

struct Sha256::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void init() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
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

std::string Sha256::final_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len) != 1) openssl_failed("sha256 final");
  impl_->init();
  return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    openssl_failed("sha256");
  }
  return to_hex(digest, len);
}

struct HmacSha256::Impl {
  // A keyed template context; each message starts from a cheap duplicate of it.
  MacCtxPtr keyed;
  MacCtxPtr current;
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  MacPtr mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  if (!mac) openssl_failed("HMAC fetch");
  impl_->keyed.reset(EVP_MAC_CTX_new(mac.get()));
  if (!impl_->keyed) openssl_failed("HMAC context");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(impl_->keyed.get(), key_bytes, key.size(), params) != 1) {
    openssl_failed("HMAC init");
  }
  begin();
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::begin() {
  impl_->current.reset(EVP_MAC_CTX_dup(impl_->keyed.get()));
  if (!impl_->current) openssl_failed("HMAC dup");
}

void HmacSha256::update(std::string_view bytes) {
  if (EVP_MAC_update(impl_->current.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    openssl_failed("HMAC update");
  }
}

std::string HmacSha256::final_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(impl_->current.get(), out, &len, sizeof out) != 1) {
    openssl_failed("HMAC final");
  }
  return to_hex(out, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  HmacSha256 mac(key);
  mac.update(message);
  return mac.final_hex();
}

}  // namespace quarnel_core
