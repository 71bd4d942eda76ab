/*
 * Tests the header policy. HeaderNameSet parses comma-separated name lists, given as text or read
 * from two environment variables, into exact names and prefixes ending in '*'. is_reserved_header
 * names headers that are never kept. collect_persisted_headers picks which request headers are
 * stored: the name must be on a built-in allowlist or in the persist set, must not match the deny
 * set, and must not be reserved. Its last value is kept if acceptable, and the result comes out
 * lowercased and sorted by name.
 */
#include "server/http/header_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_core::server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderNameSet, ParsesTrimmedLoweredItemsAndPrefixes) {
  // Items are trimmed of blanks, including U+00A0 and U+3000, then lowered and deduplicated. Empty
  // items and a lone '*' are dropped. Only a trailing '*' makes a prefix, and inner spaces are
  // kept, as in "y ".
  const HeaderNameSet set =
      HeaderNameSet::parse("  X-Foo \t, x-bar-*,, * ,x-foo,\u00a0X-Nb\u3000,a*b, y *");
  // The three are x-foo, x-nb and a*b; the second x-foo adds nothing.
  EXPECT_EQ(set.exact().size(), 3u);
  EXPECT_TRUE(set.exact().count("x-foo"));
  EXPECT_TRUE(set.exact().count("x-nb"));
  EXPECT_TRUE(set.exact().count("a*b"));  // a '*' inside is an ordinary byte
  EXPECT_EQ(set.prefixes(), (std::vector<std::string>{"x-bar-", "y "}));

  EXPECT_TRUE(set.contains("x-foo"));
  // A prefix matches a name equal to itself, but not x-bar, which lacks the final dash.
  EXPECT_TRUE(set.contains("x-bar-"));
  EXPECT_TRUE(set.contains("x-bar-baz"));
  EXPECT_FALSE(set.contains("x-bar"));
  EXPECT_FALSE(set.contains("x-foo2"));
  EXPECT_FALSE(set.contains("anything"));  // the lone star matches nothing
}

TEST(HeaderNameSet, EmptyTextGivesAnEmptySet) {
  const HeaderNameSet set = HeaderNameSet::parse("");
  EXPECT_TRUE(set.exact().empty());
  EXPECT_TRUE(set.prefixes().empty());
}

TEST(HeaderNameSet, LoadsFromTheEnvironmentOnlyValidUtf8) {
  ::setenv("QUARNEL_PERSIST_HEADERS", "X-Custom", 1);
  EXPECT_TRUE(load_persist_headers().contains("x-custom"));
  ::setenv("QUARNEL_PERSIST_HEADERS", "x-custom,\xff", 1);
  // One invalid UTF-8 byte empties the whole set rather than dropping just that item.
  EXPECT_TRUE(load_persist_headers().exact().empty());
  ::unsetenv("QUARNEL_PERSIST_HEADERS");
  // An unset variable gives an empty set.
  EXPECT_TRUE(load_persist_headers().exact().empty());

  ::setenv("QUARNEL_DENY_HEADERS", "x-*", 1);
  EXPECT_TRUE(load_deny_headers().contains("x-anything"));
  ::unsetenv("QUARNEL_DENY_HEADERS");
}

TEST(ReservedHeaders, PrefixesAndNames) {
  for (const char* name : {"authorization",
                           "set-cookie",
                           "x-request-id",
                           "x-elapsed-us",
                           "content-type",
                           "te",
                           "b3",
                           "service-worker-navigation-preload",
                           "sec-fetch-mode",
                           "sec-",
                           "cf-ray",
                           "x-amzn-trace-id",
                           "x-b3-traceid",
                           "want-digest",
                           "access-control-request-method",
                           ":authority",
                           "if-none-match",
                           "location",
                           "etag",
                           "link"}) {
    EXPECT_TRUE(is_reserved_header(name)) << name;
  }
  // These are near misses. "sec" lacks the dash of the sec- prefix, and "teapot" only begins with
  // the exact name "te". The empty name is not reserved.
  for (const char* name : {"", "x-custom", "cache-control", "access-control-allow-origin",
                           "content-language", "sec", "teapot"}) {
    EXPECT_FALSE(is_reserved_header(name)) << name;
  }
}

