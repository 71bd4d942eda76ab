#include "server/descriptor_refusals.hpp"

#include <optional>
#include <utility>

#include "server/stderr_line.hpp"

namespace quarnel_core::server {

DescriptorRefusals::DescriptorRefusals(Sink sink, Now now) : sink_(std::move(sink)), now_(now) {}

void DescriptorRefusals::count_refusal() {
  std::optional<std::string> line;
  {
    runtime::ScopedLock hold(mutex_);
    ++unreported_;
    const Clock::time_point now = now_();
    if (!wrote_ || now - last_line_ >= kLineInterval) {
      line = descriptor_refusal_line(unreported_);
      unreported_ = 0;
      wrote_ = true;
      last_line_ = now;
    }
  }
  if (line) sink_(*line);
}

void DescriptorRefusals::write_held_back(bool at_stop) {
  std::optional<std::string> line;
  {
    runtime::ScopedLock hold(mutex_);
    const Clock::time_point now = now_();
    if (unreported_ > 0 && (at_stop || now - last_line_ >= kLineInterval)) {
      line = descriptor_refusal_line(unreported_);
      unreported_ = 0;
      last_line_ = now;
    }
  }
  if (line) sink_(*line);
}

DescriptorRefusals& descriptor_refusals() {
  static DescriptorRefusals refusals(write_stderr_line);
  return refusals;
}

std::string descriptor_refusal_line(std::uint64_t count) {
  return "quarnel-core: out of file descriptors: " + std::to_string(count) +
         (count == 1 ? " request" : " requests") +
         " answered 503 since the last such line; raise the open-file limit (ulimit -n)\n";
}

}  // namespace quarnel_core::server
