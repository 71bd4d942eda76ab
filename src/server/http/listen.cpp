#include "server/http/listen.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include "engine.hpp"
#include "runtime/wake_signal.hpp"
#include "server/http/authorization.hpp"
#include "server/http/header_text.hpp"
#include "server/http/response.hpp"
#include "tokens.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListenAllow = "GET, OPTIONS";

// Events that are ready together leave in one piece of at most about this size, so a burst costs
// one write per stream instead of one per event.
constexpr std::size_t kPieceBytes = std::size_t{16} * 1024;
// Received results taken from the channel under one lock.
constexpr std::size_t kTakeAtOnce = 64;

std::string_view lower_kind_name(WriteKind kind) {
  switch (kind) {
    case WriteKind::Put:
      return "put";
    case WriteKind::Post:
      return "post";
    case WriteKind::Delete:
      return "delete";
  }
  return "put";
}

std::string_view upper_kind_name(WriteKind kind) {
  switch (kind) {
    case WriteKind::Put:
      return "PUT";
    case WriteKind::Post:
      return "POST";
    case WriteKind::Delete:
      return "DELETE";
  }
  return "PUT";
}

void append_decimal(std::string& out, std::uint64_t n) {
  char buf[24];
  out += decimal_text(n, buf);
}

// The wire text of a live event, rendered by the first stream that sends it and shared by all.
const std::string& live_event_text(const ListenEvent& event) {
  return event.wire.get([&event] {
    std::string text;
    append_sse_event(
        text,
        listen_sse_event(std::get<ListenStreamItem::Event>(listen_event_from_record(event).value)));
    return text;
  });
}

class ListenEventStream final : public BodyStream {
 public:
  using Clock = std::chrono::steady_clock;

  ListenEventStream(ListenSubscription subscription, const ListenOptions& options)
      : subscription_(std::move(subscription)), options_(options) {}

  asio::awaitable<std::optional<std::string>> next() override {
    const Clock::time_point keepalive_at = Clock::now() + options_.keepalive_interval;
    std::string piece;
    if (!subscription_) co_return std::nullopt;
    if (!replaying_ || !take_replayed(piece)) {
      if (written_ && co_await hold_until(*written_ + options_.write_interval)) {
        co_return std::nullopt;
      }
      while (subscription_ && piece.empty()) {
        if (co_await wait_live(keepalive_at, piece)) {
          written_ = options_.clock();
          co_return std::string(kListenKeepalive);
        }
      }
    }
    if (piece.empty()) co_return std::nullopt;
    written_ = options_.clock();
    co_return piece;
  }

 private:
  // Appends replayed items to `piece`; false once the queue is empty. Then the shutdown flag's
  // present value decides whether the live phase begins at all.
  bool take_replayed(std::string& piece) {
    std::deque<ListenStreamItem>& queue = subscription_->replay_queue;
    while (!queue.empty() && piece.size() < kPieceBytes) {
      const bool more = append_item(queue.front(), piece);
      queue.pop_front();
      if (!more) {
        end();
        return true;
      }
    }
    if (!piece.empty()) return true;
    replaying_ = false;
    if (subscription_->shutdown.borrow()) end();
    return !subscription_;
  }

  // Waits, without looking at the channel, until `until` has come on the options' clock: events
  // published meanwhile stay in the channel and leave together afterwards, so a flood costs a
  // stream one write per interval instead of one per event. True when shutdown came first.
  asio::awaitable<bool> hold_until(Clock::time_point until) {
    co_await prepare_waits();
    for (;;) {
      if (!subscription_->shutdown.arm(wake_)) {
        end();
        co_return true;
      }
      const Clock::time_point now = options_.clock();
      if (now >= until) co_return false;
      hold_timer_->expires_at(Clock::now() + (until - now));
      hold_timer_->async_wait([wake = wake_](const boost::system::error_code& error) {
        if (error != asio::error::operation_aborted) wake->notify();
      });
      co_await wake_->wait();
    }
  }

