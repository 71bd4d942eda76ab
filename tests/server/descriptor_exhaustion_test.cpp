// Requests whose storage step finds no file descriptor free: every surface that touches storage
// answers 503 with Retry-After: 1 (never 500), and the refusals are reported on standard error at
// most once a second, with their count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client_stays.hpp"
#include "coap_put.hpp"
#include "descriptor_fill.hpp"
#include "failing_vfs.hpp"
#include "run_coro.hpp"
#include "server/coap/serve.hpp"
#include "server/descriptor_refusals.hpp"
#include "server/http/proc.hpp"
#include "server/http/route.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::HarnessOptions;
using test_harness::WorldHarness;
using test_support::DescriptorFill;

struct Answer {
  unsigned status = 0;
  std::string retry_after;
  std::string body;
};

Answer answer_of(const Response& response, std::string_view body) {
  return {response.result_int(), std::string(response[http::field::retry_after]),
          std::string(body)};
}

Answer answer_of(const HandlerOutcome& out) { return answer_of(out.response, out.body()); }

TEST(DescriptorExhaustion, EveryStorageRequestAnswers503WithRetryAfter) {
  HarnessOptions options;
  options.blocking_pool = true;
  WorldHarness harness(options);
  ASSERT_EQ(harness.put("home/a", "alpha").response.result_int(), 201u);
  ASSERT_EQ(harness.put("home/b", "beta").response.result_int(), 201u);
  // Opened again, the engine keeps no connection that it could give up to make room.
  harness.reopen(options);
  ASSERT_EQ(harness.get("tmp/warm").response.result_int(), 404u);  // the event loop is built

  test_support::ClientStays client;
  auto proc = [&harness, &client](RouteHandler row, std::string param = {}) {
    Request request{http::verb::get, "/", 11};
    Response response = test_support::run_coro(
        harness.io(), serve_proc_route(harness.app(), row, request, std::move(param), client));
    return answer_of(response, response.body());
  };
  const std::vector<std::pair<std::string, std::function<Answer()>>> cases = {
      {"GET", [&] { return answer_of(harness.get("home/a")); }},
      {"HEAD", [&] { return answer_of(harness.head("home/a")); }},
      {"PUT", [&] { return answer_of(harness.put("home/a", "new")); }},
      {"PUT new world", [&] { return answer_of(harness.put("home/c", "new")); }},
      {"POST", [&] { return answer_of(harness.post("home/b", "more")); }},
      {"DELETE",
       [&] {
         return answer_of(harness.request(RequestVerb::Delete, "home/b", TokenTier::Approve));
       }},
      {"/proc/worlds", [&] { return proc(RouteHandler::ProcWorlds); }},
      {"/proc/du", [&] { return proc(RouteHandler::ProcDu); }},
      {"/proc/audit", [&] { return proc(RouteHandler::ProcAuditVerify, "home/a/verify"); }},
  };
  std::vector<Answer> answers;
  {
    DescriptorFill fill;
    for (const auto& [name, run] : cases) answers.push_back(run());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(answers[i].status, 503u) << answers[i].body;
    EXPECT_EQ(answers[i].retry_after, "1");
    if (cases[i].first != "HEAD") {
      EXPECT_EQ(answers[i].body, kOutOfDescriptorsText);
    }
  }
  // With descriptors free again every world is as it was.
  EXPECT_EQ(harness.get("home/a").body(), "alpha");
  EXPECT_EQ(harness.get("home/b").body(), "beta");
  EXPECT_EQ(harness.get("home/c").response.result_int(), 404u);
}

// One request of one surface, run over a data root that holds "home/a" (body "alpha") and
// "home/b" (body "beta"). `code` is an HTTP status or a CoAP code byte.
struct SurfaceAnswer {
  unsigned code = 0;
  std::string retry_after;
  std::string body;
};

SurfaceAnswer answer_of(const test_harness::CoapAnswer& answer) {
  return {answer.code, "", answer.payload};
}

struct SurfaceCase {
  const char* name;
  unsigned success;  // the answer when nothing fails
  bool coap;
  SurfaceAnswer (*run)(WorldHarness&);
  // The world the request reads or writes, with the bodies it may hold after a refusal.
  const char* world;
  std::vector<std::string> bodies_after_refusal;  // empty: absent
};

