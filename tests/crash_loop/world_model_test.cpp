// The crash loop's judgement of a restarted world: what it accepts and what it calls a loss or a
// phantom.
#include "world_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnel_core::crash_loop {
namespace {

// Builds a present text/plain state. Its default ETag equals shown's default, so cases differ only
// in the fields they set.
WorldState stored(std::string body, std::uint64_t events, std::string etag = "\"hmac-1\"") {
  return {true, std::move(body), "text/plain", std::move(etag), events};
}

// The observed counterpart of stored. Passing a number makes the event count a verified one.
ObservedWorld shown(std::string body, std::uint64_t events, std::string etag = "\"hmac-1\"",
                    std::string content_type = "text/plain") {
  return {true, std::move(body), std::move(content_type), std::move(etag), events};
}

const ObservedWorld kAbsent{};
// Operations placed in flight. The POST names no content type because apply keeps the stored type
// for a POST.
const Operation kPutB{OpKind::Put, "b", "text/plain"};
const Operation kPostX{OpKind::Post, "x", ""};
const Operation kDelete{OpKind::Delete, "", ""};

// One input to resolve, with the verdict it must give. name labels a failing expectation.
struct Case {
  const char* name;
  WorldRecord record;
  ObservedWorld seen;
  Verdict verdict;
};

// Example, "half a post": a/1 is acknowledged with POST x in flight. Showing a/2 matches neither
// a/1 nor the landed ax/2, so it is a loss. "post made a world": apply leaves the absent world
// absent, so any shown world is a phantom.
TEST(WorldModel, RestartedWorldIsJudgedAgainstAcknowledgedAndInFlightStates) {
  const std::vector<Case> cases = {
      {"acknowledged body", {stored("a", 1), std::nullopt}, shown("a", 1), Verdict::Acknowledged},
      {"acknowledged absence", {WorldState{}, std::nullopt}, kAbsent, Verdict::Acknowledged},
      {"in-flight put not landed", {stored("a", 1), kPutB}, shown("a", 1), Verdict::Acknowledged},
      {"in-flight put landed",
       {stored("a", 1), kPutB},
       shown("b", 2, "\"hmac-2\""),
       Verdict::Landed},
      {"in-flight post landed",
       {stored("a", 3), kPostX},
       shown("ax", 4, "\"hmac-9\""),
       Verdict::Landed},
      {"in-flight delete landed", {stored("a", 1), kDelete}, kAbsent, Verdict::Landed},
      {"in-flight first put landed",
       {WorldState{}, kPutB},
       shown("b", 1, "\"hmac-7\""),
       Verdict::Landed},
      {"acknowledged put lost", {stored("a", 2), std::nullopt}, shown("old", 1), Verdict::Lost},
      {"acknowledged world gone", {stored("a", 1), std::nullopt}, kAbsent, Verdict::Lost},
      {"acknowledged post lost", {stored("ax", 2), std::nullopt}, shown("a", 1), Verdict::Lost},
      {"half a post", {stored("a", 1), kPostX}, shown("a", 2), Verdict::Lost},
      {"torn body", {stored("a", 1), kPutB}, shown("", 2), Verdict::Lost},
      {"other etag", {stored("a", 1), std::nullopt}, shown("a", 1, "\"hmac-2\""), Verdict::Lost},
      {"event lost", {stored("a", 2), std::nullopt}, shown("a", 1), Verdict::Lost},
      {"chain not verified",
       {stored("a", 1), std::nullopt},
       {true, "a", "text/plain", "\"hmac-1\"", std::nullopt},
       Verdict::Lost},
      {"content type lost",
       {stored("a", 1), std::nullopt},
       shown("a", 1, "\"hmac-1\"", "x/y"),
       Verdict::Lost},
      {"deleted world back", {WorldState{}, std::nullopt}, shown("a", 1), Verdict::Phantom},
      {"post made a world", {WorldState{}, kPostX}, shown("x", 1), Verdict::Phantom},
      {"delete made a world", {WorldState{}, kDelete}, shown("a", 1), Verdict::Phantom},
  };
  // The name is streamed into each expectation so a failure points at its case.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.record, c.seen).verdict, c.verdict) << c.name;
  }
}

