/*
 * Draws each request's id from the shared atomic counter, turns a measured duration into whole
 * microseconds and stamps the response headers.
 */
#include "server/http/middleware.hpp"

#include <string>

namespace quarnel_core::server {

RequestId draw_request_id(std::atomic<std::uint64_t>& counter) noexcept {
  // fetch_add returns the value before the increment, so a counter starting at 0 yields 1 first,
  // and concurrent draws get distinct values.
  return RequestId{counter.fetch_add(1, std::memory_order_seq_cst) + 1};
}

std::uint64_t elapsed_micros(std::chrono::steady_clock::duration elapsed) noexcept {
  // Zero and negative counts both return 0, so the unsigned cast never sees a negative value.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void stamp_request_id_headers(Response& response, RequestId id, std::uint64_t micros) {
  response.set("x-request-id", std::to_string(id.value));
  response.set("x-elapsed-us", std::to_string(micros));
  response.set("vary", "Authorization");
  response.set("x-content-type-options", "nosniff");
}

}  // namespace quarnel_core::server
