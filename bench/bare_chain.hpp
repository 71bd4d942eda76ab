// The bare baseline of a chain walk, shared by the benchmarks: step the chain query with the raw
// SQLite C API and compute one HMAC-SHA-256 per row over the row's hashed columns.
#pragma once

#include <openssl/sha.h>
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

// The direct SHA-256 calls are deprecated in OpenSSL 3 but are the cheapest per small message,
// which is what a bare baseline should use (the engine's digests use them too).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// HMAC-SHA-256 keyed once: the inner and outer hash states after the padded key are computed
// here and copied for each row, so a row costs only its own hashing.
struct RawHmac {
  SHA256_CTX inner;
  SHA256_CTX outer;
  RawHmac() {
    unsigned char ipad[64] = {};
    unsigned char opad[64] = {};
    for (int i = 0; i < 32; ++i) {
      ipad[i] = static_cast<unsigned char>(test_support::kTestKey[i]);
      opad[i] = static_cast<unsigned char>(test_support::kTestKey[i]);
    }
    for (int i = 0; i < 64; ++i) {
      ipad[i] ^= 0x36;
      opad[i] ^= 0x5c;
    }
    if (SHA256_Init(&inner) != 1 || SHA256_Update(&inner, ipad, sizeof ipad) != 1 ||
        SHA256_Init(&outer) != 1 || SHA256_Update(&outer, opad, sizeof opad) != 1) {
      bare_fail("hmac init");
    }
  }
  void mac(const std::string& message, unsigned char (&out)[SHA256_DIGEST_LENGTH]) const {
    SHA256_CTX ctx = inner;
    if (SHA256_Update(&ctx, message.data(), message.size()) != 1 || SHA256_Final(out, &ctx) != 1) {
      bare_fail("hmac");
    }
    ctx = outer;
    if (SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH) != 1 || SHA256_Final(out, &ctx) != 1) {
      bare_fail("hmac");
    }
  }
};

#pragma GCC diagnostic pop

// Steps the chain query to its end and computes one HMAC per row; returns the row count.
template <class Sink>
std::int64_t bare_scan(sqlite3_stmt* stmt, RawHmac& hmac, std::string& buffer, Sink&& keep) {
  std::int64_t rows = 0;
  unsigned char out[SHA256_DIGEST_LENGTH];
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    buffer.clear();
    for (int column = 1; column <= 10; ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (text != nullptr) buffer.append(text, sqlite3_column_bytes(stmt, column));
    }
    hmac.mac(buffer, out);
    keep(out);
    ++rows;
  }
  return rows;
}

}  // namespace quarnel_core::bench_support
