// The read-only status surface: the root page and "/proc/version" name the program, the four
// reports ("/proc/worlds", "/proc/du", "/proc/df", "/proc/pool") describe the worlds, their sizes,
// the quotas, the read cache and the body budget as plain text, "/proc/audit/{world}/verify"
// verifies one world's audit chain and answers in headers alone, and every other path under "/proc"
// answers like a missing world.
//
// Each report and each verification runs as a job in the report lane (a few of the engine's
// blocking-pool threads), holding its own engine reference, so no directory scan, SQLite read or
// chain walk occupies a worker thread and no flood of them holds up a write. Requests that would
// get the same answer share one job; a request whose client leaves before its job starts costs
// no job, and at shutdown the queued ones answer 503 at once. Nothing here writes: every answer
// only reads. The identity pages, OPTIONS, refused methods, the reserved paths and refused
// verification paths never touch the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_queries.hpp"
#include "engine_types.hpp"
#include "server/http/http_types.hpp"

namespace quarnel_core::server {

struct AppState;
class BodyBudget;
class ClientWatch;
enum class RouteHandler : std::uint8_t;

// The methods every status resource takes, as its Allow header lists them.
inline constexpr std::string_view kProcAllow = "GET, HEAD, OPTIONS";

// "quarnel-core 8.3.0 (...)\n".
std::string version_line();

// The report texts. Worlds and sizes come in the engine's order; an empty list gives an empty
// text.
std::string proc_worlds_report(const std::vector<std::string>& worlds);
std::string proc_du_report(const std::vector<std::pair<std::string, std::uint64_t>>& sizes);
std::string proc_df_report(const StorageFigures& figures);
// The read cache's figures, then, with a budget, the bytes that request bodies being received
// hold and the most they may hold together.
std::string proc_pool_report(const ReadCacheStats& stats, const BodyBudget* body_budget);

// Bytes from space to '~' unchanged, every other byte as "\x" and two lowercase hex digits.
std::string header_safe_value(std::string_view bytes);

// A successful text: 200 with the text for GET; for HEAD, Content-Length of that text instead of
// the body.
Response text_response(http::verb method, std::string text);

// The answer to a verification: headers only (x-audit-*, then Content-Length "0").
Response audit_verify_response(const AuditVerifyOutcome& outcome);

// The answer to an engine error of the job named `label` ("proc worlds", "audit verify", ...).
Response proc_error_response(std::string_view label, const EngineErrorKind& error);

// The identity pages and the reserved paths; no tier is computed.
Response root_page(http::verb method);
Response proc_version(http::verb method);
Response proc_reserved(http::verb method);

// The reports, graded by the request's Authorization header and run in the report lane while
// `client` is there.
boost::asio::awaitable<Response> proc_worlds(const AppState& state, http::verb method,
                                             const http::fields& headers, ClientWatch& client);
boost::asio::awaitable<Response> proc_du(const AppState& state, http::verb method,
                                         const http::fields& headers, ClientWatch& client);
boost::asio::awaitable<Response> proc_df(const AppState& state, http::verb method,
                                         const http::fields& headers, ClientWatch& client);
boost::asio::awaitable<Response> proc_pool(const AppState& state, http::verb method,
                                           const http::fields& headers, ClientWatch& client);

// The verification of the world that `audit_path` (the decoded rest after "/proc/audit/") names
// before its final "/verify". A path without a world is refused before any tier is computed.
boost::asio::awaitable<Response> proc_audit_verify(const AppState& state, std::string audit_path,
                                                   http::verb method, const http::fields& headers,
                                                   ClientWatch& client);

// The answer of the status resource behind `row`; `param` is the decoded catch-all of the audit
// row and is ignored by the others.
boost::asio::awaitable<Response> serve_proc_route(const AppState& state, RouteHandler row,
                                                  const Request& request, std::string param,
                                                  ClientWatch& client);

}  // namespace quarnel_core::server
