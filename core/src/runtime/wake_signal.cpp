#include "runtime/wake_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quarnel_core::runtime {

struct WakeSignal::Channel {
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeSignal::WakeSignal(const asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() noexcept {
  // A full buffer already holds a notification: this one merges into it.
  (void)channel_->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> WakeSignal::wait() {
  try {
    co_await channel_->channel.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // The channel reports a cancelled receive with its own code; callers see one code.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

namespace detail {

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace detail
}  // namespace quarnel_core::runtime
