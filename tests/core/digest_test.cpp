#include "digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "secret.hpp"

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

std::string hex_of(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

// RFC 4231 test cases 1 to 4, 6 and 7, each through the one-shot call, the incremental form fed
// in pieces of every size up to 7 bytes, and the raw form; one keyed object also takes every
// message in turn, so nothing of one message leaks into the next.
TEST(Digest, HmacSha256Rfc4231AllForms) {
  std::string key_case4;
  for (char b = 1; b <= 25; ++b) key_case4.push_back(b);
  const struct {
    std::string key;
    std::string message;
    const char* hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key_case4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.hex);
    HmacSha256 mac(c.key);
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      for (std::size_t at = 0; at < c.message.size(); at += piece) {
        mac.update(std::string_view(c.message).substr(at, piece));
      }
      EXPECT_EQ(mac.final_hex(), c.hex) << piece;
    }
    mac.update("an unfinished message that begin() drops");
    mac.begin();
    mac.update(c.message);
    Sha256Digest raw{};
    mac.final_bytes(raw);
    EXPECT_EQ(hex_of(raw), c.hex);
  }
  HmacSha256 shared("Jefe");
  for (int round = 0; round < 2; ++round) {
    shared.update("what do ya want for nothing?");
    EXPECT_EQ(shared.final_hex(), cases[1].hex) << round;
  }
}

// Messages that end inside, at and past the 55-byte padding limit of one block, and a long one,
// each one-shot, incremental in uneven pieces, and raw.
TEST(Digest, Sha256FormsAgreeAcrossBlockBoundaries) {
  const struct {
    std::string message;
    const char* hex;
  } cases[] = {
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.message), c.hex);
    Sha256 sha;
    std::size_t piece = 1;
    for (std::size_t at = 0; at < c.message.size(); at += piece, piece = piece % 97 + 3) {
      sha.update(std::string_view(c.message).substr(at, piece));
    }
    Sha256Digest raw{};
    sha.final_bytes(raw);
    EXPECT_EQ(hex_of(raw), c.hex);
  }
  for (std::size_t size : {54, 55, 56, 63, 64, 65, 119, 120, 128}) {
    const std::string message(size, 'x');
    Sha256 sha;
    sha.update(std::string_view(message).substr(0, size / 3));
    sha.update(std::string_view(message).substr(size / 3));
    EXPECT_EQ(sha.final_hex(), sha256_hex(message)) << size;
  }
}

struct ObservedWipe {
  std::size_t capacity;
  bool all_zero;
};
std::vector<ObservedWipe> g_observed_wipes;

void observe_wipe(const std::uint8_t* data, std::size_t capacity) {
  g_observed_wipes.push_back(
      {capacity, std::all_of(data, data + capacity, [](std::uint8_t b) { return b == 0; })});
}

// The hash states derived from the key are as secret as the key: released through the wipe,
// once per keyed object, however it was moved.
TEST(Digest, HmacKeyStatesAreWipedOnRelease) {
  g_observed_wipes.clear();
  set_wipe_observer(observe_wipe);
  {
    HmacSha256 mac(std::string(32, 'k'));
    mac.update("message");
    HmacSha256 moved(std::move(mac));
    EXPECT_EQ(moved.final_hex(), hmac_sha256_hex(std::string(32, 'k'), "message"));
    g_observed_wipes.clear();  // the one-shot call above released its own object
  }
  set_wipe_observer(nullptr);
  ASSERT_EQ(g_observed_wipes.size(), 1u);
  EXPECT_GT(g_observed_wipes[0].capacity, 0u);
  EXPECT_TRUE(g_observed_wipes[0].all_zero);
}

}  // namespace
}  // namespace quarnel_core
