#include "server/http/world_delete.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "engine_ops.hpp"
#include "read_cache.hpp"
#include "server/descriptor_refusals.hpp"
#include "state.hpp"
#include "world_fixture.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::HarnessOptions;
using test_harness::WorldHarness;
using Code = PipelineError::Code;

HarnessOptions with_pool() {
  HarnessOptions options;
  options.blocking_pool = true;
  return options;
}

HandlerOutcome delete_world(WorldHarness& harness, std::string_view world,
                            TokenTier tier = TokenTier::Approve,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            bool trace = false) {
  return harness.request(RequestVerb::Delete, world, tier, {}, headers, trace);
}

TEST(DeleteErrorTable, EveryRowByTheStepReached) {
  using Step = DeleteStep;
  const EngineErrorKind busy = EngineErrorKind::storage_busy();
  const EngineErrorKind full = EngineErrorKind::storage_full();
  const EngineErrorKind descriptors = EngineErrorKind::out_of_descriptors();
  const EngineErrorKind storage = EngineErrorKind::storage();
  const EngineErrorKind internal = EngineErrorKind::internal("sqlite worker failed");
  const std::string after_intent = "internal error: delete failed after audit intent\n";
  const std::string after_delete = "internal error: delete succeeded but audit commit failed\n";
  const std::string busy_text = "storage temporarily unavailable: database busy\n";
  const struct {
    EngineErrorKind error;
    Step step;
    unsigned status;
    std::string body;
    PipelineError reason;
  } rows[] = {
      {EngineErrorKind::unauthorized(AuthNeed::Delete), Step::Started, 401,
       "auth required: delete requires token; system worlds need approve token\n",
       PipelineError::auth(AuthNeed::Delete)},
      {EngineErrorKind::append_only(), Step::Started, 401,
       "auth required: delete ledger is append-only\n", PipelineError::auth(AuthNeed::Delete)},
      {EngineErrorKind::not_found(), Step::Notified, 404, "world not found\n",
       PipelineError::of(Code::NotFound)},
      {EngineErrorKind::precondition_failed("If-Match requires an existing world"), Step::Started,
       412, "precondition failed: If-Match requires an existing world\n",
       PipelineError::of(Code::PreconditionFailed)},
      {busy, Step::Started, 503, busy_text, PipelineError::of(Code::StorageRead)},
      {EngineErrorKind::shutting_down(), Step::Started, 503, busy_text,
       PipelineError::of(Code::StorageRead)},
      {busy, Step::IntentFailed, 503, busy_text, PipelineError::of(Code::StorageWriteAudit)},
      {descriptors, Step::Started, 503, std::string(kOutOfDescriptorsText),
       PipelineError::of(Code::StorageRead)},
      {descriptors, Step::IntentFailed, 503, std::string(kOutOfDescriptorsText),
       PipelineError::of(Code::StorageWriteAudit)},
      {descriptors, Step::IntentRecorded, 500, after_intent,
       PipelineError::of(Code::StorageWriteAudit)},
      {busy, Step::IntentRecorded, 500, after_intent, PipelineError::of(Code::StorageWriteAudit)},
      {busy, Step::Deleted, 500, after_delete, PipelineError::of(Code::StorageWriteAudit)},
      {full, Step::Started, 507, "insufficient storage: disk full\n",
       PipelineError::of(Code::InsufficientStorage)},
      {full, Step::IntentFailed, 507, "insufficient storage: disk full\n",
       PipelineError::of(Code::StorageWriteAudit)},
      {full, Step::Notified, 500, after_delete, PipelineError::of(Code::StorageWriteAudit)},
      {storage, Step::Started, 500, "internal error: storage failure\n",
       PipelineError::of(Code::StorageRead)},
      {storage, Step::IntentFailed, 500, "internal error: storage failure\n",
       PipelineError::of(Code::StorageWriteAudit)},
      {storage, Step::IntentRecorded, 500, after_intent,
       PipelineError::of(Code::StorageWriteAudit)},
      {storage, Step::Notified, 500, after_delete, PipelineError::of(Code::StorageWriteAudit)},
      {internal, Step::Started, 500, "internal error: storage failure\n",
       PipelineError::of(Code::StorageRead)},
      {internal, Step::IntentFailed, 500,
       "internal error: delete audit intent sqlite worker failed\n",
       PipelineError::of(Code::StorageWriteAudit)},
      {internal, Step::Deleted, 500, after_delete, PipelineError::of(Code::StorageWriteAudit)},
      {EngineErrorKind::payload_too_large(5), Step::Started, 500,
       "internal error: unexpected delete error\n", PipelineError::of(Code::StorageWriteAudit)},
      {EngineErrorKind::invalid_path(), Step::Notified, 500,
       "internal error: unexpected delete error\n", PipelineError::of(Code::StorageWriteAudit)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.error.name()) + " at step " +
                 std::to_string(static_cast<int>(row.step)));
    const HandlerOutcome out = delete_error_response(row.error, row.step);
    EXPECT_EQ(static_cast<unsigned>(out.response.result()), row.status);
    EXPECT_EQ(out.response.body(), row.body);
    EXPECT_EQ(out.response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
    EXPECT_EQ(out.next.error, row.reason);
    EXPECT_EQ(out.response.count(http::field::www_authenticate), row.status == 401 ? 1u : 0u);
    EXPECT_EQ(out.response[http::field::retry_after], row.status == 503 ? "1" : "");
  }
}

