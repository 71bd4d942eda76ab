// A blocking CoAP client over a plain UDP socket for the crash loop's PUTs: one confirmable
// request, one piggy-backed reply. A PUT is never sent twice, since the server would apply a
// repeat as a second write; a request that gets no reply is left unacknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel_core::crash_loop {

struct CoapPut {
  std::uint16_t message_id = 0;
  std::string token;  // at most 8 bytes
  std::string world;  // sent as one Uri-Path option per segment
  std::optional<std::uint16_t> content_format;
  std::string auth_token;  // the write token's option
  std::string payload;
};

std::string encode_coap_put(const CoapPut& put);

// The HTTP status that `datagram` answers `put` with (a 2.01 is 201, a 2.04 is 200, any other
// code c.dd is c * 100 + dd), or nothing when it is no reply to `put`.
std::optional<unsigned> coap_reply_status(std::string_view datagram, const CoapPut& put);

// Sends `put` to 127.0.0.1:port and waits for its reply. Nothing when the server went away (a
// ping it no longer answers) or `limit` passed without a reply.
std::optional<unsigned> coap_put(unsigned short port, const CoapPut& put,
                                 std::chrono::milliseconds limit);

}  // namespace quarnel_core::crash_loop
