/*
 * Serves the status resources one route row at a time and checks their exact answers: the root
 * page, the version line, the worlds, du, df and pool reports, the reserved /proc names and
 * per-world audit verification. ProcHarness opens an engine on a temporary data root, with a
 * two-thread blocking pool or none, and builds an AppState over it. Each call drives
 * serve_proc_route through run_coro, and put() writes worlds through the world handler so the
 * reports have something to show. Answers are compared as status, ordered header list and body, so
 * header order and wording are part of the contract. Several tests run with a read token and no
 * pool to prove an answer was given before any tier check or job.
 */
#include "server/http/proc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client_stays.hpp"
#include "descriptor_budget.hpp"
#include "engine.hpp"
#include "path.hpp"
#include "run_coro.hpp"
#include "server/descriptor_refusals.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/route.hpp"
#include "server/http/serve.hpp"
#include "sqlite.hpp"
#include "test_engine_config.hpp"
#include "world_fixture.hpp"
#include "world_store.hpp"
#include "writer_cache.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using test_harness::header_pairs;
using test_harness::kApproveToken;
using test_harness::kReadToken;
using test_harness::kWriteToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every text answer carries this Content-Type, and it is compared verbatim inside the header
// lists.
constexpr std::string_view kText = "text/plain; charset=utf-8";

using test_support::ClientStays;

// By default there is no read token, a blocking pool, no storage quota and 1 << 20 = 1048576 open
// files. Each setter returns *this, so options chain, as in
// ProcOptions().with_read_token().without_pool().
struct ProcOptions {
  bool read_token = false;
  bool blocking_pool = true;
  std::optional<std::uint64_t> max_storage_bytes;
  std::uint64_t open_file_limit = 1 << 20;

  ProcOptions& with_read_token(bool on = true) {
    read_token = on;
    return *this;
  }
  ProcOptions& without_pool() {
    blocking_pool = false;
    return *this;
  }
  ProcOptions& storage_quota(std::uint64_t bytes) {
    max_storage_bytes = bytes;
    return *this;
  }
  ProcOptions& file_limit(std::uint64_t limit) {
    open_file_limit = limit;
    return *this;
  }
};

// Caps the world and memory sizes at 1024 bytes on top of the shared test configuration. The df
// reports below show 1024 as the memory limit.
EngineConfig proc_engine_config(const std::filesystem::path& data_root) {
  EngineConfig config = test_support::test_engine_config(data_root);
  config.max_world_bytes = 1024;
  config.max_memory_bytes = 1024;
  return config;
}

// Turns a failed open into an exception carrying the engine error's text, so a test stops with a
// reason instead of working on an empty pointer.
std::shared_ptr<Engine> open_proc_engine(EngineConfig config) {
  auto opened = open_engine(std::move(config));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return *std::move(opened);
}

// Runs `sql` on an existing world database.
void run_sql(const std::filesystem::path& db_path, const char* sql) {
  // Opens read-write without create, so the world database must already exist. A failed ASSERT
  // here returns only from this helper.
  auto opened = Connection::open(db_path, kOpenReadWrite);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto done = opened->execute_batch(sql);
  ASSERT_TRUE(done) << done.error().to_string();
}

// An engine on a temporary data root with its own blocking pool (or none), an AppState over it,
// and the status resources served through their route rows.
class ProcHarness {
 public:
  // The destructor clears the AppState, which was built from engine_, before releasing engine_;
  // open() does the same before it reopens.
  explicit ProcHarness(const ProcOptions& options = {}) { open(options); }
  ~ProcHarness() {
    app_ = AppState{};
    engine_.reset();
  }

  // open() may be called again on a live harness and reuses the same data root.
  // StorageUseAboveAQuotaLeavesZero relies on this to write data without a quota and then reopen
  // with one. Write and approve tokens are always set, while the read token is set only on
  // request. Without a pool, blocking_pool is null.
  void open(const ProcOptions& options) {
    app_ = AppState{};
    engine_.reset();
    EngineConfig config = proc_engine_config(dir_.path() / "data");
    if (options.read_token) config.tokens.read = SecretBuffer(kReadToken);
    config.tokens.write = SecretBuffer(kWriteToken);
    config.tokens.approve = SecretBuffer(kApproveToken);
    config.max_storage_bytes = options.max_storage_bytes;
    config.open_file_limit = options.open_file_limit;
    config.blocking_pool = options.blocking_pool ? &pool_ : nullptr;
    engine_ = open_proc_engine(std::move(config));
    app_ = make_app_state(engine_, 1024, HeaderNameSet::parse(""), HeaderNameSet::parse(""));
  }

