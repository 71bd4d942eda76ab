#include "write_channel.hpp"

#include "http_client.hpp"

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
  if (!answer) return {};
  return {true, answer->status, answer->header("etag")};
}

}  // namespace quarnel_core::crash_loop
