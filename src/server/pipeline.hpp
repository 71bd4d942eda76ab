// The world request pipeline: the stages one request on "/{*world}" passes through (received,
// authenticated, path validated, dispatched, then executed or committed, and done or refused), the
// per-request trace that can print each stage on standard error, and the rule that turns a
// client's path into a world path.
//
// It owns the request id type and the trace format. It never reads or writes a world itself: the
// world handlers do that and report back with a `HandlerOutcome`.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine_types.hpp"
#include "server/http_types.hpp"

namespace quarnel_core {
enum class TokenTier : std::uint8_t;
class WorldPath;
}  // namespace quarnel_core

namespace quarnel_core::server {

namespace pipeline {

// The number of one request, drawn by the request-id middleware (first request 1).
struct RequestId {
  std::uint64_t value = 0;

  friend constexpr bool operator==(RequestId, RequestId) = default;
};

}  // namespace pipeline

using pipeline::RequestId;

// The five methods a world request can be dispatched with.
enum class RequestVerb : std::uint8_t { Get = 0, Head = 1, Put = 2, Post = 3, Delete = 4 };

// "Get", "Head", "Put", "Post" or "Delete".
std::string_view request_verb_name(RequestVerb verb) noexcept;

// Why a request ended in the Error stage; used only for the trace.
struct PipelineError {
  enum class Code : std::uint8_t {
    Auth = 0,                 // need
    PathInvalid = 1,          // text
    MethodNotAllowed = 2,     //
    NotFound = 3,             //
    PreconditionFailed = 4,   //
    RangeNotSatisfiable = 5,  //
    PayloadTooLarge = 6,      //
    QuotaExceeded = 7,        //
    InsufficientStorage = 8,  //
    StorageRead = 9,          //
    StorageWriteAudit = 10,   //
    AuditChainBroken = 11,    //
  };

  Code code = Code::NotFound;
  AuthNeed need{};
  std::string_view text;  // static storage duration

  static constexpr PipelineError of(Code c) {
    PipelineError e;
    e.code = c;
    return e;
  }
  static constexpr PipelineError auth(AuthNeed n) {
    PipelineError e = of(Code::Auth);
    e.need = n;
    return e;
  }
  // `static_text` must outlive every copy (a string literal or another static).
  static constexpr PipelineError path_invalid(std::string_view static_text) {
    PipelineError e = of(Code::PathInvalid);
    e.text = static_text;
    return e;
  }

  friend constexpr bool operator==(const PipelineError&, const PipelineError&) = default;
};

// The reason as the trace prints it: the variant name, "Auth(Read)", or
// `PathInvalid("message")` with the message quoted and escaped.
std::string pipeline_error_text(const PipelineError& error);

// The stage a world request is in. The early stages carry what their trace line prints; the
// handler's stages (ExecutedRead, CommittedWrite, Error) carry the status of the response that
// travels beside them, and Error its reason.
struct PipelineStage {
  enum class Kind : std::uint8_t {
    Received = 0,
    Authenticated = 1,
    PathValidated = 2,
    Dispatched = 3,
    ExecutedRead = 4,
    CommittedWrite = 5,
    Done = 6,
    Error = 7,
  };

  Kind kind = Kind::Received;
  http::status status = http::status::ok;
  PipelineError error{};

  static constexpr PipelineStage executed_read(http::status s) {
    return PipelineStage{Kind::ExecutedRead, s, {}};
  }
  static constexpr PipelineStage committed_write(http::status s) {
    return PipelineStage{Kind::CommittedWrite, s, {}};
  }
  static constexpr PipelineStage failed(http::status s, PipelineError reason) {
    return PipelineStage{Kind::Error, s, reason};
  }
};

// What a world handler returns: its response and the stage the request goes on to.
struct HandlerOutcome {
  Response response;
  PipelineStage next;
};

// The process-wide trace switch; written once at start-up before any request, read afterwards.
void set_pipeline_trace_enabled(bool enabled) noexcept;
bool pipeline_trace_enabled() noexcept;

// The trace of one request: all on or all off, decided when it is created.
class PipelineTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // Copies the process-wide switch; takes the start time now when it is on.
  explicit PipelineTrace(RequestId id);
  PipelineTrace(RequestId id, bool enabled, Clock::time_point start);

