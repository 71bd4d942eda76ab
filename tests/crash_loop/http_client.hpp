// A blocking HTTP/1.1 client over a plain socket, one request per connection, with time limits on
// every wait: the crash loop must tell a server that died mid-request from one that answered, and
// must never hang on one that stopped answering.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace quarnel_core::crash_loop {

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lowercase names; the last value wins
  std::string body;

  std::string header(const std::string& name) const;
};

struct HttpCall {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The whole answer, or nothing when the connection failed, broke or timed out before a complete
// answer arrived.
std::optional<HttpAnswer> http_call(unsigned short port, const HttpCall& call,
                                    std::chrono::milliseconds limit);

// Parses one complete answer (status line, headers, a body of Content-Length bytes or up to the
// end); nothing when `bytes` holds no complete answer.
std::optional<HttpAnswer> parse_http_answer(const std::string& bytes);

}  // namespace quarnel_core::crash_loop
