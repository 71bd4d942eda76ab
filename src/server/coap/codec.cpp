/*
 * Parses a CoAP request datagram in one pass. parse_coap_message checks the 4-byte header and the
 * token, then parse_options walks the option list. For each option, decode_option_nibble decodes
 * the delta and the length, and apply_option records the options the surface reads into the
 * CoapRequest. Option numbers build up as running deltas, so each option depends on all the ones
 * before it. encode_coap_response builds replies and reserves the size that coap_response_size
 * gives, so the two must describe the same layout. coap_content_format maps a stored media type to
 * the Content-Format number a reply carries.
 */
#include "server/coap/codec.hpp"

#include "text.hpp"

namespace quarnel_core::server {
namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kMaxTokenBytes = 8;
constexpr std::uint8_t kPayloadMarker = 0xFF;
constexpr std::uint32_t kMaxOptionNumber = 65535;
// The largest two-byte extension that still fits in 16 bits once 269 is added.
constexpr std::uint32_t kMaxTwoByteExtension = 65535 - 269;

// Converts to unsigned so that bytes 0x80 and above do not sign-extend when they are shifted or
// added. There is no bounds check here, because every caller has already checked the size.
std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

std::uint16_t big_endian_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(bytes, at) << 8 | byte_at(bytes, at + 1));
}

// Applies one option the surface reads to `request`; other numbers are skipped.
Result<void, std::string> apply_option(std::uint32_t number, std::string_view value,
                                       CoapRequest& request) {
  switch (number) {
    case kCoapIfMatchOption:
      request.if_match = true;
      break;
    case kCoapIfNoneMatchOption:
      request.if_none_match = true;
      break;
    case kCoapUriPathOption:
      if (!is_valid_utf8(value)) return Err{std::string("invalid utf-8 in Uri-Path option")};
      request.uri_path.emplace_back(value);
      break;
    case kCoapContentFormatOption: {
      // At most two bytes fit the 16-bit format, and an empty value gives format 0. For example,
      // the bytes 0x00 0x2A give 42.
      if (value.size() > 2) return Err{std::string("uint option too large")};
      std::uint16_t format = 0;
      for (const char c : value) format = static_cast<std::uint16_t>(format << 8 | std::uint8_t(c));
      request.content_format = format;
      break;
    }
    case kCoapBlock1Option:
      // This is set before the overwrite, so it becomes true only when an earlier Block1 was
      // already seen. coap_body_blocks uses it to refuse a repeated option.
      request.block1_repeated = request.block1.has_value();
      request.block1 = value;
      break;
    case kCoapAuthTokenOption:
      request.auth_token = value;
      break;
    default:
      break;
  }
  return {};
}

// Parses the options from `at` on; the payload is what follows a 0xFF marker.
Result<void, std::string> parse_options(std::string_view datagram, std::size_t at,
                                        CoapRequest& request) {
  // Each option number is a delta from the previous option, so `number` carries across iterations.
  // For example, deltas 11, 0, 1 give options 11, 11, 12.
  std::uint32_t number = 0;
  while (at < datagram.size()) {
    const std::uint8_t head = byte_at(datagram, at);
    ++at;
    if (head == kPayloadMarker) {
      request.payload = datagram.substr(at);
      return {};
    }
    // The delta is in the high nibble and the length in the low nibble, and the delta's extended
    // bytes come first. For example, header 0xD1 followed by byte 0x0E gives delta 13+14=27
    // (Block1) and length 1.
    auto delta = decode_option_nibble(head >> 4, datagram.substr(at));
    if (!delta.has_value()) return Err{std::move(delta.error())};
    at += delta->extended_bytes;
    auto length = decode_option_nibble(head & 0x0F, datagram.substr(at));
    if (!length.has_value()) return Err{std::move(length.error())};
    at += length->extended_bytes;

    number += delta->value;
    // Each delta is at most 65535 and `number` is at most 65535 before the add, so the 32-bit sum
    // cannot wrap before this check.
    if (number > kMaxOptionNumber) return Err{std::string("option number overflow")};
    // This compares against the remaining bytes rather than computing at + length, so it cannot
    // overflow. `at` is at most the size here, because decode_option_nibble checked the extended
    // bytes against `following`.
    if (length->value > datagram.size() - at) return Err{std::string("truncated option")};
    auto applied = apply_option(number, datagram.substr(at, length->value), request);
    if (!applied.has_value()) return Err{std::move(applied.error())};
    at += length->value;
  }
  // If the end is reached without a 0xFF marker, the payload stays empty.
  return {};
}

}  // namespace

