/*
 * Implements the world-path rules. validate_world_path applies its checks in a fixed order and
 * returns the static message of the first one broken, so a path that breaks several rules reports
 * the earliest. canonical_world_path turns a client path into world-path text, and
 * WorldPath::parse then runs validation plus the canonical-root check on it. The namespace
 * predicates are independent prefix tests over the constant arrays and share no state.
 */
#include "path.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <utility>

namespace quarnel_core {
namespace {

// Callers receive views of these literals, so a returned message never dangles.
constexpr std::string_view kEmpty = "world path is empty";
constexpr std::string_view kReservedRoot = "world path is a reserved namespace root";
constexpr std::string_view kBackslash = "world path contains backslash";
constexpr std::string_view kControlBytes = "world path contains control bytes";
constexpr std::string_view kEmptySegment = "world path has empty segment";
constexpr std::string_view kDotSegment = "world path contains dot or encoded-dot segment";
constexpr std::string_view kMissingPrefix = "world path missing canonical namespace prefix";

// Linear search, which is enough because the sets passed here hold at most eleven entries.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set) noexcept {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// A reserved root must match a whole entry such as "tmp" or "var/log", or lie under "proc/":
// "tmp/x" is not reserved here, but "proc/x" is.
bool is_reserved_root(std::string_view path) noexcept {
  if (is_one_of(path, RESERVED_ROOTS)) return true;
  return std::any_of(RESERVED_ROOT_PREFIXES.begin(), RESERVED_ROOT_PREFIXES.end(),
                     [path](std::string_view prefix) { return path.starts_with(prefix); });
}

bool has_control_character(std::string_view path) noexcept {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(path[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // 0xC2 followed by 0x80..0x9F is the UTF-8 form of U+0080..U+009F. A lone 0xC2 as the last
    // byte is not refused.
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<std::uint8_t>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// One or two units, each "." or "%2e" / "%2E".
bool is_dot_segment(std::string_view segment) noexcept {
  // Example: "%2e." counts two units and is a dot segment; "..." reaches three units and returns
  // false; ".a" returns false when it reaches the 'a'.
  int units = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
               (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    // Three or more dot units make an ordinary name, not a dot segment.
    if (++units > 2) return false;
  }
  // An empty segment gives false here; the caller catches it with its own rule.
  return units > 0;
}

std::string_view first_segment(std::string_view path) noexcept {
  return path.substr(0, path.find('/'));
}

}  // namespace

std::optional<std::string_view> validate_world_path(std::string_view path) noexcept {
  if (path.empty()) return kEmpty;
  // Reserved roots are tested before the segment rules, so "tmp" alone reports the reserved-root
  // message.
  if (is_reserved_root(path)) return kReservedRoot;
  if (path.find('\\') != std::string_view::npos) return kBackslash;
  if (has_control_character(path)) return kControlBytes;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // A leading, trailing or doubled '/' yields an empty segment: "home//a" and "home/a/" both
    // fail here.
    if (segment.empty()) return kEmptySegment;
    if (is_dot_segment(segment)) return kDotSegment;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

bool is_namespace_root(std::string_view segment) noexcept {
  return is_one_of(segment, CANONICAL_ROOTS);
}

bool is_volatile_namespace(std::string_view path) noexcept {
  // The four-byte prefix includes the '/', so "tmp" alone or "tmpx/a" is not volatile.
  return path.size() >= 4 && is_one_of(path.substr(0, 4), VOLATILE_NAMESPACES);
}

bool is_persistent_namespace(std::string_view path) noexcept {
  return !is_volatile_namespace(path);
}

bool is_protected_namespace(std::string_view path) noexcept {
  return std::any_of(
      PROTECTED_NAMESPACES.begin(), PROTECTED_NAMESPACES.end(), [path](std::string_view ns) {
        // A segment boundary must follow the entry: "lib" and "lib/a" are protected, "library" is
        // not.
        return path.starts_with(ns) && (path.size() == ns.size() || path[ns.size()] == '/');
      });
}

std::string canonical_world_path(std::string_view client_path) {
  // Every leading '/' is dropped. An empty or all-slash input leaves rest empty, which becomes
  // "home/" and later fails parse with the empty-segment message.
  const std::size_t start = client_path.find_first_not_of('/');
  const std::string_view rest =
      start == std::string_view::npos ? std::string_view{} : client_path.substr(start);
  const std::string_view first = rest.substr(0, rest.find('/'));
  // A leading "proc" is kept, so "/proc/x" becomes "proc/x", which parse refuses as a reserved
  // root. A path such as "/a/b" becomes "home/a/b".
  if (is_namespace_root(first) || first == "proc") return std::string(rest);
  std::string out = "home/";
  out += rest;
  return out;
}

Result<WorldPath, std::string_view> WorldPath::parse(std::string text) {
  if (auto message = validate_world_path(text)) return Err{*message};
  // Validation alone would accept "foo/bar". Together with the refusal of bare roots, this check
  // makes every WorldPath have at least two segments.
  if (!is_namespace_root(first_segment(text))) return Err{kMissingPrefix};
  return WorldPath(std::move(text));
}

std::ostream& operator<<(std::ostream& os, const WorldPath& path) {
  os.write(path.str().data(), static_cast<std::streamsize>(path.str().size()));
  // os.write ignores the stream width, so the width is reset here, as a formatted insertion would
  // do.
  os.width(0);
  return os;
}

}  // namespace quarnel_core
