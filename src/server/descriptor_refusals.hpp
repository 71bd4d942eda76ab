// The count of requests refused because the process had no file descriptor left for their
// storage step, and the standard-error line that reports them: at most one line a second, each
// with the number of refusals since the line before, so that an overloaded server neither stays
// silent nor floods its log.
//
// It only counts and writes; it never decides an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/line_rate.hpp"

namespace quarnel_core::server {

class DescriptorRefusals {
 public:
  using Clock = LineRate::Clock;
  using Sink = std::function<void(std::string_view)>;
  using Now = LineRate::Now;

  explicit DescriptorRefusals(Sink sink, Now now = &Clock::now);

  // Counts one refusal and writes the line when a second has passed since the last one (or none
  // was written yet). Any thread may call it.
  void count_refusal();

  // Writes the line for the refusals counted since the last one, if any, once a second has passed
  // since it, or at once when `at_stop`: the server calls it each second while serving and once
  // as it stops, so that the last refusals of a burst are reported too.
  void write_held_back(bool at_stop = false);

 private:
  Sink sink_;
  Now now_;
  LineRate rate_;
};

// The body of the 503 answer (with Retry-After: 1) to a request refused so.
inline constexpr std::string_view kOutOfDescriptorsText =
    "storage temporarily unavailable: out of file descriptors\n";

// The process's own count, reporting on standard error.
DescriptorRefusals& descriptor_refusals();

// The line for `count` refusals.
std::string descriptor_refusal_line(std::uint64_t count);

}  // namespace quarnel_core::server
