/*
 * Tests how server settings are read from an injected environment lookup: which names are read and
 * in what order, how each value is parsed, and which bad values stop start-up with an error, fall
 * back to a default or only print a warning. They also check the banner, the access summary and
 * the start-up warning texts. FakeEnv stands in for the process environment and records each name
 * looked up. The read helpers gather everything sent to the output callback, so a test can check
 * the resulting settings and the printed lines together.
 */
#include "server/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>
#include <vector>

namespace quarnel_core::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exactly 32 bytes, the shortest key KeyCheck shows is accepted, so tests that supply it never
// fail on the key.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// An environment of given values that records the order in which names are read.
struct FakeEnv {
  std::map<std::string, std::string> values;
  // Every looked-up name is appended in call order, including names with no value and repeated
  // names, so tests can check both read order and that a name was never consulted.
  std::vector<std::string> reads;

  // The lambda captures this, so the FakeEnv must outlive every lookup it hands out. The returned
  // view points into values and stays valid only while that entry is unchanged.
  EnvLookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      reads.emplace_back(name);
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return std::string_view(it->second);
    };
  }
};

struct Outcome {
  Result<ServerSettings, std::string> settings;
  std::string output;
};

// output accumulates every piece the writer callback receives, so an empty string shows that
// nothing at all was printed.
Outcome read(FakeEnv& env) {
  std::string output;
  auto settings = read_server_settings(env.lookup(), [&](std::string_view s) { output += s; });
  return {std::move(settings), output};
}

// The test key is added only when with_key is set and the caller gave no QUARNEL_KEY of its own,
// so tests of other variables get past the key check. Passing false tests a missing key.
Outcome read(std::map<std::string, std::string> values, bool with_key = true) {
  FakeEnv env;
  env.values = std::move(values);
  if (with_key && !env.values.count("QUARNEL_KEY")) env.values["QUARNEL_KEY"] = kKey;
  return read(env);
}

// If the settings unexpectedly succeed, the failure is recorded and an empty string is returned,
// so the caller's comparison against the message fails as well.
std::string error_of(std::map<std::string, std::string> values) {
  Outcome o = read(std::move(values));
  EXPECT_FALSE(o.settings.has_value());
  return o.settings.has_value() ? std::string() : o.settings.error();
}

// With nothing set, none of the earlier variables print anything, so the missing key is the first
// and only outcome.
TEST(ServerSettings, NoEnvironmentStopsAtTheKeyWithoutOutput) {
  Outcome o = read({}, false);
  ASSERT_FALSE(o.settings.has_value());
  EXPECT_EQ(o.settings.error(),
            "QUARNEL_KEY is required; the audit chain has no meaning without it");
  EXPECT_EQ(o.output, "");
}

TEST(ServerSettings, DefaultsWithOnlyAKey) {
  Outcome o = read({});
  ASSERT_TRUE(o.settings.has_value());
  const ServerSettings& s = *o.settings;
  EXPECT_FALSE(s.trace_pipeline);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 3105);
  EXPECT_FALSE(s.coap_port.has_value());
  EXPECT_EQ(s.data_root, "./data");
  EXPECT_EQ(s.limits.max_world_bytes, 67108864u);
  EXPECT_EQ(s.limits.max_memory_bytes, 268435456u);
  EXPECT_FALSE(s.limits.max_storage_bytes.has_value());
  EXPECT_EQ(s.limits.max_listen_connections, 1024u);
  EXPECT_EQ(s.limits.listen_replay_max, 1024u);
  EXPECT_EQ(s.coap_max_in_flight, 1024u);
  EXPECT_EQ(s.limits.read_cache_max_entries, 5000u);
  EXPECT_EQ(s.max_body_buffer_bytes, 0u);  // sized from the machine at start-up
  EXPECT_EQ(s.key.view(), kKey);
  // With no token variables set, all three tiers are empty.
  EXPECT_FALSE(s.tokens.read || s.tokens.write || s.tokens.approve);
  EXPECT_EQ(o.output, "");
}

