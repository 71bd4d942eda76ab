// The checks run against a serving server while no client writes: every world against the model
// (settling the requests that were in flight at the kill), every chain, the world listing, the
// sizes and the storage figures.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "world_model.hpp"

namespace quarnel_core::crash_loop {

inline constexpr const char* kLedgerWorld = "var/log/deletes";

using Worlds = std::map<std::string, WorldRecord>;
using SharedWorlds = std::map<std::string, SharedRecord>;

struct Figures {
  std::uint64_t cycles = 0;
  std::uint64_t kills_while_serving = 0;
  std::uint64_t kills_during_start_up = 0;
  std::uint64_t acknowledged_puts = 0;
  std::uint64_t acknowledged_coap_puts = 0;  // of acknowledged_puts
  std::uint64_t acknowledged_posts = 0;
  std::uint64_t acknowledged_deletes = 0;
  std::uint64_t not_found_answers = 0;
  std::uint64_t in_flight_at_kill = 0;
  std::uint64_t coap_in_flight_at_kill = 0;  // of in_flight_at_kill
  std::uint64_t landed = 0;
  std::uint64_t losses = 0;
  std::uint64_t phantoms = 0;
  std::uint64_t refused_restarts = 0;
  std::uint64_t chain_failures = 0;
  std::uint64_t figure_mismatches = 0;
  std::uint64_t unexpected_answers = 0;
  std::uint64_t sanitizer_reports = 0;

  void add(const Figures& other);
  std::uint64_t faults() const;
  std::string text() const;
};

class Findings {
 public:
  void add(std::string line);
  std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// How many events the ledger may hold: two per acknowledged delete at least, two per delete that
// was acknowledged or in flight at a kill at most.
struct LedgerBounds {
  std::uint64_t acknowledged = 0;
  std::uint64_t attempted = 0;
};

void check_server(unsigned short port, std::vector<Worlds>& clients, SharedWorlds& shared,
                  const LedgerBounds& ledger, const std::string& when, Figures& figures,
                  Findings& findings);

}  // namespace quarnel_core::crash_loop