TEST(WorldDelete, AnsweredNoContentThenTheWorldIsGone) {
  WorldHarness harness(with_pool());
  ASSERT_EQ(harness.put("home/a", "abc").response.result(), http::status::created);
  const HandlerOutcome out = delete_world(harness, "home/a");
  EXPECT_EQ(out.response.result(), http::status::no_content);
  EXPECT_EQ(out.response.body(), "");
  EXPECT_EQ(out.response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(out.next.kind, PipelineStage::Kind::CommittedWrite);
  EXPECT_EQ(harness.get("home/a").response.result(), http::status::not_found);
  EXPECT_EQ(delete_world(harness, "home/a").response.result(), http::status::not_found);
}

// Every refusal leaves the world and the ledger as they were.
TEST(WorldDelete, RefusalsByTokenLedgerAndPreconditions) {
  WorldHarness harness(with_pool());
  ASSERT_EQ(harness.put("home/a", "abc").response.result(), http::status::created);
  const std::string etag = std::string(harness.get("home/a").response[http::field::etag]);
  const struct {
    const char* world;
    TokenTier tier;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    const char* body;
  } cases[] = {
      {"home/a",
       TokenTier::Write,
       {},
       401,
       "auth required: delete requires token; system worlds need approve token\n"},
      {"etc/a",
       TokenTier::Write,
       {},
       401,
       "auth required: delete requires token; system worlds need approve token\n"},
      {"var/log/deletes",
       TokenTier::Approve,
       {},
       401,
       "auth required: delete ledger is append-only\n"},
      {"home/missing", TokenTier::Approve, {}, 404, "world not found\n"},
      {"home/missing",
       TokenTier::Approve,
       {{"If-Match", "*"}},
       412,
       "precondition failed: If-Match requires an existing world\n"},
      {"home/a",
       TokenTier::Approve,
       {{"If-None-Match", "*"}},
       412,
       "precondition failed: If-None-Match matched current ETag\n"},
      {"home/a",
       TokenTier::Approve,
       {{"If-None-Match", etag}},
       412,
       "precondition failed: If-None-Match matched current ETag\n"},
      {"home/a",
       TokenTier::Approve,
       {{"If-Match", "\"sha256-other\""}},
       412,
       "precondition failed: If-Match did not match current ETag\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.world) + " " + std::to_string(c.status));
    const HandlerOutcome out = delete_world(harness, c.world, c.tier, c.headers);
    EXPECT_EQ(static_cast<unsigned>(out.response.result()), c.status);
    EXPECT_EQ(out.response.body(), c.body);
    EXPECT_EQ(harness.get("home/a").body(), "abc");
    EXPECT_FALSE(
        std::filesystem::exists(world_db_path(harness.state().data_root, kDeleteLedgerWorld)));
  }
  // The matching tag lets the delete through.
  EXPECT_EQ(
      delete_world(harness, "home/a", TokenTier::Approve, {{"If-Match", etag}}).response.result(),
      http::status::no_content);
}

// Dropping a condition the server cannot read would delete unconditionally.
TEST(WorldDelete, UnreadableConditionIsRefusedAndRemovesNothing) {
  WorldHarness harness(with_pool());
  ASSERT_EQ(harness.put("home/a", "abc").response.result(), http::status::created);
  const std::string etag = std::string(harness.get("home/a").response[http::field::etag]);
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* named;
  } cases[] = {
      {{{"If-Match", "\"x\x01\""}}, "If-Match"},
      {{{"If-Match", "\"x\x7f\""}}, "If-Match"},
      {{{"If-Match", etag}, {"If-Match", "\"x\x80\""}}, "If-Match"},
      {{{"If-None-Match", "*\xff"}}, "If-None-Match"},
      {{{"If-None-Match", "\"x\x1b\""}, {"If-None-Match", "\"y\""}}, "If-None-Match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.back().second);
    const HandlerOutcome out = delete_world(harness, "home/a", TokenTier::Approve, c.headers);
    EXPECT_EQ(out.response.result(), http::status::bad_request);
    EXPECT_EQ(out.response.body(), "bad request: " + std::string(c.named) +
                                       " holds a byte outside visible ASCII and tab\n");
    EXPECT_EQ(out.next.kind, PipelineStage::Kind::Error);
    // Refusals that do not depend on the request's conditions come first.
    EXPECT_EQ(delete_world(harness, "home/a", TokenTier::Write, c.headers).response.result(),
              http::status::unauthorized);
    EXPECT_EQ(
        delete_world(harness, "var/log/deletes", TokenTier::Approve, c.headers).response.body(),
        "auth required: delete ledger is append-only\n");
  }
  EXPECT_EQ(harness.get("home/a").body(), "abc");
  EXPECT_FALSE(
      std::filesystem::exists(world_db_path(harness.state().data_root, kDeleteLedgerWorld)));
}

TEST(WorldDelete, UnwritableLedgerRemovesNothing) {
  WorldHarness harness(with_pool());
  ASSERT_EQ(harness.put("home/a", "abc").response.result(), http::status::created);
  std::filesystem::create_directories(harness.state().data_root /
                                      world_dir_name(kDeleteLedgerWorld) / "universe.db");
  const HandlerOutcome out = delete_world(harness, "home/a");
  EXPECT_EQ(out.response.result(), http::status::internal_server_error);
  EXPECT_EQ(out.response.body(), "internal error: storage failure\n");
  EXPECT_EQ(out.next.error, PipelineError::of(Code::StorageWriteAudit));
  EXPECT_EQ(harness.get("home/a").body(), "abc");
  EXPECT_EQ(harness.state().world_count->load(), 1u);
  EXPECT_EQ(harness.state().storage_used->load(), 3u);
}

// A ledger job that cannot run: the intent is not written and nothing is removed.
TEST(WorldDelete, LedgerWithoutWorkerAnswersTheIntentFailure) {
  WorldHarness harness;  // no blocking pool
  ASSERT_EQ(harness.put("tmp/a", "abc").response.result(), http::status::created);
  const HandlerOutcome out = delete_world(harness, "tmp/a");
  EXPECT_EQ(out.response.result(), http::status::internal_server_error);
  EXPECT_EQ(out.response.body(), "internal error: delete audit intent sqlite worker failed\n");
  EXPECT_EQ(harness.get("tmp/a").body(), "abc");
}

// A request on a world, run on `io` (which another thread runs); `done` is called with its
// answer on that thread.
struct RacingRequest {
  Request request;
  PipelineTrace trace{RequestId{1}, false, PipelineTrace::Clock::now()};
  std::optional<HandlerOutcome> outcome;
};

void spawn_request(boost::asio::io_context& io, const AppState& app, RequestVerb verb,
                   const WorldPath& world, TokenTier tier, RacingRequest& racing,
                   const std::function<void()>& done) {
  boost::asio::co_spawn(
      io,
      [&app, verb, &world, tier, &racing, done]() -> boost::asio::awaitable<void> {
        racing.outcome.emplace(
            co_await handle_world_request(app, verb, world, tier, racing.request, racing.trace));
        done();
      },
      boost::asio::detached);
}

// Reads racing a delete are served the old world or none; once the 204 is in, never the old one,
// whether through the cache, a shared read or a kept connection. Writes racing it queue on the
// world's lock: each lands before the delete (and goes with the world) or after it (and finds no
// world), the kept writer is discarded, and the counters agree with the disk at the end.
TEST(WorldDelete, ReadsAndWritesRacingADeleteNeverSeeTheDeletedWorldAfterIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    boost::asio::io_context io;  // outlives the harness's pool
    WorldHarness harness(with_pool());
    const std::string deleted_body = "the deleted world " + std::to_string(round);
    ASSERT_EQ(harness.put("home/r", deleted_body).response.result(), http::status::created);
    ASSERT_EQ(harness.put("home/r", deleted_body).response.result(), http::status::ok);
    ASSERT_EQ(harness.state().writer_cache->stats().entries, 1u);
    const WorldPath world = *WorldPath::parse("home/r");

    std::atomic<bool> answered{false};
    std::atomic<bool> stop{false};
    std::atomic<int> stale_after{0};
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          const bool after = answered.load();
          auto read = harness.app().engine->storage_read("home/r", true);
          if (after && read && *read && (*read)->body->starts_with("the deleted world")) {
            stale_after.fetch_add(1);
          }
        }
      });
    }

    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    constexpr int kWrites = 16;
    std::deque<RacingRequest> writes(kWrites);
    std::atomic<int> writes_done{0};
    std::promise<void> deleted;
    RacingRequest removal;
    for (int w = 0; w < kWrites; ++w) {
      // Appended: g++ 12 -O3 reports a false -Wrestrict on "+" + std::to_string(w).
      writes[w].request.body() = "+";
      writes[w].request.body() += std::to_string(w);
      const RequestVerb verb = w % 2 == 0 ? RequestVerb::Post : RequestVerb::Put;
      spawn_request(io, harness.app(), verb, world, TokenTier::Write, writes[w],
                    [&] { writes_done.fetch_add(1); });
      if (w == kWrites / 2) {
        spawn_request(io, harness.app(), RequestVerb::Delete, world, TokenTier::Approve, removal,
                      [&] {
                        answered.store(true);
                        deleted.set_value();
                      });
      }
    }
    deleted.get_future().wait();
    while (writes_done.load() < kWrites) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    for (auto& t : readers) t.join();
    work.reset();
    runner.join();

    ASSERT_TRUE(removal.outcome);
    EXPECT_EQ(removal.outcome->response.result(), http::status::no_content);
    EXPECT_EQ(stale_after.load(), 0);
    EXPECT_GE(harness.state().writer_cache->stats().discarded, 1u);
    const std::string after(harness.get("home/r").body());
    EXPECT_FALSE(after.starts_with("the deleted world")) << after;
    auto sizes = world_body_sizes(harness.state().data_root);
    ASSERT_TRUE(sizes);
    std::uint64_t bytes = 0;
    for (const auto& s : *sizes) bytes += s.size;
    EXPECT_EQ(harness.state().world_count->load(), sizes->size());
    EXPECT_EQ(harness.state().storage_used->load(), bytes);
  }
}

TEST(WorldDelete, TraceShowsTheDeleteSteps) {
  WorldHarness harness(with_pool());
  ASSERT_EQ(harness.put("home/t", "abc").response.result(), http::status::created);
  testing::internal::CaptureStderr();
  const HandlerOutcome out = delete_world(harness, "home/t", TokenTier::Approve, {}, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.response.result(), http::status::no_content);
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = err.find("]   aux            ", at)) != std::string::npos) {
    at += 19;
    names.push_back(err.substr(at, err.find('\n', at) - at));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "lock_acquired target=home/t", "audit_intent", "read_cache_drained",
                       "physical_deleted", "counter_decremented", "notify_sent", "audit_commit"}));
}

}  // namespace
}  // namespace quarnel_core::server
