// Writes one CoAP option for tests that build request datagrams by hand: the header byte with the
// delta from the previous option and the value's length, their extended bytes, then the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_core::test_support {

// Appends option `number` with `value` to `out`; `last` is the previous option's number and
// becomes `number`.
inline void append_coap_option(std::string& out, std::uint32_t& last, std::uint32_t number,
                               std::string_view value) {
  std::string extended;
  auto nibble = [&extended](std::uint32_t v) -> std::uint8_t {
    if (v < 13) return static_cast<std::uint8_t>(v);
    if (v < 269) {
      extended.push_back(static_cast<char>(v - 13));
      return 13;
    }
    extended.push_back(static_cast<char>((v - 269) >> 8));
    extended.push_back(static_cast<char>((v - 269) & 0xFF));
    return 14;
  };
  const std::uint8_t delta = nibble(number - last);
  const std::uint8_t length = nibble(static_cast<std::uint32_t>(value.size()));
  out.push_back(static_cast<char>(delta << 4 | length));
  out.append(extended).append(value);
  last = number;
}

}  // namespace quarnel_core::test_support
