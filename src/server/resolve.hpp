// The addresses a configured bind host names, for the TCP listener and the CoAP socket alike: an
// IP literal stands for itself; any other text is looked up on the blocking pool, so that a slow
// name service never holds up a runtime worker.
//
// Nothing here binds or opens a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnel_core::server {

struct ResolvedHost {
  boost::system::error_code error;                  // the lookup's own failure
  std::vector<boost::asio::ip::address> addresses;  // in the order the lookup gave them
};

// The addresses of `host`. A lookup needs `pool`; a pool that drops the job gives
// operation_aborted.
boost::asio::awaitable<ResolvedHost> resolve_host(std::string host, std::uint16_t port,
                                                  boost::asio::thread_pool* pool);

}  // namespace quarnel_core::server
