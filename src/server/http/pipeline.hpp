// The world request pipeline: the stages one request on "/{*world}" passes through (received,
// authenticated, path validated, dispatched, then executed or committed, and done or refused),
// traced line by line through pipeline_trace, and the rule that turns a client's path into a
// world path.
//
// It owns the request id type and the stage vocabulary, and decides whether a request's body is
// read at all. It never reads or writes a world itself: the world handlers do that and report back
// with a `HandlerOutcome`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine_types.hpp"
#include "server/http/http_types.hpp"
#include "server/http/serve.hpp"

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
    HeaderUnreadable = 12,    // text: the header's name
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
  // `static_name` must outlive every copy, as `static_text` above.
  static constexpr PipelineError header_unreadable(std::string_view static_name) {
    PipelineError e = of(Code::HeaderUnreadable);
    e.text = static_name;
    return e;
  }

  friend constexpr bool operator==(const PipelineError&, const PipelineError&) = default;
};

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

// What a world handler returns: its response and the stage the request goes on to. A read's body
// is `shared_body` when it has bytes (the response's own body is then empty).
struct HandlerOutcome {
  Response response;
  PipelineStage next;
  SharedBody shared_body{};

  // The body the client receives.
  std::string_view body() const {
    return shared_body.bytes ? shared_body.part : std::string_view(response.body());
  }
};

// A refusal: `response` and the Error stage with the response's status and `reason`.
inline HandlerOutcome refused_with(Response response, PipelineError reason) {
  const http::status status = response.result();
  return {std::move(response), PipelineStage::failed(status, reason)};
}

class PipelineTrace;  // pipeline_trace.hpp

// True for the verbs whose handler uses the request body: PUT and POST.
constexpr bool verb_uses_body(RequestVerb verb) noexcept {
  return verb == RequestVerb::Put || verb == RequestVerb::Post;
}

// What the pipeline asks of the rest of the server: the caller's tier, the refusals of a verb
// that uses the body which that body cannot change (the handler's own checks, run before the body
// is read), the world handler, and the most bytes of a body it may collect.
struct WorldPipelineSteps {
  std::function<TokenTier(const Request&)> grade;
  std::function<std::optional<HandlerOutcome>(RequestVerb, const WorldPath&, TokenTier,
                                              const Request&)>
      admit;
  std::function<boost::asio::awaitable<HandlerOutcome>(RequestVerb, const WorldPath&, TokenTier,
                                                       const Request&, PipelineTrace&)>
      handle;
  std::uint64_t body_cap = 0;
};

// The methods a world answers, as the Allow header lists them.
inline constexpr std::string_view kWorldAllow = "GET, HEAD, PUT, POST, DELETE, OPTIONS";

// One world request: OPTIONS answered at once; otherwise first every check that needs no body
// (tier, path, method, and `admit` for PUT and POST), then the body collected into `request`
// under `body_cap` only when the request passed them and uses it (a failed collection is the
// answer, untraced), then the stages from Received to Done or Error, each traced when the trace is
// on. Any other body stays unread on the connection. `world_param` is the percent-decoded rest of
// the path after its first '/'.
boost::asio::awaitable<RoutedResponse> run_world_pipeline_steps(const WorldPipelineSteps& steps,
                                                                RequestId id, Request& request,
                                                                std::string world_param,
                                                                BodyCollector& body);

}  // namespace quarnel_core::server
