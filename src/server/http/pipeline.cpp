/*
 * Runs one world request through its checks and its handler, and traces each stage the request
 * reached. pass_gate makes every decision that needs no body and stops at the first refusal.
 * run_world_pipeline_steps collects the body only when the gate passed and the verb uses it, then
 * replays the gate's decisions as trace lines. A refusal ends through refuse, which writes the
 * Error and Done lines; otherwise the handler's outcome is traced and returned.
 */
#include "server/http/pipeline.hpp"

#include "path.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/response.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

std::string_view request_verb_name(RequestVerb verb) noexcept {
  switch (verb) {
    case RequestVerb::Get:
      return "Get";
    case RequestVerb::Head:
      return "Head";
    case RequestVerb::Put:
      return "Put";
    case RequestVerb::Post:
      return "Post";
    case RequestVerb::Delete:
      return "Delete";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an integer.
  return "?";
}

namespace {

Response plain_text(http::status status, unsigned version, std::string body) {
  Response response{status, version};
  response.set(http::field::content_type, kTextPlainUtf8);
  response.body() = std::move(body);
  return response;
}

// Every method other than these five maps to none. OPTIONS is answered before this is ever called.
std::optional<RequestVerb> verb_of(http::verb method) {
  switch (method) {
    case http::verb::get:
      return RequestVerb::Get;
    case http::verb::head:
      return RequestVerb::Head;
    case http::verb::put:
      return RequestVerb::Put;
    case http::verb::post:
      return RequestVerb::Post;
    case http::verb::delete_:
      return RequestVerb::Delete;
    default:
      return std::nullopt;
  }
}

// Writes the refusal's Error line from its stage's status and reason, then the Done line, and
// hands back the refusal's response.
Response refuse(const PipelineTrace& trace, HandlerOutcome refusal) {
  const PipelineStage& stage = refusal.next;
  trace_line(trace, [&] { return error_text(stage.status, stage.error); });
  trace_done(trace, stage.status);
  return std::move(refusal.response);
}

// PipelineError keeps `message` only as a view, so it must be static text, as path_invalid
// requires.
HandlerOutcome path_refusal(unsigned version, std::string_view message) {
  std::string body = "bad request: " + std::string(message) + "\n";
  return refused_with(plain_text(http::status::bad_request, version, std::move(body)),
                      PipelineError::path_invalid(message));
}

// What the checks that need no body decided: the tier, the world and the verb as far as the
// request got, and the refusal that stopped it, if any. They run before the body is read, so that
// a request refused whatever its body never has it read or kept.
struct PipelineGate {
  TokenTier tier{};
  std::optional<WorldPath> world;
  std::optional<RequestVerb> verb;
  std::optional<HandlerOutcome> refusal;

  // A GET, HEAD or DELETE never has its body read, and neither does any request already refused.
  bool reads_body() const { return !refusal && verb && verb_uses_body(*verb); }
};

// The tier is graded first, so it is known even for a bad path. Each return fills only the fields
// reached so far, and the caller reads them to know where tracing stops.
PipelineGate pass_gate(const WorldPipelineSteps& steps, const Request& request,
                       std::string_view world_param) {
  const unsigned version = request.version();
  const TokenTier tier = steps.grade(request);
  std::string canonical = canonical_world_path(world_param);
  if (std::optional<std::string_view> message = validate_world_path(canonical)) {
    return {tier, std::nullopt, std::nullopt, path_refusal(version, *message)};
  }
  auto parsed = WorldPath::parse(std::move(canonical));
  if (!parsed.has_value()) {
    return {tier, std::nullopt, std::nullopt,
            path_refusal(version, "world path missing canonical namespace prefix")};
  }
  const std::optional<RequestVerb> verb = verb_of(request.method());
  if (!verb) {
    Response response =
        plain_text(http::status::method_not_allowed, version, "method not allowed\n");
    response.set(http::field::allow, kWorldAllow);
    return {tier, std::move(*parsed), std::nullopt,
            refused_with(std::move(response),
                         PipelineError::of(PipelineError::Code::MethodNotAllowed))};
  }
  // admit runs only for PUT and POST; for the other verbs every check is left to the handler.
  std::optional<HandlerOutcome> refusal =
      verb_uses_body(*verb) ? steps.admit(*verb, *parsed, tier, request) : std::nullopt;
  return {tier, std::move(*parsed), verb, std::move(refusal)};
}

}  // namespace

boost::asio::awaitable<RoutedResponse> run_world_pipeline_steps(const WorldPipelineSteps& steps,
                                                                RequestId id, Request& request,
                                                                std::string world_param,
                                                                BodyCollector& body) {
  const unsigned version = request.version();
  // OPTIONS needs no token, no valid path and no trace; it answers 204 with Allow and an explicit
  // zero length.
  if (request.method() == http::verb::options) {
    Response response = plain_text(http::status::no_content, version, {});
    response.set(http::field::allow, kWorldAllow);
    response.set(http::field::content_length, "0");
    co_return response;
  }

  PipelineGate gate = pass_gate(steps, request, world_param);
  // A failed collection, for example a body over body_cap, returns before any trace exists, so it
  // leaves no trace lines.
  if (gate.reads_body() && !body.has_no_body()) {
    auto collected = co_await body.collect(steps.body_cap);
    if (!collected.has_value()) co_return body_error_response(collected.error(), version);
    request.body() = std::move(*collected);
  }

  // The stages are traced once the body is in, as they were decided; a body left unread counts
  // as none.
  PipelineTrace trace(id);
  // Each line's text is built only when the trace is on.
  trace_line(trace, [&] {
    return received_text(request.method_string(), world_param, request.body().size());
  });
  trace_line(trace, [&] { return authenticated_text(gate.tier); });
  // The gate's fields are checked in the order they were filled. A missing world means the path
  // refusal, a missing verb means the method refusal, and a remaining refusal came from admit.
  if (!gate.world) co_return refuse(trace, *std::move(gate.refusal));
  const WorldPath& world = *gate.world;
  trace_line(trace, [&] { return path_validated_text(world.view()); });
  if (!gate.verb) co_return refuse(trace, *std::move(gate.refusal));
  trace_line(trace, [&] { return dispatched_text(*gate.verb); });
  if (gate.refusal) co_return refuse(trace, *std::move(gate.refusal));

  HandlerOutcome outcome = co_await steps.handle(*gate.verb, world, gate.tier, request, trace);
  // An Error outcome from the handler is traced like a gate refusal, and only its response is
  // returned.
  if (outcome.next.kind == PipelineStage::Kind::Error) {
    co_return refuse(trace, std::move(outcome));
  }
  trace_stage(trace, outcome.next);
  trace_done(trace, outcome.next.status);
  // A read whose body has bytes in shared_body is returned with that body beside the response.
  if (outcome.shared_body.bytes) {
    co_return RoutedResponse(std::move(outcome.response), std::move(outcome.shared_body));
  }
  co_return std::move(outcome.response);
}

}  // namespace quarnel_core::server
