// The framing of the audit chain's hashed messages: the fields of an event and the framed
// message its HMAC is taken over, the digest of an event's content type and headers, and the
// report form of chain values.
//
// Pure computation over bytes: no database, no lock, and no allocation for a message of the
// usual size. The key is always a view over the engine's secret buffer and is never copied here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "digest.hpp"
#include "engine_types.hpp"

namespace quarnel_core {

// The hashed fields of one event, in framing order. The views must outlive the call they are
// passed to.
struct AuditEvent {
  std::string_view prev_hmac;  // the previous event's hmac; empty for the first event
  std::string_view event_type;
  std::string_view target;
  std::string_view body_sha256;
  std::string_view content_type;
  std::string_view meta_sha256;
  std::int64_t size = 0;
};

// The labels of the framed fields, in the order they are hashed.
inline constexpr std::array<std::string_view, 7> AUDIT_HMAC_FIELDS = {
    "prev", "type", "target", "body-sha256", "size", "content-type", "meta-sha256"};

// HMAC-SHA-256 under `key` of the event's fields, each framed as label, 0x00, decimal byte length
// of the value, 0x00, value, 0x00; as 64 lowercase hexadecimal digits.
std::string audit_hmac(std::string_view key, const AuditEvent& event);

// SHA-256 of "content-type", 0x00, the content type, 0x00, then name, 0x00, value, 0x00 for each
// header in the order given; as 64 lowercase hexadecimal digits.
std::string meta_sha256(std::string_view content_type, const HeaderPairs& headers);

// The report form of a chain value: "hmac-" in front unless it is already there.
std::string report_chain_value(std::string_view value);

// `audit_hmac` as raw bytes into `out`, on a keyed context that the caller may reuse for the next
// event. A message of the usual size is framed in one stack buffer and hashed with one update;
// larger fields stream through a `BufferedFeed`.
void audit_hmac_into(HmacSha256& mac, const AuditEvent& event, Sha256Digest& out);

// Feeds a hasher through a small inline buffer: a framed message of short pieces costs one or two
// update calls and no allocation; a piece too large for the buffer goes to the hasher directly.
template <class Hasher>
class BufferedFeed {
 public:
  explicit BufferedFeed(Hasher& hasher) : hasher_(hasher) {}
  BufferedFeed(const BufferedFeed&) = delete;
  BufferedFeed& operator=(const BufferedFeed&) = delete;

  void put(std::string_view bytes) {
    if (used_ + bytes.size() > buffer_.size()) {
      flush();
      if (bytes.size() > buffer_.size()) {
        hasher_.update(bytes);
        return;
      }
    }
    // Labels, lengths and short values are copied inline; a library call per piece would cost
    // more than the copy.
    char* out = buffer_.data() + used_;
    if (bytes.size() <= kInlineCopy) {
      for (const char c : bytes) *out++ = c;
    } else {
      std::memcpy(out, bytes.data(), bytes.size());
    }
    used_ += bytes.size();
  }

  void put_nul() {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = '\0';
  }

  void flush() {
    if (used_ > 0) hasher_.update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kInlineCopy = 16;
  Hasher& hasher_;
  std::array<char, 1024> buffer_;  // no zeroing: only the first `used_` bytes are read
  std::size_t used_ = 0;
};

// The framing of `meta_sha256`, piece by piece: the content type first, then each header.
void put_meta_start(BufferedFeed<Sha256>& feed, std::string_view content_type);
void put_meta_header(BufferedFeed<Sha256>& feed, std::string_view name, std::string_view value);

}  // namespace quarnel_core
