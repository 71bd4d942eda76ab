// A write, a delete or a start-up that meets a failing disk at any of its storage calls: the answer
// is its error table's (507 for a full disk), the data root and the engine's counters hold either
// the state before the operation or the state after it, and the next start serves every world and
// verifies every chain. Each operation is first run clean, counting its storage calls; then once
// per call, with that call failing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "coap_put.hpp"
#include "disk_view.hpp"
#include "failing_vfs.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::CoapAnswer;
using test_harness::DiskView;
using test_harness::DiskWorld;
using test_harness::HarnessOptions;
using test_harness::WorldHarness;
using test_support::FailingVfs;
using test_support::FaultKind;
using test_support::NthFault;

// The blocking pool is turned on, and X-Custom, which several operations below send, is named as a
// header to persist, so that work is part of each operation's storage calls.
HarnessOptions harness_options() {
  HarnessOptions options;
  options.blocking_pool = true;
  options.persist_headers = "x-custom";
  return options;
}

const std::string kFullBody = "insufficient storage: disk full\n";
const std::string kStorageFailureBody = "internal error: storage failure\n";
// These two delete answers are the ones outcome_fits accepts in place of the error table's, with
// their own rules for the ledger.
const std::string kAfterIntentBody = "internal error: delete failed after audit intent\n";
const std::string kAfterDeleteBody = "internal error: delete succeeded but audit commit failed\n";

HandlerOutcome delete_world(WorldHarness& harness, std::string_view world) {
  return harness.request(RequestVerb::Delete, world, TokenTier::Approve);
}

void expect_status(const HandlerOutcome& out, http::status status) {
  ASSERT_EQ(out.response.result(), status) << out.body();
}

// An answer of either surface: an HTTP status or a CoAP code byte, and the body.
struct Answer {
  unsigned code = 0;
  std::string body;
};

Answer answer_of(const HandlerOutcome& out) {
  return {out.response.result_int(), std::string(out.body())};
}

Answer answer_of(const CoapAnswer& out) { return {out.code, out.payload}; }

enum class Surface : std::uint8_t { Http, Coap };

// What the error table answers to a full disk and to an I/O error.
Answer full_answer(Surface surface) {
  // On CoAP, a full disk and a storage failure differ only in the code byte. Both bodies are
  // "error\n".
  if (surface == Surface::Coap)
    return {static_cast<unsigned>(CoapCode::InsufficientStorage), "error\n"};
  return {507, kFullBody};
}

Answer storage_failure_answer(Surface surface) {
  if (surface == Surface::Coap)
    return {static_cast<unsigned>(CoapCode::InternalServerError), "error\n"};
  return {500, kStorageFailureBody};
}

// setup builds the starting state, which is read as `before`. run performs the operation and
// returns its answer. target is the world a delete may leave half-done, and deletes selects the
// delete-ledger rules.
struct Operation {
  const char* name;
  const char* target;
  bool deletes;
  Surface surface;
  void (*setup)(WorldHarness&);
  Answer (*run)(WorldHarness&);
};

// Each setup leaves a state that run must change; the sweep asserts this with ASSERT_NE(before,
// after).
const Operation kOperations[] = {
    {"put_new", "home/new", false, Surface::Http,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/kept", "kept"), http::status::created);
     },
     [](WorldHarness& harness) {
       return answer_of(
           harness.put("home/new", "fresh", {{"Content-Type", "text/plain"}, {"X-Custom", "1"}}));
     }},
    {"put_existing", "home/a", false, Surface::Http,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/a", "old body", {{"X-Custom", "old"}}),
                     http::status::created);
     },
     [](WorldHarness& harness) {
       return answer_of(harness.put("home/a", "new body",
                                    {{"Content-Type", "text/plain"}, {"X-Custom", "new"}}));
     }},
    {"post", "home/a", false, Surface::Http,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/a", "old", {{"X-Custom", "kept"}}), http::status::created);
     },
     [](WorldHarness& harness) { return answer_of(harness.post("home/a", "+more")); }},
    {"delete_first", "home/a", true, Surface::Http,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/a", "doomed"), http::status::created);
     },
     [](WorldHarness& harness) { return answer_of(delete_world(harness, "home/a")); }},
    {"delete_with_ledger", "home/a", true, Surface::Http,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/a", "doomed"), http::status::created);
       expect_status(harness.put("home/b", "gone"), http::status::created);
       expect_status(delete_world(harness, "home/b"), http::status::no_content);
     },
     [](WorldHarness& harness) { return answer_of(delete_world(harness, "home/a")); }},
    {"coap_put_new", "home/new", false, Surface::Coap,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/kept", "kept"), http::status::created);
     },
     [](WorldHarness& harness) {
       return answer_of(test_harness::coap_put(harness, "home/new", "fresh"));
     }},
    {"coap_put_existing", "home/a", false, Surface::Coap,
     [](WorldHarness& harness) {
       expect_status(harness.put("home/a", "old body", {{"X-Custom", "old"}}),
                     http::status::created);
     },
     [](WorldHarness& harness) {
       return answer_of(test_harness::coap_put(harness, "home/a", "new body"));
     }},
};