SurfaceAnswer proc_answer(WorldHarness& harness, RouteHandler row, std::string param = {}) {
  test_support::ClientStays client;
  Request request{http::verb::get, "/", 11};
  Response response = test_support::run_coro(
      harness.io(), serve_proc_route(harness.app(), row, request, std::move(param), client));
  return {response.result_int(), std::string(response[http::field::retry_after]),
          std::string(response.body())};
}

SurfaceAnswer http_answer(const HandlerOutcome& out) {
  const Answer answer = answer_of(out);
  return {answer.status, answer.retry_after, answer.body};
}

const std::string kDeletedWithoutCommitRecord =
    "internal error: delete succeeded but audit commit failed\n";

const unsigned kCoapContent = static_cast<unsigned>(CoapCode::Content);
const unsigned kCoapChanged = static_cast<unsigned>(CoapCode::Changed);
const unsigned kCoapUnavailable = static_cast<unsigned>(CoapCode::ServiceUnavailable);

const std::vector<SurfaceCase>& surface_cases() {
  static const std::vector<SurfaceCase> cases = {
      {"GET",
       200,
       false,
       [](WorldHarness& h) { return http_answer(h.get("home/a")); },
       "home/a",
       {"alpha"}},
      {"HEAD",
       200,
       false,
       [](WorldHarness& h) { return http_answer(h.head("home/a")); },
       "home/a",
       {"alpha"}},
      {"PUT",
       200,
       false,
       [](WorldHarness& h) { return http_answer(h.put("home/a", "new")); },
       "home/a",
       {"alpha", "new"}},
      {"PUT new world",
       201,
       false,
       [](WorldHarness& h) { return http_answer(h.put("home/c", "new")); },
       "home/c",
       {}},
      {"POST",
       200,
       false,
       [](WorldHarness& h) { return http_answer(h.post("home/a", "+")); },
       "home/a",
       {"alpha", "alpha+"}},
      {"DELETE",
       204,
       false,
       [](WorldHarness& h) {
         return http_answer(h.request(RequestVerb::Delete, "home/a", TokenTier::Approve));
       },
       "home/a",
       {"alpha"}},
      {"audit verify",
       200,
       false,
       [](WorldHarness& h) {
         return proc_answer(h, RouteHandler::ProcAuditVerify, "home/a/verify");
       },
       "home/a",
       {"alpha"}},
      {"/proc/du",
       200,
       false,
       [](WorldHarness& h) { return proc_answer(h, RouteHandler::ProcDu); },
       "home/a",
       {"alpha"}},
      {"/proc/worlds",
       200,
       false,
       [](WorldHarness& h) { return proc_answer(h, RouteHandler::ProcWorlds); },
       "home/a",
       {"alpha"}},
      {"CoAP GET",
       kCoapContent,
       true,
       [](WorldHarness& h) { return answer_of(test_harness::coap_get(h, "home/a")); },
       "home/a",
       {"alpha"}},
      {"CoAP PUT",
       kCoapChanged,
       true,
       [](WorldHarness& h) { return answer_of(test_harness::coap_put(h, "home/a", "new")); },
       "home/a",
       {"alpha", "new"}},
  };
  return cases;
}

// Every request of every surface with its first, second, ... open failing for want of a
// descriptor (a database, its log, a directory listed, synced or removed), until the request
// opens fewer files than that: each answer is the request's own or 503 with Retry-After (CoAP
// 5.03), never 404 for the world that exists and never 500 (but for a delete that removed the
// world and could not record its commit), and a refused request leaves its
// world as it was or as the request made it. The engine is opened afresh for each step, so that
// no kept connection spares the request its opens.
TEST(DescriptorExhaustion, EveryOpenOfEverySurfaceThatFailsAnswers503) {
  HarnessOptions options;
  options.blocking_pool = true;
  test_support::FailingVfs vfs;
  for (const SurfaceCase& c : surface_cases()) {
    for (const bool lasting : {false, true}) {
      int refused = 0;
      int step = 1;
      for (; step <= 200; ++step) {
        SCOPED_TRACE(std::string(c.name) + (lasting ? ", lasting" : "") + ", open " +
                     std::to_string(step));
        WorldHarness harness(options);
        ASSERT_EQ(harness.put("home/a", "alpha").response.result_int(), 201u);
        ASSERT_EQ(harness.put("home/b", "beta").response.result_int(), 201u);
        harness.reopen(options);
        vfs.arm_nth_open(step, lasting);
        const SurfaceAnswer answer = c.run(harness);
        const bool reached = vfs.opens() >= step;
        vfs.disarm();
        if (!reached) {
          EXPECT_EQ(answer.code, c.success) << answer.body;
          break;
        }
        if (answer.code == c.success) continue;
        // Once a world's files are gone the delete cannot be undone, and one whose commit record
        // then found no descriptor says so rather than inviting a retry.
        if (std::string_view(c.name) == "DELETE" && answer.code == 500 &&
            answer.body == kDeletedWithoutCommitRecord) {
          EXPECT_EQ(harness.get(c.world).response.result_int(), 404u);
          continue;
        }
        ++refused;
        if (c.coap) {
          EXPECT_EQ(answer.code, kCoapUnavailable) << answer.body;
        } else {
          EXPECT_EQ(answer.code, 503u) << answer.body;
          EXPECT_EQ(answer.retry_after, "1");
          if (std::string_view(c.name) != "HEAD") {
            EXPECT_EQ(answer.body, kOutOfDescriptorsText);
          }
        }
        const HandlerOutcome after = harness.get(c.world);
        if (c.bodies_after_refusal.empty()) {
          EXPECT_EQ(after.response.result_int(), 404u) << after.body();
        } else {
          EXPECT_EQ(after.response.result_int(), 200u) << after.body();
          EXPECT_THAT(c.bodies_after_refusal, ::testing::Contains(std::string(after.body())));
        }
      }
      EXPECT_LE(step, 200) << c.name;
      // A single failure may be met by a second try; a lasting one reaches every surface.
      if (lasting) {
        EXPECT_GT(refused, 0) << c.name;
      }
    }
  }
}

