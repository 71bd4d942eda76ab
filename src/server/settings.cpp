/*
 * Turns the environment, reached only through an `EnvLookup`, into `ServerSettings`, and builds
 * the start-up texts from those settings. `read_server_settings` reads every variable in a fixed
 * order through the small helpers above it and returns at the first fatal problem. Each other
 * variable falls back to its default or is disabled. `load_token_set` is shared with nothing else
 * here. `startup_warnings_text` looks the token variables up again to tell "set but blank" from
 * "unset", so it must be given the same lookup that produced the `TokenSet`.
 */
#include "server/settings.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "secret.hpp"
#include "text.hpp"

namespace quarnel_core::server {

namespace {

// The value when it is set and valid UTF-8.
std::optional<std::string_view> unicode_value(const EnvLookup& env, std::string_view name) {
  // Invalid UTF-8 is treated exactly like an unset variable, so every caller of this helper falls
  // back instead of failing.
  std::optional<std::string_view> raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// Blank means empty after Unicode whitespace is trimmed, so a value of only spaces or tabs counts
// as blank.
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Set, valid UTF-8 and blank: the condition of the "empty ... treated as unset" warnings.
bool set_and_blank(const EnvLookup& env, std::string_view name) {
  std::optional<std::string_view> value = unicode_value(env, name);
  return value && is_blank(*value);
}

std::optional<SecretBuffer> load_token(const EnvLookup& env, std::string_view name) {
  std::optional<std::string_view> value = unicode_value(env, name);
  // Only the blank check trims: a value " abc " becomes a token with its spaces kept.
  if (!value || is_blank(*value)) return std::nullopt;
  return SecretBuffer(*value);
}

// The count rule with 0 taken as `fallback` and a number above `ceiling` as `ceiling`.
std::uint64_t count_or_default(const EnvLookup& env, std::string_view name, std::uint64_t fallback,
                               std::uint64_t ceiling = UINT64_MAX) {
  // An unset, blank or unparsable value already yields `fallback` here; the next line also maps an
  // explicit 0 to it. For example "0" gives 1024 for the listen default, and "5000000" with the
  // 2^20 replay ceiling gives 1048576.
  std::uint64_t value = env_u64_or(env, name, fallback);
  return std::min(value == 0 ? fallback : value, ceiling);
}

std::string text_or(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::optional<std::string_view> value = unicode_value(env, name);
  // Not trimmed, and a set but blank value is returned as it is rather than replaced by
  // `fallback`.
  return std::string(value ? *value : fallback);
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    // `getenv` needs a NUL-terminated name, hence the temporary string. The returned view points
    // into the environment's own storage rather than a copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  // At most one leading '+' is dropped, so "+" alone is empty and refused. A '-' fails the digit
  // check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before `value * 10 + digit` can wrap. With value 1844674407370955161, digit 5 passes
    // and gives UINT64_MAX, while digit 6 fails because (UINT64_MAX - 6) / 10 is
    // 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  std::optional<std::uint64_t> value = parse_unsigned(text);
  // "0" is accepted; "65536" and anything parse_unsigned refuses give nothing.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::uint64_t env_u64_or(const EnvLookup& env, std::string_view name, std::uint64_t fallback) {
  std::optional<std::string_view> value = unicode_value(env, name);
  if (!value) return fallback;
  // Trimmed before parsing, so "  42 " gives 42, while "abc" or an out-of-range number gives
  // `fallback`.
  return parse_unsigned(trim_unicode_whitespace(*value)).value_or(fallback);
}

TokenSet load_token_set(const EnvLookup& env) {
  TokenSet tokens;
  tokens.read = load_token(env, "QUARNEL_READ_TOKEN");
  tokens.write = load_token(env, "QUARNEL_WRITE_TOKEN");
  // QUARNEL_TOKEN is consulted only when QUARNEL_WRITE_TOKEN yields no token (unset, not UTF-8 or
  // blank).
  if (!tokens.write) tokens.write = load_token(env, "QUARNEL_TOKEN");
  tokens.approve = load_token(env, "QUARNEL_APPROVE_TOKEN");
  return tokens;
}

std::string ip_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // The C library writes any address whose first 96 bits are zero in dotted form ("::0.1.0.0"
  // for ::1:0); only an IPv4-mapped address is written that way here.
  if (v6.is_v4_mapped()) {
    return "::ffff:" + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  const auto bytes = v6.to_bytes();
  unsigned words[8];
  // Rebuilds the eight 16-bit groups from the network-order bytes, high byte first.
  for (std::size_t i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int best_at = -1;
  // The strict `>` below keeps the first of equal runs. For 1:0:0:2:0:0:3:4 the runs at groups 1
  // and 4 both have length 2, so the output is "1::2:0:0:3:4".
  int best_len = 1;  // a single zero group is not shortened
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int run = i;
    while (run < 8 && words[run] == 0) ++run;
    if (run - i > best_len) {
      best_at = i;
      best_len = run - i;
    }
    i = run;
  }
  std::string out;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      // Skips the rest of the run. Because `out` now ends in ':', the next group adds no
      // separator; an all-zero address ends as just "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // "%x" writes lower case without leading zeros, at most four digits, which fit in `group`.
    std::snprintf(group, sizeof group, "%x", words[i]);
    out += group;
  }
  return out;
}

std::string bind_address_text(std::string_view host, std::uint16_t port) {
  std::string port_text = std::to_string(port);
  // A zone ("%eth0") makes the text a name, not an address.
  if (host.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      // IPv6 is bracketed so the port's colon cannot be read as part of the address.
      std::string text = address.is_v6() ? "[" : "";
      text += ip_address_text(address);
      text += address.is_v6() ? "]:" : ":";
      return text + port_text;
    }
  }
  // Host names and anything else that does not parse as an address are kept exactly as written,
  // e.g. "localhost:3105".
  return std::string(host) + ":" + port_text;
}

Result<ServerSettings, std::string> read_server_settings(const EnvLookup& env,
                                                         const LineSink& out) {
  ServerSettings s;

  if (std::optional<std::string_view> trace = unicode_value(env, "QUARNEL_TRACE_PIPELINE")) {
    // Matching is exact and case-sensitive: "TRUE" or " 1" leaves tracing off.
    s.trace_pipeline = *trace == "1" || *trace == "on" || *trace == "yes" || *trace == "true";
  }
  if (s.trace_pipeline) out("quarnel-core: pipeline trace ENABLED via QUARNEL_TRACE_PIPELINE\n");

  // The host is not trimmed.
  s.host = text_or(env, "QUARNEL_HOST", "127.0.0.1");

  // Read raw rather than through `unicode_value`, so non-UTF-8 is fatal instead of ignored. The
  // value is not trimmed, so " 80" or an empty value is also fatal.
  if (std::optional<std::string_view> port = env("QUARNEL_PORT")) {
    if (!is_valid_utf8(*port)) return Err{std::string("QUARNEL_PORT must be valid Unicode")};
    std::optional<std::uint16_t> parsed = parse_port(*port);
    if (!parsed) {
      return Err{"QUARNEL_PORT must be a TCP port number; got " + std::string(*port)};
    }
    s.port = *parsed;
  }

  // A blank CoAP port leaves the surface off silently; only a non-blank value that fails to parse
  // draws the warning.
  if (std::optional<std::string_view> coap = unicode_value(env, "QUARNEL_COAP_PORT");
      coap && !is_blank(*coap)) {
    std::string_view trimmed = trim_unicode_whitespace(*coap);
    // A failed parse leaves `coap_port` empty, which is what switches the surface off.
    s.coap_port = parse_port(trimmed);
    if (s.coap_port) {
      s.coap_host = text_or(env, "QUARNEL_COAP_HOST", "127.0.0.1");
    } else {
      out("  warning: invalid QUARNEL_COAP_PORT=" + std::string(trimmed) +
          "; SCoAP/UDP surface disabled.\n");
    }
  }

  s.data_root = text_or(env, "QUARNEL_DATA", "./data");
  s.limits.max_world_bytes = env_u64_or(env, "QUARNEL_MAX_WORLD_BYTES", kDefaultMaxWorldBytes);
  s.limits.max_memory_bytes = env_u64_or(env, "QUARNEL_MAX_MEMORY_BYTES", kDefaultMaxMemoryBytes);
  // An unset or unparsable value keeps 0, the "size from machine memory" choice.
  s.max_body_buffer_bytes = env_u64_or(env, "QUARNEL_MAX_BODY_BUFFER_BYTES", 0);

  constexpr std::string_view kStorage = "QUARNEL_MAX_STORAGE_BYTES";
  if (std::optional<std::string_view> storage = env(kStorage)) {
    if (!is_valid_utf8(*storage)) return Err{std::string(kStorage) + " must be valid Unicode"};
    std::string_view trimmed = trim_unicode_whitespace(*storage);
    // A blank value is ignored like an unset one, while any other unparsable text is fatal.
    if (!trimmed.empty()) {
      std::optional<std::uint64_t> bytes = parse_unsigned(trimmed);
      if (!bytes) return Err{std::string(kStorage) + " must be a non-negative integer byte count"};
      // "0" leaves the limit absent, meaning no storage cap.
      if (*bytes != 0) s.limits.max_storage_bytes = *bytes;
    }
  }

  s.limits.max_listen_connections =
      count_or_default(env, "QUARNEL_MAX_LISTEN_CONNECTIONS", kDefaultMaxListenConnections,
                       kListenConnectionsCeiling);
  s.limits.listen_replay_max = count_or_default(env, "QUARNEL_LISTEN_REPLAY_MAX",
                                                kDefaultListenReplayMax, kListenReplayCeiling);
  s.coap_max_in_flight = count_or_default(env, "QUARNEL_COAP_MAX_IN_FLIGHT",
                                          kDefaultCoapMaxInFlight, kCoapInFlightCeiling);
  // No ceiling here, so any parsed value other than 0 is kept up to UINT64_MAX.
  s.limits.read_cache_max_entries =
      count_or_default(env, "QUARNEL_READ_CACHE_MAX_ENTRIES", kDefaultReadCacheMaxEntries);

  // Unlike the tokens, the key is neither trimmed nor read through `unicode_value`, so invalid
  // UTF-8 is reported rather than ignored.
  std::optional<std::string_view> key = env("QUARNEL_KEY");
  if (!key)
    return Err{std::string("QUARNEL_KEY is required; the audit chain has no meaning without it")};
  if (!is_valid_utf8(*key)) {
    return Err{std::string("QUARNEL_KEY is invalid: value is not valid Unicode")};
  }
  SecretBuffer key_buffer(*key);
  // Each refusal resets the buffer before returning, so a refused key does not outlive this call.
  if (!secret_is_set(key_buffer.view())) {
    key_buffer.reset();
    return Err{"QUARNEL_KEY is invalid: " + SecretKeyError::blank().to_string()};
  }
  if (key_buffer.size() < kMinKeyBytes) {
    // The size is taken before the reset so the message reports the refused length, e.g. 31
    // against the minimum of 32.
    std::uint64_t got = key_buffer.size();
    key_buffer.reset();
    return Err{"QUARNEL_KEY is invalid: " +
               SecretKeyError::too_short(kMinKeyBytes, got).to_string()};
  }
  s.key = std::move(key_buffer);

  s.tokens = load_token_set(env);

  if (std::optional<std::string_view> persist = unicode_value(env, "QUARNEL_PERSIST_HEADERS")) {
    // Parsed from any UTF-8 value, blank included; an unset variable keeps the default set.
    s.persist_headers = HeaderNameSet::parse(*persist);
  }
  if (std::optional<std::string_view> deny = unicode_value(env, "QUARNEL_DENY_HEADERS")) {
    s.deny_headers = HeaderNameSet::parse(*deny);
  }
  return s;
}

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string banner_text(std::string_view bind_text) {
  return "quarnel-core v" + std::string(kVersion) + " on http://" + std::string(bind_text) + "/\n";
}

std::string access_summary_text(const TokenSet& tokens) {
  constexpr std::string_view kRequired = "token required";
  std::string out = "auth:\n";
  out += "  read:    ";
  out += tokens.read ? kRequired : "public (QUARNEL_READ_TOKEN not set)";
  out += "\n  write:   ";
  out += tokens.write ? kRequired : "disabled (QUARNEL_WRITE_TOKEN not set)";
  out += "\n  approve: ";
  out += tokens.approve ? kRequired : "disabled (QUARNEL_APPROVE_TOKEN not set)";
  out += "\n";
  return out;
}

std::string startup_warnings_text(const EnvLookup& env, const TokenSet& tokens,
                                  std::string_view listener_ip, bool listener_is_loopback) {
  std::string out;
  // Fires only when the variable is set and blank, not when it is unset; the token was already
  // dropped by `load_token`.
  if (set_and_blank(env, "QUARNEL_READ_TOKEN")) {
    out += "  warning: empty QUARNEL_READ_TOKEN treated as unset (reads public)\n";
  }
  if (!tokens.read && !listener_is_loopback) {
    out += "  WARNING: reads are public on non-loopback interface " + std::string(listener_ip) +
           "; set QUARNEL_READ_TOKEN to gate reads.\n";
  }
  if (set_and_blank(env, "QUARNEL_WRITE_TOKEN")) {
    out += "  warning: empty QUARNEL_WRITE_TOKEN treated as unset (PUT/POST disabled)\n";
  }
  // Warned whenever the variable is set as UTF-8, even when blank or when QUARNEL_WRITE_TOKEN took
  // precedence.
  if (unicode_value(env, "QUARNEL_TOKEN")) {
    out += "  warning: QUARNEL_TOKEN is deprecated; rename it to QUARNEL_WRITE_TOKEN.\n";
  }
  if (set_and_blank(env, "QUARNEL_APPROVE_TOKEN")) {
    out +=
        "  warning: empty QUARNEL_APPROVE_TOKEN treated as unset (DELETE/system writes "
        "disabled)\n";
  }
  // Independent of the blank warning above, so a blank write token prints both lines.
  if (!tokens.write)
    out += "  warning: QUARNEL_WRITE_TOKEN not set; ordinary PUT/POST are disabled.\n";
  if (!tokens.approve) {
    out += "  warning: QUARNEL_APPROVE_TOKEN not set; DELETE and system writes are disabled.\n";
  }
  return out;
}

}  // namespace quarnel_core::server
