// The state every HTTP handler receives (`AppState`): the engine, the two header sets that decide
// which request headers a write stores, the request counter, the world size limit, the lane
// that status reports and verifications run in and the body budget that /proc/pool reports.
//
// `AppState` is built once at start-up; copies share the engine, the two header sets and the
// request counter, and nothing in it changes afterwards except the counter's value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/header_names.hpp"

namespace quarnel_core {
class Engine;
namespace runtime {
class JobLane;
}  // namespace runtime
}  // namespace quarnel_core

namespace quarnel_core::server {

class BodyBudget;

struct AppState {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const HeaderNameSet> persist_headers;
  std::shared_ptr<const HeaderNameSet> deny_headers;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  std::uint64_t max_world_bytes = 0;
  // Where reports and verifications run, on a few of the engine's blocking-pool threads; null
  // when the engine has no pool.
  std::shared_ptr<runtime::JobLane> report_lane;
  // The budget that request bodies being received share, as /proc/pool shows it; null when the
  // server has none.
  std::shared_ptr<const BodyBudget> body_budget;
};

// Moves each set into a shared allocation of its own, starts a fresh counter at 0 and opens the
// report lane on the engine's blocking pool.
AppState make_app_state(std::shared_ptr<Engine> engine, std::uint64_t max_world_bytes,
                        HeaderNameSet persist, HeaderNameSet deny);

}  // namespace quarnel_core::server