  // Builds a bare HTTP/1.1 request for "/". The route is chosen by the row, so the target never
  // matters, and param carries the path tail the row captured. A non-empty token becomes a Bearer
  // Authorization header, and an empty token sends no header.
  Response serve(RouteHandler row, http::verb method, std::string param = {},
                 std::string_view token = {}) {
    Request request{method, "/", 11};
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + std::string(token));
    return test_support::run_coro(serve_proc_route(app_, row, request, std::move(param), client_));
  }
  Response get(RouteHandler row, std::string_view token = {}) {
    return serve(row, http::verb::get, {}, token);
  }
  // Serves the audit row with the text that precedes and includes "/verify", for example
  // "home/a/verify".
  Response verify(std::string audit_path, http::verb method = http::verb::get,
                  std::string_view token = {}) {
    return serve(RouteHandler::ProcAuditVerify, method, std::move(audit_path), token);
  }

  // A PUT through the world handler; the answer's entity tag without quotes.
  std::string put(std::string_view world, std::string body) {
    // Calls handle_world_request directly at the Approve tier with tracing off, so no token check
    // runs. The quoted entity tag loses its first and last characters. A tag shorter than two
    // characters records a failure and returns an empty string.
    Request request{http::verb::put, "/", 11};
    request.body() = std::move(body);
    auto path = WorldPath::parse(std::string(world));
    if (!path) throw std::runtime_error("bad world path in test");
    PipelineTrace trace(RequestId{1}, false, PipelineTrace::Clock::now());
    HandlerOutcome outcome = test_support::run_coro(
        handle_world_request(app_, RequestVerb::Put, *path, TokenTier::Approve, request, trace));
    const std::string etag(outcome.response[http::field::etag]);
    EXPECT_GE(etag.size(), 2u) << outcome.response.body();
    return etag.size() < 2 ? std::string() : etag.substr(1, etag.size() - 2);
  }

  // Swaps the AppState's body budget so the pool report can show the reserved bytes and the cap.
  void set_body_budget(std::shared_ptr<const BodyBudget> budget) {
    app_.body_budget = std::move(budget);
  }

  const Engine& engine() const { return *engine_; }
  std::filesystem::path data_root() const { return dir_.path() / "data"; }

 private:
  // Members are destroyed in reverse order, so the temporary directory outlives the pool and the
  // engine, and the pool outlives engine_.
  test_support::TempDir dir_;
  asio::thread_pool pool_{2};
  std::shared_ptr<Engine> engine_;
  AppState app_;
  ClientStays client_;
};

// The name only labels failures; param is the tail passed to the row.
struct Row {
  const char* name;
  RouteHandler row;
  const char* param;
};

// Every status row, the audit row with a well-formed and with a refused path.
const Row kRows[] = {
    {"/", RouteHandler::RootPage, ""},
    {"/proc/version", RouteHandler::ProcVersion, ""},
    {"/proc/worlds", RouteHandler::ProcWorlds, ""},
    {"/proc/du", RouteHandler::ProcDu, ""},
    {"/proc/df", RouteHandler::ProcDf, ""},
    {"/proc/pool", RouteHandler::ProcPool, ""},
    {"/proc/audit/home/a/verify", RouteHandler::ProcAuditVerify, "home/a/verify"},
    {"/proc/audit/verify", RouteHandler::ProcAuditVerify, "verify"},
    {"/proc", RouteHandler::ProcReserved, ""},
    {"/proc/anything", RouteHandler::ProcReserved, ""},
};

