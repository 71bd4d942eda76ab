/*
 * Parses comma-separated header name lists from environment variables into exact lowercase names
 * and lowercase prefixes. Membership is answered by a hash lookup first, then by a linear scan of
 * the prefixes.
 */
#include "server/header_names.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "text.hpp"

namespace quarnel_core::server {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

HeaderNameSet HeaderNameSet::parse(std::string_view text) {
  HeaderNameSet set;
  std::size_t from = 0;
  // Looping while from <= size still reads the item after the last comma. For "a,b", from goes 0,
  // then 2, then 4, which ends the loop.
  while (from <= text.size()) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim_unicode_whitespace(text.substr(from, comma - from));
    from = comma + 1;
    if (item.empty() || item == "*") continue;
    std::string lowered = to_ascii_lower(item);
    // A trailing '*' marks a prefix: "x-meta-*" stores "x-meta-", which matches any name beginning
    // with it.
    if (lowered.back() == '*') {
      lowered.pop_back();
      set.prefixes_.push_back(std::move(lowered));
    } else {
      set.exact_.insert(std::move(lowered));
    }
  }
  return set;
}

bool HeaderNameSet::contains(std::string_view lowercase_name) const {
  // Stored entries are lowercase and compared byte for byte, so the caller must lowercase the name
  // first.
  if (exact_.find(std::string(lowercase_name)) != exact_.end()) return true;
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const std::string& p) { return starts_with(lowercase_name, p); });
}

HeaderNameSet load_header_name_set(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return HeaderNameSet::parse(value);
}

HeaderNameSet load_persist_headers() { return load_header_name_set("QUARNEL_PERSIST_HEADERS"); }

HeaderNameSet load_deny_headers() { return load_header_name_set("QUARNEL_DENY_HEADERS"); }

}  // namespace quarnel_core::server