  bool enabled() const noexcept { return enabled_; }
  RequestId request_id() const noexcept { return id_; }
  Clock::time_point start() const noexcept { return start_; }

  // Milliseconds since the start (zero if the clock reads earlier), as the lines print them.
  double elapsed_ms(Clock::time_point now) const noexcept;

  // "[req-{:<3} +{:>7.3}ms] " for the given elapsed milliseconds.
  std::string prefix(double ms) const;

 private:
  Clock::time_point start_;
  RequestId id_;
  bool enabled_;
};

// The three digits, a blank and the reason phrase, or "<unknown status code>" for a code the
// server never sends.
std::string status_text(http::status status);

// The text after the prefix of each stage line (without the line feed).
std::string received_text(std::string_view method, std::string_view world_text,
                          std::uint64_t body_len);
std::string authenticated_text(TokenTier tier);
std::string path_validated_text(std::string_view world);
std::string dispatched_text(RequestVerb verb);
std::string stage_status_text(const PipelineStage& stage);
std::string error_text(http::status status, const PipelineError& error);
std::string done_text(http::status status, double total_ms);
std::string aux_text(std::string_view name, std::optional<std::string_view> detail);

// Writes a whole line to standard error with one write; a failed write ends the process.
void write_stderr_line(std::string_view line);

// Writes prefix + text + "\n" to standard error in one write, when the trace is enabled.
void trace_line(const PipelineTrace& trace, std::string_view text);
// The same, with the text built only when the trace is on.
template <class MakeText>
requires std::invocable<MakeText&>
void trace_line(const PipelineTrace& trace, MakeText&& make_text) {
  if (trace.enabled()) trace_line(trace, std::string_view(make_text()));
}
// The Done line: its total is the same value as its prefix's milliseconds.
void trace_done(const PipelineTrace& trace, http::status status);

// Prints the line of an ExecutedRead or CommittedWrite stage.
void trace_stage(const PipelineTrace& trace, const PipelineStage& stage);

// Aux lines of the handlers and the engine's traced operations.
void trace_aux(const PipelineTrace& trace, std::string_view name,
               std::optional<std::string_view> detail = std::nullopt);
void trace_notify_sent(const PipelineTrace& trace);
void trace_quota_check(const PipelineTrace& trace, std::uint64_t used, std::uint64_t quota);
// Prints only the first 16 characters of the entity tag.
void trace_sqlite_committed(const PipelineTrace& trace, std::string_view etag);

// What the pipeline asks of the rest of the server: the caller's tier, and the world handler.
struct WorldPipelineSteps {
  std::function<TokenTier(const Request&)> grade;
  std::function<boost::asio::awaitable<HandlerOutcome>(RequestVerb, const WorldPath&, TokenTier,
                                                       const Request&, PipelineTrace&)>
      handle;
};

// The methods a world answers, as the Allow header lists them.
inline constexpr std::string_view kWorldAllow = "GET, HEAD, PUT, POST, DELETE, OPTIONS";

// One world request, its body already collected: OPTIONS answered at once; otherwise the stages
// from Received to Done or Error, each traced when the trace is on. `world_param` is the
// percent-decoded rest of the path after its first '/'.
boost::asio::awaitable<Response> run_world_pipeline_steps(const WorldPipelineSteps& steps,
                                                          RequestId id, const Request& request,
                                                          std::string world_param);

// A client's path as a world path: leading '/' dropped; "home/" put in front unless the first
// segment is one of the nine canonical roots or "proc".
std::string canonical_world_path(std::string_view client_path);

}  // namespace quarnel_core::server
