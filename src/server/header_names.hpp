// The configurable header name sets (`HeaderNameSet`), loaded once at start-up from
// QUARNEL_PERSIST_HEADERS and QUARNEL_DENY_HEADERS and carried by the settings and the shared
// state: exact lowercase names and lowercase name prefixes.
//
// It only parses and matches names; it never looks at a request, and what a write stores is the
// HTTP header policy's decision.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarnel_core::server {

// Header names given by configuration: exact lowercase names and lowercase name prefixes (an
// item ending in '*').
class HeaderNameSet {
 public:
  HeaderNameSet() = default;

  // Items separated by ',', each trimmed of white space and lowercased (ASCII); empty items and
  // a lone "*" are dropped.
  static HeaderNameSet parse(std::string_view text);

  // True when `lowercase_name` is an exact member or begins with one of the prefixes.
  bool contains(std::string_view lowercase_name) const;

  const std::unordered_set<std::string>& exact() const { return exact_; }
  const std::vector<std::string>& prefixes() const { return prefixes_; }

 private:
  std::unordered_set<std::string> exact_;
  std::vector<std::string> prefixes_;
};

// The set named by the environment variable; empty when it is unset or not valid UTF-8.
HeaderNameSet load_persist_headers();
HeaderNameSet load_deny_headers();
HeaderNameSet load_header_name_set(const char* variable);

}  // namespace quarnel_core::server
