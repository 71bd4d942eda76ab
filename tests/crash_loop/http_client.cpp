/*
 * Turns an HttpCall into HTTP/1.1 request bytes, sends them over a loopback TCP socket whose waits
 * are bounded, and reads until the server closes the connection. It then parses the answer. A
 * failed connect, send or receive, a timeout or an incomplete answer all give nothing, which the
 * crash loop treats as no answer at all.
 */
#include "http_client.hpp"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "loopback_socket.hpp"

namespace quarnel_core::crash_loop {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  // Casting to unsigned char first keeps bytes above 127 valid input to std::tolower.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string request_bytes(const HttpCall& call) {
  std::string out = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : call.headers)
    out.append(name).append(": ").append(value) += "\r\n";
  // PUT and POST always carry Content-Length, even with an empty body, so the server knows where
  // the body ends. For example, a PUT with body "ab" sends "Content-Length: 2".
  if (!call.body.empty() || call.method == "PUT" || call.method == "POST") {
    out += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  // With Connection: close the server ends the connection after answering, so http_call can take
  // end of stream as the end of the answer.
  out += "Connection: close\r\n\r\n";
  out += call.body;
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a killed server into an error return instead of a SIGPIPE that
    // would end the crash loop itself.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpAnswer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<HttpAnswer> parse_http_answer(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string_view head(bytes.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The size check makes sure three characters follow "HTTP/1.1 " before the code is read at
  // offsets 9 to 11.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  HttpAnswer answer;
  const std::string_view code = status_line.substr(9, 3);
  const auto [code_end, code_error] =
      std::from_chars(code.data(), code.data() + code.size(), answer.status);
  // The whole three characters must be digits, so "2x0" is refused.
  if (code_error != std::errc{} || code_end != code.data() + code.size()) return std::nullopt;
  // With no CRLF inside the head, the status line is the whole head and there are no headers.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    // A header line without a colon makes the whole answer invalid.
    if (colon == std::string_view::npos) return std::nullopt;
    // Names are stored lowercased, so header() must be asked with lowercase names. A repeated
    // header keeps its last value.
    answer.headers[lowercase(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
  }
  const std::string body = bytes.substr(head_end + 4);
  const std::string length = answer.header("content-length");
  // Without Content-Length the body is whatever arrived before the close.
  if (length.empty()) {
    answer.body = body;
    return answer;
  }
  std::size_t expected = 0;
  // With Content-Length the body must match it exactly: "Content-Length: 5" followed by "abc" is a
  // cut-off answer and gives nothing.
  if (std::from_chars(length.data(), length.data() + length.size(), expected).ec != std::errc{} ||
      body.size() != expected) {
    return std::nullopt;
  }
  answer.body = body;
  return answer;
}

std::optional<HttpAnswer> http_call(unsigned short port, const HttpCall& call,
                                    std::chrono::milliseconds limit) {
  LoopbackSocket socket(SOCK_STREAM);
  if (socket.fd() < 0) return std::nullopt;
  // The limit bounds each send and each receive separately, not the whole call.
  socket.limit_waits(limit, true);
  if (!socket.connect(port)) return std::nullopt;
  if (!send_all(socket.fd(), request_bytes(call))) return std::nullopt;
  std::string received;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout shows up here as an error, so a server that stopped answering gives nothing and
    // does not hang the caller.
    if (n < 0) return std::nullopt;  // reset or timed out
    // End of stream: the server closed, and only then is the answer parsed.
    if (n == 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return parse_http_answer(received);
}

}  // namespace quarnel_core::crash_loop