// Without a blocking pool every job would fail and with the read token every anonymous report
// would be refused, so these answers show that neither a tier nor a job was involved.
TEST(ProcMethods, OptionsAndRefusedMethodsNeedNoTierAndNoJob) {
  // OPTIONS on every row gets 204 with Allow and a zero Content-Length. Each refused method gets
  // 405 even with the approve token, with Allow placed after Content-Type.
  ProcHarness harness(ProcOptions().with_read_token().without_pool());
  const http::verb refused[] = {http::verb::post,  http::verb::put,   http::verb::delete_,
                                http::verb::patch, http::verb::trace, http::verb::unknown};
  for (const Row& row : kRows) {
    const Response options = harness.serve(row.row, http::verb::options, row.param);
    EXPECT_EQ(options.result(), http::status::no_content) << row.name;
    EXPECT_EQ(header_pairs(options),
              (Headers{{"Allow", "GET, HEAD, OPTIONS"}, {"Content-Length", "0"}}))
        << row.name;
    EXPECT_EQ(options.body(), "") << row.name;
    for (http::verb method : refused) {
      const Response res = harness.serve(row.row, method, row.param, kApproveToken);
      EXPECT_EQ(res.result(), http::status::method_not_allowed) << row.name;
      EXPECT_EQ(header_pairs(res),
                (Headers{{"Content-Type", std::string(kText)}, {"Allow", "GET, HEAD, OPTIONS"}}))
          << row.name;
      EXPECT_EQ(res.body(), "method not allowed\n") << row.name;
    }
  }
}

TEST(ProcIdentity, RootPageAndVersionLine) {
  ProcHarness harness(ProcOptions().with_read_token().without_pool());
  // The version line must be the name, the version, one parenthesised text free of parentheses and
  // newlines, then a newline. The root page appends a hint to that line.
  const std::string line = version_line();
  EXPECT_TRUE(std::regex_match(line, std::regex("quarnel-core 8\\.3\\.0 \\([^()\n]+\\)\n")))
      << line;

  const Response root = harness.get(RouteHandler::RootPage);
  EXPECT_EQ(root.result(), http::status::ok);
  EXPECT_EQ(header_pairs(root), (Headers{{"Content-Type", std::string(kText)}}));
  EXPECT_EQ(root.body(), line + "try: curl /proc/worlds\n");

  const Response version = harness.get(RouteHandler::ProcVersion);
  EXPECT_EQ(version.result(), http::status::ok);
  EXPECT_EQ(header_pairs(version), (Headers{{"Content-Type", std::string(kText)}}));
  EXPECT_EQ(version.body(), line);

  // HEAD reports the Content-Length of the GET body but sends no body.
  const Response head = harness.serve(RouteHandler::ProcVersion, http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(header_pairs(head), (Headers{{"Content-Type", std::string(kText)},
                                         {"Content-Length", std::to_string(line.size())}}));
  EXPECT_EQ(head.body(), "");
}

TEST(ProcReserved, AnswersLikeAMissingWorldWithOrWithoutAToken) {
  // A reserved name answers like a missing world for every token, so a wrong token also gets 404,
  // never 401.
  ProcHarness harness(ProcOptions().with_read_token().without_pool());
  for (http::verb method : {http::verb::get, http::verb::head}) {
    for (std::string_view token : {std::string_view(), kReadToken, std::string_view("wrong")}) {
      const Response res = harness.serve(RouteHandler::ProcReserved, method, {}, token);
      EXPECT_EQ(res.result(), http::status::not_found);
      EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)}}));
      EXPECT_EQ(res.body(), "world not found\n");
    }
  }
}

TEST(ProcReports, EmptyEngine) {
  // With no worlds, the worlds and du reports are empty. Df shows "unlimited" for both limit and
  // free space when no quota is set, and the memory line shows 0 used of 1024 with 1024 free.
  // Every pool counter is zero, and the cache bound is 16 under the default file limit.
  ProcHarness harness;
  EXPECT_EQ(harness.get(RouteHandler::ProcWorlds).body(), "");
  EXPECT_EQ(harness.get(RouteHandler::ProcDu).body(), "");
  EXPECT_EQ(harness.get(RouteHandler::ProcDf).body(),
            "storage\t0\tunlimited\tunlimited\n"
            "memory\t0\t1024\t1024\n"
            "worlds\t0\tunlimited\tunlimited\n");
  const Response pool = harness.get(RouteHandler::ProcPool);
  EXPECT_EQ(pool.result(), http::status::ok);
  EXPECT_EQ(header_pairs(pool), (Headers{{"Content-Type", std::string(kText)}}));
  EXPECT_EQ(pool.body(),
            "read_cache_entries 0 snapshot\n"
            "read_cache_tombstones 0 snapshot\n"
            "read_cache_hits 0 counter\n"
            "read_cache_misses 0 counter\n"
            "read_cache_capped 0 counter\n"
            "read_cache_evictions 0 counter\n"
            "read_cache_open_fails 0 counter\n"
            "read_cache_max_entries 16 snapshot\n"
            "ledger_writer_inits 0 counter\n");
}

