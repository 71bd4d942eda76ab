/*
 * Routes one request for the HTTP surface. At compile time each route-table pattern is split into
 * its literal prefix and, for a catch-all, the parameter name. A request target is cut to its
 * path, matched against the rows, and the catch-all's rest is percent-decoded and checked for
 * UTF-8. The request then goes to the service for that row. make_router puts the request-id
 * middleware around this, so every row's handler gets the id that the middleware assigns.
 */
#include "server/http/route.hpp"

#include <algorithm>

#include "server/http/middleware.hpp"
#include "server/http/response.hpp"
#include "text.hpp"

namespace quarnel_core::server {

namespace {

constexpr std::string_view kCatchAllOpen = "{*";

struct Pattern {
  std::string_view prefix;  // the literal path, or the literal prefix of a catch-all
  std::string_view name;    // empty for a literal row
};

// For "/listen/{*pattern}" this gives prefix "/listen/" and name "pattern". The name runs from
// just after "{*" up to, but not including, the pattern's last character.
constexpr Pattern split_pattern(std::string_view pattern) {
  std::size_t open = pattern.find(kCatchAllOpen);
  if (open == std::string_view::npos) return {pattern, {}};
  std::string_view name = pattern.substr(open + kCatchAllOpen.size());
  name.remove_suffix(1);  // the closing '}'
  return {pattern.substr(0, open), name};
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What follows "scheme://authority" in an absolute-form target, or nothing for another form.
std::optional<std::string_view> after_scheme_and_authority(std::string_view target) noexcept {
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'. A target that starts with
  // '/' fails at once and keeps its origin form.
  if (target.empty() || !is_alpha(target.front())) return std::nullopt;
  std::size_t at = 1;
  while (at < target.size() && (is_alpha(target[at]) || (target[at] >= '0' && target[at] <= '9') ||
                                target[at] == '+' || target[at] == '-' || target[at] == '.')) {
    ++at;
  }
  if (target.substr(at, 3) != "://") return std::nullopt;
  std::string_view rest = target.substr(at + 3);
  return rest.substr(std::min(rest.find_first_of("/?#"), rest.size()));
}

}  // namespace

std::string_view target_path(std::string_view target) noexcept {
  if (std::optional<std::string_view> rest = after_scheme_and_authority(target)) {
    if (rest->empty() || rest->front() != '/') return "/";
    target = *rest;
  }
  // When there is neither '?' nor '#', find_first_of gives npos and substr keeps the whole target.
  return target.substr(0, target.find_first_of("?#"));
}

// The table's patterns split once, at compile time.
constexpr std::array<Pattern, ROUTE_TABLE.size()> kPatterns = [] {
  std::array<Pattern, ROUTE_TABLE.size()> out{};
  for (std::size_t i = 0; i < ROUTE_TABLE.size(); ++i)
    out[i] = split_pattern(ROUTE_TABLE[i].pattern);
  return out;
}();

std::optional<RouteMatch> match_route(std::string_view path) noexcept {
  std::optional<RouteMatch> best;
  std::size_t best_prefix = 0;
  for (std::size_t i = 0; i < ROUTE_TABLE.size(); ++i) {
    const RouteRow& row = ROUTE_TABLE[i];
    const Pattern& p = kPatterns[i];
    // A literal row returns at its exact match, so it beats any catch-all wherever it stands in
    // the table.
    if (p.name.empty()) {
      if (path == p.prefix) return RouteMatch{row.handler, {}, {}};
      continue;
    }
    // A catch-all needs at least one character after its prefix.
    if (path.size() > p.prefix.size() && path.substr(0, p.prefix.size()) == p.prefix &&
        (!best || p.prefix.size() > best_prefix)) {
      // raw_param is a view into `path`, so the match is only usable while the path's bytes live.
      best = RouteMatch{row.handler, p.name, path.substr(p.prefix.size())};
      best_prefix = p.prefix.size();
    }
  }
  return best;
}

std::optional<std::string> decode_catch_all(std::string_view raw) {
  std::string out = percent_decode(raw);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Response invalid_catch_all_response(std::string_view param_name, unsigned version) {
  Response res{http::status::bad_request, version};
  res.set(http::field::content_type, kTextPlainUtf8);
  std::string body = "Invalid URL: Invalid UTF-8 in `";
  body += param_name;
  body += '`';
  res.body() = std::move(body);
  return res;
}

namespace {

Response empty_response(http::status status, unsigned version) { return Response{status, version}; }

}  // namespace

boost::asio::awaitable<RoutedResponse> route_request(const RouteServices& services, RequestId id,
                                                     Request& request, BodyCollector& body) {
  const unsigned version = request.version();
  std::optional<RouteMatch> match = match_route(target_path(request.target()));
  // The router's own 404 has no body and no Content-Type.
  if (!match) co_return empty_response(http::status::not_found, version);

  switch (match->handler) {
    case RouteHandler::WorldPipeline: {
      std::optional<std::string> world = decode_catch_all(match->raw_param);
      if (!world) co_return invalid_catch_all_response(match->param_name, version);
      // Refused before anything else, as collecting it would be; the pipeline reads a body only
      // once it knows the request will use it.
      if (std::optional<std::uint64_t> announced = body.announced_length();
          announced && *announced > services.body_cap.limit) {
        co_return body_error_response(BodyError{BodyError::Kind::TooLarge, {}}, version);
      }
      co_return co_await services.world(id, request, std::move(*world), body);
    }
    case RouteHandler::ListenEvents: {
      std::optional<std::string> pattern = decode_catch_all(match->raw_param);
      if (!pattern) co_return invalid_catch_all_response(match->param_name, version);
      // listen is called, not awaited, and borrows the decoded pattern rather than taking it.
      co_return services.listen(request, *pattern);
    }
    case RouteHandler::ProcAuditVerify: {
      std::optional<std::string> audit_path = decode_catch_all(match->raw_param);
      if (!audit_path) co_return invalid_catch_all_response(match->param_name, version);
      co_return co_await services.proc(match->handler, request, std::move(*audit_path), body);
    }
    case RouteHandler::RootPage:
    case RouteHandler::ProcVersion:
    case RouteHandler::ProcWorlds:
    case RouteHandler::ProcDu:
    case RouteHandler::ProcDf:
    case RouteHandler::ProcPool:
    case RouteHandler::ProcReserved:
      co_return co_await services.proc(match->handler, request, {}, body);
  }
  // This is reached only by a handler value outside the enumerators.
  co_return empty_response(http::status::not_found, version);
}

HttpRouter make_router(std::shared_ptr<const RouteServices> services) {
  return [services = std::move(services)](
             Request& request, BodyCollector& body) -> boost::asio::awaitable<RoutedResponse> {
    // The middleware assigns the request id from the shared counter and passes it into
    // route_request.
    return request_id_middleware(*services->request_counter,
                                 [&services, &request, &body](RequestId id) {
                                   return route_request(*services, id, request, body);
                                 });
  };
}

}  // namespace quarnel_core::server
