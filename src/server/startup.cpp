/*
 * Starts the server from the environment. `run_server` reads and checks the settings, then caps
 * listen streams by the process's descriptor share. Next it opens the engine with copies of the
 * tokens, builds the shared app state and body budget, binds the HTTP listener and installs the
 * interrupt wait before printing the banner, the access summary and the warnings. It then starts
 * the optional CoAP loop and a one-second ticker for held-back lines, and serves HTTP until
 * shutdown. After that it waits for the CoAP loop to close its channel, stops the ticker and
 * flushes the held-back lines one last time. Any failure before serving, or a failed serve, comes
 * back as a single error text.
 */
#include "server/startup.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "descriptor_budget.hpp"
#include "engine.hpp"
#include "path.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch_channel.hpp"
#include "server/coap/serve.hpp"
#include "server/descriptor_refusals.hpp"
#include "server/http/authorization.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/pipeline.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/proc.hpp"
#include "server/http/route.hpp"
#include "server/http/world_request.hpp"
#include "server/resolve.hpp"
#include "server/stderr_line.hpp"
#include "server/storage_report.hpp"
#include "server/ticker.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void write_stderr(std::string_view text) { write_stderr_line(text); }

std::optional<SecretBuffer> engine_token_copy(const std::optional<SecretBuffer>& token) {
  if (!token) return std::nullopt;
  // The engine gets its own copy, so `tokens` stays intact for the access summary and the warnings
  // printed later.
  SecretBuffer copy = token->copy();
  if (!secret_is_set(copy.view())) return std::nullopt;  // the copy is wiped on release
  return copy;
}

// The fatal text of a failed engine open. Any key but the one the worlds were written with breaks
// every chain at its first event, which reads like tampering unless the operator is told; a world
// without events has no first event to break.
std::string engine_failure_text(const StartupError& error) {
  std::string text = "build Engine failed: " + error.to_string();
  const std::optional<VerifyBreak>& chain_break = error.chain_break;
  // The hint is added only for a break at event 0 that is not the empty-chain break, which stands
  // for a world with no events.
  if (chain_break && chain_break->break_at == 0 && *chain_break != empty_chain_break()) {
    text +=
        "\n  hint: a QUARNEL_KEY other than the one the worlds were written with breaks every "
        "chain at event 0";
  }
  return text;
}

asio::awaitable<void> wait_interrupt_then_shutdown(std::shared_ptr<asio::signal_set> signals,
                                                   bool installed, std::shared_ptr<Engine> engine) {
  // A handler that could not be installed counts as the interrupt.
  if (installed) co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  write_stderr("quarnel-core: shutdown signal received\n");
  // Runs after the wait returns or, when no handler was installed, at once when the awaitable is
  // first resumed.
  engine->signal_shutdown();
}

// The state of the world and status routes, built once with the router and living as long as it:
// every request reads this one `AppState`, so serving a request copies no reference-counted member.
struct WorldRoute {
  explicit WorldRoute(AppState state) : app(std::move(state)) {
    // Each step captures `this`, so copying is deleted, and the router keeps the object behind a
    // shared pointer so its address never changes.
    steps.grade = [this](const Request& r) { return authorization_tier(*app.engine, r); };
    steps.admit = [this](RequestVerb verb, const WorldPath& path, TokenTier tier,
                         const Request& r) {
      return world_refusal_before_body(app, verb, path, tier, r);
    };
    steps.handle = [this](RequestVerb verb, const WorldPath& path, TokenTier tier, const Request& r,
                          PipelineTrace& trace) {
      return handle_world_request(app, verb, path, tier, r, trace);
    };
    // World request bodies are capped at the world size limit.
    steps.body_cap = app.max_world_bytes;
  }
  WorldRoute(const WorldRoute&) = delete;
  WorldRoute& operator=(const WorldRoute&) = delete;

  AppState app;
  WorldPipelineSteps steps;
};

}  // namespace

Result<std::shared_ptr<Engine>, std::string> build_engine(std::string data_root, SecretBuffer key,
                                                          const TokenSet& tokens,
                                                          const EngineLimits& limits,
                                                          asio::thread_pool* blocking_pool) {
  EngineConfig config;
  config.max_storage_bytes = limits.max_storage_bytes;
  // A 0 limit is turned into "no limit" here as well, whatever the caller passes.
  if (config.max_storage_bytes == std::uint64_t{0}) config.max_storage_bytes.reset();
  config.data_root = std::move(data_root);
  config.key = std::move(key);
  config.tokens.read = engine_token_copy(tokens.read);
  config.tokens.write = engine_token_copy(tokens.write);
  config.tokens.approve = engine_token_copy(tokens.approve);
  config.max_world_bytes = limits.max_world_bytes;
  config.max_memory_bytes = limits.max_memory_bytes;
  // These three zero checks make sure a 0 never reaches the engine: each is replaced by its
  // default.
  config.max_listen_connections = limits.max_listen_connections == 0
                                      ? kDefaultMaxListenConnections
                                      : limits.max_listen_connections;
  config.listen_replay_max =
      limits.listen_replay_max == 0 ? kDefaultListenReplayMax : limits.listen_replay_max;
  config.read_cache_max_entries = limits.read_cache_max_entries == 0
                                      ? kDefaultReadCacheMaxEntries
                                      : limits.read_cache_max_entries;
  config.blocking_pool = blocking_pool;
  auto opened = open_engine(std::move(config));
  if (!opened.has_value()) return Err{engine_failure_text(opened.error())};
  return std::move(*opened);
}

