/*
 * Tests world-path validation and parsing against a table of accepted and refused paths, then the
 * namespace predicates: which roots are canonical, which paths are volatile or protected, and how
 * canonical_world_path rewrites a raw path. validate_world_path returns an error text, or nothing
 * when the path passes. WorldPath::parse also demands a canonical root prefix, so some paths that
 * validate, such as notes or Home/a, fail parsing with kMissingPrefix. Where a path breaks several
 * rules, the table fixes which error is reported.
 */
#include "path.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quarnel_core {
namespace {

// The exact error texts, compared with what validation and parsing return.
constexpr std::string_view kEmpty = "world path is empty";
constexpr std::string_view kReserved = "world path is a reserved namespace root";
constexpr std::string_view kBackslash = "world path contains backslash";
constexpr std::string_view kControl = "world path contains control bytes";
constexpr std::string_view kEmptySegment = "world path has empty segment";
constexpr std::string_view kDot = "world path contains dot or encoded-dot segment";
constexpr std::string_view kMissingPrefix = "world path missing canonical namespace prefix";

struct ParseCase {
  std::string path;
  std::optional<std::string_view> validate;  // validate_world_path's answer
  std::optional<std::string_view> parse;     // WorldPath::parse's error, nothing when accepted
};

// The explicit std::string carries bytes such as NUL that a string literal would cut short, and
// the trailing x keeps the tested byte from being the last one.
std::string with_byte(const std::string& prefix, const std::string& bytes) {
  return prefix + bytes + "x";
}

// Reserved, backslash and control checks come before any per-segment check. Among the segments,
// the first failing one decides, so home/a//.. reports the empty segment and not the dot.
TEST(WorldPath, ValidateAndParseTable) {
  const ParseCase cases[] = {
      // empty
      {"", kEmpty, kEmpty},
      // reserved: every root alone, proc and anything under it, var/log alone
      {"home", kReserved, kReserved},
      {"boot", kReserved, kReserved},
      {"tmp", kReserved, kReserved},
      {"dev", kReserved, kReserved},
      {"sys", kReserved, kReserved},
      {"etc", kReserved, kReserved},
      {"lib", kReserved, kReserved},
      {"usr", kReserved, kReserved},
      {"var", kReserved, kReserved},
      {"proc", kReserved, kReserved},
      {"proc/version", kReserved, kReserved},
      {"proc/x/y", kReserved, kReserved},
      {"proc/", kReserved, kReserved},
      {"var/log", kReserved, kReserved},
      {"procx/a", std::nullopt, kMissingPrefix},
      {"var/log/deletes", std::nullopt, std::nullopt},
      {"var/logs/a", std::nullopt, std::nullopt},
      {"var/a", std::nullopt, std::nullopt},
      {"tmp/a", std::nullopt, std::nullopt},
      // roots are case-sensitive
      {"Home/a", std::nullopt, kMissingPrefix},
      {"notes", std::nullopt, kMissingPrefix},
      // a backslash is refused before any segment is looked at
      {"home\\a", kBackslash, kBackslash},
      {"home//a\\b", kBackslash, kBackslash},
      {"/home/a\\", kBackslash, kBackslash},
      // control characters
      {"home/a\tb", kControl, kControl},
      {"home/a\nb", kControl, kControl},
      {with_byte("home/a", std::string(1, '\0')), kControl, kControl},
      {"home/a\x1f", kControl, kControl},
      {"home/a\x7f", kControl, kControl},
      {"home/a\xc2\x80", kControl, kControl},
      {"home/a\xc2\x85", kControl, kControl},
      {"home/a\xc2\x9f", kControl, kControl},
      {"home//\x01", kControl, kControl},  // before the empty segment
      // other non-ASCII characters are allowed
      {"home/\xc2\xa0", std::nullopt, std::nullopt},
      {"home/caf\xc3\xa9", std::nullopt, std::nullopt},
      {"home/\xe2\x80\xa8", std::nullopt, std::nullopt},
      {"home/\xf0\x9f\x98\x80", std::nullopt, std::nullopt},
      // empty segments
      {"home/a/", kEmptySegment, kEmptySegment},
      {"/home/a", kEmptySegment, kEmptySegment},
      {"home//a", kEmptySegment, kEmptySegment},
      {"home/", kEmptySegment, kEmptySegment},
      // dot segments; the first failing segment decides
      {"home/./a", kDot, kDot},
      {"home/../a", kDot, kDot},
      {"home/%2E%2e/a", kDot, kDot},
      {"home/a/..//", kDot, kDot},
      {"home/a//..", kEmptySegment, kEmptySegment},
      {"./home/a", kDot, kDot},
      {"home/.../a", std::nullopt, std::nullopt},
      {"home/.hidden", std::nullopt, std::nullopt},
      // no length limit
      {"home/" + std::string(100000, 'a'), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validate_world_path(c.path), c.validate);
    auto parsed = WorldPath::parse(c.path);
    // A refused path must fail parsing with exactly the table's text.
    if (c.parse) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.parse);
    } else {
      ASSERT_TRUE(parsed.has_value());
      // An accepted path keeps its text byte for byte, including the 100000-byte case.
      EXPECT_EQ(parsed->str(), c.path);
    }
  }
}

