// The interrupt during start-up: once the banner is out, an interrupt shuts the server down.
#include "server/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunServer, InterruptRightAfterTheBannerShutsDown) {
  test_support::TempDir data;
  // QUARNEL_TOKEN is first looked up for the warnings that follow the banner (a write token is
  // set, so the settings never read it): the interrupt comes there. Ignored until the server takes
  // it, an interrupt that comes too early is lost instead of ending the test.
  const std::map<std::string, std::string, std::less<>> values{
      {"QUARNEL_KEY", test_support::kTestKey},
      {"QUARNEL_DATA", data.str()},
      {"QUARNEL_PORT", "0"},
      {"QUARNEL_WRITE_TOKEN", "write-token"}};
  std::atomic<bool> interrupted{false};
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == "QUARNEL_TOKEN" && !interrupted) {
      interrupted = true;
      std::raise(SIGINT);
    }
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  ASSERT_NE(std::signal(SIGINT, SIG_IGN), SIG_ERR);

  runtime::AsyncRuntime runtime(2);
  asio::io_context main_loop;
  auto outcome = asio::co_spawn(
      main_loop, run_server(ServerRuntime{runtime.executor(), &runtime.blocking_pool()}, env),
      asio::use_future);
  std::thread runner([&main_loop] { main_loop.run(); });

  const bool ended = outcome.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(ended) << "the interrupt after the banner was lost";
  if (!ended) std::raise(SIGINT);  // the server takes it by now
  runner.join();
  auto result = outcome.get();
  EXPECT_TRUE(result.has_value()) << (result.has_value() ? "" : result.error());
  std::signal(SIGINT, SIG_DFL);
  runtime.shutdown();
}

}  // namespace
}  // namespace quarnel_core::server
