// The bare baseline of a chain walk, shared by the benchmarks: step the chain query with the raw
// SQLite C API and compute one OpenSSL HMAC-SHA-256 per row over the row's hashed columns.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_dir.hpp"

namespace quarnel_core::bench_support {

[[noreturn]] inline void bare_fail(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// HMAC-SHA-256 keyed once; each row re-initialises with the same key, so no allocation per row.
struct RawHmac {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  RawHmac() {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(test_support::kTestKey), 32,
                     params) != 1) {
      bare_fail("hmac init");
    }
  }
  ~RawHmac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  RawHmac(const RawHmac&) = delete;
  RawHmac& operator=(const RawHmac&) = delete;
};

// Steps the chain query to its end and computes one HMAC per row; returns the row count.
template <class Sink>
std::int64_t bare_scan(sqlite3_stmt* stmt, RawHmac& hmac, std::string& buffer, Sink&& keep) {
  std::int64_t rows = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    buffer.clear();
    for (int column = 1; column <= 10; ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (text != nullptr) buffer.append(text, sqlite3_column_bytes(stmt, column));
    }
    std::size_t len = 0;
    if (EVP_MAC_init(hmac.ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(hmac.ctx, reinterpret_cast<const unsigned char*>(buffer.data()),
                       buffer.size()) != 1 ||
        EVP_MAC_final(hmac.ctx, out, &len, sizeof out) != 1) {
      bare_fail("hmac");
    }
    keep(out);
    ++rows;
  }
  return rows;
}

}  // namespace quarnel_core::bench_support
