/*
 * Drives the world pipeline through its step hooks with fakes and checks both its answers and its
 * stderr trace. Each fixture run sends a request whose target is the world parameter and wires
 * grade, admit and handle hooks that record what they receive and return values the test set
 * beforehand. It then runs the pipeline to completion on a fresh io_context and unwraps the
 * response. Together the tests pin the order of checks: OPTIONS first, then grading, path
 * validation, the method, the access check for writes, body collection for writes only, and
 * finally the handler.
 */
#include "server/http/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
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

// A body that stays where it is until the pipeline collects it; each collection is counted.
class FakeBody final : public BodyCollector {
 public:
  explicit FakeBody(std::string bytes) : bytes_(std::move(bytes)) {}

  // An empty string stands for a request with no body.
  bool has_no_body() const override { return bytes_.empty(); }
  // Reports the full size before any collection, as a declared length would.
  std::optional<std::uint64_t> announced_length() const override { return bytes_.size(); }
  asio::awaitable<void> client_gone() override { co_return; }
  // The count rises before the limit is checked, so a refused oversize body still counts as one
  // collection. The limit is inclusive: exactly limit bytes pass, and one more gives TooLarge.
  asio::awaitable<Result<std::string, BodyError>> collect(std::uint64_t limit) override {
    ++collections;
    if (bytes_.size() > limit) co_return Err{BodyError{BodyError::Kind::TooLarge, {}}};
    co_return std::move(bytes_);
  }

  int collections = 0;

 private:
  std::string bytes_;
};

// What a hook received; world holds WorldPath::str(), so it shows the resolved form, for example
// home/notes for the parameter notes.
struct Call {
  RequestVerb verb;
  std::string world;
  TokenTier tier;
};

class WorldPipelineTest : public ::testing::Test {
 protected:
  // The trace switch is set through a free function and outlives the fixture, so it is switched
  // off after each test, leaving later tests untraced.
  void TearDown() override { set_pipeline_trace_enabled(false); }

  Response run(http::verb method, std::string world_param, std::string body = {},
               std::string_view method_text = {}) {
    // The target is "/" plus the world parameter. A non-empty method_text overrides the method
    // string, so a verb the library does not know can carry text such as FROB.
    Request request{method, "/" + world_param, 11};
    if (!method_text.empty()) request.method_string(method_text);
    FakeBody unread(std::move(body));
    WorldPipelineSteps steps;
    // Counts each grading and hands back whatever tier the test set.
    steps.grade = [this](const Request&) {
      ++grades;
      return tier;
    };
    // Records each access check. Returning an empty optional lets the write go on, while a set
    // admit_refusal stops it with that outcome.
    steps.admit = [this](RequestVerb verb, const WorldPath& world, TokenTier t,
                         const Request&) -> std::optional<HandlerOutcome> {
      admitted.push_back({verb, world.str(), t});
      return admit_refusal;
    };
    steps.body_cap = body_cap;
    // Records what the handler saw, including the body, which stays empty unless the pipeline
    // collected it. The two aux lines show up indented in the trace between Dispatched and the
    // handler's stage.
    steps.handle = [this](RequestVerb verb, const WorldPath& world, TokenTier t, const Request& r,
                          PipelineTrace& trace) -> asio::awaitable<HandlerOutcome> {
      calls.push_back({verb, world.str(), t});
      bodies.push_back(r.body());
      trace_aux(trace, "lock_acquired");
      trace_aux(trace, "quota_check", "used=10 quota=100");
      co_return HandlerOutcome{next_response, next_stage};
    };
    asio::io_context io;
    auto answer = [](asio::awaitable<RoutedResponse> routed) -> asio::awaitable<Response> {
      co_return (co_await std::move(routed)).response;
    };
    auto future = asio::co_spawn(io,
                                 answer(run_world_pipeline_steps(steps, RequestId{7}, request,
                                                                 std::move(world_param), unread)),
                                 asio::use_future);
    io.run();
    // Accumulates across runs, so a test looping over cases must reset it itself.
    collections += unread.collections;
    return future.get();
  }

