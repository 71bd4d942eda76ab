// The route table of the HTTP surface and the matching of a request path against it: literal rows
// beat catch-all rows, a longer catch-all prefix beats a shorter one, and the path is matched as
// sent (no percent-decoding before matching, no query). It also decodes a catch-all's matched
// rest for the handler that takes it.
//
// It never answers a request and never reads a body: serving (serve), the world pipeline and the
// handlers do that.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_types.hpp"
#include "server/http/pipeline.hpp"
#include "server/http/serve.hpp"

namespace quarnel_core::server {

// The handler a row of the table leads to.
enum class RouteHandler : std::uint8_t {
  RootPage = 0,
  ListenEvents = 1,
  ProcVersion = 2,
  ProcWorlds = 3,
  ProcDu = 4,
  ProcDf = 5,
  ProcPool = 6,
  ProcAuditVerify = 7,
  ProcReserved = 8,
  WorldPipeline = 9,
};

struct RouteRow {
  std::string_view pattern;  // a literal path, or a literal prefix then "{*name}"
  RouteHandler handler;
};

// The routes in the order they are registered; every row takes every method.
inline constexpr std::array<RouteRow, 11> ROUTE_TABLE = {{
    {"/", RouteHandler::RootPage},
    {"/listen/{*pattern}", RouteHandler::ListenEvents},
    {"/proc/version", RouteHandler::ProcVersion},
    {"/proc/worlds", RouteHandler::ProcWorlds},
    {"/proc/du", RouteHandler::ProcDu},
    {"/proc/df", RouteHandler::ProcDf},
    {"/proc/pool", RouteHandler::ProcPool},
    {"/proc/audit/{*audit_path}", RouteHandler::ProcAuditVerify},
    {"/proc", RouteHandler::ProcReserved},
    {"/proc/{*reserved}", RouteHandler::ProcReserved},
    {"/{*world}", RouteHandler::WorldPipeline},
}};

// The row a path matched; for a catch-all row, the parameter's name and the matched rest as sent.
struct RouteMatch {
  RouteHandler handler;
  std::string_view param_name;  // empty for a literal row
  std::string_view raw_param;   // points into the matched path
};

// The path part of a request target: everything before the first '?' (or '#'). An absolute-form
// target ("http://host/a?b") gives its path ("/a"), or "/" when it names none.
std::string_view target_path(std::string_view target) noexcept;

// The row `path` (without query) matches, or nothing: the router's own 404.
std::optional<RouteMatch> match_route(std::string_view path) noexcept;

// The matched rest percent-decoded; an escape that is not '%' and two hex digits stays as written.
// Nothing when the decoded bytes are not UTF-8.
std::optional<std::string> decode_catch_all(std::string_view raw);

// The router's refusal of a catch-all that does not decode to UTF-8: 400,
// "Invalid URL: Invalid UTF-8 in `{name}`".
Response invalid_catch_all_response(std::string_view param_name, unsigned version);

// The most bytes of a request body that a handler may collect (the maximum world bytes). Only
// handlers that collect the body are bound by it, and a world request whose Content-Length
// announces more.
struct RequestBodyCap {
  std::uint64_t limit = 0;
};

// What the routes need from the running server.
struct RouteServices {
  // The request-id counter, shared by every route.
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  RequestBodyCap body_cap;
  // The world pipeline, given the request, the decoded world parameter and the way to the body,
  // which it collects only when the request will use it.
  std::function<boost::asio::awaitable<RoutedResponse>(RequestId, Request&, std::string,
                                                       BodyCollector&)>
      world;
  // The root page and the status resources, given their row, the request, the decoded
  // catch-all of the audit row (empty for the others) and the watch on the client.
  std::function<boost::asio::awaitable<Response>(RouteHandler, const Request&, std::string,
                                                 ClientWatch&)>
      proc;
  // The listen stream, given the request and the decoded pattern parameter.
  std::function<RoutedResponse(const Request&, std::string_view)> listen;
};

// One request through the route table, inside the request-id middleware: the router's own 404,
// the catch-all's 400, the body cap's 413 for an announced length, or the response of the row's
// handler. No route reads the body itself.
boost::asio::awaitable<RoutedResponse> route_request(const RouteServices& services, RequestId id,
                                                     Request& request, BodyCollector& body);

// The router that `serve_http` serves: the request-id middleware around `route_request`.
HttpRouter make_router(std::shared_ptr<const RouteServices> services);

}  // namespace quarnel_core::server
