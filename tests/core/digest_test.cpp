#include "digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quarnel_core {
namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 incremental;
  incremental.update("a");
  incremental.update("bc");
  EXPECT_EQ(incremental.final_hex(), sha256_hex("abc"));
  EXPECT_EQ(incremental.final_hex(), sha256_hex(""));  // reusable after final
}

// RFC 4231 test cases 1, 2 and 6 (a 131-byte key, hashed first).
TEST(Digest, HmacSha256Rfc4231) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Key lengths around the 64-byte block: an empty key is padded, a key of exactly one block is
// used as it is, and one byte more is hashed first.
TEST(Digest, HmacSha256KeyLengths) {
  const struct {
    std::string key;
    std::string message;
    const char* hex;
  } cases[] = {
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(64, 'k'), "m",
       "3b7a8d453e76edb519238a515105a57508d0f169f480ebeee120a9e7803289fa"},
      {std::string(65, 'k'), "m",
       "c2d7d4c2256ddb097409ec0c67e1d58fa1a007fc6932cac0d892a525d08af7cc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.hex) << c.key.size();
    HmacSha256 mac(c.key);
    mac.update(c.message);
    EXPECT_EQ(mac.final_hex(), c.hex) << c.key.size();
  }
}

TEST(Digest, HmacContextReusedAcrossMessages) {
  HmacSha256 mac("Jefe");
  mac.update("what do ya want ");
  mac.update("for nothing?");
  EXPECT_EQ(mac.final_hex(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  mac.begin();
  mac.update("what do ya want for nothing?");
  EXPECT_EQ(mac.final_hex(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, HmacWorksOnEveryThreadAndWithAnEmptyKey) {
  std::string on_other_thread;
  std::thread([&] {
    on_other_thread = hmac_sha256_hex("Jefe", "what do ya want for nothing?");
  }).join();
  EXPECT_EQ(on_other_thread, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, FinalHexIntoAReusedString) {
  std::string out = "previous contents";
  Sha256 sha;
  sha.update("abc");
  sha.final_hex(out);
  EXPECT_EQ(out, sha256_hex("abc"));
  HmacSha256 mac("Jefe");
  mac.update("what do ya want for nothing?");
  mac.final_hex(out);
  EXPECT_EQ(out, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace quarnel_core
