// The CoAP surface's standard-error lines. Those that a datagram sets off (a bad packet, a
// non-request, an oversized datagram, a refusal at the in-flight limit, a failed send or receive)
// follow the one-line-a-second rule, kind by kind (`LineRate`): one remote sender, under any
// source address it likes, can set them off by the million. The others (listening, a failed bind,
// the shutdown) go out as they come.
//
// It formats the held-back counts and writes; it decides no answer and touches no socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/line_rate.hpp"
#include "server/settings.hpp"

namespace quarnel_core::server {

enum class CoapLineKind : std::uint8_t {
  BadPacket,
  NonRequest,
  Oversized,
  InFlightLimit,
  SendFailure,
  ReceiveFailure,
};
inline constexpr std::size_t kCoapLineKinds = 6;

class CoapLines {
 public:
  explicit CoapLines(LineSink out, LineRate::Now now = &LineRate::Clock::now);
  ~CoapLines();  // writes the counts still held back
  CoapLines(const CoapLines&) = delete;
  CoapLines& operator=(const CoapLines&) = delete;

  // Writes the line that `make_line` gives (a whole "scoap: ...\n" line), with the count of the
  // lines of its kind held back before it, unless a line of `kind` went out less than a second
  // ago: then it only counts it, and `make_line` is not called. Any thread may call it.
  template <class MakeLine>
  void write(CoapLineKind kind, MakeLine&& make_line) {
    const std::optional<std::uint64_t> held_back = rate(kind).admit(now_());
    if (held_back) out_(with_held_back(make_line(), kind, *held_back));
  }

  // A line no datagram sets off.
  void write(std::string_view line) const { out_(line); }

  // A line for each kind whose held-back count was not written, once a second has passed since
  // the last line of the kind, or at once when `at_stop`.
  void write_held_back(bool at_stop = false);

  // `line` with "; {count} more ... since the last line" before its newline; as it is for 0.
  static std::string with_held_back(std::string line, CoapLineKind kind, std::uint64_t count);

  // "scoap: {count} more ... since the last line\n": a count no later line carried.
  static std::string held_back_line(CoapLineKind kind, std::uint64_t count);

 private:
  LineRate& rate(CoapLineKind kind) { return rates_[static_cast<std::size_t>(kind)]; }

  LineSink out_;
  LineRate::Now now_;
  std::array<LineRate, kCoapLineKinds> rates_;
};

}  // namespace quarnel_core::server
