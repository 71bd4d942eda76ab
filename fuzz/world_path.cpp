// World path validation and canonicalisation: a client's path in, the canonical world path and
// the namespace it lives in out.
#include <string>

#include "fuzz_support.hpp"
#include "path.hpp"

using namespace quarnel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view client_path = fuzz::input_text(data, size);
  const std::string canonical = canonical_world_path(client_path);
  const std::optional<std::string_view> refused = validate_world_path(canonical);
  auto parsed = WorldPath::parse(canonical);
  if (!parsed.has_value()) return 0;

  // A world path is its own canonical form, with or without the leading '/'.
  const std::string& world = parsed->str();
  FUZZ_CHECK(world == canonical);
  FUZZ_CHECK(!refused.has_value());
  FUZZ_CHECK(canonical_world_path(world) == world);
  FUZZ_CHECK(canonical_world_path("/" + world) == world);
  FUZZ_CHECK(is_namespace_root(world.substr(0, world.find('/'))));
  FUZZ_CHECK(world.find('/') != std::string::npos);

  FUZZ_CHECK(is_volatile_namespace(world) != is_persistent_namespace(world));
  if (is_protected_namespace(world)) FUZZ_CHECK(is_persistent_namespace(world));
  return 0;
}