  // Appends what the live phase has ready, waiting for something when nothing is; true when the
  // keep-alive time came first. The shutdown flag is looked at before every wait and before
  // anything received, so a stream ends at shutdown even while events keep coming. One wake-up
  // signal is reached by the channel, the flag and the timer alike, so a wait costs no new
  // timer, no race of waits and no cancelled loser; every wake-up takes all that is ready.
  asio::awaitable<bool> wait_live(Clock::time_point keepalive_at, std::string& piece) {
    co_await prepare_waits();
    for (;;) {
      ListenSubscription& live = *subscription_;
      if (!live.shutdown.arm(wake_)) {
        end();
        co_return false;
      }
      bool armed = false;
      if (!take_live(piece, armed)) {
        end();
        co_return false;
      }
      if (!piece.empty()) co_return false;
      if (Clock::now() >= keepalive_at) co_return true;
      if (!armed) continue;
      arm_timer(keepalive_at);
      co_await wake_->wait();
    }
  }

  asio::awaitable<void> prepare_waits() {
    if (wake_) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    wake_ = std::make_shared<runtime::WakeSignal>(executor);
    timer_.emplace(executor);
    hold_timer_.emplace(executor);
  }

  // Appends the received results that are ready now, up to about the piece's size; false for the
  // end. With nothing ready the receiver is armed, in the same lock as the look.
  bool take_live(std::string& piece, bool& armed) {
    armed = false;
    while (piece.size() < kPieceBytes) {
      received_.clear();
      // No more than the room left seems to hold, so a piece stays near its bound.
      const std::size_t room = (kPieceBytes - piece.size()) / event_bytes_ + 1;
      if (subscription_->live_receiver.take_shared_ready_or_arm(
              received_, std::min(room, kTakeAtOnce), wake_) == 0) {
        armed = true;
        return true;
      }
      for (const auto& one : received_) {
        const bool more = std::visit(
            [this, &piece](const auto& it) { return this->append_received(it, piece); }, one);
        if (!more) return false;
      }
    }
    received_.clear();
    return true;
  }

  // The timer stays set across events: it fires at most once per keep-alive interval, and a wait
  // that it ends too early is simply waited again.
  void arm_timer(Clock::time_point at) {
    if (*timer_pending_ && timer_->expiry() <= at) return;
    timer_->expires_at(at);
    *timer_pending_ = true;
    timer_->async_wait(
        [wake = wake_, pending = timer_pending_](const boost::system::error_code& error) {
          if (error == asio::error::operation_aborted) return;
          *pending = false;
          wake->notify();
        });
  }

  // The engine's sender is gone: the end.
  static bool append_received(const runtime::Closed& /*closed*/, std::string& /*piece*/) {
    return false;
  }
  static bool append_received(const runtime::Lagged& lag, std::string& piece) {
    append_sse_event(piece, listen_sse_event(ListenStreamItem::Lagged{lag.missed}));
    return true;
  }
  bool append_received(const std::shared_ptr<const ListenEvent>& event, std::string& piece) {
    const ListenSubscription& live = *subscription_;
    // A copy of an event that was replayed already, or that the client saw before a restart.
    if (live.cursor_given && event->seq <= live.watermark) return true;
    if (!listen_pattern_matches(live.pattern, event->path)) return true;
    const std::string& text = live_event_text(*event);
    piece += text;
    event_bytes_ = std::max<std::size_t>(text.size(), 1);
    return true;
  }

  // False for the end of the stream.
  static bool append_item(const ListenStreamItem& item, std::string& piece) {
    if (const auto* change = std::get_if<ListenStreamItem::Event>(&item.value)) {
      append_sse_event(piece, listen_sse_event(*change));
      return true;
    }
    if (const auto* lag = std::get_if<ListenStreamItem::Lagged>(&item.value)) {
      append_sse_event(piece, listen_sse_event(*lag));
      return true;
    }
    return false;
  }

  // Gives the permit, the receivers and the rest of the subscription back at once.
  void end() {
    subscription_.reset();
    timer_.reset();
    hold_timer_.reset();
    received_ = {};
  }

  std::optional<ListenSubscription> subscription_;
  ListenOptions options_;
  bool replaying_ = true;
  // When the last piece was handed out, on the options' clock; none before the first.
  std::optional<Clock::time_point> written_;
  // Notified by the channel, the flag and the timer; waited on only by this stream.
  std::shared_ptr<runtime::WakeSignal> wake_;
  std::optional<asio::steady_timer> timer_;
  // Whether the timer's wait is outstanding; its handler may outlive the stream.
  std::shared_ptr<bool> timer_pending_ = std::make_shared<bool>(false);
  // Ends a write interval; kept apart so that the keep-alive wait stays set across intervals.
  std::optional<asio::steady_timer> hold_timer_;
  // The size of the last live event written, to guess how many more fit in a piece.
  std::size_t event_bytes_ = 64;
  // Reused from one take to the next.
  std::vector<runtime::SharedRecvResult<ListenEvent>> received_;
};

}  // namespace