// A valid CoAP port is given because CoAPCoapPortIsTrimmedAndABadOneOnlyWarns shows
// QUARNEL_COAP_HOST is skipped when the CoAP port is invalid. Every other name is read even though
// unset.
TEST(ServerSettings, VariablesAreReadInOrder) {
  FakeEnv env;
  env.values = {{"QUARNEL_KEY", kKey}, {"QUARNEL_COAP_PORT", "5683"}};
  ASSERT_TRUE(read(env).settings.has_value());
  EXPECT_THAT(env.reads, ElementsAre("QUARNEL_TRACE_PIPELINE", "QUARNEL_HOST", "QUARNEL_PORT",
                                     "QUARNEL_COAP_PORT", "QUARNEL_COAP_HOST", "QUARNEL_DATA",
                                     "QUARNEL_MAX_WORLD_BYTES", "QUARNEL_MAX_MEMORY_BYTES",
                                     "QUARNEL_MAX_BODY_BUFFER_BYTES", "QUARNEL_MAX_STORAGE_BYTES",
                                     "QUARNEL_MAX_LISTEN_CONNECTIONS", "QUARNEL_LISTEN_REPLAY_MAX",
                                     "QUARNEL_COAP_MAX_IN_FLIGHT", "QUARNEL_READ_CACHE_MAX_ENTRIES",
                                     "QUARNEL_KEY", "QUARNEL_READ_TOKEN", "QUARNEL_WRITE_TOKEN",
                                     "QUARNEL_TOKEN", "QUARNEL_APPROVE_TOKEN",
                                     "QUARNEL_PERSIST_HEADERS", "QUARNEL_DENY_HEADERS"));
}

// Only "1" and the exact lowercase words turn tracing on, because case and blanks matter: "TRUE"
// and " 1" stay off. When tracing is on, exactly one line is printed.
TEST(ServerSettings, TraceSwitchTakesExactWords) {
  static const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true},     {"on", true},  {"yes", true}, {"true", true},
               {"TRUE", false}, {" 1", false}, {"0", false},  {"", false}};
  for (const auto& c : cases) {
    Outcome o = read({{"QUARNEL_TRACE_PIPELINE", c.value}});
    ASSERT_TRUE(o.settings.has_value());
    EXPECT_EQ(o.settings->trace_pipeline, c.on) << c.value;
    EXPECT_EQ(o.output,
              c.on ? "quarnel-core: pipeline trace ENABLED via QUARNEL_TRACE_PIPELINE\n" : "")
        << c.value;
  }
}

// QUARNEL_PORT is not trimmed: a single leading plus and leading zeros are accepted, but any
// blank, a doubled sign, a bare sign or a value above 65535 is fatal. The error echoes the raw
// text.
TEST(ServerSettings, PortRule) {
  static const struct {
    const char* value;
    int port;  // -1: fatal
  } cases[] = {{"+80", 80},   {"0", 0},   {"0080", 80}, {"65535", 65535}, {" 80", -1},  {"80 ", -1},
               {"65536", -1}, {"-1", -1}, {"", -1},     {"+", -1},        {"++80", -1}, {"8o", -1}};
  for (const auto& c : cases) {
    Outcome o = read({{"QUARNEL_PORT", c.value}});
    if (c.port < 0) {
      ASSERT_FALSE(o.settings.has_value()) << c.value;
      EXPECT_EQ(o.settings.error(),
                std::string("QUARNEL_PORT must be a TCP port number; got ") + c.value);
    } else {
      ASSERT_TRUE(o.settings.has_value()) << c.value;
      EXPECT_EQ(o.settings->port, c.port);
    }
  }
  // A value that is not valid UTF-8 gets its own message instead of the port-number message.
  EXPECT_EQ(error_of({{"QUARNEL_PORT", "\xff"}}), "QUARNEL_PORT must be valid Unicode");
}

