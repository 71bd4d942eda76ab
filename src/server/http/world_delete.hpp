// DELETE of one world: what the ledger records take from the request (its Content-Type, the
// headers a write would store, If-Match/If-None-Match), the library's delete steps with the
// request trace following them, and the answer: 204 with an empty text body, or the delete row of
// the error table, worded by the step the delete reached.
//
// The handler holds no lock itself: the world's lock is taken and released inside the delete
// steps, before the answer is built.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "delete_ops.hpp"
#include "engine_types.hpp"
#include "path.hpp"
#include "server/http/pipeline.hpp"
#include "server/state.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

boost::asio::awaitable<HandlerOutcome> handle_delete(const AppState& app, PipelineTrace& trace,
                                                     TokenTier tier, const WorldPath& world,
                                                     const Request& request);

// The delete row of the error table for a failure met at `step`.
HandlerOutcome delete_error_response(const EngineErrorKind& error, DeleteStep step);

}  // namespace quarnel_core::server
