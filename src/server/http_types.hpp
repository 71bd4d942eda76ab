// The HTTP message types every module of the server speaks: a request with its whole body held as
// bytes, and a response built the same way. Nothing here parses, routes or writes to a socket.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quarnel_core::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace quarnel_core::server