Result<OptionNibble, std::string> decode_option_nibble(std::uint8_t nibble,
                                                       std::string_view following) {
  // Nibble values 0 to 12 are literal. 13 adds one extension byte plus 13, covering 13 to 268. 14
  // adds two big-endian bytes plus 269, covering 269 to 65535. 15 is refused.
  if (nibble <= 12) return OptionNibble{nibble, 0};
  if (nibble == 13) {
    if (following.empty()) return Err{std::string("truncated extended option")};
    return OptionNibble{static_cast<std::uint16_t>(byte_at(following, 0) + 13), 1};
  }
  if (nibble == 14) {
    if (following.size() < 2) return Err{std::string("truncated extended option")};
    const std::uint32_t extension = big_endian_u16(following, 0);
    if (extension > kMaxTwoByteExtension) return Err{std::string("extended option overflow")};
    return OptionNibble{static_cast<std::uint16_t>(extension + 269), 2};
  }
  return Err{std::string("reserved option nibble")};
}

Result<CoapRequest, std::string> parse_coap_message(std::string_view datagram) {
  if (datagram.size() < kHeaderBytes) return Err{std::string("short header")};
  const std::uint8_t first = byte_at(datagram, 0);
  // The first byte holds the version in its top two bits, the type in the next two and the token
  // length in the low four. For example, 0x42 is version 1, Confirmable, with a 2-byte token.
  const unsigned version = first >> 6;
  if (version != 1) return Err{"unsupported version " + std::to_string(version)};
  const std::size_t token_length = first & 0x0F;
  // Token lengths 9 to 15 are refused.
  if (token_length > kMaxTokenBytes) return Err{std::string("token too long")};
  if (datagram.size() < kHeaderBytes + token_length) return Err{std::string("truncated token")};

  CoapRequest request;
  request.message_type = static_cast<CoapMessageType>((first >> 4) & 0x03);
  request.code = byte_at(datagram, 1);
  // The message ID is bytes 2 and 3, read big-endian.
  request.message_id = big_endian_u16(datagram, 2);
  request.token = datagram.substr(kHeaderBytes, token_length);
  auto options = parse_options(datagram, kHeaderBytes + token_length, request);
  if (!options.has_value()) return Err{std::move(options.error())};
  return request;
}

CoapBodyBlocks coap_body_blocks(const CoapRequest& request) {
  if (!request.block1) return CoapBodyBlocks::Whole;
  const std::string_view value = *request.block1;
  if (request.block1_repeated || value.size() > 3) return CoapBodyBlocks::Malformed;
  std::uint32_t block = 0;
  // The bytes are read big-endian into `block`. For example, the value 0x1A gives size exponent 2,
  // the more-flag set and block number 1, so the result is Partial. An empty value gives block 0,
  // so the result is Whole.
  for (const char c : value) block = block << 8 | std::uint8_t(c);
  if ((block & 0x07) == 7) return CoapBodyBlocks::ReservedSize;
  const bool more = (block & 0x08) != 0;
  const std::uint32_t number = block >> 4;
  return more || number != 0 ? CoapBodyBlocks::Partial : CoapBodyBlocks::Whole;
}

std::size_t coap_response_size(std::size_t token_length,
                               std::optional<std::uint16_t> content_format,
                               std::size_t payload_length) {
  std::size_t size = kHeaderBytes + token_length;
  // text/plain (0) is written as a zero-length option and costs one byte, while any other format
  // costs two bytes. This matches the bytes encode_coap_response pushes.
  if (content_format) size += *content_format == kCoapTextPlain ? 1 : 2;
  if (payload_length != 0) size += 1 + payload_length;
  return size;
}

std::string encode_coap_response(const CoapRequest& request, const CoapResponse& response) {
  std::string out;
  out.reserve(
      coap_response_size(request.token.size(), response.content_format, response.payload.size()));
  const bool confirmable = request.message_type == CoapMessageType::Confirmable;
  const auto token_length = static_cast<std::uint8_t>(request.token.size());
  // With version 1, type bits 10 give 0x60 for an ACK and bits 01 give 0x50 for a NON. The token
  // length is ORed into the low nibble.
  out.push_back(static_cast<char>((confirmable ? 0x60 : 0x50) | token_length));
  out.push_back(static_cast<char>(response.code));
  out.push_back(static_cast<char>(request.message_id >> 8));
  out.push_back(static_cast<char>(request.message_id & 0xFF));
  out.append(request.token);
  if (response.content_format) {
    // Option 12 as the first option: delta 12, then a length of 0 or 1.
    if (*response.content_format == kCoapTextPlain) {
      out.push_back(static_cast<char>(0xC0));
    } else {
      out.push_back(static_cast<char>(0xC1));
      out.push_back(static_cast<char>(*response.content_format & 0xFF));
    }
  }
  if (!response.payload.empty()) {
    out.push_back(static_cast<char>(kPayloadMarker));
    out.append(response.payload);
  }
  return out;
}

std::optional<std::uint16_t> coap_content_format(std::string_view media_type) {
  const std::size_t semicolon = media_type.find(';');
  const std::string essence =
      to_ascii_lower(trim_unicode_whitespace(media_type.substr(0, semicolon)));
  if (essence == "text/plain") return kCoapTextPlain;
  if (essence == "application/octet-stream") return kCoapOctetStream;
  return std::nullopt;
}

}  // namespace quarnel_core::server