// Unlike QUARNEL_PORT, the CoAP port is trimmed, and a bad value is not fatal.
TEST(ServerSettings, CoapPortIsTrimmedAndABadOneOnlyWarns) {
  FakeEnv good;
  good.values = {
      {"QUARNEL_KEY", kKey}, {"QUARNEL_COAP_PORT", " 5683 "}, {"QUARNEL_COAP_HOST", "0.0.0.0"}};
  Outcome o = read(good);
  ASSERT_TRUE(o.settings.has_value());
  EXPECT_EQ(o.settings->coap_port, std::uint16_t{5683});
  EXPECT_EQ(o.settings->coap_host, "0.0.0.0");

  FakeEnv bad;
  bad.values = {{"QUARNEL_KEY", kKey}, {"QUARNEL_COAP_PORT", " 70000 "}};
  o = read(bad);
  ASSERT_TRUE(o.settings.has_value());
  EXPECT_FALSE(o.settings->coap_port.has_value());
  // An out-of-range CoAP port prints one warning, leaves coap_port empty and skips reading
  // QUARNEL_COAP_HOST.
  EXPECT_EQ(o.output, "  warning: invalid QUARNEL_COAP_PORT=70000; SCoAP/UDP surface disabled.\n");
  EXPECT_THAT(bad.reads, ::testing::Not(::testing::Contains("QUARNEL_COAP_HOST")));

  // An empty or all-blank CoAP port counts as unset and prints nothing.
  for (const char* blank : {"", "   "}) {
    o = read({{"QUARNEL_COAP_PORT", blank}});
    ASSERT_TRUE(o.settings.has_value());
    EXPECT_FALSE(o.settings->coap_port.has_value());
    EXPECT_EQ(o.output, "");
  }
}

// Zero, empty and blank values all mean no quota (nullopt). Values are trimmed, so " 4096\t" gives
// 4096.
TEST(ServerSettings, StorageQuota) {
  static const struct {
    const char* value;
    std::optional<std::uint64_t> quota;
  } accepted[] = {{" 0 ", std::nullopt},
                  {"", std::nullopt},
                  {"  ", std::nullopt},
                  {"+100", 100},
                  {" 4096\t", 4096}};
  for (const auto& c : accepted) {
    Outcome o = read({{"QUARNEL_MAX_STORAGE_BYTES", c.value}});
    ASSERT_TRUE(o.settings.has_value()) << c.value;
    EXPECT_EQ(o.settings->limits.max_storage_bytes, c.quota) << c.value;
  }
  // Unlike the counts below, a bad quota is fatal, including 2^64, which is one past the largest
  // uint64_t.
  for (const char* bad : {"-1", "1.5", "18446744073709551616", "abc", "+"}) {
    EXPECT_EQ(error_of({{"QUARNEL_MAX_STORAGE_BYTES", bad}}),
              "QUARNEL_MAX_STORAGE_BYTES must be a non-negative integer byte count")
        << bad;
  }
  EXPECT_EQ(error_of({{"QUARNEL_MAX_STORAGE_BYTES", "\xff"}}),
            "QUARNEL_MAX_STORAGE_BYTES must be valid Unicode");
}

// A bad count silently keeps its default, e.g. "abc" leaves max_world_bytes at 67108864. Zero is
// kept for the world and memory byte limits but replaced by the default for listen connections,
// CoAP in-flight and read-cache entries.
TEST(ServerSettings, CountRules) {
  Outcome o = read({{"QUARNEL_MAX_WORLD_BYTES", "abc"},
                    {"QUARNEL_MAX_MEMORY_BYTES", "0"},
                    {"QUARNEL_MAX_LISTEN_CONNECTIONS", "0"},
                    {"QUARNEL_LISTEN_REPLAY_MAX", " +7 "},
                    {"QUARNEL_COAP_MAX_IN_FLIGHT", "0"},
                    {"QUARNEL_READ_CACHE_MAX_ENTRIES", "0"}});
  ASSERT_TRUE(o.settings.has_value());
  EXPECT_EQ(o.settings->limits.max_world_bytes, 67108864u);
  EXPECT_EQ(o.settings->limits.max_memory_bytes, 0u);
  EXPECT_EQ(o.settings->limits.max_listen_connections, 1024u);
  EXPECT_EQ(o.settings->limits.listen_replay_max, 7u);
  EXPECT_EQ(o.settings->coap_max_in_flight, 1024u);
  EXPECT_EQ(o.settings->limits.read_cache_max_entries, 5000u);

  o = read({{"QUARNEL_MAX_WORLD_BYTES", "0"}});
  EXPECT_EQ(o.settings->limits.max_world_bytes, 0u);

  // For the body buffer, any unparsable or negative text gives 0, the same value the default test
  // shows for sizing from the machine.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"+1048576 ", 1048576}, {"lots", 0}, {"-5", 0}, {"0", 0}}) {
    o = read({{"QUARNEL_MAX_BODY_BUFFER_BYTES", text}});
    ASSERT_TRUE(o.settings.has_value());
    EXPECT_EQ(o.settings->max_body_buffer_bytes, expected) << text;
  }
}

