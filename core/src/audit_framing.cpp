#include "audit_framing.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace quarnel_core {
namespace {

constexpr std::string_view kHmacPrefix = "hmac-";

// Decimal text of an integer, held inline.
class Decimal {
 public:
  explicit Decimal(std::int64_t value) {
    end_ = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr;
  }
  explicit Decimal(std::size_t value) {
    end_ = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr;
  }
  std::string_view view() const {
    return {digits_.data(), static_cast<std::size_t>(end_ - digits_.data())};
  }

 private:
  std::array<char, 24> digits_;
  char* end_ = nullptr;
};

template <class Hasher>
void put_framed_field(BufferedFeed<Hasher>& feed, std::string_view label, std::string_view value) {
  feed.put(label);
  feed.put_nul();
  feed.put(Decimal(value.size()).view());
  feed.put_nul();
  feed.put(value);
  feed.put_nul();
}

// Decimal digits of a length at `out`, returning their end. Most framed values are digests of 64
// bytes or short texts, so one or two digits are written without the general conversion.
char* write_length(char* out, std::size_t length) {
  if (length < 10) {
    *out++ = static_cast<char>('0' + length);
    return out;
  }
  if (length < 100) {
    *out++ = static_cast<char>('0' + length / 10);
    *out++ = static_cast<char>('0' + length % 10);
    return out;
  }
  return std::to_chars(out, out + 20, length).ptr;
}

// Writes the framing of field I at `out` and returns its end. The label's length is a constant
// here, so its copy compiles to a couple of stores.
template <std::size_t I>
char* write_framed_field(char* out, std::string_view value) {
  constexpr std::string_view label = AUDIT_HMAC_FIELDS[I];
  std::memcpy(out, label.data(), label.size());
  out += label.size();
  *out++ = '\0';
  out = write_length(out, value.size());
  *out++ = '\0';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\0';
  return out;
}

}  // namespace

void audit_hmac_into(HmacSha256& mac, const AuditEvent& event, Sha256Digest& out) {
  mac.begin();
  const Decimal size(event.size);
  const std::array<std::string_view, 7> values = {
      event.prev_hmac, event.event_type,   event.target,     event.body_sha256,
      size.view(),     event.content_type, event.meta_sha256};
  // Per field at most: the longest label, 20 length digits and three separators.
  constexpr std::size_t kLongestLabel = 12;
  static_assert(std::all_of(AUDIT_HMAC_FIELDS.begin(), AUDIT_HMAC_FIELDS.end(),
                            [](std::string_view label) { return label.size() <= kLongestLabel; }));
  constexpr std::size_t kFieldOverhead = kLongestLabel + 20 + 3;
  constexpr std::size_t kMessageBuffer = 1024;
  std::size_t bound = 0;
  for (const std::string_view value : values) bound += value.size() + kFieldOverhead;
  if (bound <= kMessageBuffer) {
    std::array<char, kMessageBuffer> message;  // no zeroing: only the written bytes are hashed
    char* end = [&]<std::size_t... I>(std::index_sequence<I...>) {
      char* p = message.data();
      ((p = write_framed_field<I>(p, values[I])), ...);
      return p;
    }
    (std::make_index_sequence<AUDIT_HMAC_FIELDS.size()>{});
    mac.update(std::string_view(message.data(), static_cast<std::size_t>(end - message.data())));
  } else {
    BufferedFeed feed(mac);
    for (std::size_t i = 0; i < values.size(); ++i) {
      put_framed_field(feed, AUDIT_HMAC_FIELDS[i], values[i]);
    }
    feed.flush();
  }
  mac.final_bytes(out);
}

void put_meta_start(BufferedFeed<Sha256>& feed, std::string_view content_type) {
  feed.put("content-type");
  feed.put_nul();
  feed.put(content_type);
  feed.put_nul();
}

void put_meta_header(BufferedFeed<Sha256>& feed, std::string_view name, std::string_view value) {
  feed.put(name);
  feed.put_nul();
  feed.put(value);
  feed.put_nul();
}

std::string audit_hmac(std::string_view key, const AuditEvent& event) {
  HmacSha256 mac(key);
  Sha256Digest out;
  audit_hmac_into(mac, event, out);
  return to_hex(out.data(), out.size());
}

std::string meta_sha256(std::string_view content_type, const HeaderPairs& headers) {
  Sha256 sha;
  BufferedFeed feed(sha);
  put_meta_start(feed, content_type);
  for (const auto& [name, value] : headers) put_meta_header(feed, name, value);
  feed.flush();
  return sha.final_hex();
}

std::string report_chain_value(std::string_view value) {
  if (value.substr(0, kHmacPrefix.size()) == kHmacPrefix) return std::string(value);
  return std::string(kHmacPrefix).append(value);
}

}  // namespace quarnel_core
