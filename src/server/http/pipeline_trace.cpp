/*
 * Formats and writes the trace lines of world requests to standard error. A process-wide atomic
 * flag, copied when each PipelineTrace is built, decides whether a request is traced. The trace
 * object keeps its id and start time and builds the "[req-N +ms] " prefix, and each *_text
 * function builds the text after it. trace_line joins the prefix, the text and a line feed into
 * one write, and every writer returns at once when the trace is off.
 */
#include "server/http/pipeline_trace.hpp"

#include <atomic>
#include <cstdio>

#include "server/stderr_line.hpp"
#include "text.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

namespace {

// Relaxed loads and stores are used because the flag guards no other data; it only turns tracing
// on or off.
std::atomic<bool> g_trace_enabled{false};

std::string format_double(const char* fmt, double value) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, value);
  // A negative snprintf result gives an empty string.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string_view error_code_name(PipelineError::Code code) {
  using C = PipelineError::Code;
  switch (code) {
    case C::Auth:
      return "Auth";
    case C::PathInvalid:
      return "PathInvalid";
    case C::MethodNotAllowed:
      return "MethodNotAllowed";
    case C::NotFound:
      return "NotFound";
    case C::PreconditionFailed:
      return "PreconditionFailed";
    case C::RangeNotSatisfiable:
      return "RangeNotSatisfiable";
    case C::PayloadTooLarge:
      return "PayloadTooLarge";
    case C::QuotaExceeded:
      return "QuotaExceeded";
    case C::InsufficientStorage:
      return "InsufficientStorage";
    case C::StorageRead:
      return "StorageRead";
    case C::StorageWriteAudit:
      return "StorageWriteAudit";
    case C::AuditChainBroken:
      return "AuditChainBroken";
    case C::HeaderUnreadable:
      return "HeaderUnreadable";
  }
  return "?";
}

// Only the statuses the stages report have a phrase. Any other code prints as the placeholder, so
// 418 gives "418 <unknown status code>".
std::string_view reason_phrase(unsigned code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string pipeline_error_text(const PipelineError& error) {
  std::string out(error_code_name(error.code));
  // Only Auth, PathInvalid and HeaderUnreadable carry a payload, so every other code prints as its
  // bare name.
  if (error.code == PipelineError::Code::Auth) {
    out += '(';
    out += auth_need_name(error.need);
    out += ')';
  } else if (error.code == PipelineError::Code::PathInvalid ||
             error.code == PipelineError::Code::HeaderUnreadable) {
    out += '(';
    out += debug_quoted(error.text, C1Controls::Kept);
    out += ')';
  }
  return out;
}

void set_pipeline_trace_enabled(bool enabled) noexcept {
  g_trace_enabled.store(enabled, std::memory_order_relaxed);
}

bool pipeline_trace_enabled() noexcept { return g_trace_enabled.load(std::memory_order_relaxed); }

// A trace that is off never reads the clock.
PipelineTrace::PipelineTrace(RequestId id) : PipelineTrace(id, pipeline_trace_enabled(), {}) {
  // The delegating constructor leaves start_ at the clock's epoch. A trace that is on then
  // overwrites it here, so a trace that is off never calls now().
  if (enabled_) start_ = Clock::now();
}

PipelineTrace::PipelineTrace(RequestId id, bool enabled, Clock::time_point start)
    : start_(start), id_(id), enabled_(enabled) {}

double PipelineTrace::elapsed_ms(Clock::time_point now) const noexcept {
  if (now <= start_) return 0.0;
  // Whole seconds and the leftover nanoseconds are converted to double separately, so the fraction
  // keeps nanosecond precision. For example, 2 s and 500000 ns gives (0.0005 + 2) * 1000 = 2000.5
  // ms.
  auto elapsed = now - start_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
}

std::string PipelineTrace::prefix(double ms) const {
  char buf[96];
  // %-3llu left-aligns the id in at least three columns and %7.3f right-aligns the milliseconds in
  // seven, so id 7 at 1.5 ms gives "[req-7   +  1.500ms] ".
  int n = std::snprintf(buf, sizeof buf, "[req-%-3llu +%7.3fms] ",
                        static_cast<unsigned long long>(id_.value), ms);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string status_text(http::status status) {
  unsigned code = static_cast<unsigned>(status);
  std::string out = std::to_string(code);
  out += ' ';
  out += reason_phrase(code);
  return out;
}

std::string received_text(std::string_view method, std::string_view world_text,
                          std::uint64_t body_len) {
  // Each stage name is padded with blanks so that the field after it starts at the same column in
  // every line.
  std::string out = "Received       ";
  out += method;
  out += ' ';
  out += world_text;
  out += ' ';
  out += std::to_string(body_len);
  out += 'B';
  return out;
}

std::string authenticated_text(TokenTier tier) {
  std::string out = "Authenticated  tier=";
  out += token_tier_name(tier);
  return out;
}

std::string path_validated_text(std::string_view world) {
  std::string out = "PathValidated  world=";
  out += world;
  return out;
}

std::string dispatched_text(RequestVerb verb) {
  std::string out = "Dispatched     verb=";
  out += request_verb_name(verb);
  return out;
}

std::string stage_status_text(const PipelineStage& stage) {
  // Every kind other than CommittedWrite prints as ExecutedRead; trace_stage passes only those two
  // kinds.
  std::string out = stage.kind == PipelineStage::Kind::CommittedWrite ? "CommittedWrite status="
                                                                      : "ExecutedRead   status=";
  out += status_text(stage.status);
  return out;
}

std::string error_text(http::status status, const PipelineError& error) {
  std::string out = "Error          status=";
  out += status_text(status);
  out += " reason=";
  out += pipeline_error_text(error);
  return out;
}

std::string done_text(http::status status, double total_ms) {
  std::string out = "Done           status=";
  out += status_text(status);
  out += " total=";
  out += format_double("%.3f", total_ms);
  out += "ms";
  return out;
}

std::string aux_text(std::string_view name, std::optional<std::string_view> detail) {
  std::string out = "  aux            ";
  out += name;
  if (detail) {
    out += ' ';
    out += *detail;
  }
  return out;
}

void trace_line(const PipelineTrace& trace, std::string_view text) {
  if (!trace.enabled()) return;
  // The whole line is built first so that write_stderr_line receives it in a single call.
  std::string line = trace.prefix(trace.elapsed_ms(PipelineTrace::Clock::now()));
  line += text;
  line += '\n';
  write_stderr_line(line);
}

void trace_done(const PipelineTrace& trace, http::status status) {
  if (!trace.enabled()) return;
  // The clock is read once and used for both the prefix and the total, so the two numbers always
  // agree.
  double ms = trace.elapsed_ms(PipelineTrace::Clock::now());
  std::string line = trace.prefix(ms);
  line += done_text(status, ms);
  line += '\n';
  write_stderr_line(line);
}

void trace_stage(const PipelineTrace& trace, const PipelineStage& stage) {
  if (!trace.enabled()) return;
  // The early stages and Error have their own lines, so they print nothing here.
  if (stage.kind != PipelineStage::Kind::ExecutedRead &&
      stage.kind != PipelineStage::Kind::CommittedWrite) {
    return;
  }
  trace_line(trace, stage_status_text(stage));
}

void trace_aux(const PipelineTrace& trace, std::string_view name,
               std::optional<std::string_view> detail) {
  // Checked before aux_text so that a trace that is off builds no text.
  if (!trace.enabled()) return;
  trace_line(trace, aux_text(name, detail));
}

}  // namespace quarnel_core::server
