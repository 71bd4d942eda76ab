/*
 * Turns a PUT or POST of one world into an engine write and its HTTP answer. Both handlers first
 * run admit_write, which checks three things in order: the tier's write permit, the readable
 * If-Match or If-None-Match conditions, and whether the data root can store the world. The first
 * check that fails becomes the response. write_refusal_before_body runs the same admit_write, so
 * an early answer matches what the handler would give. Engine errors pass through map_write_error
 * into write_error_response. Successes become committed answers with a quoted ETag.
 */
#include "server/http/world_write.hpp"

#include <optional>
#include <string>

#include "engine.hpp"
#include "server/http/header_policy.hpp"
#include "server/http/header_text.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/request_conditions.hpp"
#include "server/http/response.hpp"
#include "world_ops.hpp"

namespace quarnel_core::server {
namespace {

using Code = EngineErrorKind::Code;

// Pairs a plain-text response with an Error stage of the same status, so the trace and the answer
// always agree; `headers` defaults to none.
HandlerOutcome failure(http::status status, PipelineError::Code reason, std::string body,
                       const HeaderList& headers = {}) {
  return {text_response(status, std::move(body), headers),
          PipelineStage::failed(status, PipelineError::of(reason))};
}

// Always status 500, with the text going into internal_error's response.
HandlerOutcome internal_failure(PipelineError::Code reason, std::string_view text) {
  return {internal_error(text),
          PipelineStage::failed(http::status::internal_server_error, PipelineError::of(reason))};
}

// The request's Content-Type with blanks trimmed, so "  text/plain " is stored as "text/plain";
// kBytesContentType when the header is absent, hidden by visible_header, or only blanks.
std::string put_content_type(const http::fields& headers) {
  const auto given = visible_header(headers, http::field::content_type);
  if (given) {
    const std::string_view trimmed = trim_blanks(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBytesContentType);
}

// map_write_error needs the world's view to turn the engine's write error into a row of the error
// table below.
HandlerOutcome write_failure(WriteOpError error, const WorldPath& world) {
  return write_error_response(map_write_error(std::move(error), world.view()));
}

// A world whose directory name the data root cannot hold is refused like any other bad path.
std::optional<HandlerOutcome> unstorable_world(const AppState& app, const WorldPath& world) {
  // Static storage, because path_invalid keeps only a view that must outlive every copy of the
  // error.
  static constexpr std::string_view kTooLong = "world path is too long";
  if (app.engine->world_storable(world.view())) return std::nullopt;
  return HandlerOutcome{
      bad_request(kTooLong),
      PipelineStage::failed(http::status::bad_request, PipelineError::path_invalid(kTooLong))};
}

// What passes on to the engine once every check that needs no body has passed.
struct AdmittedWrite {
  WritePermit permit;
  Preconditions preconditions;
};

// The permit and conditions of a PUT or POST, or its refusal by the checks that need no body.
// The tier comes first, so that a caller who may not write learns nothing else.
Result<AdmittedWrite, HandlerOutcome> admit_write(const AppState& app, TokenTier tier,
                                                  const WorldPath& world, const Request& request) {
  auto permit = grant_write(tier, world);
  if (!permit.has_value()) return Err{write_failure(std::move(permit.error()), world)};
  auto preconditions = read_entity_tag_preconditions(request);
  if (!preconditions) return Err{unreadable_condition_response(preconditions.error())};
  // This runs last, so a request with unreadable conditions gets that refusal even when the world
  // also cannot be stored.
  if (auto refused = unstorable_world(app, world)) return Err{*std::move(refused)};
  return AdmittedWrite{std::move(*permit), std::move(*preconditions)};
}

// The ETag is wrapped in double quotes, so "abc" is sent as "\"abc\"". Location is set only when
// `created` is non-null, as "/" plus the percent-encoded world path. The body is always empty.
HandlerOutcome committed(http::status status, const std::string& etag, const WorldPath* created) {
  HeaderList list{{"ETag", "\"" + etag + "\""}};
  if (created != nullptr) {
    std::string location = "/";
    location += encode_url_path(created->view());
    list.emplace_back("Location", std::move(location));
  }
  return {text_response(status, "", list), PipelineStage::committed_write(status)};
}

}  // namespace

std::optional<HandlerOutcome> write_refusal_before_body(const AppState& app, TokenTier tier,
                                                        const WorldPath& world,
                                                        const Request& request) {
  // On success the permit and conditions are dropped; the handler computes them again when it
  // runs.
  auto admitted = admit_write(app, tier, world, request);
  if (admitted.has_value()) return std::nullopt;
  return std::move(admitted.error());
}

HandlerOutcome write_error_response(const EngineErrorKind& error) {
  switch (error.code) {
    case Code::Unauthorized:
      return {unauthorized_response("write requires token; system worlds need approve token"),
              PipelineStage::failed(http::status::unauthorized, PipelineError::auth(error.need))};
    case Code::NotFound:
      return failure(http::status::not_found, PipelineError::Code::NotFound, "world not found\n");
    case Code::PayloadTooLarge:
      return failure(http::status::payload_too_large, PipelineError::Code::PayloadTooLarge,
                     "payload too large: max bytes " + std::to_string(error.limit) + "\n");
    case Code::PreconditionFailed:
      return failure(http::status::precondition_failed, PipelineError::Code::PreconditionFailed,
                     "precondition failed: " + std::string(error.text) + "\n");
    case Code::QuotaExceeded: {
      const QuotaError& q = error.quota;
      // Saturates at zero instead of wrapping. For example, needed 1500 and limit 1000 give "need
      // 500 more bytes", and x-storage-needed is 500. The same used, limit and more values fill
      // the body and the three headers.
      const std::uint64_t more = q.needed > q.limit ? q.needed - q.limit : 0;
      return failure(http::status::insufficient_storage, PipelineError::Code::QuotaExceeded,
                     "storage quota exceeded: current " + std::to_string(q.used) +
                         " bytes, quota " + std::to_string(q.limit) + " bytes, need " +
                         std::to_string(more) + " more bytes\n",
                     {{"x-storage-usage", std::to_string(q.used)},
                      {"x-storage-quota", std::to_string(q.limit)},
                      {"x-storage-needed", std::to_string(more)}});
    }
    // These three share one trace reason; the response text and status still come from
    // storage_failure_response for the exact code.
    case Code::StorageBusy:
    case Code::ShuttingDown:
    case Code::OutOfDescriptors:
      return refused_with(storage_failure_response(error.code),
                          PipelineError::of(PipelineError::Code::StorageWriteAudit));
    case Code::StorageFull:
      return refused_with(storage_failure_response(error.code),
                          PipelineError::of(PipelineError::Code::InsufficientStorage));
    case Code::Storage:
      return refused_with(storage_failure_response(error.code),
                          PipelineError::of(PipelineError::Code::StorageRead));
    // A write is not expected to hit a subscription limit, so this is answered as an internal
    // error.
    case Code::SubscriptionLimit:
      return internal_failure(PipelineError::Code::StorageWriteAudit,
                              "unexpected write subscription limit");
    case Code::Internal:
      return internal_failure(PipelineError::Code::StorageWriteAudit, error.text);
    // Both codes leave the switch and reach the 500 below, because a path refused for these
    // reasons should not get this far.
    case Code::InvalidPath:
    case Code::AppendOnly:
      break;
  }
  return internal_failure(PipelineError::Code::StorageWriteAudit,
                          "invalid world reached write adapter");
}

boost::asio::awaitable<HandlerOutcome> handle_put(const AppState& app, PipelineTrace& trace,
                                                  TokenTier tier, const WorldPath& world,
                                                  const Request& request) {
  // Computed before admission and passed whole to replace_world; stored headers are those the
  // persist list keeps and the deny list does not drop.
  const std::string content_type = put_content_type(request);
  const HeaderPairs stored =
      collect_persisted_headers(request, *app.persist_headers, *app.deny_headers);
  auto admitted = admit_write(app, tier, world, request);
  if (!admitted.has_value()) co_return std::move(admitted.error());

  // Lets the engine's write steps print their aux lines on this request's trace.
  TraceSteps steps(trace);
  auto done = co_await app.engine->replace_world(
      admitted->permit, {request.body(), content_type, stored, admitted->preconditions}, steps);
  if (!done.has_value()) co_return write_failure(std::move(done.error()), world);
  // Replacing an existing world answers 200 without Location; a new world answers 201 with
  // Location.
  if (done->existed) co_return committed(http::status::ok, done->etag, nullptr);
  co_return committed(http::status::created, done->etag, &world);
}

boost::asio::awaitable<HandlerOutcome> handle_post(const AppState& app, PipelineTrace& trace,
                                                   TokenTier tier, const WorldPath& world,
                                                   const Request& request) {
  // POST appends only the body; it stores no content type or headers and always answers 200
  // without Location.
  auto admitted = admit_write(app, tier, world, request);
  if (!admitted.has_value()) co_return std::move(admitted.error());

  TraceSteps steps(trace);
  auto done = co_await app.engine->append_to_world(admitted->permit, request.body(),
                                                   admitted->preconditions, steps);
  if (!done.has_value()) co_return write_failure(std::move(done.error()), world);
  co_return committed(http::status::ok, done->etag, nullptr);
}

}  // namespace quarnel_core::server
