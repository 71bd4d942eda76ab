// The interrupt during start-up: once the banner is out, an interrupt shuts the server down.
#include "server/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ListenConnectionLimit, AQuarterOfTheConnectionShareCapsTheSetting) {
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t configured;
    std::uint64_t share;
    std::uint64_t limit;
  } cases[] = {
      {0, 5000, 1024},        // the default, under a quarter of the share
      {0, 64, 16},            // a quarter of the share, under the default
      {100, 64, 16},          //
      {10, 64, 10},           // the setting, under a quarter
      {5000, 4100, 1025},     //
      {8, 3, 1},              // never none
      {0, kUnlimited, 1024},  // an unlimited share leaves the setting
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listen_connection_limit(c.configured, c.share), c.limit)
        << c.configured << " of " << c.share;
  }
}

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