// After the read cache's lines: the bytes that bodies being received hold, and the budget.
TEST(ProcReports, PoolEndsWithTheBodyBudget) {
  // Reserves 40 of 1000 bytes, and held stays in scope while the report is read. The two
  // body-buffer lines must follow ledger_writer_inits.
  ProcHarness harness;
  auto budget = BodyBudget::create(1000);
  BodyReservation held;
  ASSERT_TRUE(budget->try_reserve(held, 40));
  harness.set_body_budget(budget);
  const std::string body(harness.get(RouteHandler::ProcPool).body());
  EXPECT_TRUE(body.starts_with("read_cache_entries 0 snapshot\n")) << body;
  EXPECT_TRUE(
      body.ends_with("ledger_writer_inits 0 counter\n"
                     "body_buffer_bytes 40 snapshot\n"
                     "body_buffer_max_bytes 1000 snapshot\n"))
      << body;
}

TEST(ProcReports, PersistedAndVolatileWorldsInOneOrder) {
  // home/a is replaced by 4 bytes, so du shows current sizes, not totals. Storage 9 = 4 (home/a) +
  // 5 (var/log/app), and memory 2 is sys/b. The worlds line counts all 3, and the listing sorts
  // persisted and in-memory worlds together. Free space is 100 - 9 = 91 and 1024 - 2 = 1022.
  ProcHarness harness(ProcOptions().storage_quota(100));
  harness.put("var/log/app", "12345");
  harness.put("home/a", "abc");
  harness.put("sys/b", "xy");
  harness.put("home/a", "abcd");

  for (http::verb method : {http::verb::get, http::verb::head}) {
    struct Case {
      RouteHandler row;
      std::string body;
    };
    const Case cases[] = {
        {RouteHandler::ProcWorlds, "home/a\nsys/b\nvar/log/app\n"},
        {RouteHandler::ProcDu, "home/a\t4\nsys/b\t2\nvar/log/app\t5\n"},
        {RouteHandler::ProcDf,
         "storage\t9\t100\t91\nmemory\t2\t1024\t1022\nworlds\t3\tunlimited\tunlimited\n"},
    };
    for (const Case& c : cases) {
      const Response res = harness.serve(c.row, method);
      EXPECT_EQ(res.result(), http::status::ok);
      if (method == http::verb::head) {
        EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)},
                                              {"Content-Length", std::to_string(c.body.size())}}));
        EXPECT_EQ(res.body(), "");
      } else {
        EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)}}));
        EXPECT_EQ(res.body(), c.body);
      }
    }
  }
}

TEST(ProcReports, StorageUseAboveAQuotaLeavesZero) {
  ProcHarness harness;
  harness.put("home/big", "0123456789");
  // Reopens the same data root with a quota of 4 after 10 bytes were stored, so the free column
  // reads 0.
  harness.open(ProcOptions().storage_quota(4));
  EXPECT_EQ(harness.get(RouteHandler::ProcDf).body(),
            "storage\t10\t4\t0\nmemory\t0\t1024\t1024\nworlds\t1\tunlimited\tunlimited\n");
}

