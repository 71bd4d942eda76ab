// Power cuts through a run of writes and deletes: the power goes at one storage call (each one in
// turn), every file falls back to what it held at its last sync and every directory change not yet
// synced is undone; the next start must serve, verify every chain and hold every write and delete
// that was answered, and nothing that was never asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "coap_put.hpp"
#include "disk_view.hpp"
#include "failing_vfs.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::DiskView;
using test_harness::HarnessOptions;
using test_harness::WorldHarness;
using test_support::FailingVfs;

HarnessOptions harness_options() {
  HarnessOptions options;
  options.blocking_pool = true;
  return options;
}

enum class Verb { Put, Post, Delete, CoapPut };

struct ScriptStep {
  Verb verb;
  const char* world;
  const char* bytes;
};

// Creations, appends, replacements, deletions and a world created again after its deletion, over
// HTTP and CoAP.
const ScriptStep kScript[] = {
    {Verb::Put, "home/a", "a1"},     {Verb::Put, "home/b", "b1"},     {Verb::Post, "home/a", "+a2"},
    {Verb::Put, "home/b", "b2"},     {Verb::CoapPut, "home/d", "d1"}, {Verb::Delete, "home/b", ""},
    {Verb::Put, "home/c", "c1"},     {Verb::Delete, "home/a", ""},    {Verb::Put, "home/b", "b3"},
    {Verb::CoapPut, "home/b", "b4"}, {Verb::Post, "home/c", "+c2"},   {Verb::Delete, "home/c", ""},
};

// The answer's HTTP status or CoAP code.
unsigned run_step(WorldHarness& harness, const ScriptStep& step) {
  switch (step.verb) {
    case Verb::Put:
      return harness.put(step.world, step.bytes).response.result_int();
    case Verb::Post:
      return harness.post(step.world, step.bytes).response.result_int();
    case Verb::Delete:
      return harness.request(RequestVerb::Delete, step.world, TokenTier::Approve)
          .response.result_int();
    case Verb::CoapPut:
      return test_harness::coap_put(harness, step.world, step.bytes).code;
  }
  throw std::logic_error("unknown verb");
}

// World -> body; a deleted world has none.
using Expected = std::map<std::string, std::optional<std::string>>;

void apply(Expected& expected, const ScriptStep& step) {
  std::optional<std::string>& body = expected[step.world];
  switch (step.verb) {
    case Verb::Put:
    case Verb::CoapPut:
      body = step.bytes;
      break;
    case Verb::Post:
      body = body.value_or("") + step.bytes;
      break;
    case Verb::Delete:
      body.reset();
      break;
  }
}

struct CycleFigures {
  int acknowledged = 0;
  int losses = 0;    // an answered write or delete missing after the restart
  int phantoms = 0;  // a world (or body) nobody asked for
  int refused_restarts = 0;
  int other_mismatches = 0;  // counters, chains or answers that disagree with the disk
};

std::optional<std::string> body_in(const DiskView& view, const std::string& world) {
  auto it = view.find(world);
  if (it == view.end()) return std::nullopt;
  return it->second.body;
}

// One cycle: the script until the power goes at call `cut`, the restore, the restart and the
// checks.
void power_cycle(FailingVfs& vfs, int cut, const std::vector<unsigned>& clean_codes,
                 CycleFigures& figures) {
  WorldHarness harness(harness_options());
  vfs.track_power_loss(harness.data_root());
  vfs.cut_power_at(cut);
  Expected acknowledged;
  std::optional<std::size_t> in_doubt;
  int deletes_answered = 0;
  for (std::size_t i = 0; i < std::size(kScript); ++i) {
    const unsigned code = run_step(harness, kScript[i]);
    if (vfs.power_is_cut()) {
      in_doubt = i;
      break;
    }
    EXPECT_EQ(code, clean_codes[i]) << "step " << i;
    apply(acknowledged, kScript[i]);
    ++figures.acknowledged;
    if (kScript[i].verb == Verb::Delete) ++deletes_answered;
  }
  harness.close();
  vfs.restore_after_power_loss();

  try {
    harness.open(harness_options());
  } catch (const std::exception& refused) {
    ADD_FAILURE() << "restart refused: " << refused.what();
    ++figures.refused_restarts;
    return;
  }
  const DiskView now = test_harness::read_disk(harness.data_root());
  for (const char* world : {"home/a", "home/b", "home/c", "home/d"}) {
    std::optional<std::string> expected;
    if (auto it = acknowledged.find(world); it != acknowledged.end()) expected = it->second;
    std::optional<std::string> doubtful = expected;
    if (in_doubt && std::string_view(kScript[*in_doubt].world) == world) {
      Expected next = acknowledged;
      apply(next, kScript[*in_doubt]);
      doubtful = next[world];
    }
    const std::optional<std::string> found = body_in(now, world);
    if (found == expected || found == doubtful) continue;
    ADD_FAILURE() << world << ": found " << found.value_or("(none)") << ", answered "
                  << expected.value_or("(none)") << ", in doubt " << doubtful.value_or("(none)");
    // A world some answered operation touched lost that answer; any other is a phantom.
    if (acknowledged.contains(world)) {
      ++figures.losses;
    } else {
      ++figures.phantoms;
    }
  }
  const std::vector<std::string> ledger = now.contains(std::string(kDeleteLedgerWorld))
                                              ? now.at(std::string(kDeleteLedgerWorld)).event_types
                                              : std::vector<std::string>{};
  const auto commits = std::count(ledger.begin(), ledger.end(), std::string("delete_commit"));
  EXPECT_GE(commits, deletes_answered) << "answered deletes missing from the ledger";
  if (commits < deletes_answered) ++figures.losses;
  if (!test_harness::engine_agrees_with_disk(harness, now)) ++figures.other_mismatches;
}

TEST(PowerLoss, EveryAnsweredWriteAndDeleteOutlivesACutAtEveryCall) {
  FailingVfs vfs;
  std::vector<unsigned> clean_codes;
  int calls = 0;
  {
    WorldHarness harness(harness_options());
    vfs.track_power_loss(harness.data_root());
    vfs.count_calls();
    for (const ScriptStep& step : kScript) clean_codes.push_back(run_step(harness, step));
    calls = vfs.calls();
    harness.close();
    vfs.restore_after_power_loss();
  }
  ASSERT_GT(calls, 0);
  // The long sweep cuts at every call, CI at every eighth.
  const int stride = test_harness::long_sweep() ? 1 : 8;
  CycleFigures figures;
  int cycles = 0;
  for (int cut = 1; cut <= calls + 1; cut += stride) {
    SCOPED_TRACE("power cut at call " + std::to_string(cut) + " of " + std::to_string(calls));
    power_cycle(vfs, cut, clean_codes, figures);
    ++cycles;
  }
  std::printf(
      "[ figures  ] power loss: %d cycles over %d calls, %d answered operations, %d losses, %d "
      "phantoms, %d refused restarts, %d other mismatches\n",
      cycles, calls, figures.acknowledged, figures.losses, figures.phantoms,
      figures.refused_restarts, figures.other_mismatches);
  EXPECT_EQ(figures.losses + figures.phantoms + figures.refused_restarts + figures.other_mismatches,
            0);
}

}  // namespace
}  // namespace quarnel_core::server
