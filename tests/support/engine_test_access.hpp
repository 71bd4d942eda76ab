// Tests only: the state beneath `Engine`'s members, for tests that set up or inspect what no
// surface may touch (counters, the read cache, the listen hub, the ledger writer).
#pragma once

#include "engine.hpp"
#include "state.hpp"

namespace quarnel_core {

struct EngineTestAccess {
  static EngineState& state(const Engine& engine) { return *engine.state_; }
};

namespace test_support {

inline EngineState& engine_state(const Engine& engine) { return EngineTestAccess::state(engine); }

}  // namespace test_support
}  // namespace quarnel_core