// The figures are given in order as storage quota, storage used, memory used, memory limit and
// world count. Every free column stops at 0: 7 used of 5 gives 0, and 11 of 10 gives 0. The worlds
// line is always unlimited.
TEST(ProcReports, DfLines) {
  struct Case {
    const char* name;
    StorageFigures figures;
    const char* text;
  };
  const Case cases[] = {
      {"no quota",
       {std::nullopt, 7, 1, 10, 2},
       "storage\t7\tunlimited\tunlimited\nmemory\t1\t10\t9\nworlds\t2\tunlimited\tunlimited\n"},
      {"room left",
       {20, 7, 10, 10, 0},
       "storage\t7\t20\t13\nmemory\t10\t10\t0\nworlds\t0\tunlimited\tunlimited\n"},
      {"over both",
       {5, 7, 11, 10, 9},
       "storage\t7\t5\t0\nmemory\t11\t10\t0\nworlds\t9\tunlimited\tunlimited\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(proc_df_report(c.figures), c.text) << c.name;
}

TEST(ProcReports, PoolReportsTheCacheBoundTheEngineKeeps) {
  // Half of 48 descriptors give 8 kept connections; a quarter of them go to the writers.
  ProcHarness harness(ProcOptions().file_limit(48));
  // The bound must be below the default 16, so the check proves the report shows the engine's
  // reduced figure and not a constant.
  const std::uint64_t bound = connection_budget(48, kWriterCacheMaxEntries).read_connections;
  ASSERT_LT(bound, 16u);
  EXPECT_NE(harness.get(RouteHandler::ProcPool)
                .body()
                .find("\nread_cache_max_entries " + std::to_string(bound) + " snapshot\n"),
            std::string::npos);
}

TEST(ProcReports, PoolCountsReadsThroughTheCache) {
  ProcHarness harness;
  harness.put("home/a", "x");
  // The first verify misses and fills the cache, and the second hits it. That leaves 1 entry, 1
  // hit and 1 miss.
  ASSERT_EQ(harness.verify("home/a/verify").result(), http::status::ok);
  ASSERT_EQ(harness.verify("home/a/verify").result(), http::status::ok);
  const std::string body = harness.get(RouteHandler::ProcPool).body();
  EXPECT_NE(body.find("read_cache_entries 1 snapshot\n"), std::string::npos) << body;
  EXPECT_NE(body.find("read_cache_hits 1 counter\n"), std::string::npos) << body;
  EXPECT_NE(body.find("read_cache_misses 1 counter\n"), std::string::npos) << body;
}

TEST(ProcAccess, ReadTokenGatesEveryReport) {
  struct Case {
    const char* name;
    bool read_token;
    std::string_view token;
    bool allowed;
  };
  // Without a configured read token, an anonymous caller may read. With one, any configured token
  // passes, including write and approve, while a missing or wrong token gets 401 with a Bearer
  // challenge. The audit row applies the same gate.
  const Case cases[] = {
      {"no read token configured, anonymous", false, {}, true},
      {"no token", true, {}, false},
      {"wrong token", true, "nope", false},
      {"read token", true, kReadToken, true},
      {"write token", true, kWriteToken, true},
      {"approve token", true, kApproveToken, true},
  };
  const RouteHandler reports[] = {RouteHandler::ProcWorlds, RouteHandler::ProcDu,
                                  RouteHandler::ProcDf, RouteHandler::ProcPool};
  for (const Case& c : cases) {
    ProcHarness harness(ProcOptions().with_read_token(c.read_token));
    harness.put("home/a", "x");
    for (RouteHandler row : reports) {
      const Response res = harness.get(row, c.token);
      if (c.allowed) {
        EXPECT_EQ(res.result(), http::status::ok) << c.name;
      } else {
        EXPECT_EQ(res.result(), http::status::unauthorized) << c.name;
        EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)},
                                              {"WWW-Authenticate", "Bearer realm=\"quarnel\""}}))
            << c.name;
        EXPECT_EQ(res.body(), "auth required: read requires read token\n") << c.name;
      }
    }
    const Response audit = harness.verify("home/a/verify", http::verb::get, c.token);
    EXPECT_EQ(audit.result(), c.allowed ? http::status::ok : http::status::unauthorized) << c.name;
  }
}

TEST(ProcWorker, AJobThatCannotRunIs500NamingItsLabel) {
  struct Case {
    RouteHandler row;
    const char* param;
    const char* body;
  };
  const Case cases[] = {
      {RouteHandler::ProcWorlds, "", "internal error: proc worlds worker failed\n"},
      {RouteHandler::ProcDu, "", "internal error: proc du worker failed\n"},
      {RouteHandler::ProcDf, "", "internal error: proc df worker failed\n"},
      {RouteHandler::ProcPool, "", "internal error: proc pool worker failed\n"},
      {RouteHandler::ProcAuditVerify, "home/a/verify",
       "internal error: audit verify worker failed\n"},
  };
  // With no pool, every job fails. The 500 names the job's label, and HEAD carries the same text
  // body as GET.
  ProcHarness harness(ProcOptions().without_pool());
  for (const Case& c : cases) {
    for (http::verb method : {http::verb::get, http::verb::head}) {
      const Response res = harness.serve(c.row, method, c.param);
      EXPECT_EQ(res.result(), http::status::internal_server_error);
      EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)}}));
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

