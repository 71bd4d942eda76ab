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
  return "?";
}

namespace {

Response plain_text(http::status status, unsigned version, std::string body) {
  Response response{status, version};
  response.set(http::field::content_type, kTextPlainUtf8);
  response.body() = std::move(body);
  return response;
}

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

Response refuse(const PipelineTrace& trace, http::status status, PipelineError reason,
                Response response) {
  trace_line(trace, [&] { return error_text(status, reason); });
  trace_done(trace, status);
  return response;
}

}  // namespace

boost::asio::awaitable<RoutedResponse> run_world_pipeline_steps(const WorldPipelineSteps& steps,
                                                                RequestId id,
                                                                const Request& request,
                                                                std::string world_param) {
  const unsigned version = request.version();
  if (request.method() == http::verb::options) {
    Response response = plain_text(http::status::no_content, version, {});
    response.set(http::field::allow, kWorldAllow);
    response.set(http::field::content_length, "0");
    co_return response;
  }

  PipelineTrace trace(id);
  // Each line's text is built only when the trace is on.
  trace_line(trace, [&] {
    return received_text(request.method_string(), world_param, request.body().size());
  });

  TokenTier tier = steps.grade(request);
  trace_line(trace, [&] { return authenticated_text(tier); });

  std::string canonical = canonical_world_path(world_param);
  if (std::optional<std::string_view> message = validate_world_path(canonical)) {
    std::string body = "bad request: " + std::string(*message) + "\n";
    co_return refuse(trace, http::status::bad_request, PipelineError::path_invalid(*message),
                     plain_text(http::status::bad_request, version, std::move(body)));
  }
  auto parsed = WorldPath::parse(std::move(canonical));
  if (!parsed.has_value()) {
    static constexpr std::string_view kNoPrefix = "world path missing canonical namespace prefix";
    std::string body = "bad request: " + std::string(kNoPrefix) + "\n";
    co_return refuse(trace, http::status::bad_request, PipelineError::path_invalid(kNoPrefix),
                     plain_text(http::status::bad_request, version, std::move(body)));
  }
  const WorldPath& world = *parsed;
  trace_line(trace, [&] { return path_validated_text(world.view()); });

  std::optional<RequestVerb> verb = verb_of(request.method());
  if (!verb) {
    Response response =
        plain_text(http::status::method_not_allowed, version, "method not allowed\n");
    response.set(http::field::allow, kWorldAllow);
    co_return refuse(trace, http::status::method_not_allowed,
                     PipelineError::of(PipelineError::Code::MethodNotAllowed), std::move(response));
  }
  trace_line(trace, [&] { return dispatched_text(*verb); });

  HandlerOutcome outcome = co_await steps.handle(*verb, world, tier, request, trace);
  const PipelineStage& next = outcome.next;
  if (next.kind == PipelineStage::Kind::Error) {
    co_return refuse(trace, next.status, next.error, std::move(outcome.response));
  }
  trace_stage(trace, next);
  trace_done(trace, next.status);
  if (outcome.shared_body.bytes) {
    co_return RoutedResponse(std::move(outcome.response), std::move(outcome.shared_body));
  }
  co_return std::move(outcome.response);
}

}  // namespace quarnel_core::server
