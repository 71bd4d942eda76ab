// Where an audit-chain walk failed, and the diagnostic form of that place.
//
// The record is shared by the chain walk, which produces it, and by the error events and delete
// texts that report it. This module formats it; it never walks a chain or touches a database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_core {

// The first event that failed verification: `break_at` is its 0-based position (the number of
// events verified before it); `expected` and `actual` are the two values that differed.
struct VerifyBreak {
  std::uint64_t break_at = 0;
  std::string expected;
  std::string actual;

  friend bool operator==(const VerifyBreak&, const VerifyBreak&) = default;
};

// The break of a strict walk over a world that holds no event: it has no first event to fail.
inline VerifyBreak empty_chain_break() { return {0, "at-least-one-event", "no-events"}; }

// `VerifyBreak { break_at: 0, expected: "at-least-one-event", actual: "no-events" }`.
std::string to_string(const VerifyBreak& chain_break);

}  // namespace quarnel_core
