/*
 * Turns a bind host into addresses: text that parses as an IP address is returned at once;
 * anything else is resolved synchronously on a private io_context run from the blocking pool.
 */
#include "server/resolve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address> ip_literal(const std::string& host) {
  // Text containing '%' is never taken as a literal and goes to the lookup.
  if (host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

asio::awaitable<ResolvedHost> resolve_host(std::string host, std::uint16_t port,
                                           asio::thread_pool* pool) {
  if (std::optional<asio::ip::address> literal = ip_literal(host)) {
    co_return ResolvedHost{{}, {*literal}};
  }
  // Capturing `host` by reference holds only because this coroutine stays suspended until the job
  // finishes.
  std::optional<ResolvedHost> resolved = co_await runtime::run_blocking(*pool, [&host, port] {
    asio::io_context lookup_context;
    asio::ip::tcp::resolver resolver(lookup_context);
    ResolvedHost out;
    auto results = resolver.resolve(host, std::to_string(port), out.error);
    // On a lookup error, the address list stays empty and the error is returned as it is.
    if (!out.error) {
      for (const auto& entry : results) out.addresses.push_back(entry.endpoint().address());
    }
    return out;
  });
  // An empty result means the pool dropped the job, so it is reported as operation_aborted with no
  // addresses.
  if (!resolved) co_return ResolvedHost{asio::error::operation_aborted, {}};
  co_return std::move(*resolved);
}

}  // namespace quarnel_core::server
