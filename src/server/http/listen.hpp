// The listen resource: a client follows the changes of worlds as server-sent events. The handler
// answers OPTIONS and refusals, grades the caller, reads the client's cursor from Last-Event-ID
// and opens a subscription on the engine; the stream then sends the replayed items, then live
// events as writers publish them, with a keep-alive comment after a silence, until the engine
// shuts down or the client goes away.
//
// It never waits for a writer and never makes one wait: a client that reads too slowly falls
// behind in the engine's broadcast channel and is told how many events it lost. It does not pass
// through the world request pipeline and writes no trace lines.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_types.hpp"
#include "listen_hub.hpp"
#include "server/http/http_types.hpp"
#include "server/state.hpp"

namespace quarnel_core::server {

// One event as it goes on the wire.
struct ListenSseEvent {
  std::string_view event;           // "put", "post", "delete" or "lag"
  std::optional<std::uint64_t> id;  // the sequence number; none for a lag
  std::string data;                 // sent as one data line for each of its lines

  friend bool operator==(const ListenSseEvent&, const ListenSseEvent&) = default;
};

// "path: /{world}\nmethod: {KIND}", then "\netag: {etag}" when the entity tag is not empty.
ListenSseEvent listen_sse_event(const ListenStreamItem::Event& change);
// "missed: {n}", without an id.
ListenSseEvent listen_sse_event(const ListenStreamItem::Lagged& lag);

// Appends the event's lines ("event: ", "id: " when there is one, "data: " per data line, each
// ending in a line feed) and the empty line that ends it.
void append_sse_event(std::string& out, const ListenSseEvent& event);

// The comment sent when nothing else was sent for the keep-alive interval.
inline constexpr std::string_view kListenKeepalive = ": keepalive\n\n";
inline constexpr std::chrono::steady_clock::duration kListenKeepaliveInterval =
    std::chrono::seconds(15);

// The cursor a Last-Event-ID value names: trimmed of blanks, one optional '+' and decimal digits
// that fit in 64 bits. Anything else names none.
std::optional<std::uint64_t> parse_listen_cursor(std::string_view value);

// The cursor of the first Last-Event-ID header; none when it is absent, holds a byte outside
// visible ASCII and tab, or names no cursor.
std::optional<std::uint64_t> listen_cursor(const http::fields& headers);

// The shortest time between two pieces of a listen stream: a piece ready sooner waits for the
// rest of the interval, gathering what comes meanwhile; one after a longer quiet leaves at once.
inline constexpr std::chrono::steady_clock::duration kListenWriteInterval =
    std::chrono::milliseconds(25);

// The clock a stream's write interval is measured on.
using ListenClock = std::chrono::steady_clock::time_point (*)();

struct ListenOptions {
  std::chrono::steady_clock::duration keepalive_interval = kListenKeepaliveInterval;
  std::chrono::steady_clock::duration write_interval = kListenWriteInterval;
  // The interval is measured on this clock; the timer that ends it waits on the real one, and
  // looks again until this clock agrees.
  ListenClock clock = &std::chrono::steady_clock::now;
};

// The body of a listen answer: the subscription's replay queue, then live events that are newer
// than its watermark (when a cursor was given) and match its pattern, and `kListenKeepalive`
// after `keepalive_interval` without a piece. Events ready together leave in one piece of a
// bounded size; a live piece leaves at once unless the previous one left less than
// `write_interval` ago, and then when that interval is over, with all that came meanwhile. It
// ends when the engine shuts down or its channel closes, at once even within an interval;
// ending, or being released, gives the subscription's listener permit back.
std::unique_ptr<BodyStream> listen_event_stream(ListenSubscription subscription,
                                                const ListenOptions& options = {});

// The listen row of the error table: 401, 503 for the limit, a busy store or shutdown, else 500.
Response listen_error_response(const EngineErrorKind& error);

// The handler of "/listen/{*pattern}": `pattern` is the rest of the path as the router decoded
// it. OPTIONS and refused methods need no token; GET answers 200 "text/event-stream" with the
// stream as its body, or the error table's answer.
RoutedResponse listen_events(const AppState& app, std::string_view pattern, const Request& request,
                             const ListenOptions& options = {});

}  // namespace quarnel_core::server
