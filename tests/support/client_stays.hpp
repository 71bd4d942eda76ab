// A client that stays until it has its answer: the ClientWatch of handlers driven by tests.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/serve.hpp"

namespace quarnel_core::test_support {

class ClientStays final : public server::ClientWatch {
 public:
  boost::asio::awaitable<void> client_gone() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace quarnel_core::test_support