// Builds a header set in the given order; a repeated name keeps every value.
http::fields request_headers(const Pairs& pairs) {
  http::fields headers;
  for (const auto& [name, value] : pairs) headers.insert(name, value);
  return headers;
}

TEST(CollectPersistedHeaders, AllowlistAloneWithoutConfiguration) {
  const http::fields headers = request_headers({{"Cache-Control", "no-store"},
                                                {"Content-Disposition", "inline"},
                                                {"X-Custom", "1"},
                                                {"Authorization", "Bearer t"}});
  // With empty persist and deny sets, only the built-in allowlist applies: Cache-Control and
  // Content-Disposition pass, X-Custom and Authorization do not.
  EXPECT_EQ(collect_persisted_headers(headers, {}, {}),
            (Pairs{{"cache-control", "no-store"}, {"content-disposition", "inline"}}));
  EXPECT_EQ(
      collect_persisted_headers(headers, HeaderNameSet::parse("x-custom"), {}),
      (Pairs{{"cache-control", "no-store"}, {"content-disposition", "inline"}, {"x-custom", "1"}}));
}

TEST(CollectPersistedHeaders, DenyWinsOverAllowlistAndPersistSet) {
  const http::fields headers = request_headers(
      {{"Cache-Control", "no-store"}, {"X-Custom", "1"}, {"Content-Language", "en"}});
  // Denying cache-control removes an allowlisted name, and denying x-* removes x-custom even
  // though the persist set names it.
  EXPECT_EQ(collect_persisted_headers(headers, HeaderNameSet::parse("x-custom"),
                                      HeaderNameSet::parse("cache-control")),
            (Pairs{{"content-language", "en"}, {"x-custom", "1"}}));
  EXPECT_EQ(collect_persisted_headers(headers, HeaderNameSet::parse("x-custom"),
                                      HeaderNameSet::parse("x-*")),
            (Pairs{{"cache-control", "no-store"}, {"content-language", "en"}}));
}

TEST(CollectPersistedHeaders, ReservedNamesAreNeverStored) {
  const http::fields headers = request_headers({{"Authorization", "Bearer t"},
                                                {"Set-Cookie", "a=b"},
                                                {"X-Request-Id", "9"},
                                                {"Sec-Fetch-Mode", "cors"},
                                                {"CF-Ray", "1"}});
  // Even when each is asked for by name or by prefix, the reserved headers yield nothing.
  EXPECT_TRUE(
      collect_persisted_headers(
          headers, HeaderNameSet::parse("authorization,set-cookie,x-request-id,sec-*,cf-*"), {})
          .empty());
}

TEST(CollectPersistedHeaders, LastValueWinsAndBadValuesAreSkipped) {
  const http::fields headers = request_headers({{"X-Custom", "a"},
                                                {"X-Robots-Tag", "noindex"},
                                                {"X-Custom", "b"},
                                                {"Content-Language", "caf\xc3\xa9"},
                                                {"Expires", ""},
                                                {"Cache-Control", "a\x01"}});
  // X-Custom keeps its last value "b". Content-Language is dropped for its non-ASCII bytes and
  // Cache-Control for its control byte, while an empty Expires value is kept.
  EXPECT_EQ(collect_persisted_headers(headers, HeaderNameSet::parse("x-custom"), {}),
            (Pairs{{"expires", ""}, {"x-custom", "b"}, {"x-robots-tag", "noindex"}}));
}

TEST(CollectPersistedHeaders, ComesOutSortedByName) {
  const http::fields headers =
      request_headers({{"X-Robots-Tag", "noindex"}, {"Content-Language", "en"}});
  // X-Robots-Tag is inserted first, yet the output still starts with content-language.
  EXPECT_EQ(collect_persisted_headers(headers, {}, {}),
            (Pairs{{"content-language", "en"}, {"x-robots-tag", "noindex"}}));
}

}  // namespace
}  // namespace quarnel_core::server
