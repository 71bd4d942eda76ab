// The HTTP message types every module of the server speaks: a request with its whole body held as
// bytes, a response built the same way, a response whose body is produced while it is sent, and
// one whose body is bytes shared with other responses. Nothing here parses, routes or writes to a
// socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A response body sent straight from immutable bytes that other responses may be sending too:
// `part` lies within `*bytes`, which stays alive while anyone holds it. No bytes: no such body.
struct SharedBody {
  std::shared_ptr<const std::string> bytes;
  std::string_view part;
};

// What the router gives back: a whole response, a response header whose body `stream`
// produces, or a response header whose body is `shared` (the header's own body is then unused).
struct RoutedResponse {
  // Most routes answer whole; the conversion keeps them written as plain responses.
  RoutedResponse(Response whole)
      : response(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  RoutedResponse(Response header, std::unique_ptr<BodyStream> body)
      : response(std::move(header)), stream(std::move(body)) {}
  RoutedResponse(Response header, SharedBody body)
      : response(std::move(header)), shared(std::move(body)) {}

  Response response;
  std::unique_ptr<BodyStream> stream;
  SharedBody shared;
};

}  // namespace quarnel_core::server
