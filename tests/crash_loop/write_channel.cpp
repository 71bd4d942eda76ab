/*
 * Sends one model operation over HTTP or CoAP and reduces the reply to a WriteAnswer. The HTTP
 * channel maps each operation kind to a method on the world's path and uses the approve token only
 * for DELETE. The CoAP channel carries only small PUTs of the two stored media types and numbers
 * each request from a shared atomic counter. A missing reply gives the default answer, with
 * answered false.
 */
#include "write_channel.hpp"

#include <stdexcept>

#include "coap_client.hpp"
#include "http_client.hpp"
#include "server/coap/codec.hpp"

namespace quarnel_core::crash_loop {

HttpWriteChannel::HttpWriteChannel(unsigned short port, std::string write_token,
                                   std::string approve_token)
    : port_(port), write_token_(std::move(write_token)), approve_token_(std::move(approve_token)) {}

WriteAnswer HttpWriteChannel::send(const std::string& world, const Operation& op) {
  HttpCall call;
  call.target = "/" + world;
  switch (op.kind) {
    case OpKind::Put:
      call.method = "PUT";
      call.headers["Content-Type"] = op.content_type;
      call.body = op.body;
      break;
    case OpKind::Post:
      call.method = "POST";
      call.body = op.body;
      break;
    case OpKind::Delete:
      call.method = "DELETE";
      break;
  }
  const std::string& token = op.kind == OpKind::Delete ? approve_token_ : write_token_;
  call.headers["Authorization"] = "Bearer " + token;
  const std::optional<HttpAnswer> answer = http_call(port_, call, kAnswerWait);
  // No answer within kAnswerWait, for example from a killed server, yields answered false.
  if (!answer) return {};
  return {true, answer->status, answer->header("etag")};
}

namespace {

// Leaves room in a datagram for the header, token, Uri-Path and token options.
constexpr std::size_t kCoapPayloadLimit = 1024;

}  // namespace

CoapWriteChannel::CoapWriteChannel(unsigned short port, std::string write_token)
    : port_(port), write_token_(std::move(write_token)) {}

bool CoapWriteChannel::carries(const Operation& op) const {
  return op.kind == OpKind::Put && op.body.size() <= kCoapPayloadLimit &&
         (op.content_type == kCoapTextType || op.content_type == kCoapBytesType);
}

WriteAnswer CoapWriteChannel::send(const std::string& world, const Operation& op) {
  // fetch_add keeps ids distinct across threads that share the channel. The message id keeps only
  // the low 16 bits, while the four-byte token carries the whole id, most significant byte first.
  const std::uint32_t id = next_id_.fetch_add(1);
  CoapPut put;
  put.message_id = static_cast<std::uint16_t>(id);
  put.token = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
               static_cast<char>(id)};
  put.world = world;
  // Every other octet-stream PUT names no Content-Format: the server stores the same type.
  if (op.content_type == kCoapTextType) {
    put.content_format = server::kCoapTextPlain;
  } else if (id % 2 == 0) {
    put.content_format = server::kCoapOctetStream;
  }
  put.auth_token = write_token_;
  put.payload = op.body;
  // Encoding first turns a datagram that would not fit into a logic_error instead of a send.
  if (encode_coap_put(put).size() > server::kCoapMaxDatagram) {
    throw std::logic_error("a CoAP PUT to " + world + " does not fit in one datagram");
  }
  const std::optional<unsigned> status = coap_put(port_, put, kAnswerWait);
  // A missing CoAP status means no answer. A CoAP reply has no ETag, so the etag stays empty.
  if (!status) return {};
  return {true, *status, {}};
}

}  // namespace quarnel_core::crash_loop
