// The CoAP message codec: a request datagram parsed into a `CoapRequest`, a reply encoded from
// the request and a `CoapResponse`, and a stored media type mapped to a Content-Format.
//
// Only the small part of CoAP the surface speaks: one request in, at most one piggy-backed or
// non-confirmable reply out, no retransmission, no blockwise transfer, no observation, no
// conditional requests (Block1, If-Match and If-None-Match are read only so that a write that
// depends on them is refused, never carried out as an ordinary one). Every
// function is pure: no I/O, no locks, no Asio, so a fuzz target links this alone. A parse error
// is a text for the serve loop's "bad packet" line; nothing here decides what to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quarnel_core::server {

// The largest request datagram that is handled and the largest reply a GET sends.
inline constexpr std::size_t kCoapMaxDatagram = 1152;

// The option numbers the surface reads; every other option is skipped.
inline constexpr std::uint16_t kCoapIfMatchOption = 1;
inline constexpr std::uint16_t kCoapIfNoneMatchOption = 5;
inline constexpr std::uint16_t kCoapUriPathOption = 11;
inline constexpr std::uint16_t kCoapContentFormatOption = 12;
inline constexpr std::uint16_t kCoapBlock1Option = 27;
inline constexpr std::uint16_t kCoapAuthTokenOption = 65001;

// Content-Format numbers of the two media types the surface maps.
inline constexpr std::uint16_t kCoapTextPlain = 0;
inline constexpr std::uint16_t kCoapOctetStream = 42;

enum class CoapMessageType : std::uint8_t {
  Confirmable = 0,
  NonConfirmable = 1,
  Ack = 2,
  Reset = 3
};

// Request codes (class 0).
inline constexpr std::uint8_t kCoapEmpty = 0x00;
inline constexpr std::uint8_t kCoapGet = 0x01;
inline constexpr std::uint8_t kCoapPost = 0x02;
inline constexpr std::uint8_t kCoapPut = 0x03;
inline constexpr std::uint8_t kCoapDelete = 0x04;

// The codes the surface sends: class * 32 + detail.
enum class CoapCode : std::uint8_t {
  Created = 0x41,                // 2.01
  Changed = 0x44,                // 2.04
  Content = 0x45,                // 2.05
  BadRequest = 0x80,             // 4.00
  Unauthorized = 0x81,           // 4.01
  BadOption = 0x82,              // 4.02
  NotFound = 0x84,               // 4.04
  MethodNotAllowed = 0x85,       // 4.05
  PreconditionFailed = 0x8C,     // 4.12
  RequestEntityTooLarge = 0x8D,  // 4.13
  InternalServerError = 0xA0,    // 5.00
  ServiceUnavailable = 0xA3,     // 5.03
  InsufficientStorage = 0xA7,    // 5.07, not a code of RFC 7252
};

// A parsed request. `token`, `payload` and `auth_token` view the datagram's bytes, which must
// outlive the request.
struct CoapRequest {
  std::vector<std::string> uri_path;            // one entry per Uri-Path option, in order
  std::string_view token;                       // 0 to 8 bytes
  std::string_view payload;                     // after the 0xFF marker; empty without one
  std::optional<std::string_view> auth_token;   // option 65001, the last one wins
  std::optional<std::uint16_t> content_format;  // option 12, the last one wins
  std::optional<std::string_view> block1;       // option 27's value, unread
  bool block1_repeated = false;                 // option 27 came more than once
  bool if_match = false;                        // option 1 came, whatever its value; not evaluated
  bool if_none_match = false;                   // option 5 came; not evaluated
  std::uint16_t message_id = 0;
  CoapMessageType message_type = CoapMessageType::Confirmable;
  std::uint8_t code = 0;
};

// What a request's Block1 option says of the body in its payload.
enum class CoapBodyBlocks : std::uint8_t {
  Whole,         // no Block1, or block 0 with no more to follow: the payload is all of it
  Partial,       // more blocks follow, or this is a later block: the body is not all here
  Malformed,     // a value longer than 3 bytes, or the option given twice
  ReservedSize,  // block size exponent 7, which no sender may use
};

// Reads the Block1 option: its value (0 to 3 bytes) is the block number << 4, the more-flag in
// bit 3 and the block size exponent in bits 0-2.
CoapBodyBlocks coap_body_blocks(const CoapRequest& request);

// What a reply says; its type, message ID and token come from the request.
struct CoapResponse {
  CoapCode code = CoapCode::Content;
  std::optional<std::uint16_t> content_format;
  std::string payload;
};

// An option delta or length: its value and how many extended bytes it used.
struct OptionNibble {
  std::uint16_t value = 0;
  std::size_t extended_bytes = 0;
};

// The request in `datagram`, or the text of the first rule it breaks ("short header",
// "unsupported version {}", "token too long", "truncated token", and the option errors).
Result<CoapRequest, std::string> parse_coap_message(std::string_view datagram);

// Decodes the 4-bit `nibble` of an option header; `following` holds the bytes after the current
// position, where its extended bytes are.
Result<OptionNibble, std::string> decode_option_nibble(std::uint8_t nibble,
                                                       std::string_view following);

// The reply datagram: an ACK to a confirmable request, otherwise a NON, with the request's
// message ID and token, the Content-Format option when given, then the payload when not empty.
std::string encode_coap_response(const CoapRequest& request, const CoapResponse& response);

// The size `encode_coap_response` gives for a token of `token_length` bytes.
std::size_t coap_response_size(std::size_t token_length,
                               std::optional<std::uint16_t> content_format,
                               std::size_t payload_length);

// 0 for text/plain, 42 for application/octet-stream (parameters after ';' ignored, trimmed, ASCII
// case ignored); none for anything else.
std::optional<std::uint16_t> coap_content_format(std::string_view media_type);

}  // namespace quarnel_core::server
