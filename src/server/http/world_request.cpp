/*
 * Routes a world request by verb: GET and HEAD to handle_read, which completes without awaiting,
 * PUT and POST to handle_put and handle_post, DELETE to handle_delete. world_refusal_before_body
 * lets PUT and POST be refused before their body is collected.
 */
#include "server/http/world_request.hpp"

#include "engine.hpp"
#include "path.hpp"
#include "server/http/world_delete.hpp"
#include "server/http/world_read.hpp"
#include "server/http/world_write.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

boost::asio::awaitable<HandlerOutcome> handle_world_request(const AppState& app, RequestVerb verb,
                                                            const WorldPath& world, TokenTier tier,
                                                            const Request& request,
                                                            PipelineTrace& trace) {
  switch (verb) {
    case RequestVerb::Get:
    case RequestVerb::Head:
      // The flag tells handle_read to build HEAD's headers without a body.
      co_return handle_read(*app.engine, trace, tier, world, request, verb == RequestVerb::Head);
    case RequestVerb::Put:
      co_return co_await handle_put(app, trace, tier, world, request);
    case RequestVerb::Post:
      co_return co_await handle_post(app, trace, tier, world, request);
    case RequestVerb::Delete:
      // DELETE breaks out, so the final co_return also covers any verb value outside the
      // enumerators.
      break;
  }
  co_return co_await handle_delete(app, trace, tier, world, request);
}

std::optional<HandlerOutcome> world_refusal_before_body(const AppState& app, RequestVerb verb,
                                                        const WorldPath& world, TokenTier tier,
                                                        const Request& request) {
  switch (verb) {
    case RequestVerb::Put:
    case RequestVerb::Post:
      // Only the body-reading verbs can be refused before collection.
      return write_refusal_before_body(app, tier, world, request);
    case RequestVerb::Get:
    case RequestVerb::Head:
    case RequestVerb::Delete:
      break;
  }
  // GET, HEAD and DELETE never read a body, so there is nothing to refuse early.
  return std::nullopt;
}

}  // namespace quarnel_core::server
