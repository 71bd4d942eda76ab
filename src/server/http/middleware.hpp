// The request-id middleware, the outermost layer of every route: it draws each request's id from
// the shared counter, times the handling of the request and stamps "x-request-id",
// "x-elapsed-us", "vary" and "x-content-type-options" on whatever response comes back.
//
// It never refuses a request and never looks at the path, the method or the body.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "server/http/http_types.hpp"
#include "server/http/pipeline.hpp"

namespace quarnel_core::server {

// The next id of `counter` (the first request gets 1).
RequestId draw_request_id(std::atomic<std::uint64_t>& counter) noexcept;

// Whole microseconds of `elapsed`; zero for a negative duration.
std::uint64_t elapsed_micros(std::chrono::steady_clock::duration elapsed) noexcept;

// Sets the four headers, each replacing every value the response already had under its name.
void stamp_request_id_headers(Response& response, RequestId id, std::uint64_t micros);
inline void stamp_request_id_headers(RoutedResponse& routed, RequestId id, std::uint64_t micros) {
  stamp_request_id_headers(routed.response, id, micros);
}

// Draws an id, awaits `next(id)` and stamps its response. `next` returns asio::awaitable<Response>
// or asio::awaitable<RoutedResponse>; a streamed response is stamped on its header.
template <class Next>
auto request_id_middleware(std::atomic<std::uint64_t>& counter, Next next)
    -> decltype(next(RequestId{})) {
  RequestId id = draw_request_id(counter);
  auto start = std::chrono::steady_clock::now();
  auto response = co_await next(id);
  stamp_request_id_headers(response, id, elapsed_micros(std::chrono::steady_clock::now() - start));
  co_return response;
}

}  // namespace quarnel_core::server
