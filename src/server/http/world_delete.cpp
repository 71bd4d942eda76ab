/*
 * Turns a DELETE of one world into an answer. handle_delete reads the request's entity-tag
 * preconditions, the headers a write would persist and its Content-Type, then awaits the engine's
 * delete_world with a DeleteStepCell whose step is read once the call returns. On failure,
 * delete_error_response maps the engine error to a status; storage errors go through
 * storage_failure, which with failure_after_intent and storage_reason words the answer by the step
 * the delete reached. A successful delete answers 204 with an empty text body and a
 * committed-write stage.
 */
#include "server/http/world_delete.hpp"

#include <optional>
#include <string>

#include "engine.hpp"
#include "server/http/header_policy.hpp"
#include "server/http/header_text.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/request_conditions.hpp"
#include "server/http/response.hpp"

namespace quarnel_core::server {
namespace {

using Code = EngineErrorKind::Code;

// Pairs a text response of `status` with a failed stage of the same status, so the answer and the
// trace's stage always agree.
HandlerOutcome failure(http::status status, PipelineError error, std::string body,
                       const HeaderList& headers = {}) {
  return {text_response(status, std::move(body), headers), PipelineStage::failed(status, error)};
}

// Always a 500 whose body comes from internal_error(text); only the pipeline reason varies between
// callers.
HandlerOutcome internal_failure(PipelineError::Code reason, std::string_view text) {
  return {internal_error(text),
          PipelineStage::failed(http::status::internal_server_error, PipelineError::of(reason))};
}

// After the intent record every storage failure is worded by how far the delete got.
std::optional<HandlerOutcome> failure_after_intent(DeleteStep step) {
  // At Started or IntentFailed nothing is decided here and the caller chooses by error code. Once
  // the intent is recorded, every storage error is a 500 with StorageWriteAudit, its text telling
  // whether the world was already deleted (Deleted, Notified) or not (IntentRecorded).
  switch (step) {
    case DeleteStep::Started:
    case DeleteStep::IntentFailed:
      return std::nullopt;
    case DeleteStep::IntentRecorded:
      return internal_failure(PipelineError::Code::StorageWriteAudit,
                              "delete failed after audit intent");
    case DeleteStep::Deleted:
    case DeleteStep::Notified:
      return internal_failure(PipelineError::Code::StorageWriteAudit,
                              "delete succeeded but audit commit failed");
  }
  // Reached only for a step value outside the enumerators.
  return std::nullopt;
}

// The reason of a storage refusal: a read before the intent, the intent record after it failed.
PipelineError::Code storage_reason(DeleteStep step, PipelineError::Code before_intent) {
  // Example: StorageFull at Started gives InsufficientStorage; the same error at IntentFailed
  // gives StorageWriteAudit.
  return step == DeleteStep::IntentFailed ? PipelineError::Code::StorageWriteAudit : before_intent;
}

HandlerOutcome storage_failure(const EngineErrorKind& error, DeleteStep step) {
  // A step past the intent wins over the error code: any storage error at Deleted is a 500,
  // whatever its code.
  if (auto after = failure_after_intent(step)) return *std::move(after);
  switch (error.code) {
    case Code::StorageFull:
      return refused_with(
          storage_failure_response(error.code),
          PipelineError::of(storage_reason(step, PipelineError::Code::InsufficientStorage)));
    case Code::Internal:
      // Internal while recording the intent is a 500 carrying the engine's text; Internal at
      // Started falls through to the ordinary storage refusal with StorageRead.
      if (step == DeleteStep::IntentFailed) {
        return internal_failure(PipelineError::Code::StorageWriteAudit,
                                "delete audit intent " + std::string(error.text));
      }
      [[fallthrough]];
    default:
      // storage_failure_response chooses the response by code; only the stage's reason depends on
      // the step.
      return refused_with(
          storage_failure_response(error.code),
          PipelineError::of(storage_reason(step, PipelineError::Code::StorageRead)));
  }
}

}  // namespace

HandlerOutcome delete_error_response(const EngineErrorKind& error, DeleteStep step) {
  // Unauthorized answers 401 with the engine's AuthNeed; AppendOnly also answers 401, but always
  // naming AuthNeed::Delete.
  switch (error.code) {
    case Code::Unauthorized:
      return {unauthorized_response("delete requires token; system worlds need approve token"),
              PipelineStage::failed(http::status::unauthorized, PipelineError::auth(error.need))};
    case Code::AppendOnly:
      return {
          unauthorized_response("delete ledger is append-only"),
          PipelineStage::failed(http::status::unauthorized, PipelineError::auth(AuthNeed::Delete))};
    case Code::NotFound:
      return failure(http::status::not_found, PipelineError::of(PipelineError::Code::NotFound),
                     "world not found\n");
    case Code::PreconditionFailed:
      return failure(http::status::precondition_failed,
                     PipelineError::of(PipelineError::Code::PreconditionFailed),
                     "precondition failed: " + std::string(error.text) + "\n");
    // The storage-side codes take the step into account; the others above answer the same at any
    // step.
    case Code::StorageBusy:
    case Code::ShuttingDown:
    case Code::StorageFull:
    case Code::Storage:
    case Code::Internal:
    case Code::OutOfDescriptors:
      return storage_failure(error, step);
    // These codes break out to the generic 500 below, as does any code value not listed.
    case Code::InvalidPath:
    case Code::PayloadTooLarge:
    case Code::QuotaExceeded:
    case Code::SubscriptionLimit:
      break;
  }
  return internal_failure(PipelineError::Code::StorageWriteAudit, "unexpected delete error");
}

boost::asio::awaitable<HandlerOutcome> handle_delete(const AppState& app, PipelineTrace& trace,
                                                     TokenTier tier, const WorldPath& world,
                                                     const Request& request) {
  // Filtered by the app's persist and deny lists; computed before any check, since the engine
  // records these with the delete.
  const HeaderPairs headers =
      collect_persisted_headers(request, *app.persist_headers, *app.deny_headers);
  // A request without Content-Type records the empty string.
  const std::string content_type(
      visible_header(request, http::field::content_type).value_or(std::string_view()));
  // Preconditions are parsed before anything is deleted; an unreadable condition stops the request
  // here.
  const auto preconditions = read_entity_tag_preconditions(request);
  if (!preconditions) {
    // A caller the delete would refuse anyway learns only that, as with a write.
    if (auto granted = grant_delete(tier, world); !granted) {
      // The grant's error goes through the same map and table as an engine failure, at step
      // Started.
      co_return delete_error_response(map_delete_error(std::move(granted).error()),
                                      DeleteStep::Started);
    }
    co_return unreadable_condition_response(preconditions.error());
  }
  // The cell carries the step the delete reached out of delete_world, so an error is worded by how
  // far it got.
  DeleteStepCell step;
  // Wraps the request trace so the engine's delete steps are recorded in it.
  TraceSteps steps(trace);
  auto deleted = co_await app.engine->delete_world(world, tier, *preconditions, content_type,
                                                   headers, step, steps);
  // step.get() is read only after delete_world has returned.
  if (!deleted)
    co_return delete_error_response(map_delete_error(std::move(deleted).error()), step.get());
  co_return HandlerOutcome{text_response(http::status::no_content, ""),
                           PipelineStage::committed_write(http::status::no_content)};
}

}  // namespace quarnel_core::server