  Response run_traced(http::verb method, std::string world_param, std::string body,
                      std::vector<std::string>& lines, std::string_view method_text = {}) {
    // Switched on before stderr capture starts, so every stage line lands in lines.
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
  std::vector<Call> admitted;
  std::vector<std::string> bodies;  // as each handler call saw it
  int collections = 0;
  // Empty means the access check admits the write.
  std::optional<HandlerOutcome> admit_refusal;
  std::uint64_t body_cap = 1024;
  // By default the handler answers 201 with a committed-write stage, so a 201 answer means the
  // handler was reached.
  Response next_response{http::status::created, 11};
  PipelineStage next_stage = PipelineStage::committed_write(http::status::created);
};

TEST(RequestVerb, Names) {
  EXPECT_EQ(request_verb_name(RequestVerb::Get), "Get");
  EXPECT_EQ(request_verb_name(RequestVerb::Head), "Head");
  EXPECT_EQ(request_verb_name(RequestVerb::Put), "Put");
  EXPECT_EQ(request_verb_name(RequestVerb::Post), "Post");
}

// OPTIONS gets 204 with the six-method Allow list even for the invalid path a/../b. It runs no
// grading and prints nothing, even with the trace on.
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

// PATCH is sent with each bad path, and every one gets 400 rather than 405, so the path is checked
// before the method. grades reaching 4 shows grading ran before each path refusal.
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
    // The body is "bad request: " followed by the validator's message and a newline. tmp/x is
    // accepted in other tests, so only some paths under tmp are refused.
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
    // Joins the library's name for the verb with the text sent, so each case is distinct in
    // failure output.
    const std::string label = std::string(http::to_string(c.method)) + c.text;
    // tmp/x passes path validation, so any refusal here comes from the method check.
    Response r = run(c.method, "tmp/x", "", c.text);
    EXPECT_EQ(r.result(), http::status::method_not_allowed) << label;
    EXPECT_EQ(r.body(), "method not allowed\n") << label;
    EXPECT_EQ(r[http::field::allow], "GET, HEAD, PUT, POST, DELETE, OPTIONS") << label;
  }
  EXPECT_TRUE(calls.empty());
}

// Each trace line starts with the request id and the time since the start in milliseconds with
// three decimals, then a stage name padded to a fixed column. Received shows the method as sent,
// the raw world parameter and the body size. A refused method produces no Dispatched line.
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

// The bare name notes resolves to home/notes for both the handler and PathValidated, while
// Received keeps the raw parameter and reports the 5 collected bytes.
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
  // Drops the id and timestamp prefix, leaving the stage text that follows "ms] ".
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

// The timestamp prefix of the Done line and its total must print identically.
TEST_F(WorldPipelineTest, DoneTotalEqualsItsPrefix) {
  std::vector<std::string> lines;
  run_traced(http::verb::put, "tmp/x", "", lines);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines.back(), m, std::regex(R"(\[req-7   \+ *([0-9.]+)ms\] Done .* total=([0-9.]+)ms)")));
  EXPECT_EQ(m[1].str(), m[2].str());
}

// A handler outcome with a failed stage prints Error, with the reason rendered as Auth(Read), just
// before Done.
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

// An executed-read stage prints ExecutedRead just before Done.
TEST_F(WorldPipelineTest, ReadsAreExecutedReads) {
  next_response = Response{http::status::ok, 11};
  next_stage = PipelineStage::executed_read(http::status::ok);
  std::vector<std::string> lines;
  run_traced(http::verb::head, "tmp/x", "", lines);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, RequestVerb::Head);
  EXPECT_THAT(lines[lines.size() - 2], ::testing::HasSubstr("ExecutedRead   status=200 OK"));
}

