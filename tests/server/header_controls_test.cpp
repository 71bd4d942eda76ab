/*
 * Checks HeaderControlScan, which walks a request's header block as it arrives in pieces and
 * rewrites in place each control byte other than tab inside a field value to 0xFF. It leaves the
 * request line, field names and the body alone. A framing field (content-length,
 * transfer-encoding, host, connection or proxy-connection, in any case) that holds a control byte
 * is left as it is instead. Its lowered name is reported and scanning stops there. Scanning also
 * stops at a bare LF, a NUL, a CR without LF, or a block that opens with whitespace or an empty
 * line.
 */
#include "server/http/header_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnel_core::server {
namespace {

using namespace std::string_literals;

// What the scanner left in the request buffer, and the field name it refused, empty when none.
struct Scanned {
  std::string bytes;
  std::string refused;
};

// Scans `request` in two pieces split at `split`, as it may arrive.
Scanned scan_split(std::string request, std::size_t split) {
  // Both calls write into `request` itself, so the returned copy shows the replacements. A split
  // of 0 or of the full size gives one empty piece, which must leave the scanner's state
  // unchanged.
  HeaderControlScan scan;
  scan.scan({request.data(), split});
  scan.scan({request.data() + split, request.size() - split});
  return {request, std::string(scan.refused_field())};
}

struct Case {
  const char* name;
  std::string request;
  std::string parser_sees;
  // Empty means no field is refused.
  const char* refused = "";
};

// The request line carries a control byte in its target, which every case expects to stay
// untouched.
const std::string kLine = "PUT /a\x01 HTTP/1.1\r\n";

// Only a control byte inside a field value is replaced, wherever the bytes are split.
TEST(HeaderControlScan, ReplacesOnlyControlBytesOfFieldValues) {
  const Case cases[] = {
      {"controls in values", kLine + "X-A: a\x01z\x1f\x7f\r\nX-B: \x0b\x0c\r\n\r\n",
       kLine + "X-A: a\xffz\xff\xff\r\nX-B: \xff\xff\r\n\r\n"},
      {"tab, obs-text and 0xFF stay", kLine + "X-A: a\tb\x80\xff\r\n\r\n",
       kLine + "X-A: a\tb\x80\xff\r\n\r\n"},
      {"a folded line continues the value", kLine + "X-A: a\r\n \x01z\r\n\t\x02\r\n\r\n",
       kLine + "X-A: a\r\n \xffz\r\n\t\xff\r\n\r\n"},
      {"a clean header, then a body with control bytes",
       "PUT /a HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n\x01\x7f\r\n\r\nX-B: \x01",
       "PUT /a HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n\x01\x7f\r\n\r\nX-B: \x01"},
      {"nothing after the header block", kLine + "X-A: \x01\r\n\r\n\x01\x02 X-B: \x03\r\n",
       kLine + "X-A: \xff\r\n\r\n\x01\x02 X-B: \x03\r\n"},
      {"a name with a control byte", kLine + "X\x01: \x02\r\n\r\n", kLine + "X\x01: \xff\r\n\r\n"},
      {"nothing after a bare LF in a value", kLine + "X-A: \x01\n\x02\r\nX-B: \x03\r\n\r\n",
       kLine + "X-A: \xff\n\x02\r\nX-B: \x03\r\n\r\n"},
      {"nothing after a NUL in a value", kLine + "X-A: \x01\0\x02\r\nX-B: \x03\r\n\r\n"s,
       kLine + "X-A: \xff\0\x02\r\nX-B: \x03\r\n\r\n"s},
      {"nothing after a CR without LF", kLine + "X-A: \x01\r\x02\r\nX-B: \x03\r\n\r\n",
       kLine + "X-A: \xff\r\x02\r\nX-B: \x03\r\n\r\n"},
      {"nothing after a blank line start before any field", kLine + " X-A: \x01\r\n\r\n",
       kLine + " X-A: \x01\r\n\r\n"},
      {"nothing of a request opening with an empty line", "\r\n" + kLine + "X-A: \x01\r\n\r\n",
       "\r\n" + kLine + "X-A: \x01\r\n\r\n"},
      {"a framing field is refused, not replaced",
       kLine + "X-A: \x01\r\nContent-Length: 3\x01\r\nX-B: \x02\r\n\r\n",
       kLine + "X-A: \xff\r\nContent-Length: 3\x01\r\nX-B: \x02\r\n\r\n", "content-length"},
      {"in any case", kLine + "tRANSFER-eNCODING: chunked\x7f\r\n\r\n",
       kLine + "tRANSFER-eNCODING: chunked\x7f\r\n\r\n", "transfer-encoding"},
      {"host", kLine + "Host: x\x1b\r\n\r\n", kLine + "Host: x\x1b\r\n\r\n", "host"},
      {"connection", kLine + "Connection: close\x01\r\n\r\n",
       kLine + "Connection: close\x01\r\n\r\n", "connection"},
      {"proxy-connection", kLine + "Proxy-Connection: a\x01\r\n\r\n",
       kLine + "Proxy-Connection: a\x01\r\n\r\n", "proxy-connection"},
      {"names that only begin or end like one", kLine + "Hosts: \x01\r\nX-Host: \x01\r\n\r\n",
       kLine + "Hosts: \xff\r\nX-Host: \xff\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Every split from 0 to the full size inclusive is tried, so each state of the scanner must
    // survive a piece ending right there, for example between a CR and its LF.
    for (std::size_t split = 0; split <= c.request.size(); ++split) {
      const Scanned scanned = scan_split(c.request, split);
      EXPECT_EQ(scanned.bytes, c.parser_sees) << c.name << ", split at " << split;
      EXPECT_EQ(scanned.refused, c.refused) << c.name << ", split at " << split;
    }
  }
}

}  // namespace
}  // namespace quarnel_core::server
