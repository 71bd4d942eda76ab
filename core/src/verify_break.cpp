/*
 * Renders a VerifyBreak as one diagnostic line, quoting both differing values with C1 controls
 * escaped so stray bytes stay visible.
 */
#include "verify_break.hpp"

#include "text.hpp"

namespace quarnel_core {

std::string to_string(const VerifyBreak& chain_break) {
  return "VerifyBreak { break_at: " + std::to_string(chain_break.break_at) +
         ", expected: " + debug_quoted(chain_break.expected, C1Controls::Escaped) +
         ", actual: " + debug_quoted(chain_break.actual, C1Controls::Escaped) + " }";
}

}  // namespace quarnel_core
