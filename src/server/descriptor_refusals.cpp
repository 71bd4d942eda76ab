/*
 * Counts requests refused for lack of file descriptors and reports them on standard error at a
 * limited rate: count_refusal writes a line when its LineRate admits one, and write_held_back
 * later reports what was held back. descriptor_refusals holds the single instance the process
 * shares.
 */
#include "server/descriptor_refusals.hpp"

#include <optional>
#include <utility>

#include "server/stderr_line.hpp"

namespace quarnel_core::server {

DescriptorRefusals::DescriptorRefusals(Sink sink, Now now) : sink_(std::move(sink)), now_(now) {}

void DescriptorRefusals::count_refusal() {
  // This refusal and those held back since the line before.
  if (const std::optional<std::uint64_t> held_back = rate_.admit(now_())) {
    // With 4 held back since the last line, this line reports 5 requests.
    sink_(descriptor_refusal_line(*held_back + 1));
  }
}

void DescriptorRefusals::write_held_back(bool at_stop) {
  if (const std::uint64_t held_back = rate_.take_held_back(now_(), at_stop)) {
    sink_(descriptor_refusal_line(held_back));
  }
}

DescriptorRefusals& descriptor_refusals() {
  // A function-local static, built once on the first call.
  static DescriptorRefusals refusals(write_stderr_line);
  return refusals;
}

std::string descriptor_refusal_line(std::uint64_t count) {
  return "quarnel-core: out of file descriptors: " + std::to_string(count) +
         (count == 1 ? " request" : " requests") +
         " answered 503 since the last such line; raise the open-file limit (ulimit -n)\n";
}

}  // namespace quarnel_core::server
