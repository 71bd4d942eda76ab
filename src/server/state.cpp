/*
 * Builds the one AppState of start-up: each header set moves into a shared const allocation of its
 * own, the request counter starts at zero, and a report lane opens only when an engine with a
 * blocking pool is given.
 */
#include "server/state.hpp"

#include <utility>

#include "engine.hpp"
#include "runtime/job_lane.hpp"

namespace quarnel_core::server {

AppState make_app_state(std::shared_ptr<Engine> engine, std::uint64_t max_world_bytes,
                        HeaderNameSet persist, HeaderNameSet deny) {
  AppState state;
  state.engine = std::move(engine);
  state.persist_headers = std::make_shared<const HeaderNameSet>(std::move(persist));
  state.deny_headers = std::make_shared<const HeaderNameSet>(std::move(deny));
  state.request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.max_world_bytes = max_world_bytes;
  // Without an engine, or with an engine that has no pool, report_lane stays null.
  if (state.engine && state.engine->blocking_pool() != nullptr) {
    state.report_lane = runtime::JobLane::create(*state.engine->blocking_pool(),
                                                 runtime::JobLane::default_max_running());
  }
  return state;
}

}  // namespace quarnel_core::server