asio::awaitable<Result<tcp::acceptor, std::string>> bind_listener(std::string host,
                                                                  std::uint16_t port,
                                                                  std::string bind_text,
                                                                  asio::thread_pool* pool) {
  auto fail = [&bind_text](const std::string& reason) {
    return Err{"bind " + bind_text + " failed: " + reason};
  };
  // Name resolution runs on the blocking pool, not on the awaiting executor.
  ResolvedHost resolved = co_await resolve_host(host, port, pool);
  if (resolved.error) co_return fail(resolved.error.message());
  if (resolved.addresses.empty()) co_return fail("could not resolve to any address");

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Addresses are tried in resolution order and the first that opens, binds and listens wins;
  // every failure moves on to the next.
  for (const asio::ip::address& address : resolved.addresses) {
    const tcp::endpoint endpoint(address, port);
    // Closing first drops a socket that an earlier attempt left open after a failed bind or
    // listen.
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    // A failure here is not checked on its own: `ec` is overwritten by the bind.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(1024, ec);
    if (ec) continue;
    co_return std::move(acceptor);
  }
  // `ec` holds the failure of the last address tried.
  co_return fail(ec.message());
}

// A coroutine keeps its arguments by value: a reference would dangle after the first suspension.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> shutdown_signal(asio::any_io_executor executor,
                                      std::shared_ptr<Engine> engine) {
  // Held by a shared pointer that is moved into the waiting coroutine, so the set lives as long as
  // the wait. This function is not itself a coroutine, so both signals are added as soon as it is
  // called.
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  // Service managers and container runtimes stop a service with SIGTERM: it drains the same way.
  // Without it the interrupt still works, so only the interrupt's failure counts as the signal.
  boost::system::error_code term_ec;
  signals->add(SIGTERM, term_ec);
  // Only the interrupt's result decides whether a wait happens; a failed SIGTERM registration is
  // ignored.
  return wait_interrupt_then_shutdown(std::move(signals), !ec, std::move(engine));
}

// The CoAP loop, closing `finished` when it has ended, so that start-up can wait for its last line.
// NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its arguments by value
asio::awaitable<void> serve_coap(asio::any_io_executor workers, CoapServeConfig config,
                                 std::shared_ptr<Engine> engine,
                                 runtime::WatchSender<bool> finished) {
  // Taken before `engine` is moved into the loop below.
  runtime::WatchReceiver<bool> shutdown = engine->shutdown_receiver();
  co_await coap_serve_loop(std::move(workers), std::move(config), std::move(engine),
                           std::move(shutdown));
  (void)finished;  // dropped with this frame: the channel closes
}

// The result of raising the limit is ignored.
void take_open_file_limit() { (void)raise_open_file_limit(); }

std::uint64_t listen_connection_limit(std::uint64_t configured, std::uint64_t connection_share) {
  const std::uint64_t wanted = configured == 0 ? kDefaultMaxListenConnections : configured;
  // The wanted count (0 meaning the default, 1024) is limited to the share divided by
  // `kListenShareDivisor`, and never falls below 1 even when that quotient is 0.
  return std::max<std::uint64_t>(1, std::min(wanted, connection_share / kListenShareDivisor));
}

void write_start_failure(std::string_view line) { write_stderr_line(line); }

HttpRouter make_app_router(const AppState& app, const ListenOptions& listen) {
  // The three route handlers share one `WorldRoute`, which lives as long as the longest-lived
  // handler copy.
  auto services = std::make_shared<RouteServices>();
  services->request_counter = app.request_counter;
  services->body_cap = RequestBodyCap{app.max_world_bytes};
  auto route = std::make_shared<const WorldRoute>(app);
  services->world = [route](RequestId id, Request& request, std::string world,
                            BodyCollector& body) {
    return run_world_pipeline_steps(route->steps, id, request, std::move(world), body);
  };
  services->proc = [route](RouteHandler row, const Request& request, std::string param,
                           ClientWatch& client) {
    return serve_proc_route(route->app, row, request, std::move(param), client);
  };
  // `listen` is captured by value, so the router does not depend on the caller's options object.
  services->listen = [route, listen](const Request& request, std::string_view pattern) {
    return listen_events(route->app, pattern, request, listen);
  };
  return make_router(std::move(services));
}

