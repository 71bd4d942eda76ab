// Start-up settings from the environment: every variable read once, in a fixed order, with its
// rule (ports, counts, byte counts, the key check, tokens, header name sets), plus the texts
// start-up prints from them: the trace announcement, the CoAP port warning, the banner, the access
// summary and the warnings.
//
// The environment is reached only through an `EnvLookup`, so the rules are tested without
// touching the process's environment. Nothing here opens the engine or binds a socket.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "runtime/semaphore.hpp"
#include "secret.hpp"
#include "server/header_names.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

// The raw bytes of a variable (not necessarily UTF-8), or nothing when it is unset. The view
// stays valid for the whole start-up.
using EnvLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The process's own environment.
EnvLookup process_environment();

// Where start-up's human-readable lines go (standard error in the program).
using LineSink = std::function<void(std::string_view)>;

inline constexpr std::string_view kVersion = "8.3.0";

inline constexpr std::uint64_t kDefaultMaxWorldBytes = 67108864;
inline constexpr std::uint64_t kDefaultMaxMemoryBytes = 268435456;
inline constexpr std::uint64_t kDefaultMaxListenConnections = 1024;
inline constexpr std::uint64_t kDefaultListenReplayMax = 1024;
inline constexpr std::uint64_t kDefaultCoapMaxInFlight = 1024;
inline constexpr std::uint64_t kDefaultReadCacheMaxEntries = 5000;
inline constexpr std::uint16_t kDefaultPort = 3105;
inline constexpr std::size_t kMinKeyBytes = 32;

// The largest counts start-up takes: a larger number is taken as its ceiling, so that no number an
// operator types stops the process. Listen streams and CoAP requests in flight are semaphore
// permits. The replay ceiling, 2^20, bounds the broadcast ring reserved at start-up (16 MiB of
// slots) and the events kept for replay, which grow to it with the writes.
inline constexpr std::uint64_t kListenConnectionsCeiling = runtime::Semaphore::kMaxPermits;
inline constexpr std::uint64_t kListenReplayCeiling = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kCoapInFlightCeiling = runtime::Semaphore::kMaxPermits;

// The limits start-up hands to the engine, in this order.
struct EngineLimits {
  std::optional<std::uint64_t> max_storage_bytes;  // present only when set and not 0
  std::uint64_t max_world_bytes = kDefaultMaxWorldBytes;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_listen_connections = kDefaultMaxListenConnections;
  std::uint64_t listen_replay_max = kDefaultListenReplayMax;
  std::uint64_t read_cache_max_entries = kDefaultReadCacheMaxEntries;
};

struct ServerSettings {
  bool trace_pipeline = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultPort;
  std::optional<std::uint16_t> coap_port;  // none: the CoAP surface is off
  std::string coap_host;                   // set only with coap_port
  std::string data_root = "./data";
  EngineLimits limits;
  std::uint64_t coap_max_in_flight = kDefaultCoapMaxInFlight;
  // The memory that request bodies being received may hold together; 0: sized at start-up from
  // the machine's memory.
  std::uint64_t max_body_buffer_bytes = 0;
  SecretBuffer key;
  TokenSet tokens;
  HeaderNameSet persist_headers;
  HeaderNameSet deny_headers;
};

// Optional '+' then ASCII digits (leading zeros allowed) up to 65535; nothing else, no blanks.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// Optional '+' then ASCII digits whose value fits in 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

// The count rule: trimmed; unset, not UTF-8, blank or unparsable gives `fallback`; 0 stays 0.
std::uint64_t env_u64_or(const EnvLookup& env, std::string_view name, std::uint64_t fallback);

// The read, write (or, failing it, QUARNEL_TOKEN) and approve tokens: unset, not UTF-8 or blank
// values give no token; others are kept untrimmed.
TokenSet load_token_set(const EnvLookup& env);

// An IP address in its standard text form: dotted decimal for IPv4; for IPv6 lower case with the
// longest run of two or more zero groups (the first of equal runs) as "::", dotted only when
// IPv4-mapped.
std::string ip_address_text(const boost::asio::ip::address& address);

// "a.b.c.d:port" or "[v6]:port" for an IP literal, else "{host}:{port}" as written.
std::string bind_address_text(std::string_view host, std::uint16_t port);

// Reads every variable in order. The trace announcement and the CoAP port warning go to `out`
// as they occur; a fatal problem is returned as its error text (a refused key is wiped first).
// Does not set the process-wide trace switch.
Result<ServerSettings, std::string> read_server_settings(const EnvLookup& env, const LineSink& out);

// True for 127.0.0.0/8 and for ::1 exactly (an IPv4-mapped address is not loopback).
bool is_loopback_address(const boost::asio::ip::address& address);

// The banner, "quarnel-core v8.3.0 on http://{bind}/\n".
std::string banner_text(std::string_view bind_text);

// "auth:\n" and the read, write and approve lines.
std::string access_summary_text(const TokenSet& tokens);

// The start-up warnings in order; `listener_ip` is the bound address's IP text and
// `listener_is_loopback` says whether it is a loopback address.
std::string startup_warnings_text(const EnvLookup& env, const TokenSet& tokens,
                                  std::string_view listener_ip, bool listener_is_loopback);

}  // namespace quarnel_core::server
