// Request header values holding a control byte other than tab: the HTTP parser refuses them
// outright, while the server reads such a value like any value with a byte outside visible ASCII
// and tab (mostly as absent; a write refuses such a condition).
//
// Owns the scan of one request's header block as it arrives, which shows the parser a byte of
// obs-text (0xFF) in place of each such control byte; every reader of a header value takes the
// two alike. It never touches CR, LF or NUL (they stay refused), the request line, a field name
// or a byte after the header block, and decides nothing about a header's meaning beyond naming
// the fields that frame or route the request, for which no reading of such a value is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarnel_core::server {

class HeaderControlScan {
 public:
  static constexpr char kStandIn = '\xff';

  // Scans the next bytes of the request, in order from its first byte, replacing in place each
  // control byte of a header value that the parser would refuse. A request that begins with an
  // empty line is left alone: the parser refuses that as it stands.
  void scan(std::span<char> bytes);

  // The lowercase name of a field that frames or routes the request (Content-Length,
  // Transfer-Encoding, Host, Connection, Proxy-Connection) when its value holds such a byte;
  // that byte is left for the parser to refuse, and the request is to be refused by this name.
  // Empty: none.
  std::string_view refused_field() const { return refused_; }

 private:
  enum class State : std::uint8_t {
    kRequestStart,
    kRequestLine,
    kLineStart,
    kName,
    kValue,
    kValueCr,
    kDone
  };

  void scan_name(std::span<char>::iterator& it, std::span<char>::iterator end);
  void scan_value(std::span<char>::iterator& it, std::span<char>::iterator end);

  State state_ = State::kRequestStart;
  bool in_field_ = false;     // a field has begun, so a line opening with a blank continues it
  std::string_view framing_;  // the current field's name when it is one of the framing fields
  // The current field's name, lowercase, as far as the longest framing field's name.
  char name_[20] = {};
  std::size_t name_size_ = 0;
  std::string_view refused_;
};

}  // namespace quarnel_core::server
