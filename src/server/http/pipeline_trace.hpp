// The trace of a world request: the process-wide switch, the per-request `PipelineTrace` with its
// clock and "[req-N +ms] " prefix, the text of each stage line, and the writing of those lines to
// standard error (through the shared line writer).
//
// It formats and writes; it never decides a stage. A trace that is off builds no text and reads no
// clock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_types.hpp"
#include "server/http/pipeline.hpp"
#include "step_observer.hpp"

namespace quarnel_core {
enum class TokenTier : std::uint8_t;
}  // namespace quarnel_core

namespace quarnel_core::server {

// The reason as the trace prints it: the variant name, "Auth(Read)", or
// `PathInvalid("message")` with the message quoted and escaped.
std::string pipeline_error_text(const PipelineError& error);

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

// Prints the steps of an engine operation (a write or a delete) as aux lines of the trace.
class TraceSteps final : public StepObserver {
 public:
  explicit TraceSteps(const PipelineTrace& trace) : trace_(trace) {}
  bool following() const override { return trace_.enabled(); }
  void step(std::string_view name, std::optional<std::string_view> detail) override {
    trace_aux(trace_, name, detail);
  }

 private:
  const PipelineTrace& trace_;
};

}  // namespace quarnel_core::server