// Counts that size a semaphore or a ring reserved at start-up are taken at most at their ceiling,
// so that no number an operator types can stop the process.
TEST(ServerSettings, CountsAboveTheirCeilingTakeTheCeiling) {
  constexpr std::uint64_t kPermits = 2305843009213693951u;  // 2^61 - 1
  constexpr std::uint64_t kReplay = 1048576u;               // 2^20
  static const struct {
    const char* value;
    std::uint64_t listen_connections;
    std::uint64_t replay;
    std::uint64_t in_flight;
  } cases[] = {
      {"18446744073709551615", kPermits, kReplay, kPermits},
      {"9999999999", 9999999999u, kReplay, 9999999999u},
      {"2305843009213693952", kPermits, kReplay, kPermits},
      {"2305843009213693951", kPermits, kReplay, kPermits},
      {"1048577", 1048577u, kReplay, 1048577u},
      {"1048576", 1048576u, kReplay, 1048576u},
      {" +1048575 ", 1048575u, 1048575u, 1048575u},
  };
  // Each value feeds all three counts. For example, 1048577 is over kReplay, so the replay limit
  // becomes 1048576 while the other two keep 1048577. Anything above kPermits becomes kPermits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The CoAP port is set so each case runs with the SCoAP/UDP surface enabled.
    Outcome o = read({{"QUARNEL_COAP_PORT", "5683"},
                      {"QUARNEL_MAX_LISTEN_CONNECTIONS", c.value},
                      {"QUARNEL_LISTEN_REPLAY_MAX", c.value},
                      {"QUARNEL_COAP_MAX_IN_FLIGHT", c.value}});
    ASSERT_TRUE(o.settings.has_value());
    EXPECT_EQ(o.settings->limits.max_listen_connections, c.listen_connections);
    EXPECT_EQ(o.settings->limits.listen_replay_max, c.replay);
    EXPECT_EQ(o.settings->coap_max_in_flight, c.in_flight);
    // Taking a ceiling prints no warning.
    EXPECT_EQ(o.output, "");
  }
}

// env_u64_or trims blanks and accepts a leading plus and leading zeros. Overflow past
// 18446744073709551615, a bare sign, a negative number, an inner blank, invalid UTF-8 or a missing
// name all give the fallback 9.
TEST(EnvU64Or, CountRuleTable) {
  static const struct {
    const char* value;
    std::uint64_t expected;
  } cases[] = {{"18446744073709551615", 18446744073709551615u},
               {"18446744073709551616", 9},
               {"+", 9},
               {"-", 9},
               {"-3", 9},
               {" 12 ", 12},
               {"\xff", 9},
               {"1 2", 9},
               {"007", 7}};
  for (const auto& c : cases) {
    FakeEnv env;
    env.values["N"] = c.value;
    EXPECT_EQ(env_u64_or(env.lookup(), "N", 9), c.expected) << c.value;
  }
  FakeEnv empty;
  EXPECT_EQ(env_u64_or(empty.lookup(), "N", 9), 9u);
}

TEST(ServerSettings, KeyCheck) {
  // The minimum length is counted in bytes, not characters.
  EXPECT_TRUE(read({{"QUARNEL_KEY", std::string(32, 'k')}}).settings.has_value());
  EXPECT_EQ(error_of({{"QUARNEL_KEY", std::string(31, 'k')}}),
            "QUARNEL_KEY is invalid: HMAC key must be at least 32 bytes; got 31");
  EXPECT_EQ(error_of({{"QUARNEL_KEY", std::string(40, ' ')}}),
            "QUARNEL_KEY is invalid: secret key must not be empty or all whitespace");
  EXPECT_EQ(error_of({{"QUARNEL_KEY", ""}}),
            "QUARNEL_KEY is invalid: secret key must not be empty or all whitespace");
  EXPECT_EQ(error_of({{"QUARNEL_KEY", std::string(40, 'k') + "\xff"}}),
            "QUARNEL_KEY is invalid: value is not valid Unicode");
  std::string euros;
  for (int i = 0; i < 11; ++i) euros += "\xE2\x82\xAC";
  // Eleven three-byte euro signs make 33 bytes, so this key passes the 32-byte minimum.
  Outcome o = read({{"QUARNEL_KEY", euros}});
  ASSERT_TRUE(o.settings.has_value());
  EXPECT_EQ(o.settings->key.size(), 33u);
  // Surrounding blanks are part of the key.
  o = read({{"QUARNEL_KEY", "  " + std::string(30, 'k') + "  "}});
  ASSERT_TRUE(o.settings.has_value());
  // 2 + 30 + 2 = 34 bytes: the thirty letters alone would fall under the minimum.
  EXPECT_EQ(o.settings->key.size(), 34u);
}