// A pool that is stopped drops the job unrun; the request still gets its answer.
TEST(ProcWorker, AJobDroppedByAStoppedPoolIs500) {
  test_support::TempDir dir;
  auto pool = std::make_unique<asio::thread_pool>(1);
  EngineConfig config = proc_engine_config(dir.path());
  config.blocking_pool = pool.get();
  std::shared_ptr<Engine> engine = open_proc_engine(std::move(config));
  AppState app = make_app_state(engine, 1024, HeaderNameSet::parse(""), HeaderNameSet::parse(""));
  pool->stop();

  // poll() runs the coroutine until it waits on the job, so no answer exists yet. Only after the
  // pool is destroyed does run() finish it with the df worker's 500.
  asio::io_context io;
  std::optional<Response> answer;
  Request request{http::verb::get, "/proc/df", 11};
  std::string no_param;
  ClientStays client;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await serve_proc_route(app, RouteHandler::ProcDf, request, std::move(no_param),
                                           client);
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(answer);
  pool.reset();  // destroys the queued job unrun
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), http::status::internal_server_error);
  EXPECT_EQ(answer->body(), "internal error: proc df worker failed\n");
}

// Busy, shutting-down and out-of-descriptors all give 503 with Retry-After 1, and shutting down
// reuses the busy text. A full disk gives 507. Storage and internal failures give 500 with the
// label, and internal failures also include their message. Kinds a read report never expects all
// fall to the generic "unexpected ... engine error".
TEST(ProcErrors, EveryEngineErrorKind) {
  struct Case {
    EngineErrorKind error;
    http::status status;
    Headers headers;
    const char* body;
  };
  const Headers text{{"Content-Type", std::string(kText)}};
  const Case cases[] = {
      {EngineErrorKind::unauthorized(AuthNeed::Read),
       http::status::unauthorized,
       {{"Content-Type", std::string(kText)}, {"WWW-Authenticate", "Bearer realm=\"quarnel\""}},
       "auth required: read requires read token\n"},
      {EngineErrorKind::invalid_path(), http::status::bad_request, text,
       "bad request: invalid world path\n"},
      {EngineErrorKind::not_found(), http::status::not_found, text, "world not found\n"},
      {EngineErrorKind::storage_busy(),
       http::status::service_unavailable,
       {{"Content-Type", std::string(kText)}, {"Retry-After", "1"}},
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::shutting_down(),
       http::status::service_unavailable,
       {{"Content-Type", std::string(kText)}, {"Retry-After", "1"}},
       "storage temporarily unavailable: database busy\n"},
      {EngineErrorKind::out_of_descriptors(),
       http::status::service_unavailable,
       {{"Content-Type", std::string(kText)}, {"Retry-After", "1"}},
       kOutOfDescriptorsText.data()},
      {EngineErrorKind::storage_full(), http::status::insufficient_storage, text,
       "insufficient storage: disk full\n"},
      {EngineErrorKind::storage(), http::status::internal_server_error, text,
       "internal error: proc du storage failure\n"},
      {EngineErrorKind::internal("storage returned invalid world path"),
       http::status::internal_server_error, text,
       "internal error: proc du internal invariant: storage returned invalid world path\n"},
      {EngineErrorKind::append_only(), http::status::internal_server_error, text,
       "internal error: unexpected proc du engine error\n"},
      {EngineErrorKind::payload_too_large(1), http::status::internal_server_error, text,
       "internal error: unexpected proc du engine error\n"},
      {EngineErrorKind::precondition_failed("x"), http::status::internal_server_error, text,
       "internal error: unexpected proc du engine error\n"},
      {EngineErrorKind::quota_exceeded({}), http::status::internal_server_error, text,
       "internal error: unexpected proc du engine error\n"},
      {EngineErrorKind::subscription_limit(), http::status::internal_server_error, text,
       "internal error: unexpected proc du engine error\n"},
  };
  for (const Case& c : cases) {
    const Response res = proc_error_response("proc du", c.error);
    const auto name = EngineErrorKind::code_name(c.error.code);
    EXPECT_EQ(res.result(), c.status) << name;
    EXPECT_EQ(header_pairs(res), c.headers) << name;
    EXPECT_EQ(res.body(), c.body) << name;
  }
}

