// Start-up and shutdown of the program: `run_server` reads the settings, opens the engine
// (`build_engine`), builds the application state, binds the listener, prints the banner, the
// access summary and the warnings, then serves the route table until the console interrupt or
// SIGTERM (`shutdown_signal`) and the drain that follows.
//
// It is the only place that reads the environment, and only during start-up. It never answers a
// request itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"
#include "secret.hpp"
#include "server/http/listen.hpp"
#include "server/http/serve.hpp"
#include "server/settings.hpp"
#include "server/state.hpp"
#include "tokens.hpp"

namespace quarnel_core {
class Engine;
}  // namespace quarnel_core

namespace quarnel_core::server {

// The parts of the runtime start-up and serving use.
struct ServerRuntime {
  boost::asio::any_io_executor workers;  // connection tasks and the shutdown task
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// Opens the engine on `data_root` with copies of the tokens; the key is moved in. The error is
// "build Engine failed: {}", followed by a line on the key when a chain broke at its first event.
Result<std::shared_ptr<Engine>, std::string> build_engine(std::string data_root, SecretBuffer key,
                                                          const TokenSet& tokens,
                                                          const EngineLimits& limits,
                                                          boost::asio::thread_pool* blocking_pool);

// Binds a listener for `host` and `port` (a name is looked up on the blocking pool; the addresses
// are tried in order). The error is "bind {bind_text} failed: {reason}".
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string host, std::uint16_t port, std::string bind_text,
    boost::asio::thread_pool* blocking_pool);

// Waits for the console interrupt or SIGTERM (installed when this is called, not when it is
// awaited), then
// writes "quarnel-core: shutdown signal received" and sets the engine's shutdown flag.
boost::asio::awaitable<void> shutdown_signal(boost::asio::any_io_executor executor,
                                             std::shared_ptr<Engine> engine);

// The router of the running server: the route table under the request-id middleware, the world
// route running the world pipeline on `app`, the listen route following its engine.
HttpRouter make_app_router(const AppState& app, const ListenOptions& listen = {});

// Takes all of the open-file limit the process may have; called before anything is built. The
// engine's kept connections get a share of the limit, and a refusal leaves the soft limit (and so
// that share) as it was.
void take_open_file_limit();

// Listen streams may hold this part of the client connection share (a quarter): a stream keeps
// its connection for as long as it runs, so three quarters stay for requests, which come and go.
inline constexpr std::uint64_t kListenShareDivisor = 4;

// The listen streams open at once: `configured` (0: the default), but at most a quarter of
// `connection_share` (the client connections open at once), and at least one.
std::uint64_t listen_connection_limit(std::uint64_t configured, std::uint64_t connection_share);

// Writes one line of a failure outside `run_server` (the runtime could not be built, or the run
// ended in a fatal error) to standard error in one write.
void write_start_failure(std::string_view line);

// The program's main body: start-up from `env`, then serving until the interrupt has drained.
// Returns the fatal error text of start-up or serving.
boost::asio::awaitable<Result<void, std::string>> run_server(ServerRuntime runtime,
                                                             EnvLookup env = process_environment());

}  // namespace quarnel_core::server
