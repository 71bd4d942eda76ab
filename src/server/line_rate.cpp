/*
 * Both methods share, under one mutex, the time the last line went out and the count held back
 * since then. Each call that lets a line or a count out records `now` and resets the count to
 * zero.
 */
#include "server/line_rate.hpp"

#include <utility>

namespace quarnel_core::server {

std::optional<std::uint64_t> LineRate::admit(Clock::time_point now) {
  runtime::ScopedLock hold(mutex_);
  // Lines at 0.0s, 0.4s, 0.9s and 1.1s give 0, held, held, then 2.
  if (last_written_ && now - *last_written_ < kLineInterval) {
    ++held_back_;
    return std::nullopt;
  }
  last_written_ = now;
  return std::exchange(held_back_, 0);
}

std::uint64_t LineRate::take_held_back(Clock::time_point now, bool at_stop) {
  runtime::ScopedLock hold(mutex_);
  if (held_back_ == 0 || (!at_stop && last_written_ && now - *last_written_ < kLineInterval)) {
    return 0;
  }
  last_written_ = now;
  return std::exchange(held_back_, 0);
}

}  // namespace quarnel_core::server