std::optional<DiskWorld> world_in(const DiskView& view, const std::string& world) {
  auto it = view.find(world);
  if (it == view.end()) return std::nullopt;
  return it->second;
}

// The ledger's event types in `view`; none when it has no ledger.
std::vector<std::string> ledger_of(const DiskView& view) {
  // A copy of the ledger world's event types is returned; if the view has no ledger, the list is
  // empty.
  auto ledger = world_in(view, std::string(kDeleteLedgerWorld));
  return ledger ? ledger->event_types : std::vector<std::string>{};
}

std::vector<std::string> with(std::vector<std::string> events,
                              std::initializer_list<const char*> more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

// The answer is the error table's for the fault met, and the disk holds what that answer says.
// False (with failures added) otherwise.
bool outcome_fits(const Operation& op, FaultKind kind, const Answer& out, unsigned clean_code,
                  const DiskView& before, const DiskView& after, const DiskView& now) {
  const std::string_view body = out.body;
  const unsigned status = out.code;
  if (status == clean_code) {
    EXPECT_EQ(now, after) << test_harness::describe(now);
    return now == after;
  }
  const bool full = kind != FaultKind::IoError;
  const bool after_intent = op.deletes && (body == kAfterIntentBody || body == kAfterDeleteBody);
  const Answer failed = full ? full_answer(op.surface) : storage_failure_answer(op.surface);
  const bool answer_ok = after_intent || (status == failed.code && body == failed.body);
  EXPECT_TRUE(answer_ok) << status << " " << body;
  bool state_ok = false;
  // After an intent, everything but the target and the ledger must be unchanged. For example, an
  // old ledger [e] must become [e, delete_intent] when the intent body is returned; the target may
  // stay or be gone.
  if (!after_intent) {
    state_ok = now == before;
  } else {
    const std::vector<std::string> ledger = ledger_of(now);
    const std::vector<std::string> old_ledger = ledger_of(before);
    const std::string target = op.target;
    DiskView rest = now;
    rest.erase(target);
    rest.erase(std::string(kDeleteLedgerWorld));
    DiskView old_rest = before;
    old_rest.erase(target);
    old_rest.erase(std::string(kDeleteLedgerWorld));
    state_ok = rest == old_rest;
    if (body == kAfterIntentBody) {
      state_ok &= ledger == with(old_ledger, {"delete_intent"});
      state_ok &= world_in(now, target) == world_in(before, target) || !world_in(now, target);
    } else {
      // After "delete succeeded", the target must be gone and the ledger must end in
      // delete_intent, optionally followed by delete_commit_failed.
      state_ok &= ledger == with(old_ledger, {"delete_intent"}) ||
                  ledger == with(old_ledger, {"delete_intent", "delete_commit_failed"});
      state_ok &= !world_in(now, target);
    }
  }
  EXPECT_TRUE(state_ok) << status << " " << body << "\nnow:    " << test_harness::describe(now)
                        << "\nbefore: " << test_harness::describe(before);
  return answer_ok && state_ok;
}

struct SweepCase {
  std::size_t operation;
  FaultKind kind;
  bool lasting;
};

// Spaces and slashes become underscores so each parameter name uses only letters, digits and
// underscores, as gtest requires.
std::string case_name(const ::testing::TestParamInfo<SweepCase>& info) {
  std::string name = std::string(kOperations[info.param.operation].name) + "_" +
                     test_support::fault_kind_name(info.param.kind) +
                     (info.param.lasting ? "_lasting" : "");
  for (char& c : name) {
    if (c == ' ' || c == '/') c = '_';
  }
  return name;
}

class StorageFaultSweep : public ::testing::TestWithParam<SweepCase> {};

// First a clean run counts the operation's storage calls. Then, for each call n, a fresh harness
// repeats the setup and runs the operation with only call n failing. It checks the answer, the
// disk, the engine's counters, and a restart.
TEST_P(StorageFaultSweep, EveryCallFailingLeavesTheOldOrTheNewState) {
  const SweepCase& sweep = GetParam();
  const Operation& op = kOperations[sweep.operation];
  // One FailingVfs serves every harness created in this test, so it must be armed and disarmed
  // around each run.
  FailingVfs vfs;

  // The clean run: the states before and after, the answer and the number of calls.
  DiskView before;
  DiskView after;
  unsigned clean_code = 0;
  int calls = 0;
  {
    WorldHarness harness(harness_options());
    op.setup(harness);
    before = test_harness::read_disk(harness.data_root());
    // Counting starts after setup and stops before the disk is read, so only the operation's own
    // calls are counted.
    vfs.count_calls();
    clean_code = op.run(harness).code;
    calls = vfs.calls();
    vfs.disarm();
    after = test_harness::read_disk(harness.data_root());
  }
  ASSERT_GT(calls, 0);
  ASSERT_NE(before, after);

  int mismatches = 0;
  int failed_answers = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(std::string(op.name) + ", " + test_support::fault_kind_name(sweep.kind) +
                 " at call " + std::to_string(n) + " of " + std::to_string(calls));
    WorldHarness harness(harness_options());
    op.setup(harness);
    // Arming comes after setup, so the setup calls never fail and the nth counted call matches the
    // clean run's nth call.
    vfs.arm_nth({n, sweep.kind, sweep.lasting});
    const Answer out = op.run(harness);
    vfs.disarm();
    if (out.code != clean_code) ++failed_answers;
    const DiskView now = test_harness::read_disk(harness.data_root());
    bool fits = outcome_fits(op, sweep.kind, out, clean_code, before, after, now);
    // A disk that fits is not enough: the engine's counters must agree with it too.
    fits &= test_harness::engine_agrees_with_disk(harness, now);
    try {
      // A restart must neither refuse nor change the disk, and the reopened engine must agree with
      // what it finds.
      harness.reopen(harness_options());
      const DiskView restarted = test_harness::read_disk(harness.data_root());
      EXPECT_EQ(restarted, now) << test_harness::describe(restarted);
      fits &= restarted == now;
      fits &= test_harness::engine_agrees_with_disk(harness, restarted);
    } catch (const std::exception& refused) {
      ADD_FAILURE() << "restart refused: " << refused.what();
      fits = false;
    }
    if (!fits) ++mismatches;
  }
  // Figures are printed rather than asserted; any failures were already recorded by the EXPECTs
  // above.
  std::printf("[ figures  ] %s, %s%s: %d injection points, %d failed answers, %d mismatches\n",
              op.name, test_support::fault_kind_name(sweep.kind), sweep.lasting ? " (lasting)" : "",
              calls, failed_answers, mismatches);
}