// A dot segment is one or two dots, each written either as a literal dot or as %2e in either case.
TEST(WorldPath, DotSegmentTable) {
  const std::string_view dots[] = {".",    "..",   "%2e",    "%2E", "%2e%2e", "%2E%2e",
                                   ".%2e", "%2e.", "%2E%2E", "..",  ".%2E"};
  for (std::string_view seg : dots) {
    EXPECT_EQ(validate_world_path("home/" + std::string(seg) + "/a"), kDot) << seg;
  }
  // Three dots, a dot joined to other text, other escapes and incomplete escapes all count as
  // ordinary segments.
  const std::string_view ordinary[] = {"...", ".a",  "a.",      "%2e%2e%2e", "%2ex",   "%2f",
                                       "%2",  "%3e", "%2e%2e.", "x%2e",      "%2e.%2e"};
  for (std::string_view seg : ordinary) {
    EXPECT_EQ(validate_world_path("home/" + std::string(seg) + "/a"), std::nullopt) << seg;
  }
}

// A path comes from a percent-decoded URL checked for UTF-8 earlier; bytes that are not valid
// UTF-8 are not characters, so only a real control character is refused.
TEST(WorldPath, InvalidUtf8IsNotAControlCharacter) {
  EXPECT_EQ(validate_world_path("home/a\x85"), std::nullopt);  // lone continuation byte
  EXPECT_EQ(validate_world_path("home/a\x9f\x80"), std::nullopt);
  EXPECT_EQ(validate_world_path("home/a\xc2"), std::nullopt);     // truncated sequence
  EXPECT_EQ(validate_world_path("home/\xe2\xc2\x85"), kControl);  // 0xC2 always starts a character
}

// Paths compare by their text, so home/a orders before home/b, and two parses of one text are
// equal.
TEST(WorldPath, ParseKeepsTextAndCompares) {
  auto a = WorldPath::parse("home/a");
  auto b = WorldPath::parse("home/b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), "home/a");
  EXPECT_LT(*a, *b);
  EXPECT_EQ(*a, *WorldPath::parse("home/a"));
  EXPECT_NE(*a, *b);
}

TEST(WorldPath, TextFormIgnoresWidthAndFill) {
  auto path = WorldPath::parse("tmp/x");
  ASSERT_TRUE(path);
  std::ostringstream out;
  // The expected text has no padding on the path nor on the '|' after it, so streaming a path
  // ignores width and fill and also leaves the width cleared.
  out << std::setw(12) << std::setfill('*') << std::right << *path << '|' << 7;
  EXPECT_EQ(out.str(), "tmp/x|7");
}

// There are nine canonical roots. proc is reserved but not a root, and matching is exact and
// case-sensitive, so home/ fails as well.
TEST(Namespaces, Roots) {
  for (std::string_view root : CANONICAL_ROOTS) EXPECT_TRUE(is_namespace_root(root)) << root;
  EXPECT_EQ(CANONICAL_ROOTS.size(), 9u);
  for (std::string_view other : {"", "proc", "Home", "homes", "hom", "home/"}) {
    EXPECT_FALSE(is_namespace_root(other)) << other;
  }
}

// A volatile path starts with tmp/, dev/ or sys/, slash included, so a bare tmp and the empty
// string are not volatile. For every input in the table, persistent is exactly the opposite.
TEST(Namespaces, VolatileAndPersistent) {
  const struct {
    std::string_view path;
    bool is_volatile;
  } cases[] = {
      {"tmp/a", true}, {"dev/a", true},   {"sys/a", true},       {"tmp/", true},   {"tmp", false},
      {"", false},     {"tmpx/a", false}, {"home/tmp/a", false}, {"Tmp/a", false}, {"var/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_volatile_namespace(c.path), c.is_volatile) << c.path;
    EXPECT_EQ(is_persistent_namespace(c.path), !c.is_volatile) << c.path;
  }
  // For every valid WorldPath the volatile test follows its root.
  for (std::string_view root : CANONICAL_ROOTS) {
    // Each root followed by /w parses, so this loop covers every valid root.
    auto path = WorldPath::parse(std::string(root) + "/w");
    ASSERT_TRUE(path) << root;
    const bool expected = root == "tmp" || root == "dev" || root == "sys";
    EXPECT_EQ(is_volatile_namespace(path->view()), expected) << root;
  }
}

// lib, etc, usr and boot are protected alone or with anything below them after a slash, and so is
// var/log. var itself, var/logs and lookalike prefixes such as libx are not.
TEST(Namespaces, Protected) {
  const struct {
    std::string_view path;
    bool is_protected;
  } cases[] = {
      {"", false},           {"li", false},
      {"lib", true},         {"etc", true},
      {"usr", true},         {"var", false},
      {"boot", true},        {"lib/", true},
      {"lib/a", true},       {"etc/x/y", true},
      {"usr/a", true},       {"boot/a", true},
      {"var/log", true},     {"var/log/deletes", true},
      {"var/logs/a", false}, {"var/a", false},
      {"libx", false},       {"boots/a", false},
      {"home/lib/a", false}, {"Lib/a", false},
      {"tmp/a", false},      {"var/lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_namespace(c.path), c.is_protected) << c.path;
}

// Leading slashes are stripped. A path whose first segment is a known root, checked exactly and
// case-sensitively, proc included, is kept as it is; anything else gets home/ in front, so the
// empty string and /// become home/.
TEST(CanonicalWorldPath, PutsHomeInFrontOfUnknownRoots) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/notes/a", "home/notes/a"},
      {"//tmp/x", "tmp/x"},
      {"proc/x", "proc/x"},
      {"Tmp/x", "home/Tmp/x"},
      {"", "home/"},
      {"///", "home/"},
      {"var/log/deletes", "var/log/deletes"},
      {"tmp", "tmp"},
      {"homework/a", "home/homework/a"},
      {"proc", "proc"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_world_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarnel_core
