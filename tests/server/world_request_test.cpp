#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "read_cache.hpp"
#include "state.hpp"
#include "world_fixture.hpp"

namespace quarnel_core::server {
namespace {

using test_harness::WorldHarness;

// "home/" and n letters: its directory "home%2F..." is 7 + n bytes, so 248 letters give the
// longest name the file system takes (255 bytes) and 249 one byte more.
std::string home_world(std::size_t letters) { return "home/" + std::string(letters, 'a'); }

struct Footprint {
  std::uint64_t worlds = 0;
  std::uint64_t storage = 0;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t open_fails = 0;
  std::size_t root_entries = 0;

  friend bool operator==(const Footprint&, const Footprint&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Footprint& f) {
    return out << "worlds " << f.worlds << ", storage " << f.storage << ", cache entries "
               << f.entries << ", hits " << f.hits << ", misses " << f.misses << ", open fails "
               << f.open_fails << ", data root entries " << f.root_entries;
  }
};

Footprint footprint(WorldHarness& harness) {
  EngineState& state = harness.state();
  const ReadCache::Stats cache = state.read_cache->stats();
  Footprint f{state.world_count->load(),
              state.storage_used->load(),
              cache.entries,
              cache.hits,
              cache.misses,
              cache.open_fails};
  for (const auto& entry : std::filesystem::directory_iterator(state.data_root)) {
    (void)entry;
    ++f.root_entries;
  }
  return f;
}

// A world whose directory name would pass the file system's limit cannot exist: reads find no
// world, writes are refused as a bad path, and neither touches the disk, the counters or the read
// cache. One byte shorter, the same requests create and serve the world.
TEST(WorldNameLimit, LongestStorableNameAndOneByteMore) {
  const std::string fits = home_world(248);
  const std::string too_long = home_world(249);
  // A volatile world has no directory, so its name has no such limit.
  const std::string volatile_long = "tmp/" + std::string(300, 'v');
  const char* kTooLong = "bad request: world path is too long\n";
  const struct {
    RequestVerb verb;
    const std::string& world;
    http::status status;
    const char* body;
  } cases[] = {
      {RequestVerb::Get, fits, http::status::not_found, "world not found\n"},
      {RequestVerb::Head, fits, http::status::not_found, "world not found\n"},
      {RequestVerb::Post, fits, http::status::not_found, "world not found\n"},
      {RequestVerb::Put, fits, http::status::created, ""},
      {RequestVerb::Post, fits, http::status::ok, ""},
      {RequestVerb::Get, fits, http::status::ok, "xy"},
      {RequestVerb::Head, fits, http::status::ok, ""},
      {RequestVerb::Get, too_long, http::status::not_found, "world not found\n"},
      {RequestVerb::Head, too_long, http::status::not_found, "world not found\n"},
      {RequestVerb::Put, too_long, http::status::bad_request, kTooLong},
      {RequestVerb::Post, too_long, http::status::bad_request, kTooLong},
      {RequestVerb::Get, too_long, http::status::not_found, "world not found\n"},
      {RequestVerb::Put, volatile_long, http::status::created, ""},
      {RequestVerb::Get, volatile_long, http::status::ok, "x"},
  };
  WorldHarness harness;
  for (const auto& c : cases) {
    const std::string label = std::string(request_verb_name(c.verb)) + " " + c.world.substr(0, 5) +
                              " (" + std::to_string(c.world.size()) + " bytes)";
    const Footprint before = footprint(harness);
    const std::string body = c.verb == RequestVerb::Put ? "x" : "y";
    const HandlerOutcome out = harness.request(c.verb, c.world, TokenTier::Write, body);
    EXPECT_EQ(out.response.result(), c.status) << label;
    EXPECT_EQ(out.body(), c.body) << label;
    if (c.status == http::status::bad_request) {
      EXPECT_EQ(out.next.error, PipelineError::path_invalid("world path is too long")) << label;
    }
    if (&c.world == &too_long) {
      EXPECT_EQ(footprint(harness), before) << label;
    }
  }
  EXPECT_EQ(footprint(harness).open_fails, 0u);
}

// A client that may not write is told so, as for any other world.
TEST(WorldNameLimit, RefusalsOfTheTierComeFirst) {
  WorldHarness harness;
  const HandlerOutcome out = harness.put(home_world(249), "x", {}, TokenTier::Read);
  EXPECT_EQ(out.response.result(), http::status::unauthorized);
}

}  // namespace
}  // namespace quarnel_core::server