// A directory whose name decodes to no world path fails the listing, not the figures.
TEST(ProcErrors, InvalidStoredNameIs500WithItsLabel) {
  // The encoded slashes in the directory name leave an empty segment. A minimal stage_meta table
  // makes the directory look like a stored world.
  ProcHarness harness;
  const auto db = harness.data_root() / "home%2F%2Fx" / "universe.db";
  std::filesystem::create_directories(db.parent_path());
  auto connection = Connection::open(db, kOpenReadWriteCreate);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch(
      "CREATE TABLE stage_meta(id INTEGER PRIMARY KEY, body BLOB, content_type TEXT);"
      "INSERT INTO stage_meta VALUES(1, x'00', 'a/b')"));
  const Response worlds = harness.get(RouteHandler::ProcWorlds);
  EXPECT_EQ(worlds.result(), http::status::internal_server_error);
  EXPECT_EQ(worlds.body(),
            "internal error: proc worlds internal invariant: storage returned invalid world "
            "path\n");
  EXPECT_EQ(harness.get(RouteHandler::ProcDu).body(),
            "internal error: proc du internal invariant: storage returned invalid world path\n");
  EXPECT_EQ(harness.get(RouteHandler::ProcDf).result(), http::status::ok);
}

// Refused audit paths are answered before a tier is computed or a job started: the engine has a
// read token and no blocking pool.
TEST(ProcAudit, RefusedPaths) {
  struct Case {
    std::string path;
    http::status status;
    const char* body;
  };
  // A tail that is not exactly a world plus "/verify" gets the missing-world 404; this covers case
  // and a trailing slash. An empty world before "/verify" gets 400 asking for a world path. Worlds
  // that break path rules get 400 as an invalid path: reserved prefixes, bare "tmp", dot segments
  // (even encoded), empty segments, backslashes and control characters.
  const Case cases[] = {
      {"verify", http::status::not_found, "world not found\n"},
      {"home/a", http::status::not_found, "world not found\n"},
      {"home/a/verify/", http::status::not_found, "world not found\n"},
      {"home/a/Verify", http::status::not_found, "world not found\n"},
      {"/verify", http::status::bad_request, "bad request: audit verify requires a world path\n"},
      {"///verify", http::status::bad_request, "bad request: audit verify requires a world path\n"},
      {"proc/x/verify", http::status::bad_request,
       "bad request: invalid audit verify world path\n"},
      {"var/log/verify", http::status::bad_request,
       "bad request: invalid audit verify world path\n"},
      {"tmp/verify", http::status::bad_request, "bad request: invalid audit verify world path\n"},
      {"a/../b/verify", http::status::bad_request,
       "bad request: invalid audit verify world path\n"},
      {"a/%2e/verify", http::status::bad_request, "bad request: invalid audit verify world path\n"},
      {"a//b/verify", http::status::bad_request, "bad request: invalid audit verify world path\n"},
      {"a\\b/verify", http::status::bad_request, "bad request: invalid audit verify world path\n"},
      {std::string("a\nb/verify"), http::status::bad_request,
       "bad request: invalid audit verify world path\n"},
  };
  ProcHarness harness(ProcOptions().with_read_token().without_pool());
  for (const Case& c : cases) {
    for (http::verb method : {http::verb::get, http::verb::head}) {
      const Response res = harness.verify(c.path, method);
      EXPECT_EQ(res.result(), c.status) << c.path;
      EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)}})) << c.path;
      EXPECT_EQ(res.body(), c.body) << c.path;
    }
  }
}

TEST(ProcAudit, ValidChainInHeadersAlone) {
  ProcHarness harness;
  // The genesis and latest headers must be exactly the tags the first and third PUT returned, and
  // those tags start with "hmac-". Three writes give three events.
  const std::string first = harness.put("home/a", "one");
  harness.put("home/a", "two");
  const std::string third = harness.put("home/a", "three");
  ASSERT_EQ(first.rfind("hmac-", 0), 0u);
  const Headers expected{{"x-audit-valid", "true"},
                         {"x-audit-events", "3"},
                         {"x-audit-genesis", first},
                         {"x-audit-latest", third},
                         {"Content-Length", "0"}};
  // The world is found through the canonical path, whatever slashes stand before "/verify".
  for (const char* path : {"home/a/verify", "a/verify", "a///verify", "//home/a/verify"}) {
    for (http::verb method : {http::verb::get, http::verb::head}) {
      const Response res = harness.verify(path, method);
      EXPECT_EQ(res.result(), http::status::ok) << path;
      EXPECT_EQ(header_pairs(res), expected) << path;
      EXPECT_EQ(res.body(), "") << path;
    }
  }
}

