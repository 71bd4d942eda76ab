// The real binary's start-up and shutdown: start-up texts, fatal start-up errors with exit
// status 1, and shutdown on SIGINT with exit status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "server_process.hpp"
#include "sqlite.hpp"
#include "world_store.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kSummaryNoTokens =
    "auth:\n"
    "  read:    public (QUARNEL_READ_TOKEN not set)\n"
    "  write:   disabled (QUARNEL_WRITE_TOKEN not set)\n"
    "  approve: disabled (QUARNEL_APPROVE_TOKEN not set)\n"
    "  warning: QUARNEL_WRITE_TOKEN not set; ordinary PUT/POST are disabled.\n"
    "  warning: QUARNEL_APPROVE_TOKEN not set; DELETE and system writes are disabled.\n";

TEST(Startup, NoEnvironmentPrintsTheKeyLineAndExits1) {
  ServerProcess server({}, /*bare=*/true);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(),
            "quarnel-core: QUARNEL_KEY is required; the audit chain has no meaning without it\n");
}

TEST(Startup, ShortKeyIsFatal) {
  ServerProcess server(ServerProcess::Env{{"QUARNEL_KEY", std::string(31, 'k')}});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(),
            "quarnel-core: QUARNEL_KEY is invalid: HMAC key must be at least 32 bytes; got 31\n");
}

TEST(Startup, BannerSummaryThenShutdownOnInterrupt) {
  ServerProcess server({});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string banner =
      "quarnel-core v8.3.0 on http://127.0.0.1:" + std::to_string(server.port()) + "/\n";
  EXPECT_EQ(server.stderr_text(), banner + kSummaryNoTokens);
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_EQ(server.stderr_text(),
            banner + kSummaryNoTokens + "quarnel-core: shutdown signal received\n");
}

TEST(Startup, TraceAnnouncementTokensAndDeprecatedName) {
  ServerProcess server({{"QUARNEL_TRACE_PIPELINE", "1"},
                        {"QUARNEL_READ_TOKEN", "reader"},
                        {"QUARNEL_WRITE_TOKEN", " "},
                        {"QUARNEL_TOKEN", "writer"},
                        {"QUARNEL_APPROVE_TOKEN", "approver"},
                        {"QUARNEL_COAP_PORT", "nope"}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_EQ(server.stderr_text(),
            "quarnel-core: pipeline trace ENABLED via QUARNEL_TRACE_PIPELINE\n"
            "  warning: invalid QUARNEL_COAP_PORT=nope; SCoAP/UDP surface disabled.\n"
            "quarnel-core v8.3.0 on http://127.0.0.1:" +
                std::to_string(server.port()) +
                "/\n"
                "auth:\n"
                "  read:    token required\n"
                "  write:   token required\n"
                "  approve: token required\n"
                "  warning: empty QUARNEL_WRITE_TOKEN treated as unset (PUT/POST disabled)\n"
                "  warning: QUARNEL_TOKEN is deprecated; rename it to QUARNEL_WRITE_TOKEN.\n");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(Startup, PortInUseIsFatalAndReleasesTheDataRoot) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io,
                                        {boost::asio::ip::make_address("127.0.0.1"), free_port()});
  const std::string port = std::to_string(holder.local_endpoint().port());
  ServerProcess refused(ServerProcess::Env{{"QUARNEL_PORT", port}});
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.stderr_text(),
            "quarnel-core: bind 127.0.0.1:" + port + " failed: Address already in use\n");
  // The writer lock went with the engine: the same data root can be served at once.
  ServerProcess next(ServerProcess::Env{{"QUARNEL_DATA", refused.data_root()}});
  ASSERT_TRUE(next.wait_until_serving()) << next.stderr_text();
  EXPECT_EQ(next.interrupt_and_wait(), 0);
}

// Another test can take the port picked for a server before the server binds it; the harness
// then starts the server again on another port instead of failing, or talking to that other test.
TEST(Startup, HarnessStartsAgainWhenItsPickedPortWasTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io,
                                        {boost::asio::ip::make_address("127.0.0.1"), free_port()});
  const unsigned short taken = holder.local_endpoint().port();
  ServerProcess::PortPicker usual = ServerProcess::port_picker();
  int picks = 0;
  ServerProcess::port_picker() = [&] { return picks++ == 0 ? taken : usual(); };
  ServerProcess server({});
  const bool serving = server.wait_until_serving();
  ServerProcess::port_picker() = usual;
  ASSERT_TRUE(serving) << server.stderr_text();
  EXPECT_EQ(picks, 2);
  EXPECT_NE(server.port(), taken);
  EXPECT_EQ(http_request(server.port(), "GET", "/proc/version").status, 200u);
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

