/*
 * Serves the read-only status resources. The identity pages and reserved paths answer from the
 * method alone. The four reports and the audit verification first check the method, then grade the
 * Authorization header into a tier, then run one engine operation as a job in the report lane.
 * run_proc_worker races that job against the client leaving and against engine shutdown closing
 * the lane. A finished job's engine result becomes a text report, or x-audit headers for a
 * verification, and an engine error becomes an answer through proc_error_response. The lane key
 * joins label, read permission and subject, so requests that would get the same answer are keyed
 * alike.
 */
#include "server/http/proc.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine.hpp"
#include "path.hpp"
#include "result.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/job_lane.hpp"
#include "runtime/watch_channel.hpp"
#include "server/http/authorization.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/pipeline.hpp"
#include "server/http/response.hpp"
#include "server/http/route.hpp"
#include "server/http/serve.hpp"
#include "server/settings.hpp"
#include "server/state.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;

namespace {

using Code = EngineErrorKind::Code;

// Follows the version number in version_line, after a single space.
constexpr std::string_view kVersionTag = "(storage server)";
constexpr std::string_view kUnlimited = "unlimited";
// An audit path must end with this; audit_world strips it, and any slashes before it, to find the
// world.
constexpr std::string_view kVerifySuffix = "/verify";

// The worker labels: each job's name in its error answers.
constexpr std::string_view kWorldsLabel = "proc worlds";
constexpr std::string_view kDuLabel = "proc du";
constexpr std::string_view kDfLabel = "proc df";
constexpr std::string_view kPoolLabel = "proc pool";
constexpr std::string_view kAuditLabel = "audit verify";

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Clamps at zero instead of wrapping: a limit of 100 with 130 used gives 0, not a number near
// 2^64.
std::uint64_t remaining(std::uint64_t limit, std::uint64_t used) {
  return used > limit ? 0 : limit - used;
}

Response world_not_found() { return text_response(http::status::not_found, "world not found\n"); }

// 204 with the Allow list and an explicit zero Content-Length, since OPTIONS here never carries a
// body.
Response options_response() {
  // 11 is HTTP/1.1 in Beast's version encoding.
  Response res{http::status::no_content, 11};
  res.insert(http::field::allow, kProcAllow);
  res.insert(http::field::content_length, "0");
  return res;
}

// The 405 carries the same Allow list, so the client learns that only GET, HEAD and OPTIONS are
// taken.
Response method_not_allowed() {
  return text_response(http::status::method_not_allowed, "method not allowed\n",
                       {{"Allow", std::string(kProcAllow)}});
}

// The answer a method gets before anything else is looked at; nothing for GET and HEAD.
std::optional<Response> refuse_method(http::verb method) {
  // OPTIONS gets its own answer; POST, PUT, DELETE and every other verb get 405.
  switch (method) {
    case http::verb::get:
    case http::verb::head:
      return std::nullopt;
    case http::verb::options:
      return options_response();
    default:
      return method_not_allowed();
  }
}

Response worker_failed(std::string_view label) {
  return internal_error(std::string(label) + " worker failed");
}

// The type an operation returns for (engine, read permission); run_proc_worker calls has_value()
// and error() on it, so it must be a result that holds either a value or an EngineErrorKind.
template <class Operation>
using OperationResult = std::invoke_result_t<Operation&, const Engine&, bool>;

// Once the engine shuts down, closes the lane, which ends this request's wait: at once while its
// job is queued, with the job's result when it runs. Completes only when cancelled.
// NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its arguments by value
asio::awaitable<void> close_lane_at_shutdown(runtime::WatchReceiver<bool> shutdown,
                                             std::shared_ptr<runtime::JobLane> lane) {
  // borrow() reads the current flag, so a shutdown that came before this coroutine started is seen
  // without waiting.
  while (!shutdown.borrow()) {
    if (!co_await shutdown.changed()) break;  // the engine is gone: as good as a shutdown
  }
  // Once closed, a queued job's wait ends with LaneEnd::Closed, which run_proc_worker answers as
  // shutting down (503 with Retry-After).
  lane->close();
  // This branch must never win the || race in run_proc_worker, so after closing the lane it parks
  // on a timer that never fires until the race cancels it.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// Runs `operation` in the report lane, shared with every request that would get the same answer
// (the same label, read permission and `subject`), until it is done, the client leaves or the
// lane closes; the job holds an engine reference of its own. The operation's result, or the
// finished answer to a job that did not run or an engine error.
template <class Operation>
asio::awaitable<Result<std::shared_ptr<const OperationResult<Operation>>, Response>>
run_proc_worker(std::string_view label, const AppState& state, ClientWatch& client, TokenTier tier,
                std::string subject, Operation operation) {
  using namespace asio::experimental::awaitable_operators;
  using JobResult = OperationResult<Operation>;
  // A copy of the shared pointer keeps the lane alive for this coroutine and for
  // close_lane_at_shutdown, which gets its own copy.
  std::shared_ptr<runtime::JobLane> lane = state.report_lane;
  // Without a report lane no job can run: 500 "<label> worker failed".
  if (!lane) co_return Err{worker_failed(label)};
  // Only the anonymous tier loses read permission; every token tier reads.
  const bool read_permitted = tier != TokenTier::Anon;
  // The key is label, "+" or "-", then subject, separated by newlines, e.g. "audit verify\n-\n"
  // followed by the world path; reports leave the subject empty.
  std::string key(label);
  key += read_permitted ? "\n+\n" : "\n-\n";
  key += subject;
  // Named, never a temporary: g++ 12 destroys a lambda temporary passed to a coroutine twice.
  auto job = [engine = state.engine, read_permitted, operation = std::move(operation)] {
    return operation(*engine, read_permitted);
  };
  // The || result is a variant indexed by whichever branch finished first (0 lane, 1 client gone,
  // 2 never); the losers are cancelled.
  auto ended = co_await (runtime::run_in_lane<JobResult>(*lane, std::move(key), std::move(job)) ||
                         client.client_gone() ||
                         close_lane_at_shutdown(state.engine->shutdown_receiver(), lane));
  // The client left: nobody hears this answer.
  if (ended.index() != 0) co_return Err{worker_failed(label)};
  runtime::LaneOutcome<JobResult>& outcome = std::get<0>(ended);
  // Every LaneEnd other than Finished returns here, so past the switch outcome.value holds the
  // job's result.
  switch (outcome.end) {
    case runtime::LaneEnd::Finished:
      break;
    case runtime::LaneEnd::Closed:
      // Maps through proc_error_response to storage_failure_response, i.e. 503 with Retry-After 1.
      co_return Err{proc_error_response(label, EngineErrorKind::shutting_down())};
    case runtime::LaneEnd::Failed:
    // A job that threw or was dropped without a result gets the same 500 as a missing lane.
    case runtime::LaneEnd::Abandoned:
      co_return Err{worker_failed(label)};
  }
  // A job that ran but got an engine error is answered by proc_error_response with this job's
  // label.
  if (!outcome.value->has_value())
    co_return Err{proc_error_response(label, outcome.value->error())};
  // Hands back the shared pointer itself, so every request sharing the job reads the same const
  // result.
  co_return std::move(outcome.value);
}

// The report family: method, tier, one shared job, then the report as text.
template <class Operation, class Report>
asio::awaitable<Response> run_report(const AppState& state, http::verb method,
                                     const http::fields& headers, ClientWatch& client,
                                     std::string_view label, Operation operation, Report report) {
  // Refusals come before the tier, so OPTIONS and refused methods never touch the engine.
  if (std::optional<Response> refused = refuse_method(method)) co_return std::move(*refused);
  const TokenTier tier = authorization_tier(*state.engine, headers);
  // The subject stays empty: a report's answer depends only on its label and the read permission.
  auto done = co_await run_proc_worker(label, state, client, tier, {}, std::move(operation));
  if (!done) co_return std::move(done).error();
  // Passing the method lets HEAD get only the Content-Length of the report.
  co_return text_response(method, report((*done)->value()));
}

// The world an audit path names before its final "/verify", or the 404 or 400 that refuses it.
Result<WorldPath, Response> audit_world(std::string_view audit_path) {
  // A path of "/verify" alone is still long enough: it names no world and gets the 400 below.
  if (!audit_path.ends_with(kVerifySuffix)) return Err{world_not_found()};
  // "/a/b/verify" leaves "/a/b"; the trailing-slash loop then turns "/a/b//verify" into "/a/b" as
  // well.
  std::string_view rest = audit_path.substr(0, audit_path.size() - kVerifySuffix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // "/verify" or "//verify" leaves nothing after trimming, hence this 400 rather than the 404.
  if (rest.empty()) return Err{bad_request("audit verify requires a world path")};
  // A path that ends correctly but does not parse as a world is a 400, not a 404.
  auto parsed = WorldPath::parse(canonical_world_path(rest));
  if (!parsed) return Err{bad_request("invalid audit verify world path")};
  return std::move(*parsed);
}

}  // namespace

std::string version_line() {
  std::string line = "quarnel-core ";
  line += kVersion;
  line += ' ';
  line += kVersionTag;
  line += '\n';
  return line;
}

// One world name per line, in the order given; an empty list gives "".
std::string proc_worlds_report(const std::vector<std::string>& worlds) {
  std::string text;
  for (const std::string& world : worlds) {
    text += world;
    text += '\n';
  }
  return text;
}

// Name, tab, decimal bytes, newline: ("w", 4096) gives "w\t4096\n".
std::string proc_du_report(const std::vector<std::pair<std::string, std::uint64_t>>& sizes) {
  std::string text;
  for (const auto& [world, bytes] : sizes) {
    text += world;
    text += '\t';
    text += decimal(bytes);
    text += '\n';
  }
  return text;
}

// Three tab-separated lines of name, used, limit, available. With quota 1000 and 250 used:
// "storage\t250\t1000\t750"; with no quota both limit and available read "unlimited". Memory
// always has a limit, and the world count is never limited.
std::string proc_df_report(const StorageFigures& figures) {
  std::string quota(kUnlimited);
  std::string available(kUnlimited);
  if (figures.storage_quota) {
    quota = decimal(*figures.storage_quota);
    available = decimal(remaining(*figures.storage_quota, figures.storage_used));
  }
  std::string text;
  text += "storage\t" + decimal(figures.storage_used) + '\t' + quota + '\t' + available + '\n';
  text += "memory\t" + decimal(figures.memory_used) + '\t' + decimal(figures.memory_limit) + '\t' +
          decimal(remaining(figures.memory_limit, figures.memory_used)) + '\n';
  text += "worlds\t" + decimal(figures.worlds) + "\tunlimited\tunlimited\n";
  return text;
}

// Each line is "name value kind", separated by spaces; kind is "snapshot" for a current level and
// "counter" for a running total.
std::string proc_pool_report(const ReadCacheStats& stats, const BodyBudget* body_budget) {
  struct Line {
    std::string_view name;
    std::uint64_t value;
    std::string_view kind;
  };
  // The array order is the line order of the report.
  const Line lines[] = {
      {"read_cache_entries", stats.read_cache_entries, "snapshot"},
      {"read_cache_tombstones", stats.read_cache_tombstones, "snapshot"},
      {"read_cache_hits", stats.read_cache_hits, "counter"},
      {"read_cache_misses", stats.read_cache_misses, "counter"},
      {"read_cache_capped", stats.read_cache_capped, "counter"},
      {"read_cache_evictions", stats.read_cache_evictions, "counter"},
      {"read_cache_open_fails", stats.read_cache_open_fails, "counter"},
      {"read_cache_max_entries", stats.read_cache_max_entries, "snapshot"},
      {"ledger_writer_inits", stats.ledger_writer_inits, "counter"},
  };
  std::vector<Line> all(std::begin(lines), std::end(lines));
  // Without a budget the two body-buffer lines are left out, not written as zero.
  if (body_budget != nullptr) {
    all.push_back({"body_buffer_bytes", body_budget->in_use(), "snapshot"});
    all.push_back({"body_buffer_max_bytes", body_budget->capacity(), "snapshot"});
  }
  std::string text;
  for (const Line& line : all) {
    text += line.name;
    text += ' ';
    text += decimal(line.value);
    text += ' ';
    text += line.kind;
    text += '\n';
  }
  return text;
}

// Escapes every byte outside 0x20..0x7E, so any engine bytes can go into a header value.
std::string header_safe_value(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      // High nibble, then low nibble: byte 0xC3 becomes "\xc3", and a newline becomes "\x0a".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// For HEAD the body is empty but Content-Length still gives the full text size: a 27-byte text
// gives "27".
Response text_response(http::verb method, std::string text) {
  if (method == http::verb::head) {
    return text_response(http::status::ok, "", {{"Content-Length", decimal(text.size())}});
  }
  return text_response(http::status::ok, std::move(text));
}

// Valid answers 200, Broken 409 and NotApplicable 204; no kind carries a body.
Response audit_verify_response(const AuditVerifyOutcome& outcome) {
  Response res{http::status::ok, 11};
  switch (outcome.kind) {
    case AuditVerifyOutcome::Kind::Valid:
      res.insert("x-audit-valid", "true");
      res.insert("x-audit-events", decimal(outcome.events));
      // Genesis and latest pass through header_safe_value, so arbitrary bytes cannot break the
      // header block.
      res.insert("x-audit-genesis", header_safe_value(outcome.genesis));
      res.insert("x-audit-latest", header_safe_value(outcome.latest));
      break;
    case AuditVerifyOutcome::Kind::Broken:
      res.result(http::status::conflict);
      res.insert("x-audit-valid", "false");
      // break_at is sent as a decimal number; expected and actual are escaped the same way as
      // genesis and latest.
      res.insert("x-audit-break-at", decimal(outcome.chain_break.break_at));
      res.insert("x-audit-expected", header_safe_value(outcome.chain_break.expected));
      res.insert("x-audit-actual", header_safe_value(outcome.chain_break.actual));
      break;
    case AuditVerifyOutcome::Kind::NotApplicable:
      res.result(http::status::no_content);
      res.insert("x-audit-valid", "n/a");
      break;
  }
  // Added for every kind after the x-audit headers, so they always come first.
  res.insert(http::field::content_length, "0");
  return res;
}

// The label only names the job in 500 texts, e.g. "internal error: proc du storage failure".
Response proc_error_response(std::string_view label, const EngineErrorKind& error) {
  const std::string job(label);
  switch (error.code) {
    case Code::Unauthorized:
      return unauthorized_response("read requires read token");
    case Code::InvalidPath:
      return bad_request("invalid world path");
    case Code::NotFound:
      return world_not_found();
    // Busy, shutdown and descriptor exhaustion become 503 with Retry-After, a full disk 507, all
    // through storage_failure_response.
    case Code::StorageBusy:
    case Code::ShuttingDown:
    case Code::OutOfDescriptors:
    case Code::StorageFull:
      return storage_failure_response(error.code);
    case Code::Storage:
      return internal_error(job + " storage failure");
    case Code::Internal:
      // Only Internal passes the engine's own text on to the client.
      return internal_error(job + " internal invariant: " + std::string(error.text));
    // Write-side codes should not come from a read job; they fall through to the generic 500
    // below.
    case Code::AppendOnly:
    case Code::PayloadTooLarge:
    case Code::PreconditionFailed:
    case Code::QuotaExceeded:
    case Code::SubscriptionLimit:
      break;
  }
  return internal_error("unexpected " + job + " engine error");
}

// Same method rules as the reports, but the engine is never consulted.
Response root_page(http::verb method) {
  if (std::optional<Response> refused = refuse_method(method)) return std::move(*refused);
  return text_response(method, version_line() + "try: curl /proc/worlds\n");
}

Response proc_version(http::verb method) {
  if (std::optional<Response> refused = refuse_method(method)) return std::move(*refused);
  return text_response(method, version_line());
}

// GET and HEAD on a reserved path get the same 404 as a missing world; other methods are still
// refused first.
Response proc_reserved(http::verb method) {
  if (std::optional<Response> refused = refuse_method(method)) return std::move(*refused);
  return world_not_found();
}

QC_AWAITABLE_FRAME_WARNING_OFF
asio::awaitable<Response> proc_worlds(const AppState& state, http::verb method,
                                      const http::fields& headers, ClientWatch& client) {
  // run_report's awaitable keeps references to state, headers and client, so the caller must keep
  // them alive until it has been awaited.
  return run_report(
      state, method, headers, client, kWorldsLabel,
      [](const Engine& engine, bool read_permitted) { return engine.list_worlds(read_permitted); },
      proc_worlds_report);
}

asio::awaitable<Response> proc_du(const AppState& state, http::verb method,
                                  const http::fields& headers, ClientWatch& client) {
  return run_report(
      state, method, headers, client, kDuLabel,
      [](const Engine& engine, bool read_permitted) { return engine.disk_usage(read_permitted); },
      proc_du_report);
}

asio::awaitable<Response> proc_df(const AppState& state, http::verb method,
                                  const http::fields& headers, ClientWatch& client) {
  return run_report(
      state, method, headers, client, kDfLabel,
      [](const Engine& engine, bool read_permitted) {
        return engine.storage_figures(read_permitted);
      },
      proc_df_report);
}

asio::awaitable<Response> proc_pool(const AppState& state, http::verb method,
                                    const http::fields& headers, ClientWatch& client) {
  return run_report(
      state, method, headers, client, kPoolLabel,
      [](const Engine& engine, bool read_permitted) {
        return engine.read_cache_stats(read_permitted);
      },
      [budget = state.body_budget](const ReadCacheStats& stats) {
        return proc_pool_report(stats, budget.get());
      });
}

asio::awaitable<Response> proc_audit_verify(const AppState& state, std::string audit_path,
                                            http::verb method, const http::fields& headers,
                                            ClientWatch& client) {
  // The order is method, then path, then tier, so a malformed verification path is refused before
  // authorization is read.
  if (std::optional<Response> refused = refuse_method(method)) co_return std::move(*refused);
  Result<WorldPath, Response> world = audit_world(audit_path);
  if (!world) co_return std::move(world).error();
  const TokenTier tier = authorization_tier(*state.engine, headers);
  // The subject is copied before the world is moved into the lambda below; after the move, world
  // is moved-from.
  std::string subject(world->view());
  // The job owns its WorldPath, so the view it passes stays valid while the job runs on a lane
  // thread.
  auto verify = [world = std::move(*world)](const Engine& engine, bool read_permitted) {
    return engine.verify_audit(world.view(), read_permitted);
  };
  auto outcome = co_await run_proc_worker(kAuditLabel, state, client, tier, std::move(subject),
                                          std::move(verify));
  if (!outcome) co_return std::move(outcome).error();
  co_return audit_verify_response((*outcome)->value());
}

// The request itself serves as the header fields for each handler.
asio::awaitable<Response> serve_proc_route(const AppState& state, RouteHandler row,
                                           const Request& request, std::string param,
                                           ClientWatch& client) {
  const http::verb method = request.method();
  switch (row) {
    case RouteHandler::RootPage:
      co_return root_page(method);
    case RouteHandler::ProcVersion:
      co_return proc_version(method);
    case RouteHandler::ProcWorlds:
      co_return co_await proc_worlds(state, method, request, client);
    case RouteHandler::ProcDu:
      co_return co_await proc_du(state, method, request, client);
    case RouteHandler::ProcDf:
      co_return co_await proc_df(state, method, request, client);
    case RouteHandler::ProcPool:
      co_return co_await proc_pool(state, method, request, client);
    case RouteHandler::ProcAuditVerify:
      // Only the audit row uses the decoded catch-all; the other rows drop it.
      co_return co_await proc_audit_verify(state, std::move(param), method, request, client);
    case RouteHandler::ProcReserved:
    // Rows that are not status resources, if routed here, get the reserved answer too.
    case RouteHandler::ListenEvents:
    case RouteHandler::WorldPipeline:
      break;
  }
  co_return proc_reserved(method);
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core::server
