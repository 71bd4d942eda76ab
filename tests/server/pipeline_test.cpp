#include "server/http/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "path.hpp"
#include "server/http/pipeline_trace.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct Call {
  RequestVerb verb;
  std::string world;
  TokenTier tier;
};

class WorldPipelineTest : public ::testing::Test {
 protected:
  void TearDown() override { set_pipeline_trace_enabled(false); }

  Response run(http::verb method, std::string world_param, std::string body = {},
               std::string_view method_text = {}) {
    Request request{method, "/" + world_param, 11};
    if (!method_text.empty()) request.method_string(method_text);
    request.body() = std::move(body);
    WorldPipelineSteps steps;
    steps.grade = [this](const Request&) {
      ++grades;
      return tier;
    };
    steps.handle = [this](RequestVerb verb, const WorldPath& world, TokenTier t, const Request&,
                          PipelineTrace& trace) -> asio::awaitable<HandlerOutcome> {
      calls.push_back({verb, world.str(), t});
      trace_aux(trace, "lock_acquired");
      trace_aux(trace, "quota_check", "used=10 quota=100");
      co_return HandlerOutcome{next_response, next_stage};
    };
    asio::io_context io;
    auto answer = [](asio::awaitable<RoutedResponse> routed) -> asio::awaitable<Response> {
      co_return (co_await std::move(routed)).response;
    };
    auto future = asio::co_spawn(
        io, answer(run_world_pipeline_steps(steps, RequestId{7}, request, std::move(world_param))),
        asio::use_future);
    io.run();
    return future.get();
  }

  Response run_traced(http::verb method, std::string world_param, std::string body,
                      std::vector<std::string>& lines, std::string_view method_text = {}) {
    set_pipeline_trace_enabled(true);
    ::testing::internal::CaptureStderr();
    Response r = run(method, std::move(world_param), std::move(body), method_text);
    std::istringstream in(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return r;
  }

  TokenTier tier = TokenTier::Anon;
  int grades = 0;
  std::vector<Call> calls;
  Response next_response{http::status::created, 11};
  PipelineStage next_stage = PipelineStage::committed_write(http::status::created);
};

TEST(RequestVerb, Names) {
  EXPECT_EQ(request_verb_name(RequestVerb::Get), "Get");
  EXPECT_EQ(request_verb_name(RequestVerb::Head), "Head");
  EXPECT_EQ(request_verb_name(RequestVerb::Put), "Put");
  EXPECT_EQ(request_verb_name(RequestVerb::Post), "Post");
}

TEST_F(WorldPipelineTest, OptionsIsAnsweredWithoutTierPathOrTrace) {
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::options, "a/../b", "body", lines);
  EXPECT_EQ(r.result(), http::status::no_content);
  EXPECT_EQ(r[http::field::allow], "GET, HEAD, PUT, POST, DELETE, OPTIONS");
  EXPECT_EQ(r[http::field::content_length], "0");
  EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body(), "");
  EXPECT_EQ(grades, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(WorldPipelineTest, BadPathsAreRefusedBeforeTheMethodIsLookedAt) {
  static const struct {
    const char* world;
    const char* message;
  } cases[] = {
      {"a/../b", "world path contains dot or encoded-dot segment"},
      {"tmp", "world path is a reserved namespace root"},
      {"var/log", "world path is a reserved namespace root"},
      {"proc/version", "world path is a reserved namespace root"},
  };
  for (const auto& c : cases) {
    Response r = run(http::verb::patch, c.world);
    EXPECT_EQ(r.result(), http::status::bad_request) << c.world;
    EXPECT_EQ(r.body(), std::string("bad request: ") + c.message + "\n") << c.world;
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(grades, 4);
  EXPECT_TRUE(calls.empty());
}

TEST_F(WorldPipelineTest, MethodsOutsideTheFiveGet405WithAllow) {
  static const struct {
    http::verb method;
    const char* text;  // the method as sent, for one the library does not know
  } cases[] = {
      {http::verb::patch, ""},
      {http::verb::connect, ""},
      {http::verb::unknown, "FROB"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(http::to_string(c.method)) + c.text;
    Response r = run(c.method, "tmp/x", "", c.text);
    EXPECT_EQ(r.result(), http::status::method_not_allowed) << label;
    EXPECT_EQ(r.body(), "method not allowed\n") << label;
    EXPECT_EQ(r[http::field::allow], "GET, HEAD, PUT, POST, DELETE, OPTIONS") << label;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(WorldPipelineTest, RefusedMethodIsTracedUpToErrorAndDone) {
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::patch, "tmp/x", "", lines);
  EXPECT_EQ(r.result(), http::status::method_not_allowed);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[req-7   \+ *[0-9]+\.[0-9]{3}ms\] Received       PATCH tmp/x 0B)"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\[req-7   \+.*ms\] Authenticated  tier=Anon)"));
  EXPECT_THAT(lines[2], MatchesRegex(R"(\[req-7   \+.*ms\] PathValidated  world=tmp/x)"));
  EXPECT_THAT(
      lines[3],
      MatchesRegex(
          R"(\[req-7   \+.*ms\] Error          status=405 Method Not Allowed reason=MethodNotAllowed)"));
  EXPECT_THAT(
      lines[4],
      MatchesRegex(
          R"(\[req-7   \+.*ms\] Done           status=405 Method Not Allowed total=[0-9]+\.[0-9]{3}ms)"));
}

TEST_F(WorldPipelineTest, DispatchesVerbWorldAndTierAndTracesEveryStage) {
  tier = TokenTier::Write;
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::put, "notes", "hello", lines);
  EXPECT_EQ(r.result(), http::status::created);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, RequestVerb::Put);
  EXPECT_EQ(calls[0].world, "home/notes");
  EXPECT_EQ(calls[0].tier, TokenTier::Write);
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const auto& line : lines) texts.push_back(line.substr(line.find("ms] ") + 4));
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "Received       PUT notes 5B");
  EXPECT_EQ(texts[1], "Authenticated  tier=Write");
  EXPECT_EQ(texts[2], "PathValidated  world=home/notes");
  EXPECT_EQ(texts[3], "Dispatched     verb=Put");
  EXPECT_EQ(texts[4], "  aux            lock_acquired");
  EXPECT_EQ(texts[5], "  aux            quota_check used=10 quota=100");
  EXPECT_EQ(texts[6], "CommittedWrite status=201 Created");
  EXPECT_THAT(texts[7],
              MatchesRegex(R"(Done           status=201 Created total=[0-9]+\.[0-9]{3}ms)"));
}

