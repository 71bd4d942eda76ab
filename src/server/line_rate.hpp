// The one-line-a-second rule of the standard-error lines that clients can set off: at most one
// line of a kind in any second; the lines left out are counted, and the count goes out with the
// next line of the kind or, when none follows, on a line of its own once the second has passed
// or at the stop. A flood then costs a line a second, and still shows how big it was.
//
// It only decides whether a line may go out and how many were held back; its owner formats and
// writes the lines, and calls `take_held_back` once a second (the start-up's ticker) and at the
// stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/mutex.hpp"

namespace quarnel_core::server {

class LineRate {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  static constexpr Clock::duration kLineInterval = std::chrono::seconds(1);

  // A line is due at `now`. When it may go out, it counts as written and the result is the
  // number held back since the line before; none when it is held back, and so counted.
  std::optional<std::uint64_t> admit(Clock::time_point now);

  // The count held back since the last line, once a second has passed since that line, or at
  // once when `at_stop`; that count then counts as written. 0: nothing to write.
  std::uint64_t take_held_back(Clock::time_point now, bool at_stop);

 private:
  runtime::Mutex mutex_;
  std::optional<Clock::time_point> last_written_ GUARDED_BY(mutex_);
  std::uint64_t held_back_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quarnel_core::server
