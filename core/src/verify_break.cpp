#include "verify_break.hpp"

#include "text.hpp"

namespace quarnel_core {

std::string debug_form(const VerifyBreak& brk) {
  return "VerifyBreak { break_at: " + std::to_string(brk.break_at) +
         ", expected: " + debug_quoted(brk.expected, C1Controls::Escaped) +
         ", actual: " + debug_quoted(brk.actual, C1Controls::Escaped) + " }";
}

}  // namespace quarnel_core
