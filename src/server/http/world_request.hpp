// A world request's dispatch by verb: GET and HEAD to world_read (a read snapshot), PUT and POST to
// world_write (the library's write steps), DELETE to world_delete (the library's delete steps),
// each with the response assembly and the error table of its kind.
//
// It receives a request that the pipeline has already graded and validated; it never canonicalises
// a path or computes a tier itself, and it holds no state between requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "server/http/http_types.hpp"
#include "server/http/pipeline.hpp"
#include "server/state.hpp"

namespace quarnel_core {
class WorldPath;
}  // namespace quarnel_core

namespace quarnel_core::server {

// Runs the handler of `verb` for `world` and returns its response with the next stage
// (ExecutedRead, CommittedWrite or Error). Reads finish without waiting; writes and deletes wait
// for the world's lock.
boost::asio::awaitable<HandlerOutcome> handle_world_request(const AppState& app, RequestVerb verb,
                                                            const WorldPath& world, TokenTier tier,
                                                            const Request& request,
                                                            PipelineTrace& trace);

// What `verb` on `world` is refused whatever the request's body, for the verbs whose handler
// uses the body (PUT and POST); nothing for the others, which never read it, and when the body
// is to be read.
std::optional<HandlerOutcome> world_refusal_before_body(const AppState& app, RequestVerb verb,
                                                        const WorldPath& world, TokenTier tier,
                                                        const Request& request);

}  // namespace quarnel_core::server
