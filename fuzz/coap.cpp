// The CoAP codec: a datagram in, a parsed request or an error text out; a parsed request's reply
// is encoded and checked against the size rule and the request it answers.
#include <string>

#include "fuzz_support.hpp"
#include "server/coap/codec.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram = fuzz::input_text(data, size);
  auto parsed = parse_coap_message(datagram);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const CoapRequest& request = *parsed;
  FUZZ_CHECK(size >= 4 && (data[0] >> 6) == 1);
  FUZZ_CHECK(request.token.size() == (data[0] & 0x0F) && request.token.size() <= 8);
  FUZZ_CHECK(request.code == data[1]);
  FUZZ_CHECK(request.message_id == ((data[2] << 8) | data[3]));
  // Views point into the datagram, so they live as long as it does and no longer.
  FUZZ_CHECK(within(request.token, datagram) && within(request.payload, datagram));
  if (request.auth_token) FUZZ_CHECK(within(*request.auth_token, datagram));
  if (request.block1) FUZZ_CHECK(within(*request.block1, datagram));
  // A body in blocks is never taken for a whole one.
  const CoapBodyBlocks blocks = coap_body_blocks(request);
  if (!request.block1) FUZZ_CHECK(blocks == CoapBodyBlocks::Whole);
  if (request.block1_repeated) FUZZ_CHECK(blocks == CoapBodyBlocks::Malformed);
  if (!request.payload.empty()) {
    FUZZ_CHECK(request.payload.data() + request.payload.size() == datagram.data() + size);
    FUZZ_CHECK(request.payload.data()[-1] == '\xFF');
  }

  // A reply echoes the request's message ID and token and has exactly its announced size.
  for (const std::optional<std::uint16_t> format :
       {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{kCoapTextPlain},
        std::optional<std::uint16_t>{kCoapOctetStream}}) {
    const CoapResponse response{CoapCode::Content, format, std::string(request.payload)};
    const std::string reply = encode_coap_response(request, response);
    FUZZ_CHECK(reply.size() ==
               coap_response_size(request.token.size(), format, response.payload.size()));
    FUZZ_CHECK(reply.compare(2, 2, datagram.substr(2, 2)) == 0);
    FUZZ_CHECK(reply.compare(4, request.token.size(), request.token) == 0);
    // The reply is itself a message the codec reads back, with the same ID, token and payload.
    auto reread = parse_coap_message(reply);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->message_id == request.message_id && reread->token == request.token);
    FUZZ_CHECK(reread->payload == request.payload);
    FUZZ_CHECK(reread->content_format == format);
    const bool confirmable = request.message_type == CoapMessageType::Confirmable;
    FUZZ_CHECK(reread->message_type ==
               (confirmable ? CoapMessageType::Ack : CoapMessageType::NonConfirmable));
  }
  return 0;
}