TEST_F(WorldPipelineTest, DoneTotalEqualsItsPrefix) {
  std::vector<std::string> lines;
  run_traced(http::verb::put, "tmp/x", "", lines);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines.back(), m, std::regex(R"(\[req-7   \+ *([0-9.]+)ms\] Done .* total=([0-9.]+)ms)")));
  EXPECT_EQ(m[1].str(), m[2].str());
}

TEST_F(WorldPipelineTest, HandlerRefusalPrintsErrorThenDone) {
  next_response = Response{http::status::unauthorized, 11};
  next_stage =
      PipelineStage::failed(http::status::unauthorized, PipelineError::auth(AuthNeed::Read));
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::get, "notes", "", lines);
  EXPECT_EQ(r.result(), http::status::unauthorized);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2],
              ::testing::HasSubstr("Error          status=401 Unauthorized reason=Auth(Read)"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("Done           status=401 Unauthorized"));
}

TEST_F(WorldPipelineTest, ReadsAreExecutedReads) {
  next_response = Response{http::status::ok, 11};
  next_stage = PipelineStage::executed_read(http::status::ok);
  std::vector<std::string> lines;
  run_traced(http::verb::head, "tmp/x", "", lines);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, RequestVerb::Head);
  EXPECT_THAT(lines[lines.size() - 2], ::testing::HasSubstr("ExecutedRead   status=200 OK"));
}

TEST_F(WorldPipelineTest, NothingIsPrintedWithTheTraceOff) {
  ::testing::internal::CaptureStderr();
  Response r = run(http::verb::patch, "tmp/x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.result(), http::status::method_not_allowed);
}

}  // namespace
}  // namespace quarnel_core::server