TEST(WorldModel, OperationsMoveTheStateAndGiveTheirStatus) {
  const WorldState absent;
  const WorldState a = stored("a", 2);
  EXPECT_EQ(expected_status(absent, kPutB), 201u);
  EXPECT_EQ(expected_status(a, kPutB), 200u);
  EXPECT_EQ(expected_status(absent, kPostX), 404u);
  EXPECT_EQ(expected_status(a, kPostX), 200u);
  EXPECT_EQ(expected_status(absent, kDelete), 404u);
  EXPECT_EQ(expected_status(a, kDelete), 204u);

  // A first PUT starts the chain at one event, and a PUT on a world with 2 events makes 3.
  EXPECT_EQ(apply(absent, kPutB).events, 1u);
  EXPECT_EQ(apply(a, kPutB).events, 3u);
  EXPECT_EQ(apply(a, kPostX).body, "ax");
  // A POST keeps the stored content type and, like a PUT, leaves the ETag unknown.
  EXPECT_EQ(apply(a, kPostX).content_type, "text/plain");
  EXPECT_TRUE(apply(a, kPostX).etag.empty());
  EXPECT_FALSE(apply(absent, kPostX).present);
  EXPECT_FALSE(apply(a, kDelete).present);
}

// The in-flight PUT is dropped, and the shown body, ETag and count become the acknowledged state.
TEST(WorldModel, SettlingMakesTheShownStateTheAcknowledgedOne) {
  WorldRecord record{stored("a", 1), kPutB};
  settle(record, shown("b", 2, "\"hmac-2\""));
  EXPECT_FALSE(record.in_flight);
  EXPECT_EQ(record.acknowledged.body, "b");
  EXPECT_EQ(record.acknowledged.etag, "\"hmac-2\"");
  EXPECT_EQ(record.acknowledged.events, 2u);
  // Settling on an absent world resets the acknowledged state to absent.
  settle(record, kAbsent);
  EXPECT_FALSE(record.acknowledged.present);
}

// Builds a shared PUT from its start tick and, when it was answered, its acknowledgement tick.
SharedPut put(std::string body, std::uint64_t started, std::optional<std::uint64_t> acknowledged) {
  return {std::move(body), started, acknowledged};
}

struct SharedCase {
  const char* name;
  SharedRecord record;
  ObservedWorld seen;
  Verdict verdict;
};

// With base 3, the acknowledged p, q and r, and the unanswered s, 6 or 7 events are allowed. r or
// s may show. q may not, because r started at 7 after q's answer at 6.
TEST(WorldModel, SharedWorldShowsAPutNoAcknowledgedLaterPutReplaced) {
  // p overlaps q; r starts after p was acknowledged; s never got an answer.
  const std::vector<SharedPut> puts = {put("p", 1, 5), put("q", 2, 6), put("r", 7, 9),
                                       put("s", 8, std::nullopt)};
  // Every case but the last four judges this one record: "old" with 3 events, followed by the four
  // PUTs.
  const SharedRecord before{stored("old", 3), puts};
  // "overlapping puts either way": q started at 2, before p's answer at 5, so showing p with 2
  // events is accepted. "still absent": an unanswered PUT need not have landed.
  const std::vector<SharedCase> cases = {
      {"latest acknowledged", before, shown("r", 6), Verdict::Acknowledged},
      {"in flight landed last", before, shown("s", 7), Verdict::Landed},
      {"replaced by a later put", before, shown("q", 6), Verdict::Lost},
      {"old body back", before, shown("old", 6), Verdict::Lost},
      {"an acknowledged event missing", before, shown("r", 5), Verdict::Lost},
      {"more events than puts", before, shown("r", 8), Verdict::Lost},
      {"gone", before, kAbsent, Verdict::Lost},
      {"body nobody sent", before, shown("z", 6), Verdict::Lost},
      {"overlapping puts either way",
       {WorldState{}, {put("p", 1, 5), put("q", 2, 6)}},
       shown("p", 2),
       Verdict::Acknowledged},
      {"untouched", {stored("old", 3), {}}, shown("old", 3), Verdict::Acknowledged},
      {"never written", {WorldState{}, {}}, shown("z", 1), Verdict::Phantom},
      {"still absent", {WorldState{}, {put("s", 1, std::nullopt)}}, kAbsent, Verdict::Acknowledged},
  };
  // Each shared case is judged on its own record and labelled by name.
  for (const SharedCase& c : cases) {
    EXPECT_EQ(resolve_shared(c.record, c.seen).verdict, c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace quarnel_core::crash_loop