QC_AWAITABLE_FRAME_WARNING_OFF
asio::awaitable<Result<void, std::string>> run_server(ServerRuntime runtime, EnvLookup env) {
  LineSink out = write_stderr;
  auto read = read_server_settings(env, out);
  if (!read.has_value()) co_return Err{std::move(read.error())};
  ServerSettings settings = std::move(*read);
  // `read_server_settings` leaves the process-wide switch alone; it is set here, once, after a
  // successful read.
  set_pipeline_trace_enabled(settings.trace_pipeline);

  const std::uint64_t connection_share = client_connection_share(open_file_limit());
  // Done before the engine is built so the engine receives the capped count.
  settings.limits.max_listen_connections =
      listen_connection_limit(settings.limits.max_listen_connections, connection_share);
  // The key is moved out here, so `settings.key` is not used again.
  auto built = build_engine(settings.data_root, std::move(settings.key), settings.tokens,
                            settings.limits, runtime.blocking_pool);
  if (!built.has_value()) co_return Err{std::move(built.error())};
  std::shared_ptr<Engine> engine = std::move(*built);
  const StorageFailureReporting storage_failures(write_stderr);

  AppState app =
      make_app_state(engine, settings.limits.max_world_bytes, std::move(settings.persist_headers),
                     std::move(settings.deny_headers));
  // The same budget is shared by the app state and the HTTP server options.
  auto body_budget = BodyBudget::create(body_buffer_bytes(
      settings.max_body_buffer_bytes, settings.limits.max_world_bytes, machine_memory_bytes()));
  app.body_budget = body_budget;

  std::string bind_text = bind_address_text(settings.host, settings.port);
  auto bound =
      co_await bind_listener(settings.host, settings.port, bind_text, runtime.blocking_pool);
  if (!bound.has_value()) co_return Err{std::move(bound.error())};
  tcp::acceptor listener = std::move(*bound);

  boost::system::error_code ec;
  tcp::endpoint local = listener.local_endpoint(ec);
  asio::ip::address listener_ip = ec ? asio::ip::make_address_v4("127.0.0.1") : local.address();

  // Taken before the banner: whoever saw it may interrupt, and the interrupt must shut down.
  asio::awaitable<void> interrupt = shutdown_signal(runtime.workers, engine);
  out(banner_text(bind_text));
  out(access_summary_text(settings.tokens));
  std::string warnings = startup_warnings_text(env, settings.tokens, ip_address_text(listener_ip),
                                               is_loopback_address(listener_ip));
  // Worlds the engine could not read join the other warnings, and the block is printed only when
  // something is in it.
  warnings += unreadable_worlds_text(engine->unreadable_worlds());
  if (!warnings.empty()) out(warnings);

  // Closed when the CoAP loop has ended; a shutdown waits for it, so its last line is printed.
  std::optional<quarnel_core::runtime::WatchReceiver<bool>> coap_finished;
  if (settings.coap_port) {
    CoapServeConfig coap{settings.coap_host, *settings.coap_port, settings.coap_max_in_flight,
                         write_stderr};
    // The sender moves into the CoAP coroutine and is dropped when that coroutine ends, which
    // closes the channel this receiver watches.
    quarnel_core::runtime::WatchSender<bool> finished = quarnel_core::runtime::make_watch(false);
    coap_finished = finished.subscribe();
    quarnel_core::runtime::spawn_task(
        runtime.workers, serve_coap(runtime.workers, std::move(coap), engine, std::move(finished)));
  }

  ServeOptions options;
  options.release_descriptor = [engine] { return engine->release_kept_connection(); };
  options.body_budget = std::move(body_budget);
  // The descriptor share is clamped so it fits in `size_t` on every platform.
  options.max_connections = static_cast<std::size_t>(
      std::min<std::uint64_t>(connection_share, std::numeric_limits<std::size_t>::max()));
  // Once a second, the lines for counts that the one-line-a-second rule held back with no later
  // line to carry them.
  std::shared_ptr<Ticker> held_back =
      Ticker::start(runtime.workers, std::chrono::seconds(1), [&storage_failures] {
        // Captures `storage_failures` by reference; the ticker is stopped and awaited below before
        // that object goes out of scope.
        descriptor_refusals().write_held_back();
        storage_failures.write_held_back();
      });

  auto served = co_await serve_http(std::move(listener), runtime.workers, make_app_router(app),
                                    std::move(interrupt), std::move(options));
  // The CoAP loop is waited for only after a clean serve. `changed()` returns false once the
  // sender is dropped, which ends the loop.
  if (served.has_value() && coap_finished) {
    while (co_await coap_finished->changed()) {
    }
  }
  held_back->stop();
  co_await held_back->finished();
  // The final flush runs only after the ticker has finished, so these writes never overlap a tick.
  descriptor_refusals().write_held_back(/*at_stop=*/true);
  storage_failures.write_held_back(/*at_stop=*/true);
  // Error text is returned only after the held-back lines are flushed, so a failed serve still
  // prints them.
  if (!served.has_value()) co_return Err{"HTTP server failed: " + served.error()};
  co_return Result<void, std::string>{};
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core::server