// CI tries a full disk and an I/O error at every call; the long sweep adds short writes and a
// disk that stays full.
std::vector<SweepCase> sweep_cases() {
  // Every operation gets a full-disk and an I/O-error case. Short writes and the lasting full disk
  // are added only when long_sweep is on.
  std::vector<SweepCase> cases;
  for (std::size_t op = 0; op < std::size(kOperations); ++op) {
    cases.push_back({op, FaultKind::DiskFull, false});
    cases.push_back({op, FaultKind::IoError, false});
    if (test_harness::long_sweep()) {
      cases.push_back({op, FaultKind::ShortWrite, false});
      cases.push_back({op, FaultKind::DiskFull, true});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, StorageFaultSweep, ::testing::ValuesIn(sweep_cases()),
                         case_name);

// Start-up over a data root with worlds, a ledger and a creation cut short: it either serves or
// refuses with a storage error, changes no world, and the next start serves and verifies.
TEST(StorageFaultStartup, EveryCallFailingEitherServesOrRefusesAndTheNextStartServes) {
  // For each fault kind, a data root is built with a post, a deleted world and its ledger.
  // Start-up is then run once per counted storage call with that call failing.
  FailingVfs vfs;
  for (FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
    WorldHarness harness(harness_options());
    expect_status(harness.put("home/a", "a", {{"X-Custom", "1"}}), http::status::created);
    expect_status(harness.post("home/a", "+a"), http::status::ok);
    expect_status(harness.put("home/b", "b"), http::status::created);
    expect_status(delete_world(harness, "home/b"), http::status::no_content);
    harness.close();
    // `before` is read before the leftover creation directory exists, and every attempt must leave
    // the disk equal to it.
    const DiskView before = test_harness::read_disk(harness.data_root());
    const auto leftover = harness.data_root() / kCreationDirName / "home%2Fhalf";

    std::filesystem::create_directories(leftover);
    vfs.count_calls();
    harness.open(harness_options());
    // This is the number of storage calls one clean start makes, with the leftover present.
    const int calls = vfs.calls();
    vfs.disarm();
    harness.close();
    ASSERT_GT(calls, 0);

    int refused = 0;
    int mismatches = 0;
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(test_support::fault_kind_name(kind)) + " at call " +
                   std::to_string(n) + " of " + std::to_string(calls));
      // The leftover is recreated before each attempt, so every start meets the same cut-short
      // creation.
      std::filesystem::create_directories(leftover);
      vfs.arm_nth({n, kind, false});
      try {
        harness.open(harness_options());
      } catch (const std::exception& error) {
        ++refused;
        const std::string text = error.what();
        // A start may refuse, but only with a start-up storage error.
        EXPECT_TRUE(text.starts_with("startup storage error")) << text;
      }
      vfs.disarm();
      harness.close();
      // Whether or not the failed start refused, the disk must be unchanged, and the next clean
      // start must serve and agree with it.
      bool fits = test_harness::read_disk(harness.data_root()) == before;
      try {
        harness.open(harness_options());
        fits &= test_harness::engine_agrees_with_disk(harness, before);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "restart refused: " << error.what();
        fits = false;
      }
      harness.close();
      EXPECT_TRUE(fits);
      if (!fits) ++mismatches;
    }
    std::printf("[ figures  ] start-up, %s: %d injection points, %d refused, %d mismatches\n",
                test_support::fault_kind_name(kind), calls, refused, mismatches);
  }
}

}  // namespace
}  // namespace quarnel_core::server
