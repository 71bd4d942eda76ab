// Requests whose storage step finds no file descriptor free: every surface that touches storage
// answers 503 with Retry-After: 1 (never 500), and the refusals are reported on standard error at
// most once a second, with their count.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client_stays.hpp"
#include "descriptor_fill.hpp"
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
