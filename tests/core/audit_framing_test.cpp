/*
 * Checks the audit framing functions against messages built by hand. framed() lays out a field as
 * label, NUL, decimal length, NUL, value, NUL, and a message is the seven fields in a fixed order.
 * audit_hmac must equal hmac_sha256_hex over that message, and it is also pinned to fixed digests.
 * meta_sha256 frames the content type and the headers as name/value pairs with no length field.
 * The tests also cover header order, negative sizes, long keys, large fields and the prefixing of
 * report_chain_value.
 */
#include "audit_framing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "digest.hpp"
#include "temp_dir.hpp"

namespace quarnel_core {
namespace {

using test_support::kTestKey;

const std::string kHello = "hello";
const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kPlainMeta = "6552a4e2437b346b3dd23145f690d2068994a617ccdf03086c93a0830537c018";

// Reference framing for one field: for example framed("type", "put") gives "type\0" "3\0put\0",
// which is 11 bytes. The length is the byte count of the value in decimal.
std::string framed(std::string_view label, std::string_view value) {
  std::string out(label);
  out.push_back('\0');
  out += std::to_string(value.size());
  out.push_back('\0');
  out.append(value);
  out.push_back('\0');
  return out;
}

TEST(AuditFramingTest, MetaDigestOfContentTypeAloneIsTheKnownValue) {
  EXPECT_EQ(meta_sha256("text/plain", {}), kPlainMeta);
  // The explicit length of 24 is needed because the literal holds NULs: 12 bytes of
  // "content-type", a NUL, 10 bytes of "text/plain" and a NUL. A const char* constructor would
  // stop at the first NUL.
  EXPECT_EQ(sha256_hex(std::string("content-type\0text/plain\0", 24)), kPlainMeta);
}

TEST(AuditFramingTest, MetaDigestFramesHeadersInTheOrderGiven) {
  const HeaderPairs headers = {{"x-a", "1"}, {"x-b", "two"}};
  // Independently computed over "content-type\0text/plain\0x-a\0" "1\0x-b\0two\0".
  EXPECT_EQ(meta_sha256("text/plain", headers),
            "10a215f40a8abb2b6fa56852110fa433e41208327ecf695b2162555b7e89cb47");
  // Headers are not sorted before hashing, so swapping two pairs changes the digest.
  EXPECT_NE(meta_sha256("text/plain", {{"x-b", "two"}, {"x-a", "1"}}),
            meta_sha256("text/plain", headers));
}

TEST(AuditFramingTest, EventHmacIsTheHmacOfTheFramedFields) {
  // AuditEvent is initialised as prev, type, target, body digest, content type, meta digest and
  // size. The message puts size before content-type, so the framing order differs from the member
  // order.
  const AuditEvent event{"", "put", "home/notes", kHelloSha, "text/plain", kPlainMeta, 5};
  const std::string message = framed("prev", "") + framed("type", "put") +
                              framed("target", "home/notes") + framed("body-sha256", kHelloSha) +
                              framed("size", "5") + framed("content-type", "text/plain") +
                              framed("meta-sha256", kPlainMeta);
  // The literals are split so that the digit after "\0" is not read as part of an octal escape; an
  // empty prev frames as the 7 bytes "prev", NUL, "0", NUL, NUL.
  ASSERT_EQ(message.substr(0, 7), std::string("prev\0"
                                              "0\0\0",
                                              7));
  ASSERT_NE(message.find(std::string("type\0"
                                     "3\0put\0",
                                     11)),
            std::string::npos);
  EXPECT_EQ(audit_hmac(kTestKey, event), hmac_sha256_hex(kTestKey, message));
  // The same bytes through `openssl dgst -sha256 -hmac <key>`.
  EXPECT_EQ(audit_hmac(kTestKey, event),
            "077433ed829eb2b5a821828a6d90c93967f6b1ea390da5e6135422f971ae6a46");
}

// The 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes the key first, as RFC
// 2104 prescribes.
TEST(AuditFramingTest, NegativeSizeAndLongKeyFollowTheStandard) {
  const std::string long_key(100, 'k');
  const AuditEvent event{"abc", "append", "home/x", "", "", "", -12};
  const std::string message = framed("prev", "abc") + framed("type", "append") +
                              framed("target", "home/x") + framed("body-sha256", "") +
                              framed("size", "-12") + framed("content-type", "") +
                              framed("meta-sha256", "");
  // A size of -12 is framed with its sign, so its length field is 3.
  ASSERT_NE(message.find(std::string("size\0"
                                     "3\0-12\0",
                                     10)),
            std::string::npos);
  EXPECT_EQ(audit_hmac(long_key, event), hmac_sha256_hex(long_key, message));
  EXPECT_EQ(audit_hmac(long_key, event),
            "6f70b67e6815397702146221e4ce59b728202f3403abebdb1e9a6eeafba29872");
}

// A 5000-byte value gets the four-digit length "5000"; nothing is truncated.
TEST(AuditFramingTest, LargeFieldsAreFramedLikeSmallOnes) {
  const std::string big(5000, 'v');
  const AuditEvent event{"", "put", big, "", big, "", 1};
  const std::string message = framed("prev", "") + framed("type", "put") + framed("target", big) +
                              framed("body-sha256", "") + framed("size", "1") +
                              framed("content-type", big) + framed("meta-sha256", "");
  EXPECT_EQ(audit_hmac(kTestKey, event), hmac_sha256_hex(kTestKey, message));
  const HeaderPairs headers = {{"x-big", big}};
  // In the meta framing the header name and value follow the content type, each ended by a NUL and
  // with no length field.
  EXPECT_EQ(meta_sha256(big, headers),
            sha256_hex("content-type" + std::string(1, '\0') + big + std::string(1, '\0') +
                       "x-big" + std::string(1, '\0') + big + std::string(1, '\0')));
}

// report_chain_value adds "hmac-" unless the value already starts with exactly "hmac-". The check
// is case-sensitive ("HMAC-x" gains the prefix), and "hmac" without the dash gains it too.
TEST(AuditFramingTest, ReportFormAddsThePrefixOnce) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "hmac-"},      {"abc", "hmac-abc"},       {"hmac-abc", "hmac-abc"},
      {"hmac-", "hmac-"}, {"HMAC-x", "hmac-HMAC-x"}, {"hmac", "hmac-hmac"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_chain_value(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarnel_core