TEST(DescriptorExhaustion, CoapAnswers503ForGetAndPut) {
  const CoapErrorAnswer answer = coap_error_answer(EngineErrorKind::Code::OutOfDescriptors);
  EXPECT_EQ(answer.get, CoapCode::ServiceUnavailable);
  EXPECT_EQ(answer.put, CoapCode::ServiceUnavailable);
}

// A clock that moves only when the test moves it.
std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point test_now() { return g_now; }

TEST(DescriptorRefusals, WritesAtMostOneLineASecondWithTheCountSinceTheLast) {
  using namespace std::chrono_literals;
  std::vector<std::string> lines;
  DescriptorRefusals refusals([&lines](std::string_view line) { lines.emplace_back(line); },
                              &test_now);
  g_now = std::chrono::steady_clock::time_point(100s);
  refusals.count_refusal();  // the first is reported at once
  for (int i = 0; i < 4; ++i) {
    g_now += 200ms;
    refusals.count_refusal();
  }
  EXPECT_EQ(lines, std::vector<std::string>{descriptor_refusal_line(1)});
  g_now += 200ms;  // a second after the first line
  refusals.count_refusal();
  g_now += 5s;
  refusals.count_refusal();
  EXPECT_EQ(lines, (std::vector<std::string>{descriptor_refusal_line(1), descriptor_refusal_line(5),
                                             descriptor_refusal_line(1)}));
  EXPECT_EQ(descriptor_refusal_line(5),
            "quarnel-core: out of file descriptors: 5 requests answered 503 since the last such "
            "line; raise the open-file limit (ulimit -n)\n");
}

TEST(DescriptorRefusals, HeldBackRefusalsGetALineASecondLaterOrAtTheStop) {
  using namespace std::chrono_literals;
  std::vector<std::string> lines;
  DescriptorRefusals refusals([&lines](std::string_view line) { lines.emplace_back(line); },
                              &test_now);
  g_now = std::chrono::steady_clock::time_point(100s);
  refusals.write_held_back();
  refusals.write_held_back(/*at_stop=*/true);
  EXPECT_TRUE(lines.empty());  // nothing to report
  refusals.count_refusal();
  g_now += 100ms;
  refusals.count_refusal();
  refusals.count_refusal();
  refusals.write_held_back();  // within the second of the first line
  EXPECT_EQ(lines, std::vector<std::string>{descriptor_refusal_line(1)});
  g_now += 900ms;
  refusals.write_held_back();
  EXPECT_EQ(lines,
            (std::vector<std::string>{descriptor_refusal_line(1), descriptor_refusal_line(2)}));
  refusals.write_held_back();  // reported once only
  g_now += 10ms;
  refusals.count_refusal();  // held back: the last line is 10 ms old
  refusals.write_held_back(/*at_stop=*/true);
  EXPECT_EQ(lines, (std::vector<std::string>{descriptor_refusal_line(1), descriptor_refusal_line(2),
                                             descriptor_refusal_line(1)}));
}

}  // namespace
}  // namespace quarnel_core::server
