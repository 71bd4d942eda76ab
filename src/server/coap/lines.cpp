/*
 * Turns line kinds into text for CoapLines. counted gives the singular and plural wording for each
 * kind, and held_back_text builds the count phrase from it. write_held_back asks each kind's
 * LineRate for a count to write out. with_held_back appends a count to a line that is going out
 * anyway, while held_back_line makes a separate line for a count that no later line carried. The
 * destructor writes every kind's count at once, so none is lost when the object is torn down.
 */
#include "server/coap/lines.hpp"

#include <utility>

namespace quarnel_core::server {

namespace {

// What a held-back count counts, for one and for more.
struct Counted {
  std::string_view one;
  std::string_view many;
};

Counted counted(CoapLineKind kind) {
  switch (kind) {
    case CoapLineKind::BadPacket:
      return {"bad packet", "bad packets"};
    case CoapLineKind::NonRequest:
      return {"non-request ignored", "non-requests ignored"};
    case CoapLineKind::Oversized:
      return {"oversized datagram", "oversized datagrams"};
    case CoapLineKind::InFlightLimit:
      return {"datagram rejected at the in-flight limit",
              "datagrams rejected at the in-flight limit"};
    case CoapLineKind::SendFailure:
      return {"failed send", "failed sends"};
    case CoapLineKind::ReceiveFailure:
      break;
  }
  // ReceiveFailure falls through to here, and this also serves as the wording for any value
  // outside the enumeration.
  return {"failed receive", "failed receives"};
}

// "{count} more {what} since the last line".
std::string held_back_text(CoapLineKind kind, std::uint64_t count) {
  const Counted what = counted(kind);
  return std::to_string(count) + " more " + std::string(count == 1 ? what.one : what.many) +
         " since the last line";
}

}  // namespace

CoapLines::CoapLines(LineSink out, LineRate::Now now) : out_(std::move(out)), now_(now) {}

CoapLines::~CoapLines() { write_held_back(/*at_stop=*/true); }

void CoapLines::write_held_back(bool at_stop) {
  for (std::size_t i = 0; i < kCoapLineKinds; ++i) {
    const auto kind = static_cast<CoapLineKind>(i);
    // A count of 0 writes nothing, so only kinds with something held back produce a line.
    if (const std::uint64_t count = rate(kind).take_held_back(now_(), at_stop)) {
      out_(held_back_line(kind, count));
    }
  }
}

std::string CoapLines::with_held_back(std::string line, CoapLineKind kind, std::uint64_t count) {
  if (count == 0) return line;
  // The newline is removed and then put back, so the count lands inside the same line. For
  // example, "scoap: x\n" with a count of 3 becomes "scoap: x; 3 more ... since the last line\n".
  const bool newline = !line.empty() && line.back() == '\n';
  if (newline) line.pop_back();
  line += "; " + held_back_text(kind, count);
  if (newline) line += '\n';
  return line;
}

std::string CoapLines::held_back_line(CoapLineKind kind, std::uint64_t count) {
  return "scoap: " + held_back_text(kind, count) + "\n";
}

}  // namespace quarnel_core::server
