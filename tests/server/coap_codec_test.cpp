/*
 * Exercises the CoAP codec: parsing a datagram into type, code, message ID, token, Uri-Path
 * segments, Content-Format, an auth token, condition flags and payload, or else the first error
 * met. It also covers classing the Block1 option, decoding an option nibble, encoding replies and
 * predicting their size, and mapping media types to Content-Format numbers. bytes builds binary
 * strings and get_with puts a fixed GET header before option bytes, so most cases list only
 * options. Each encoded reply is parsed back to check that ID, token and payload survive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "server/coap/codec.hpp"

namespace quarnel_core::server {
namespace {

// Takes ints so byte values from 0x80 to 0xFF can be written as plain literals; each is cast to
// char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A GET header (version 1, CON, no token, message ID 0x1234) followed by `rest`.
std::string get_with(const std::string& rest) { return bytes({0x40, 0x01, 0x12, 0x34}) + rest; }

// Errors follow the parse order: header length, then the version in the top two bits, the token
// length in the low nibble, then each option in turn. Worked numbers: 0x49 asks for a 9-byte
// token, over the limit of 8; 0x48 asks for 8 but only 7 follow; 0xE0 0xFF 0xFF gives 65535 + 269
// and 0xE0 0xFE 0xF3 gives 65267 + 269, both past 65535.
TEST(CoapCodec, ParseErrorsInOrder) {
  static const struct {
    // A std::string rather than a C string, since datagrams carry 0x00 bytes.
    std::string datagram;
    const char* error;
  } kCases[] = {
      {bytes({0x40, 0x01, 0x00}), "short header"},
      {"", "short header"},
      {bytes({0x00, 0x01, 0x00, 0x00}), "unsupported version 0"},
      {bytes({0x80, 0x01, 0x00, 0x00}), "unsupported version 2"},
      {bytes({0xC0, 0x01, 0x00, 0x00}), "unsupported version 3"},
      {bytes({0x49, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "token too long"},
      {bytes({0x4F, 0x01, 0x00, 0x00}), "token too long"},
      {bytes({0x48, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7}), "truncated token"},
      {get_with(bytes({0xF0})), "reserved option nibble"},
      {get_with(bytes({0x0F})), "reserved option nibble"},
      {get_with(bytes({0xD0})), "truncated extended option"},
      {get_with(bytes({0x0D})), "truncated extended option"},
      {get_with(bytes({0xE0, 0x01})), "truncated extended option"},
      {get_with(bytes({0x1E, 0x01})), "truncated extended option"},
      {get_with(bytes({0xE0, 0xFF, 0xFF})), "extended option overflow"},
      {get_with(bytes({0xE0, 0xFE, 0xF3})), "extended option overflow"},
      // 65266 + 269 = 65535, then a delta of 1.
      {get_with(bytes({0xE0, 0xFE, 0xF2, 0x10})), "option number overflow"},
      {get_with(bytes({0xB3, 'a', 'b'})), "truncated option"},
      {get_with(bytes({0xBD, 0x00, 'a'})), "truncated option"},
      {get_with(bytes({0xB1, 0xFF})), "invalid utf-8 in Uri-Path option"},
      {get_with(bytes({0xB2, 0xC0, 0xAF})), "invalid utf-8 in Uri-Path option"},
      {get_with(bytes({0xC3, 0x00, 0x00, 0x01})), "uint option too large"},
      // The first failure ends parsing: a later fault is never reached.
      {get_with(bytes({0xB3, 'a'})) + bytes({0xF0}), "truncated option"},
  };
  for (const auto& c : kCases) {
    // The datagram is binary, so it is traced in printed, escaped form.
    SCOPED_TRACE(testing::PrintToString(c.datagram));
    auto parsed = parse_coap_message(c.datagram);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// 0x53 is version 1, type NON and a 3-byte token; code 0x03 is PUT; 0xBE 0xEF is the big-endian
// message ID. 0xB4 is option delta 11 (Uri-Path) with length 4, and after the 0xFF marker the
// payload keeps its 0x00 byte.
TEST(CoapCodec, ParsesTheHeaderTokenAndPayload) {
  const std::string datagram =
      bytes({0x53, 0x03, 0xBE, 0xEF, 't', 'o', 'k', 0xB4, 'h', 'o', 'm', 'e', 0xFF, 'x', 0x00});
  auto parsed = parse_coap_message(datagram);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->message_type, CoapMessageType::NonConfirmable);
  EXPECT_EQ(parsed->code, kCoapPut);
  EXPECT_EQ(parsed->message_id, 0xBEEF);
  EXPECT_EQ(parsed->token, "tok");
  EXPECT_EQ(parsed->uri_path, (std::vector<std::string>{"home"}));
  EXPECT_EQ(parsed->payload, bytes({'x', 0x00}));
  EXPECT_FALSE(parsed->auth_token.has_value());
  EXPECT_FALSE(parsed->content_format.has_value());
}

// Option numbers add up deltas. In "all together", 0xB1 is Uri-Path 11, 0x11 adds 1 for
// Content-Format 12 with the single byte 42, and 0xE3 0xFC 0xD0 adds 64720 + 269 = 64989 to reach
// 65001. Length 300 is 0xBE then 0x00 0x1F, that is 269 + 31. When Content-Format or the auth
// token repeats, the last one is kept.
TEST(CoapCodec, OptionEncodings) {
  const std::string thirteen(13, 'a');
  const std::string long_segment(300, 'b');
  static const std::string kAuthHead = bytes({0xE3, 0xFC, 0xDC});  // 65001 = 64732 + 269
  const struct {
    const char* name;
    std::string options;
    std::vector<std::string> uri_path;
    std::optional<std::uint16_t> content_format;
    std::optional<std::string> auth_token;
    std::string payload;
  } cases[] = {
      {"marker as last byte", bytes({0xFF}), {}, {}, {}, ""},
      {"no marker", bytes({0xB1, 'a'}), {"a"}, {}, {}, ""},
      {"empty segment", bytes({0xB0, 0x00}), {"", ""}, {}, {}, ""},
      {"segments in order",
       bytes({0xB4, 'h', 'o', 'm', 'e', 0x01, 'x'}),
       {"home", "x"},
       {},
       {},
       ""},
      {"slash kept inside a segment", bytes({0xB3, 'a', '/', 'b'}), {"a/b"}, {}, {}, ""},
      {"length 13", bytes({0xBD, 0x00}) + thirteen, {thirteen}, {}, {}, ""},
      {"length 300", bytes({0xBE, 0x00, 0x1F}) + long_segment, {long_segment}, {}, {}, ""},
      {"delta 13", bytes({0xD0, 0x00}), {}, {}, {}, ""},  // option 13 skipped
      // If-Match, Uri-Host, If-None-Match, Uri-Path, Uri-Query.
      {"other options skipped",
       bytes({0x11, 'x', 0x21, 'h', 0x20, 0x64, 'n', 'o', 't', 'e', 0x41, 'q'}),
       {"note"},
       {},
       {},
       ""},
      {"critical unknown skipped", bytes({0xD1, 0x0A, 'z'}), {}, {}, {}, ""},  // option 23
      {"content format empty is 0", bytes({0xC0}), {}, 0, {}, ""},
      {"content format one byte", bytes({0xC1, 0x2A}), {}, 42, {}, ""},
      {"content format two bytes", bytes({0xC2, 0x01, 0x02}), {}, 0x0102, {}, ""},
      {"second content format counts", bytes({0xC1, 0x2A, 0x00}), {}, 0, {}, ""},
      {"auth token", kAuthHead + "abc", {}, {}, "abc", ""},
      {"second auth token counts",
       kAuthHead + "abc" + bytes({0x03, 'x', 'y', 'z'}),
       {},
       {},
       "xyz",
       ""},
      {"empty auth token", bytes({0xE0, 0xFC, 0xDC}), {}, {}, "", ""},
      {"all together",
       bytes({0xB1, 'a', 0x11, 0x2A, 0xE3, 0xFC, 0xD0, 'k', 'e', 'y', 0xFF, 'p'}),
       {"a"},
       42,
       "key",
       "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string datagram = get_with(c.options);
    auto parsed = parse_coap_message(datagram);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->uri_path, c.uri_path);
    EXPECT_EQ(parsed->content_format, c.content_format);
    // Presence is compared first so the stored token is read only when one is expected.
    ASSERT_EQ(parsed->auth_token.has_value(), c.auth_token.has_value());
    if (c.auth_token) {
      EXPECT_EQ(*parsed->auth_token, *c.auth_token);
    }
    EXPECT_EQ(parsed->payload, c.payload);
  }
}

// Option 27 (Block1) as a first option: delta 13 + 14, then the value.
std::string block1_option(const std::string& value) {
  // The low nibble of the first byte carries the value length, so value must be shorter than 13
  // bytes; 0x0E adds 14 to delta 13 for option 27.
  return bytes({0xD0 | static_cast<int>(value.size()), 0x0E}) + value;
}

// A Block1 value ends in the more flag (0x08) and a size exponent (low three bits), with the block
// number above them. The body is Whole only for block 0 without more; 0x16 is block 1, so Partial
// even without more. Exponent 7 is ReservedSize, and a four-byte value or a second Block1 is
// Malformed. In the last case 0xD1 0x0A reaches 23 and 0xD2 0x18 adds 37 to reach 60.
TEST(CoapCodec, Block1SaysWhetherTheBodyIsWhole) {
  using Blocks = CoapBodyBlocks;
  const struct {
    const char* name;
    std::string options;
    Blocks blocks;
  } cases[] = {
      {"no Block1", "", Blocks::Whole},
      {"empty value: block 0, no more", block1_option(""), Blocks::Whole},
      {"block 0 of 1024, no more", block1_option(bytes({0x06})), Blocks::Whole},
      {"block 0 in three bytes", block1_option(bytes({0x00, 0x00, 0x06})), Blocks::Whole},
      {"block 0 of 1024, more follow", block1_option(bytes({0x0E})), Blocks::Partial},
      {"block 0 of 16, more follow", block1_option(bytes({0x08})), Blocks::Partial},
      {"last block 1", block1_option(bytes({0x16})), Blocks::Partial},
      {"block 16 in two bytes", block1_option(bytes({0x01, 0x06})), Blocks::Partial},
      {"largest block number", block1_option(bytes({0xFF, 0xFF, 0xF6})), Blocks::Partial},
      {"size exponent 7", block1_option(bytes({0x07})), Blocks::ReservedSize},
      {"size exponent 7 with more", block1_option(bytes({0x1F})), Blocks::ReservedSize},
      {"four bytes", block1_option(bytes({0x00, 0x00, 0x00, 0x06})), Blocks::Malformed},
      {"given twice", block1_option(bytes({0x06})) + bytes({0x01, 0x06}), Blocks::Malformed},
      // Size1 (60) and Block2 (23) say nothing of the request body.
      {"Size1 and Block2 only", bytes({0xD1, 0x0A, 0x06, 0xD2, 0x18, 0x07, 0xD0}), Blocks::Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string datagram = get_with(c.options + bytes({0xFF, 'b'}));  // what parsed views
    auto parsed = parse_coap_message(datagram);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(coap_body_blocks(*parsed), c.blocks);
    EXPECT_EQ(parsed->payload, "b");
  }
}

// If-Match is option 1 and If-None-Match option 5, each flag set by its option's presence whatever
// the value or count. In "both", 0x40 adds 4 to reach 5; the next row reaches 3, 7, 15 and 17.
TEST(CoapCodec, NotesConditionOptions) {
  const struct {
    const char* name;
    std::string options;
    bool if_match;
    bool if_none_match;
  } cases[] = {
      {"none", "", false, false},
      {"If-Match empty", bytes({0x10}), true, false},
      {"If-Match with a tag", bytes({0x14, 0xDE, 0xAD, 0xBE, 0xEF}), true, false},
      {"If-Match twice", bytes({0x11, 'a', 0x01, 'b'}), true, false},
      {"If-None-Match", bytes({0x50}), false, true},
      {"both", bytes({0x11, 'a', 0x40}), true, true},
      // Uri-Host, Uri-Port, Uri-Query and Accept say nothing of a condition.
      {"Uri-Host, Uri-Port, Uri-Query, Accept",
       bytes({0x31, 'h', 0x41, 0x16, 0x81, 'q', 0x21, 0x00}), false, false},
      // ETag (4) in a request is no condition either.
      {"ETag", bytes({0x41, 0x01}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string datagram = get_with(c.options + bytes({0xFF, 'b'}));  // what parsed views
    auto parsed = parse_coap_message(datagram);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->if_match, c.if_match);
    EXPECT_EQ(parsed->if_none_match, c.if_none_match);
    EXPECT_EQ(parsed->payload, "b");
  }
}

// Nibbles up to 12 are the value itself and read no byte; 13 adds one following byte to 13, 14
// adds a big-endian 16-bit value to 269, and 15 is refused. Bytes past those read are left alone,
// as "zz" and the second byte after 13 show; 0xFE 0xF2 gives 65266 + 269 = 65535, the largest.
TEST(CoapCodec, DecodeOptionNibble) {
  const struct {
    std::uint8_t nibble;
    std::string following;
    std::uint16_t value;
    std::size_t extended;
  } ok[] = {
      {0, "", 0, 0},
      {12, "zz", 12, 0},
      {13, bytes({0x00}), 13, 1},
      {13, bytes({0xFF, 0x00}), 268, 1},
      {14, bytes({0x00, 0x00}), 269, 2},
      {14, bytes({0xFE, 0xF2}), 65535, 2},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(int{c.nibble});
    auto decoded = decode_option_nibble(c.nibble, c.following);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->extended_bytes, c.extended);
  }
  const struct {
    std::uint8_t nibble;
    std::string following;
    const char* error;
  } refused[] = {
      {13, "", "truncated extended option"},
      {14, bytes({0x01}), "truncated extended option"},
      {14, bytes({0xFE, 0xF3}), "extended option overflow"},
      {15, bytes({0x00, 0x00}), "reserved option nibble"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(int{c.nibble});
    auto decoded = decode_option_nibble(c.nibble, c.following);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// A CON request gets an ACK (0x61) and any other type a NON, with the request's token length,
// message ID and token copied. Codes are class and detail: 0x45 is 2.05, 0x84 is 4.04, 0x44 is
// 2.04, 0xA7 is 5.07. Content-Format 0 is written as 0xC0 with no value bytes, and the 0xFF marker
// appears only before a non-empty payload.
TEST(CoapCodec, EncodesReplies) {
  const struct {
    const char* name;
    std::string request;
    // The response's parts, not a CoapResponse: g++ 12 -O3 reports a false
    // -Wmaybe-uninitialized on a string nested that deep in a table.
    CoapCode code;
    std::optional<std::uint16_t> content_format;
    const char* payload;
    std::string reply;
  } cases[] = {
      {"NON with Content-Format 42 and a 2-byte token is 11 bytes",
       bytes({0x52, 0x01, 0xAB, 0xCD, 't', 'k'}), CoapCode::Content, 42, "hi",
       bytes({0x52, 0x45, 0xAB, 0xCD, 't', 'k', 0xC1, 0x2A, 0xFF, 'h', 'i'})},
      {"CON gets a piggy-backed ACK", bytes({0x41, 0x01, 0x00, 0x07, 'q'}), CoapCode::NotFound, 0,
       "not found\n", bytes({0x61, 0x84, 0x00, 0x07, 'q', 0xC0, 0xFF}) + "not found\n"},
      {"no option and no payload",
       bytes({0x40, 0x03, 0x12, 0x34}),
       CoapCode::Changed,
       {},
       "",
       bytes({0x60, 0x44, 0x12, 0x34})},
      {"only the low byte of a larger Content-Format", bytes({0x50, 0x01, 0x00, 0x00}),
       CoapCode::Content, 0x0132, "", bytes({0x50, 0x45, 0x00, 0x00, 0xC1, 0x32})},
      {"ACK or RST requests are answered as NON",
       bytes({0x60, 0x01, 0x00, 0x01}),
       CoapCode::InsufficientStorage,
       {},
       "",
       bytes({0x50, 0xA7, 0x00, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CoapResponse response{c.code, c.content_format, c.payload};
    auto request = parse_coap_message(c.request);
    ASSERT_TRUE(request.has_value()) << request.error();
    const std::string reply = encode_coap_response(*request, response);
    // Printed forms are compared so a mismatch shows escaped bytes rather than raw binary.
    EXPECT_EQ(testing::PrintToString(reply), testing::PrintToString(c.reply));
    EXPECT_EQ(reply.size(), coap_response_size(request->token.size(), response.content_format,
                                               response.payload.size()));
    // A reply is itself a message the codec reads back.
    auto reread = parse_coap_message(reply);
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(reread->message_id, request->message_id);
    EXPECT_EQ(reread->token, request->token);
    EXPECT_EQ(reread->payload, response.payload);
  }
}

// Size is 4 header bytes plus the token, a Content-Format option of 1 byte for 0 or 2 bytes for
// 42, and a marker plus payload when the payload is non-empty. Each limit row sums to the same
// total: 4 + 1 + 1147, 4 + 1 + 1 + 1146, 4 + 2 + 1 + 1145, 4 + 8 + 2 + 1 + 1137; and 4 + 2 + 2 + 1
// + 2 = 11.
TEST(CoapCodec, ReplySizes) {
  EXPECT_EQ(coap_response_size(0, std::nullopt, 0), 4u);
  EXPECT_EQ(coap_response_size(0, std::nullopt, 1147), kCoapMaxDatagram);
  EXPECT_EQ(coap_response_size(0, 0, 1146), kCoapMaxDatagram);
  EXPECT_EQ(coap_response_size(0, 42, 1145), kCoapMaxDatagram);
  EXPECT_EQ(coap_response_size(8, 42, 1137), kCoapMaxDatagram);
  EXPECT_EQ(coap_response_size(2, 42, 2), 11u);
}

// Matching ignores letter case, parameters after ';' and surrounding whitespace, a UTF-8 no-break
// space included; the type itself must match exactly, so "text/plainx" and an empty type before
// ';' give no format.
TEST(CoapCodec, ContentFormatOfMediaTypes) {
  const struct {
    const char* media_type;
    std::optional<std::uint16_t> format;
  } cases[] = {
      {"text/plain", 0},
      {"Text/Plain ; charset=utf-8", 0},
      {"text/plain; charset=utf-8", 0},
      {"\xC2\xA0text/plain\t", 0},
      {"application/octet-stream", 42},
      {" APPLICATION/Octet-Stream;x=y", 42},
      {"application/json", std::nullopt},
      {"text/plainx", std::nullopt},
      {"", std::nullopt},
      {";text/plain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(coap_content_format(c.media_type), c.format);
  }
}

}  // namespace
}  // namespace quarnel_core::server
