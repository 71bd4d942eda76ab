// World paths and namespaces: the rules a world path must satisfy, the validated `WorldPath`, and
// the namespace sets that decide where a world lives and which tier may write it.
//
// Everything here is pure: no I/O, no locks, and nothing allocates except `WorldPath::parse`,
// which takes over the text it is given, and `canonical_world_path`, which builds the text it
// returns. It never decides how a surface takes a path out of its request.
#pragma once

#include <array>
#include <compare>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quarnel_core {

// The nine first segments of every world path.
inline constexpr std::array<std::string_view, 9> CANONICAL_ROOTS = {
    "home", "boot", "tmp", "dev", "sys", "etc", "lib", "usr", "var"};

// Paths that can never name a world: each entry standing alone, and every path that begins with
// an entry of RESERVED_ROOT_PREFIXES.
inline constexpr std::array<std::string_view, 11> RESERVED_ROOTS = {
    "home", "boot", "tmp", "dev", "sys", "etc", "lib", "usr", "var", "var/log", "proc"};
inline constexpr std::array<std::string_view, 1> RESERVED_ROOT_PREFIXES = {"proc/"};

// A path lives in memory only when it begins with one of these.
inline constexpr std::array<std::string_view, 3> VOLATILE_NAMESPACES = {"tmp/", "dev/", "sys/"};

// Writing needs the approve tier for each of these standing alone or followed by '/'.
inline constexpr std::array<std::string_view, 5> PROTECTED_NAMESPACES = {"lib", "etc", "usr",
                                                                         "boot", "var/log"};

// Nothing when `path` is an acceptable world path, otherwise the (static) message of the first
// rule it breaks. Control characters are judged on the UTF-8 reading of the bytes: any byte below
// 0x20, the byte 0x7F, and the two-byte encodings of U+0080..U+009F (0xC2 then 0x80..0x9F) are
// refused. Bytes that do not form valid UTF-8 are not characters and are not refused by that rule;
// 0xC2 is never a continuation byte, so any lenient decoding reads those pairs the same way.
std::optional<std::string_view> validate_world_path(std::string_view path) noexcept;

// True when `segment` is one of CANONICAL_ROOTS.
bool is_namespace_root(std::string_view segment) noexcept;

// True when `path` is at least four bytes long and begins with "tmp/", "dev/" or "sys/".
bool is_volatile_namespace(std::string_view path) noexcept;

// Exactly the negation of `is_volatile_namespace`.
bool is_persistent_namespace(std::string_view path) noexcept;

// True when `path` lies in PROTECTED_NAMESPACES.
bool is_protected_namespace(std::string_view path) noexcept;

// A client's path as a world path: leading '/' dropped; "home/" put in front unless the first
// segment is one of CANONICAL_ROOTS or "proc". Both surfaces call it before `WorldPath::parse`.
std::string canonical_world_path(std::string_view client_path);

// A validated world path without a leading '/': at least two segments, the first a canonical
// root. Immutable once built.
class WorldPath {
 public:
  // Takes `text` over. On success the WorldPath owns it unchanged; on failure it is dropped and
  // the static message of the failed rule is returned.
  static Result<WorldPath, std::string_view> parse(std::string text);

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }

  friend bool operator==(const WorldPath&, const WorldPath&) = default;
  // clang-tidy 14 mistakes the defaulted comparison's `0` for a null pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  friend std::strong_ordering operator<=>(const WorldPath&, const WorldPath&) = default;

 private:
  explicit WorldPath(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

// Writes the path text unchanged: width, fill and alignment are ignored (and the width is reset,
// as any formatted output does).
std::ostream& operator<<(std::ostream& os, const WorldPath& path);

}  // namespace quarnel_core
