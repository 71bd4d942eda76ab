// The HTTP message types every module of the server speaks: a request with its whole body held as
// bytes, a response built the same way, and a response whose body is produced while it is sent.
// Nothing here parses, routes or writes to a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quarnel_core::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A response body that is sent piece by piece as it is produced, each piece the moment it is
// ready. Releasing the stream releases whatever it holds; the server does so as soon as the body
// ends, the client goes away or writing fails.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (never empty), or nothing once the body is complete. Cancellable: a cancelled
  // call loses nothing that a later call would have given.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// What the router gives back: a whole response, or a response header whose body `stream`
// produces (the header's own body is then unused).
struct RoutedResponse {
  // Most routes answer whole; the conversion keeps them written as plain responses.
  RoutedResponse(Response whole)
      : response(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  RoutedResponse(Response header, std::unique_ptr<BodyStream> body)
      : response(std::move(header)), stream(std::move(body)) {}

  Response response;
  std::unique_ptr<BodyStream> stream;
};

}  // namespace quarnel_core::server
