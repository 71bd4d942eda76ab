// PUT and POST of one world: what the request asks to store (body, content type, stored headers,
// preconditions), the access check, the library's write steps with the request trace following
// them, and the response: 201 with Location for a new world, 200 otherwise, an ETag and an empty
// text body. Also the write row of the error table.
//
// The handlers hold no lock themselves: the world's lock is taken and released inside the write
// steps, before the response is built.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "engine_types.hpp"
#include "path.hpp"
#include "server/http/pipeline.hpp"
#include "server/state.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

boost::asio::awaitable<HandlerOutcome> handle_put(const AppState& app, PipelineTrace& trace,
                                                  TokenTier tier, const WorldPath& world,
                                                  const Request& request);

boost::asio::awaitable<HandlerOutcome> handle_post(const AppState& app, PipelineTrace& trace,
                                                   TokenTier tier, const WorldPath& world,
                                                   const Request& request);

// What a PUT or POST of `world` is refused whatever its body: too low a tier for the world, an
// If-Match or If-None-Match it cannot read, or a world the data root cannot hold; nothing when
// the write may read its body. The handlers run the same checks, in the same order.
std::optional<HandlerOutcome> write_refusal_before_body(const AppState& app, TokenTier tier,
                                                        const WorldPath& world,
                                                        const Request& request);

// The write row of the error table.
HandlerOutcome write_error_response(const EngineErrorKind& error);

}  // namespace quarnel_core::server