ListenSseEvent listen_sse_event(const ListenStreamItem::Event& change) {
  std::string data = "path: /";
  data += change.world.str();
  data += "\nmethod: ";
  data += upper_kind_name(change.kind);
  if (!change.etag.empty()) {
    data += "\netag: ";
    data += change.etag;
  }
  return {lower_kind_name(change.kind), change.seq, std::move(data)};
}

ListenSseEvent listen_sse_event(const ListenStreamItem::Lagged& lag) {
  std::string data = "missed: ";
  append_decimal(data, lag.missed);
  return {"lag", std::nullopt, std::move(data)};
}

void append_sse_event(std::string& out, const ListenSseEvent& event) {
  out += "event: ";
  out += event.event;
  out += '\n';
  if (event.id) {
    out += "id: ";
    append_decimal(out, *event.id);
    out += '\n';
  }
  std::string_view data = event.data;
  for (;;) {
    const std::size_t feed = data.find('\n');
    out += "data: ";
    out += data.substr(0, feed);
    out += '\n';
    if (feed == std::string_view::npos) break;
    data.remove_prefix(feed + 1);
  }
  out += '\n';
}

std::optional<std::uint64_t> parse_listen_cursor(std::string_view value) {
  value = trim_blanks(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t cursor = 0;
  const char* end = value.data() + value.size();
  auto [stop, error] = std::from_chars(value.data(), end, cursor);
  // from_chars takes no sign, so a second '+' or a '-' fails here as well.
  if (error != std::errc() || stop != end) return std::nullopt;
  return cursor;
}

std::optional<std::uint64_t> listen_cursor(const http::fields& headers) {
  std::optional<std::string_view> value = visible_header(headers, "last-event-id");
  if (!value) return std::nullopt;
  return parse_listen_cursor(*value);
}

std::unique_ptr<BodyStream> listen_event_stream(ListenSubscription subscription,
                                                const ListenOptions& options) {
  return std::make_unique<ListenEventStream>(std::move(subscription), options);
}

Response listen_error_response(const EngineErrorKind& error) {
  using Code = EngineErrorKind::Code;
  switch (error.code) {
    case Code::Unauthorized:
      return unauthorized_response("listen requires read token");
    case Code::SubscriptionLimit:
      return text_response(http::status::service_unavailable, "too many listen connections\n",
                           {{"Retry-After", "1"}});
    case Code::StorageBusy:
    case Code::ShuttingDown:
      return text_response(http::status::service_unavailable, "listen temporarily unavailable\n",
                           {{"Retry-After", "1"}});
    case Code::OutOfDescriptors:
      return storage_failure_response(error.code);
    case Code::InvalidPath:
    case Code::NotFound:
    case Code::AppendOnly:
    case Code::PayloadTooLarge:
    case Code::PreconditionFailed:
    case Code::QuotaExceeded:
    case Code::StorageFull:
    case Code::Storage:
    case Code::Internal:
      break;
  }
  return internal_error("listen failed");
}

RoutedResponse listen_events(const AppState& app, std::string_view pattern, const Request& request,
                             const ListenOptions& options) {
  if (request.method() == http::verb::options) {
    Response response{http::status::no_content, request.version()};
    response.set(http::field::allow, kListenAllow);
    response.set(http::field::content_length, "0");
    return response;
  }
  if (request.method() != http::verb::get) {
    return text_response(http::status::method_not_allowed, "method not allowed\n",
                         {{"Allow", std::string(kListenAllow)}});
  }
  const TokenTier tier = authorization_tier(*app.engine, request);
  auto opened = app.engine->open_listen_subscription(
      normalize_listen_pattern(pattern), tier >= TokenTier::Read, listen_cursor(request));
  if (!opened.has_value()) return listen_error_response(opened.error());
  Response header{http::status::ok, request.version()};
  header.set(http::field::content_type, "text/event-stream");
  header.set(http::field::cache_control, "no-cache");
  return {std::move(header), listen_event_stream(std::move(*opened), options)};
}

}  // namespace quarnel_core::server