// The port is parsed before the key is checked, so a bad port is reported even when no key is set.
TEST(ServerSettings, PortFailureComesBeforeTheKey) {
  Outcome o = read({{"QUARNEL_PORT", "x"}}, false);
  ASSERT_FALSE(o.settings.has_value());
  EXPECT_EQ(o.settings.error(), "QUARNEL_PORT must be a TCP port number; got x");
}

// The read token keeps its blanks. A blank write token falls back to the deprecated QUARNEL_TOKEN.
// An approve token that is not valid UTF-8 is dropped.
TEST(LoadTokenSet, RulesAndTheDeprecatedName) {
  FakeEnv env;
  env.values = {{"QUARNEL_READ_TOKEN", " r "},
                {"QUARNEL_WRITE_TOKEN", "  "},
                {"QUARNEL_TOKEN", "legacy"},
                {"QUARNEL_APPROVE_TOKEN", "\xff"}};
  TokenSet tokens = load_token_set(env.lookup());
  ASSERT_TRUE(tokens.read.has_value());
  EXPECT_EQ(tokens.read->view(), " r ");
  ASSERT_TRUE(tokens.write.has_value());
  EXPECT_EQ(tokens.write->view(), "legacy");
  EXPECT_FALSE(tokens.approve.has_value());

  FakeEnv direct;
  direct.values = {{"QUARNEL_WRITE_TOKEN", "w"}, {"QUARNEL_TOKEN", "legacy"}};
  tokens = load_token_set(direct.lookup());
  EXPECT_EQ(tokens.write->view(), "w");
  // The deprecated name is consulted only when QUARNEL_WRITE_TOKEN yields no value.
  EXPECT_THAT(direct.reads, ::testing::Not(::testing::Contains("QUARNEL_TOKEN")));
}

TEST(StartupTexts, BannerAndSummary) {
  EXPECT_EQ(banner_text("127.0.0.1:0"), "quarnel-core v8.3.0 on http://127.0.0.1:0/\n");
  TokenSet none;
  // Without tokens, reads are public while writes and approvals are disabled.
  EXPECT_EQ(access_summary_text(none),
            "auth:\n"
            "  read:    public (QUARNEL_READ_TOKEN not set)\n"
            "  write:   disabled (QUARNEL_WRITE_TOKEN not set)\n"
            "  approve: disabled (QUARNEL_APPROVE_TOKEN not set)\n");
  TokenSet all;
  all.read = SecretBuffer("r");
  all.write = SecretBuffer("w");
  all.approve = SecretBuffer("a");
  EXPECT_EQ(access_summary_text(all),
            "auth:\n"
            "  read:    token required\n"
            "  write:   token required\n"
            "  approve: token required\n");
}

TEST(StartupTexts, WarningsInOrder) {
  FakeEnv env;
  env.values = {{"QUARNEL_READ_TOKEN", ""},
                {"QUARNEL_WRITE_TOKEN", " "},
                {"QUARNEL_TOKEN", ""},
                {"QUARNEL_APPROVE_TOKEN", "\t"}};
  TokenSet tokens = load_token_set(env.lookup());
  EXPECT_EQ(startup_warnings_text(env.lookup(), tokens, "0.0.0.0", false),
            "  warning: empty QUARNEL_READ_TOKEN treated as unset (reads public)\n"
            "  WARNING: reads are public on non-loopback interface 0.0.0.0; set "
            "QUARNEL_READ_TOKEN to gate reads.\n"
            "  warning: empty QUARNEL_WRITE_TOKEN treated as unset (PUT/POST disabled)\n"
            "  warning: QUARNEL_TOKEN is deprecated; rename it to QUARNEL_WRITE_TOKEN.\n"
            "  warning: empty QUARNEL_APPROVE_TOKEN treated as unset (DELETE/system writes "
            "disabled)\n"
            "  warning: QUARNEL_WRITE_TOKEN not set; ordinary PUT/POST are disabled.\n"
            "  warning: QUARNEL_APPROVE_TOKEN not set; DELETE and system writes are disabled.\n");
}

