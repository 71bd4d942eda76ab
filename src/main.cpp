// Entry point of quarnel-core: builds the runtime, runs the server's start-up and serving loop on
// the main thread, and turns the outcome into the exit status (0 after a shutdown, 1 after a
// fatal error). It reads no command-line argument.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "server/startup.hpp"

// An exception that escapes is a fault: terminate reports it and aborts, which is intended.
int main() {  // NOLINT(bugprone-exception-escape)
  namespace asio = boost::asio;
  using quarnel_core::runtime::AsyncRuntime;
  namespace server = quarnel_core::server;

  server::take_open_file_limit();

  std::unique_ptr<AsyncRuntime> runtime;
  try {
    runtime = std::make_unique<AsyncRuntime>();
  } catch (const std::exception& error) {
    server::write_start_failure(std::string("Failed building the Runtime: ") + error.what() + "\n");
    std::abort();
  }

  // The main thread drives start-up and the accept loop; tasks run on the runtime's workers.
  asio::io_context main_thread;
  server::ServerRuntime handles{runtime->executor(), &runtime->blocking_pool()};
  auto outcome = asio::co_spawn(main_thread, server::run_server(handles), asio::use_future);
  main_thread.run();
  auto result = outcome.get();
  if (!result.has_value()) {
    server::write_start_failure("quarnel-core: " + result.error() + "\n");
    std::_Exit(1);  // tasks and blocking jobs end with the process
  }
  runtime->shutdown();
  return 0;
}
