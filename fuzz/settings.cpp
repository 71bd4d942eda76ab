// The settings' number and list rules: an environment in ("NAME=value" lines), the settings, the
// start-up texts and the header name sets out.
#include "server/settings.hpp"

#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "server/http/header_text.hpp"
#include "text.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

// Digits with at most one '+' in front give the number those digits write.
void check_number(std::string_view text) {
  const std::optional<std::uint64_t> number = parse_unsigned(text);
  const std::optional<std::uint16_t> port = parse_port(text);
  FUZZ_CHECK(port.has_value() == (number.has_value() && *number <= 65535));
  if (port) FUZZ_CHECK(*port == *number);
  if (!number) return;
  std::string_view digits = text.substr(text.front() == '+' ? 1 : 0);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  char buf[24];
  FUZZ_CHECK(decimal_text(*number, buf) == digits);
}

// Items are lowercased, never empty, hold no ','; written back as a list they read the same.
void check_name_set(std::string_view text) {
  const HeaderNameSet set = HeaderNameSet::parse(text);
  std::string list;
  auto check_item = [&list](const std::string& item, bool prefix) {
    FUZZ_CHECK(item.find(',') == std::string::npos);
    FUZZ_CHECK(to_ascii_lower(item) == item);
    FUZZ_CHECK(prefix || !item.empty());
    list += item;
    if (prefix) list += '*';
    list += ',';
  };
  for (const std::string& name : set.exact()) {
    check_item(name, false);
    FUZZ_CHECK(set.contains(name));
  }
  for (const std::string& prefix : set.prefixes()) {
    check_item(prefix, true);
    FUZZ_CHECK(set.contains(prefix + "x"));
  }
  const HeaderNameSet again = HeaderNameSet::parse(list);
  FUZZ_CHECK(again.exact() == set.exact());
  FUZZ_CHECK(again.prefixes() == set.prefixes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string, std::less<>> variables;
  std::string_view text = fuzz::input_text(data, size);
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    check_number(line.substr(equals + 1));
    check_name_set(line.substr(equals + 1));
    variables[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  const EnvLookup env = [&variables](std::string_view name) -> std::optional<std::string_view> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return std::string_view(it->second);
  };

  std::string printed;
  auto read = read_server_settings(env, [&printed](std::string_view line) { printed += line; });
  if (!read.has_value()) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  const ServerSettings& settings = *read;
  // The count rule: a value that parses is taken as it is, 0 included; anything else falls back.
  const auto world_bytes = env("QUARNEL_MAX_WORLD_BYTES");
  std::uint64_t expected = kDefaultMaxWorldBytes;
  if (world_bytes && is_valid_utf8(*world_bytes)) {
    expected = parse_unsigned(trim_unicode_whitespace(*world_bytes)).value_or(expected);
  }
  FUZZ_CHECK(settings.limits.max_world_bytes == expected);
  FUZZ_CHECK(settings.limits.listen_replay_max >= 1);
  FUZZ_CHECK(settings.limits.max_listen_connections >= 1);
  // No count start-up takes is too large for the structure it sizes.
  FUZZ_CHECK(settings.limits.listen_replay_max <= kListenReplayCeiling);
  FUZZ_CHECK(settings.limits.max_listen_connections <= kListenConnectionsCeiling);
  FUZZ_CHECK(settings.coap_max_in_flight >= 1 &&
             settings.coap_max_in_flight <= kCoapInFlightCeiling);
  FUZZ_CHECK(settings.key.size() >= kMinKeyBytes);
  FUZZ_CHECK(settings.limits.max_storage_bytes != std::optional<std::uint64_t>(0));
  // The start-up texts are built from any accepted settings.
  const std::string banner = banner_text(bind_address_text(settings.host, settings.port));
  FUZZ_CHECK(banner.ends_with("/\n"));
  FUZZ_CHECK(!access_summary_text(settings.tokens).empty());
  startup_warnings_text(env, settings.tokens, "127.0.0.1", true);
  return 0;
}