TEST(StartupTexts, WriteTokenFromTheDeprecatedNameCountsAsLoaded) {
  FakeEnv env;
  env.values = {{"QUARNEL_WRITE_TOKEN", ""},
                {"QUARNEL_TOKEN", "legacy"},
                {"QUARNEL_APPROVE_TOKEN", "a"},
                {"QUARNEL_READ_TOKEN", "r"}};
  TokenSet tokens = load_token_set(env.lookup());
  std::string warnings = startup_warnings_text(env.lookup(), tokens, "10.0.0.1", false);
  EXPECT_EQ(warnings,
            "  warning: empty QUARNEL_WRITE_TOKEN treated as unset (PUT/POST disabled)\n"
            "  warning: QUARNEL_TOKEN is deprecated; rename it to QUARNEL_WRITE_TOKEN.\n");
  EXPECT_THAT(access_summary_text(tokens), HasSubstr("  write:   token required\n"));
}

// Text that parses as an IPv6 literal is bracketed and written in lowercase, compressed form.
// Names, an empty host, non-canonical IPv4, zoned and already-bracketed text are used as given
// before ":port". Compression takes the longest run of zero groups, the first run on a tie, and
// never a lone zero.
TEST(BindAddressText, LiteralsAndNames) {
  static const struct {
    const char* host;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 3105, "127.0.0.1:3105"},
      {"0.0.0.0", 80, "0.0.0.0:80"},
      {"::1", 3105, "[::1]:3105"},
      {"2001:DB8:0:0:0:0:0:1", 80, "[2001:db8::1]:80"},
      {"::ffff:1.2.3.4", 1, "[::ffff:1.2.3.4]:1"},
      {"localhost", 3105, "localhost:3105"},
      {"", 3105, ":3105"},
      {"01.2.3.4", 80, "01.2.3.4:80"},
      {"fe80::1%eth0", 80, "fe80::1%eth0:80"},
      {"[::1]", 80, "[::1]:80"},
      // Only an IPv4-mapped address is written with a dotted tail.
      {"::1:0", 80, "[::1:0]:80"},
      {"::102:304", 80, "[::102:304]:80"},
      {"::0.0.0.2", 80, "[::2]:80"},
      {"0:0:0:0:0:0:0:0", 80, "[::]:80"},
      {"1:0:0:2:0:0:3:4", 80, "[1::2:0:0:3:4]:80"},
      {"1:0:0:1:0:0:0:1", 80, "[1:0:0:1::1]:80"},
      {"1:2:3:4:5:6:7:0", 80, "[1:2:3:4:5:6:7:0]:80"},
      {"1:0:0:0:0:0:0:0", 80, "[1::]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_address_text(c.host, c.port), c.text) << c.host;
}

// These are the same standard forms as above, without brackets.
TEST(IpAddressText, StandardFormsForTheListenerWarning) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(ip_address_text(ip::make_address("0.0.0.0")), "0.0.0.0");
  EXPECT_EQ(ip_address_text(ip::make_address("::")), "::");
  EXPECT_EQ(ip_address_text(ip::make_address("::1:0")), "::1:0");
  EXPECT_EQ(ip_address_text(ip::make_address("::FFFF:10.0.0.1")), "::ffff:10.0.0.1");
  EXPECT_EQ(ip_address_text(ip::make_address("fe80:0:0:0:abcd:0:0:1")), "fe80::abcd:0:0:1");
}

// Only 127/8 and ::1 count as loopback. The IPv4-mapped loopback and the unspecified addresses do
// not.
TEST(IsLoopbackAddress, OnlyV4LoopbackAndV6One) {
  namespace ip = boost::asio::ip;
  EXPECT_TRUE(is_loopback_address(ip::make_address("127.5.5.5")));
  EXPECT_TRUE(is_loopback_address(ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_address(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(ip::make_address("0.0.0.0")));
  EXPECT_FALSE(is_loopback_address(ip::make_address("::")));
}

}  // namespace
}  // namespace quarnel_core::server