// Counts too large for a semaphore or for a ring reserved at start-up are taken at their ceiling:
// the server starts and serves instead of aborting.
TEST(Startup, HugeCountsStillServe) {
  for (const char* huge : {"18446744073709551615", "9999999999"}) {
    SCOPED_TRACE(huge);
    const std::string coap_port = std::to_string(free_udp_port());
    ServerProcess server({{"QUARNEL_MAX_LISTEN_CONNECTIONS", huge},
                          {"QUARNEL_LISTEN_REPLAY_MAX", huge},
                          {"QUARNEL_COAP_MAX_IN_FLIGHT", huge},
                          {"QUARNEL_COAP_PORT", coap_port}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    ASSERT_TRUE(server.wait_for_stderr("scoap: listening on coap://127.0.0.1:" + coap_port + "/\n"))
        << server.stderr_text();
    EXPECT_EQ(http_request(server.port(), "GET", "/proc/version").status, 200u);
    EXPECT_EQ(server.interrupt_and_wait(), 0);
  }
}

TEST(Startup, DataRootServedByAnotherProcessIsFatal) {
  ServerProcess first({});
  ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
  ServerProcess second(ServerProcess::Env{{"QUARNEL_DATA", first.data_root()}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(),
              StartsWith("quarnel-core: build Engine failed: data root writer lock is held"));
  EXPECT_THAT(second.stderr_text(), ::testing::EndsWith(first.data_root() + "\n"));
  EXPECT_EQ(first.interrupt_and_wait(), 0);
}

// A chain that breaks stops start-up with a line naming where. Any key but the one the worlds were
// written with breaks every chain at its first event, so such a break gets a second line saying
// so; a break further on, or a world without events, gets none.
TEST(Startup, ChainBrokenAtItsFirstEventHintsAtTheKey) {
  const std::string hint =
      "  hint: a QUARNEL_KEY other than the one the worlds were written with breaks every chain at "
      "event 0\n";
  const struct {
    const char* name;
    const char* key;    // null: the key the worlds were written with
    const char* spoil;  // SQL run on home/a's database before the start; null: none
    const char* event;
    const char* expected;  // regular expression
    int actual_put;        // the PUT whose ETag is the stored value; 0: none
    const char* actual;    // without `actual_put`
    bool hinted;
  } cases[] = {
      {"another key", "another key of at least thirty-two bytes", nullptr, "0", "hmac-[0-9a-f]{64}",
       1, "", true},
      {"event 2 changed", nullptr, "UPDATE events SET size=99 WHERE id=3", "2", "hmac-[0-9a-f]{64}",
       3, "", false},
      {"no events", nullptr, "DELETE FROM event_headers; DELETE FROM events;", "0",
       "at-least-one-event", 0, "no-events", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess writer(ServerProcess::Env{{"QUARNEL_WRITE_TOKEN", "writer"}});
    ASSERT_TRUE(writer.wait_until_serving()) << writer.stderr_text();
    std::string etags[4];
    for (int put = 1; put <= 3; ++put) {
      const HttpResponse stored =
          http_request(writer.port(), "PUT", "/home/a", "v" + std::to_string(put),
                       {{"Authorization", "Bearer writer"}});
      ASSERT_EQ(stored.status, put == 1 ? 201u : 200u);
      etags[put] = stored.headers.at("etag");
      etags[put] = etags[put].substr(1, etags[put].size() - 2);  // without the quotes
    }
    ASSERT_EQ(writer.interrupt_and_wait(), 0);
    if (c.spoil != nullptr) {
      auto db = Connection::open(world_db_path(writer.data_root(), "home/a"), kOpenReadWrite);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute_batch(c.spoil));
    }
    ServerProcess::Env env{{"QUARNEL_DATA", writer.data_root()}};
    if (c.key != nullptr) env["QUARNEL_KEY"] = c.key;
    ServerProcess refused(env);
    EXPECT_EQ(refused.wait_exit(), 1);
    const std::string text = refused.stderr_text();
    const std::string first_line = text.substr(0, text.find('\n') + 1);
    EXPECT_THAT(
        first_line,
        MatchesRegex("quarnel-core: build Engine failed: audit chain verification failed "
                     "for home/a: audit chain broken at event " +
                     std::string(c.event) + ": expected " + c.expected + ", actual " +
                     (c.actual_put != 0 ? etags[c.actual_put] : std::string(c.actual)) + "\n"));
    EXPECT_EQ(text.substr(first_line.size()), c.hinted ? hint : "");
  }
}

}  // namespace
}  // namespace quarnel_core::e2e