// Every case sends hello. GET, HEAD and DELETE reach the handler but see an empty body because
// only PUT and POST collect. A write the access check refuses gets that check's 401 and is never
// handled.
TEST_F(WorldPipelineTest, OnlyAWriteThatPassedEveryCheckHasItsBodyCollected) {
  const HandlerOutcome unauthorized = refused_with(Response{http::status::unauthorized, 11},
                                                   PipelineError::auth(AuthNeed::WriteApprove));
  const struct Case {
    const char* name;
    http::verb method;
    const char* world;
    bool refused_by_admit;
    bool collected;
    http::status status;
  } cases[] = {
      {"PUT", http::verb::put, "notes", false, true, http::status::created},
      {"POST", http::verb::post, "notes", false, true, http::status::created},
      {"PUT refused by its access check", http::verb::put, "etc/x", true, false,
       http::status::unauthorized},
      {"POST refused by its access check", http::verb::post, "etc/x", true, false,
       http::status::unauthorized},
      {"PUT to a bad path", http::verb::put, "a/../b", false, false, http::status::bad_request},
      {"a method no world takes", http::verb::patch, "notes", false, false,
       http::status::method_not_allowed},
      {"GET", http::verb::get, "notes", false, false, http::status::created},
      {"HEAD", http::verb::head, "notes", false, false, http::status::created},
      {"DELETE", http::verb::delete_, "notes", false, false, http::status::created},
      {"OPTIONS", http::verb::options, "notes", false, false, http::status::no_content},
  };
  tier = TokenTier::Write;
  for (const Case& c : cases) {
    calls.clear();
    bodies.clear();
    collections = 0;
    admit_refusal.reset();
    // Writes refused by admit get a 401 outcome; the etc/x world is not what refuses them, the
    // preset admit_refusal is.
    if (c.refused_by_admit) admit_refusal.emplace(unauthorized);
    Response r = run(c.method, c.world, "hello");
    EXPECT_EQ(r.result(), c.status) << c.name;
    EXPECT_EQ(collections, c.collected ? 1 : 0) << c.name;
    // Only the handler answers 201 here, so any other status means the pipeline answered before
    // calling it.
    const bool handled = c.status == http::status::created;
    ASSERT_EQ(calls.size(), handled ? 1u : 0u) << c.name;
    if (handled) {
      EXPECT_EQ(bodies[0], c.collected ? "hello" : "") << c.name;
    }
  }
}

// GET and DELETE are not writes, and the bad-path PUT and the PATCH are stopped earlier, so none
// reach admit. The POST does, carrying the Read tier exactly as graded.
TEST_F(WorldPipelineTest, AccessCheckRunsOnlyForWritesAfterPathAndMethod) {
  tier = TokenTier::Read;
  run(http::verb::get, "notes", "hello");
  run(http::verb::delete_, "notes", "hello");
  run(http::verb::put, "a/../b", "hello");
  run(http::verb::patch, "notes", "hello");
  EXPECT_TRUE(admitted.empty());
  run(http::verb::post, "notes", "hello");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].verb, RequestVerb::Post);
  EXPECT_EQ(admitted[0].world, "home/notes");
  EXPECT_EQ(admitted[0].tier, TokenTier::Read);
}

// The refusal comes from admit, so no handler runs. Its outcome still prints as Error after
// Dispatched, and Received reports 0B because nothing was collected.
TEST_F(WorldPipelineTest, WriteRefusedBeforeItsBodyIsTracedAsItsHandlersRefusal) {
  admit_refusal.emplace(
      refused_with(Response{http::status::unauthorized, 11}, PipelineError::auth(AuthNeed::Write)));
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::put, "notes", "hello", lines);
  EXPECT_EQ(r.result(), http::status::unauthorized);
  EXPECT_TRUE(calls.empty());
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const auto& line : lines) texts.push_back(line.substr(line.find("ms] ") + 4));
  ASSERT_EQ(texts.size(), 6u);
  // The body was never read: the stage carries none.
  EXPECT_EQ(texts[0], "Received       PUT notes 0B");
  EXPECT_EQ(texts[1], "Authenticated  tier=Anon");
  EXPECT_EQ(texts[2], "PathValidated  world=home/notes");
  EXPECT_EQ(texts[3], "Dispatched     verb=Put");
  EXPECT_EQ(texts[4], "Error          status=401 Unauthorized reason=Auth(Write)");
  EXPECT_THAT(texts[5], MatchesRegex(R"(Done           status=401 Unauthorized total=.*)"));
}

TEST_F(WorldPipelineTest, BodyOverTheCapIsRefusedBeforeAnyStageIsTraced) {
  // A cap of 4 against the 5-byte body makes the collection fail with TooLarge, which the pipeline
  // answers with 413. Not even the Received line is printed.
  body_cap = 4;
  std::vector<std::string> lines;
  Response r = run_traced(http::verb::post, "notes", "hello", lines);
  EXPECT_EQ(r.result(), http::status::payload_too_large);
  EXPECT_EQ(r.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(lines.empty());
}

// The trace stays off here, so even a refused request leaves stderr empty.
TEST_F(WorldPipelineTest, NothingIsPrintedWithTheTraceOff) {
  ::testing::internal::CaptureStderr();
  Response r = run(http::verb::patch, "tmp/x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.result(), http::status::method_not_allowed);
}

}  // namespace
}  // namespace quarnel_core::server
