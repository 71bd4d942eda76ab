/*
 * Checks how a request target becomes a route. `target_path` reduces the target to its path by
 * dropping the query, the fragment and any absolute-form scheme and authority. `match_route` then
 * maps that path to a `RouteHandler` and possibly a raw parameter. `decode_catch_all`
 * percent-decodes a parameter, and `invalid_catch_all_response` refuses one that is not UTF-8. The
 * paths are matched before any decoding, so an escaped "/%70roc" is not taken for "/proc".
 */
#include "server/http/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarnel_core::server {
namespace {

// Only exact literal paths reach the literal handlers; a trailing slash or a longer name under
// "/proc/" falls to ProcReserved with the rest as its parameter. "/proc/" and "/listen" without a
// pattern fall through to the world pipeline. For "//tmp/x" only the first slash is removed,
// giving "/tmp/x".
TEST(MatchRoute, TableExamples) {
  static const struct {
    const char* path;
    RouteHandler handler;
    const char* param;  // nullptr for a literal row
  } cases[] = {
      {"/", RouteHandler::RootPage, nullptr},
      {"/proc/version", RouteHandler::ProcVersion, nullptr},
      {"/proc/version/", RouteHandler::ProcReserved, "version/"},
      {"/proc/versions", RouteHandler::ProcReserved, "versions"},
      {"/proc", RouteHandler::ProcReserved, nullptr},
      {"/proc/worlds", RouteHandler::ProcWorlds, nullptr},
      {"/proc/du", RouteHandler::ProcDu, nullptr},
      {"/proc/df", RouteHandler::ProcDf, nullptr},
      {"/proc/pool", RouteHandler::ProcPool, nullptr},
      {"/proc/audit/home/a", RouteHandler::ProcAuditVerify, "home/a"},
      {"/proc/audit/", RouteHandler::ProcReserved, "audit/"},
      {"/proc/", RouteHandler::WorldPipeline, "proc/"},
      {"/listen/a/b", RouteHandler::ListenEvents, "a/b"},
      {"/listen", RouteHandler::WorldPipeline, "listen"},
      {"/listen/", RouteHandler::WorldPipeline, "listen/"},
      {"/a/b", RouteHandler::WorldPipeline, "a/b"},
      {"/%70roc/version", RouteHandler::WorldPipeline, "%70roc/version"},
      {"//tmp/x", RouteHandler::WorldPipeline, "/tmp/x"},
  };
  for (const auto& c : cases) {
    std::optional<RouteMatch> m = match_route(c.path);
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->handler, c.handler) << c.path;
    // Literal rows must carry no parameter name; for the other rows only the raw parameter is
    // compared.
    if (c.param == nullptr) {
      EXPECT_TRUE(m->param_name.empty()) << c.path;
    } else {
      EXPECT_EQ(m->raw_param, c.param) << c.path;
    }
  }
}

// Each parameterised handler gives its parameter its own name, and the world pipeline's parameter
// is called "world".
TEST(MatchRoute, ParameterNames) {
  EXPECT_EQ(match_route("/a")->param_name, "world");
  EXPECT_EQ(match_route("/listen/x")->param_name, "pattern");
  EXPECT_EQ(match_route("/proc/audit/x")->param_name, "audit_path");
  EXPECT_EQ(match_route("/proc/x")->param_name, "reserved");
}

// Only a target starting with '/' can match; an asterisk, an empty target or an unreduced absolute
// URL gives no match.
TEST(MatchRoute, TargetsThatAreNotPathsMatchNothing) {
  EXPECT_FALSE(match_route("*").has_value());
  EXPECT_FALSE(match_route("").has_value());
  EXPECT_FALSE(match_route("http://example.com/a").has_value());
}

// The path is cut at the first '?', so a '/' inside the query cannot change the route.
TEST(TargetPath, QueryPlaysNoPart) {
  EXPECT_EQ(target_path("/proc/version?x=1"), "/proc/version");
  EXPECT_EQ(target_path("/a/b"), "/a/b");
  EXPECT_EQ(target_path("/a?"), "/a");
  EXPECT_EQ(match_route(target_path("/proc/version?x=/y"))->handler, RouteHandler::ProcVersion);
}

// The scheme is matched in any case, and the host and port are dropped. An absolute URL with an
// empty path becomes "/", and a fragment is cut like a query. "x:/y" lacks "://", so it stays as
// written.
TEST(TargetPath, AbsoluteFormRoutesByItsPath) {
  static const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"http://example.test/tmp/a?x=1", "/tmp/a"},
      {"https://example.test:8443/proc/version", "/proc/version"},
      {"HTTP://h/a%20b", "/a%20b"},
      {"http://h", "/"},
      {"http://h?q", "/"},
      {"/a#frag", "/a"},
      {"*", "*"},
      {"a/b", "a/b"},
      {"x:/y", "x:/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_path(c.target), c.path) << c.target;
  EXPECT_EQ(match_route(target_path("http://h/proc/version"))->handler, RouteHandler::ProcVersion);
  EXPECT_FALSE(match_route(target_path("*")).has_value());
}

// A well-formed %XX escape is decoded, and an incomplete or non-hex escape stays as literal text.
// The result is refused (nullopt) only when the decoded bytes are not valid UTF-8, as with a lone
// 0xFF or a cut-off two-byte sequence.
TEST(DecodeCatchAll, DecodesEscapesAndRefusesInvalidUtf8) {
  EXPECT_EQ(decode_catch_all("%70roc/version"), "proc/version");
  EXPECT_EQ(decode_catch_all("a%2Fb%20c"), "a/b c");
  EXPECT_EQ(decode_catch_all("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_catch_all("100%"), "100%");
  EXPECT_EQ(decode_catch_all("%zz%4"), "%zz%4");
  EXPECT_FALSE(decode_catch_all("%FF").has_value());
  EXPECT_FALSE(decode_catch_all("a%C3").has_value());
}

// The body quotes the parameter name in backticks, and the response is a 400 with the plain-text
// UTF-8 type.
TEST(InvalidCatchAllResponse, NamesTheParameter) {
  Response r = invalid_catch_all_response("audit_path", 11);
  EXPECT_EQ(r.result(), http::status::bad_request);
  EXPECT_EQ(r.body(), "Invalid URL: Invalid UTF-8 in `audit_path`");
  EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quarnel_core::server