TEST(ProcAudit, BrokenChainIs409AtTheFirstFailingEvent) {
  ProcHarness harness;
  harness.put("home/t", "a");
  harness.put("home/t", "b");
  harness.put("home/t", "c");
  // Changing the content type of event id 2 breaks the chain. The break is reported as 1, so it
  // counts events from zero. Expected and actual are both meta-sha256 digests and must differ.
  run_sql(world_db_path(harness.data_root(), "home/t"),
          "UPDATE events SET content_type='text/html' WHERE id=2");
  const Response res = harness.verify("home/t/verify");
  EXPECT_EQ(res.result(), http::status::conflict);
  const Headers headers = header_pairs(res);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-audit-valid", "false"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-audit-break-at", "1"}));
  EXPECT_EQ(headers[2].first, "x-audit-expected");
  EXPECT_EQ(headers[2].second.rfind("meta-sha256-", 0), 0u);
  EXPECT_EQ(headers[3].first, "x-audit-actual");
  EXPECT_EQ(headers[3].second.rfind("meta-sha256-", 0), 0u);
  EXPECT_NE(headers[2].second, headers[3].second);
  EXPECT_EQ(headers[4], (std::pair<std::string, std::string>{"Content-Length", "0"}));
  EXPECT_EQ(res.body(), "");
}

TEST(ProcAudit, EmptyChainIsBrokenAtZero) {
  ProcHarness harness;
  // A world database with no events is still answered with 409, breaking at 0 with fixed expected
  // and actual texts.
  ASSERT_TRUE(open_or_create_world_db(harness.data_root(), "home/empty"));
  const Response res = harness.verify("home/empty/verify");
  EXPECT_EQ(res.result(), http::status::conflict);
  EXPECT_EQ(header_pairs(res), (Headers{{"x-audit-valid", "false"},
                                        {"x-audit-break-at", "0"},
                                        {"x-audit-expected", "at-least-one-event"},
                                        {"x-audit-actual", "no-events"},
                                        {"Content-Length", "0"}}));
}

TEST(ProcAudit, VolatileAndAbsentWorlds) {
  ProcHarness harness;
  // An in-memory tmp world has no chain to check and gets 204 with valid "n/a". Missing worlds get
  // 404 whether they are in memory, persisted or bare.
  harness.put("tmp/v", "x");
  const Response volatile_world = harness.verify("tmp/v/verify");
  EXPECT_EQ(volatile_world.result(), http::status::no_content);
  EXPECT_EQ(header_pairs(volatile_world),
            (Headers{{"x-audit-valid", "n/a"}, {"Content-Length", "0"}}));
  for (const char* path : {"tmp/none/verify", "home/none/verify", "none/verify"}) {
    const Response res = harness.verify(path);
    EXPECT_EQ(res.result(), http::status::not_found) << path;
    EXPECT_EQ(header_pairs(res), (Headers{{"Content-Type", std::string(kText)}})) << path;
    EXPECT_EQ(res.body(), "world not found\n") << path;
  }
}

TEST(ProcAudit, ChainValuesAreSentEscaped) {
  // Chain values are escaped before they become headers: a newline becomes \x0a, and the bytes
  // 0xff and 0x7f become \xff\x7f.
  const Response res =
      audit_verify_response(AuditVerifyOutcome::broken({7, "a\nb", std::string("\xff\x7f")}));
  EXPECT_EQ(res.result(), http::status::conflict);
  EXPECT_EQ(header_pairs(res), (Headers{{"x-audit-valid", "false"},
                                        {"x-audit-break-at", "7"},
                                        {"x-audit-expected", "a\\x0ab"},
                                        {"x-audit-actual", "\\xff\\x7f"},
                                        {"Content-Length", "0"}}));
}

TEST(HeaderSafeValue, EscapesEveryByteOutsideVisibleAscii) {
  // Bytes from space through '~' pass unchanged, backslash included, and every other byte becomes
  // \x plus two lowercase hex digits. A multi-byte UTF-8 character is escaped one byte at a time.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"hmac-0a1b", "hmac-0a1b"},      {" ~", " ~"},      {"\n", "\\x0a"},
      {"\t", "\\x09"},   {std::string(1, '\0'), "\\x00"}, {"\x1f", "\\x1f"}, {"\x7f", "\\x7f"},
      {"\xff", "\\xff"}, {"\xc3\xa9", "\\xc3\\xa9"},      {"\\x", "\\x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(header_safe_value(in), out) << out;
}

}  // namespace
}  // namespace quarnel_core::server
