// A world handler test harness: an engine opened on a temporary data root with three tokens, an
// AppState over it, and a way to run one world request to completion (or to a test failure when
// it cannot complete).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "engine_test_access.hpp"
#include "path.hpp"
#include "run_coro.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/world_request.hpp"
#include "server/state.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"
#include "tokens.hpp"

namespace quarnel_core::server::test_harness {

using test_support::engine_state;

inline constexpr std::string_view kReadToken = "read-token";
inline constexpr std::string_view kWriteToken = "write-token";
inline constexpr std::string_view kApproveToken = "approve-token";

struct HarnessOptions {
  bool read_token = false;
  std::optional<std::uint64_t> max_storage_bytes;
  std::uint64_t max_world_bytes = 1024;
  std::uint64_t max_memory_bytes = 1024;
  std::string persist_headers;
  std::string deny_headers;
  // Ledger writes (and so DELETE) and the disk steps of persisted writes need the blocking pool.
  bool blocking_pool = false;
};

class WorldHarness {
 public:
  explicit WorldHarness(const HarnessOptions& options = {}) { open(options); }

  void open(const HarnessOptions& options) {
    app_ = AppState{};
    engine_.reset();
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    if (options.read_token) config.tokens.read = SecretBuffer(kReadToken);
    config.tokens.write = SecretBuffer(kWriteToken);
    config.tokens.approve = SecretBuffer(kApproveToken);
    config.max_storage_bytes = options.max_storage_bytes;
    config.max_world_bytes = options.max_world_bytes;
    config.max_memory_bytes = options.max_memory_bytes;
    if (options.blocking_pool) {
      if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(4);
      config.blocking_pool = pool_.get();
    }
    auto opened = open_engine(std::move(config));
    if (!opened.has_value()) throw std::runtime_error(opened.error().to_string());
    engine_ = *opened;
    app_ = make_app_state(engine_, options.max_world_bytes,
                          HeaderNameSet::parse(options.persist_headers),
                          HeaderNameSet::parse(options.deny_headers));
  }

  // Closes the engine and opens it again on the same data root.
  void reopen(const HarnessOptions& options = {}) { open(options); }

  // Closes the engine, releasing every connection it held; `open` starts it again.
  void close() {
    app_ = AppState{};
    engine_.reset();
  }

  HandlerOutcome request(RequestVerb verb, std::string_view world, TokenTier tier,
                         std::string body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         bool trace_enabled = false) {
    Request req;
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = std::move(body);
    auto path = WorldPath::parse(std::string(world));
    if (!path.has_value()) throw std::runtime_error("bad world path in test");
    PipelineTrace trace(RequestId{1}, trace_enabled, PipelineTrace::Clock::now());
    // A request that cannot complete fails the test after kMaxTestWait instead of hanging it.
    return test_support::run_coro(io_, handle_world_request(app_, verb, *path, tier, req, trace));
  }

  HandlerOutcome put(std::string_view world, std::string body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     TokenTier tier = TokenTier::Write) {
    return request(RequestVerb::Put, world, tier, std::move(body), headers);
  }
  HandlerOutcome post(std::string_view world, std::string body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      TokenTier tier = TokenTier::Write) {
    return request(RequestVerb::Post, world, tier, std::move(body), headers);
  }
  HandlerOutcome get(std::string_view world,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     TokenTier tier = TokenTier::Read) {
    return request(RequestVerb::Get, world, tier, {}, headers);
  }
  HandlerOutcome head(std::string_view world,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      TokenTier tier = TokenTier::Read) {
    return request(RequestVerb::Head, world, tier, {}, headers);
  }

  EngineState& state() { return engine_state(*engine_); }
  const AppState& app() const { return app_; }
  const Engine& engine() const { return *engine_; }
  std::filesystem::path data_root() const { return dir_.path() / "data"; }
  // Where requests run; a test that drives another surface runs its coroutines here too.
  boost::asio::io_context& io() { return io_; }

 private:
  test_support::TempDir dir_;
  // Requests run here, one at a time. It outlives the pool: a pool thread may still be letting go
  // of its hold on this context after the request it served has completed.
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::thread_pool> pool_;  // outlives the engine
  std::shared_ptr<Engine> engine_;
  AppState app_;
};

// The response's headers in order, as (name, value) pairs.
inline std::vector<std::pair<std::string, std::string>> header_pairs(const Response& res) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : res) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace quarnel_core::server::test_harness
