#include "server/http/serve.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/http/connection_threads.hpp"
#include "server/http/header_controls.hpp"
#include "server/http/header_text.hpp"
#include "server/http/response.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After a response that left part of a request body unread, the connection reads and discards
// what the client still sends for a while, so that closing does not reset the connection before
// the client has read the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = std::size_t{64} * 1024 * 1024;

// The parser's own default (8 KiB for the whole header) would drop a request whose Authorization
// value alone is near its permitted 8192 bytes. The limit keeps every response header built from
// the request (a world path percent-encoded into Link or Location grows up to threefold) below the
// 64 KiB that the header container holds for one field.
constexpr std::uint32_t kHeaderLimitBytes = 16 * 1024;

// The most of a request a connection holds before it can be parsed: the header block, a chunk's
// size line with its extensions, or the trailer section after the last chunk. Those three are only
// parsed once complete, so without this bound they are kept whole however long they grow; the
// trailer's fields also go to a header container that cannot take a field of 64 KiB.
constexpr std::size_t kUnparsedLimitBytes = kHeaderLimitBytes;

// The longest a full house waits for a closing connection's word before it looks again.
constexpr auto kRoomWaitGuard = std::chrono::seconds(1);

// A client refused at a full house holds a descriptor beside the share: at most this many at
// once, each for at most the linger time.
constexpr std::size_t kMaxRefusals = 8;
constexpr auto kRefusalLinger = std::chrono::seconds(1);
constexpr std::size_t kRefusalLingerBytes = std::size_t{1024} * 1024;

// The first buffer of a chunked body, which then doubles as it fills.
constexpr std::uint64_t kFirstChunkedStepBytes = std::uint64_t{64} * 1024;

// Room for a few pipelined requests, so that one read usually takes them all.
constexpr std::size_t kReadBufferBytes = 4096;

using Clock = std::chrono::steady_clock;
// The concrete executor spares every socket operation the type-erased executor's bookkeeping.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// The deadlines of every connection, from the serving options.
struct ConnectionTimes {
  explicit ConnectionTimes(const ServeOptions& options)
      : header_timeout(options.header_timeout),
        body_grace(options.body_grace),
        body_min_rate(std::max<std::uint64_t>(options.body_min_rate, 1)),
        send_timeout(options.send_timeout),
        clock(options.header_clock) {}

  Clock::duration header_timeout;  // also the longest wait for the next byte of a request body
  Clock::duration body_grace;
  std::uint64_t body_min_rate;
  Clock::duration send_timeout;
  HeaderClock clock;  // what every deadline is measured on
};

// Everything of a connection lives on its thread's event loop; nothing here is shared with
// another thread except through posting to `socket`'s executor, `idle_since`, `body_since` and
// `body_received`.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Socket s, const ConnectionTimes& t)
      : socket(std::move(s)), watchdog(socket.get_executor()), times(t) {}

  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();

  // Waiting for the next request header since `now`, or, with `kBusy`, not waiting.
  void set_idle(bool waiting) {
    idle = waiting;
    idle_since.store(waiting ? Clock::now().time_since_epoch().count() : kBusy,
                     std::memory_order_relaxed);
  }

  // True when the body being read has fallen behind the minimum pace counted from its first
  // second, without the grace that a body gets while there is room.
  bool body_behind_pace() const {
    const Clock::rep since = body_since.load(std::memory_order_relaxed);
    if (since == kBusy) return false;
    const Clock::duration elapsed = times.clock().time_since_epoch() - Clock::duration(since);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds < 1) return false;
    return body_received.load(std::memory_order_relaxed) <
           static_cast<std::uint64_t>(seconds) * times.body_min_rate;
  }

  // After its last answer the connection only discards what the client still sends: it is the
  // first to make room at the share.
  void set_lingering() {
    lingering = true;
    idle_since.store(0, std::memory_order_relaxed);
  }

  // Closes the connection now when it waits for a request header or lingers after its last
  // answer, and when it waits for the rest of a request body, which its handler cannot act on
  // before it has arrived; true when it did.
  bool close_if_waiting() {
    beast::error_code ignored;
    if (idle || lingering) {
      socket.close(ignored);
      return true;
    }
    if (body_due) {
      abandoned = true;
      socket.cancel(ignored);  // the body's read ends with an error
      return true;
    }
    return false;
  }

  // What the client is to do by `at`: the watchdog looks then at the latest.
  void set_deadline(Clock::time_point at);
  void clear_deadline() { deadline = Clock::time_point::max(); }

  Socket socket;
  // One timer for the connection's whole life, so that a request arms none: it wakes at least
  // once per header timeout and then looks at `deadline`; only a deadline sooner than its next
  // look moves it.
  Timer watchdog;
  ConnectionTimes times;
  // When the client is late with what the connection waits for: the request header, the next
  // bytes of a body, or taking bytes of a response; max: nothing awaited.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point watch_at = Clock::time_point::max();  // the watchdog's next look
  bool idle = false;                                      // waiting for the next request header
  bool body_due = false;   // a handler is collecting the request body
  bool abandoned = false;  // the body's read was cut short: closed without a response
  bool stopping = false;   // shutdown: finish the running request, then close
  bool finished = false;   // the task has ended; the watchdog stops
  bool lingering = false;  // answered for the last time; discarding what still arrives
  std::shared_ptr<BodyBudget> body_budget;  // null: bodies are bounded only by their cap
  Clock::duration body_budget_wait{};
  std::string header_bytes;  // the response header being written, its capacity kept
  // Read by the accept loop to find the longest-idle connection; kBusy while not idle.
  std::atomic<Clock::rep> idle_since{kBusy};
  // While a body is read: since when (on `times.clock`; kBusy: none) and how much of it has
  // arrived. Read by the accept loop, which at the share closes a body behind the pace.
  std::atomic<Clock::rep> body_since{kBusy};
  std::atomic<std::uint64_t> body_received{0};
};

// Closes a connection whose client is late: cancels what it waits for, which then ends with an
// error. Setting a deadline only stores it, unless it comes before the watchdog's next look.
void arm_watchdog(std::shared_ptr<Connection> connection) {
  Timer& timer = connection->watchdog;
  timer.async_wait([connection = std::move(connection)](const beast::error_code& ec) mutable {
    if (ec || connection->finished) return;
    const Clock::time_point now = connection->times.clock();
    Clock::time_point next = connection->deadline;
    if (next <= now) {
      beast::error_code ignored;
      if (connection->body_due) connection->abandoned = true;
      connection->socket.cancel(ignored);  // the read or write ends with an error
      next = Clock::time_point::max();
    }
    // A deadline set later gets a look no later than this.
    const Clock::duration header_timeout = connection->times.header_timeout;
    next = next - now > header_timeout ? now + header_timeout : next;
    connection->watch_at = next;
    connection->watchdog.expires_after(next - now);
    arm_watchdog(std::move(connection));
  });
}

void Connection::set_deadline(Clock::time_point at) {
  deadline = at;
  if (at >= watch_at || finished) return;
  // Moving the timer calls off its wait; the called-off look ends without arming another.
  watch_at = at;
  watchdog.expires_after(at - times.clock());
  arm_watchdog(shared_from_this());
}

// Every open connection: shutdown tells each one to finish and then waits for the last, and at
// the connection share accepting makes room by closing the longest-idle one, or waits for one to
// end.
class ConnectionGroup : public std::enable_shared_from_this<ConnectionGroup> {
 public:
  explicit ConnectionGroup(const asio::any_io_executor& waiter) : wake_(waiter) {}

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    live_.emplace(connection.get(), connection);
  }

  void remove(Connection* connection) {
    std::shared_ptr<Connection> released;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(connection);
      if (it == live_.end()) return;
      released = std::move(it->second);
      live_.erase(it);
      wake = draining_ ? live_.empty() : live_.size() < wake_below_;
      if (wake) wake_below_ = 0;
    }
    if (wake) interrupt_wait();
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return live_.size();
  }

  // Asks the connection that has waited longest for a request header (or lingers after its last
  // answer) to close, else one whose body has fallen behind the pace: a full house gives a slow
  // body no grace. False when there is none. It may have begun a request, or caught up, by the
  // time it is asked, and then stays open.
  bool close_longest_idle() {
    std::lock_guard lock(mutex_);
    Connection* oldest = nullptr;
    Clock::rep oldest_since = Connection::kBusy;
    for (const auto& [raw, connection] : live_) {
      const Clock::rep since = raw->idle_since.load(std::memory_order_relaxed);
      if (since < oldest_since) {
        oldest = raw;
        oldest_since = since;
      }
    }
    for (auto it = live_.begin(); oldest == nullptr && it != live_.end(); ++it) {
      if (it->first->body_behind_pace()) oldest = it->first;
    }
    if (oldest == nullptr) return false;
    std::shared_ptr<Connection> chosen = live_.at(oldest);
    asio::post(chosen->socket.get_executor(), [chosen] {
      if (chosen->lingering ||
          (!chosen->finished && (chosen->idle || chosen->body_behind_pace()))) {
        (void)chosen->close_if_waiting();
      }
    });
    return true;
  }

  // Idle connections are closed at once (a header read whose completion is already queued reads
  // on, and only a closed socket fails that next read), and so are those still receiving a
  // request body; busy ones close after their running request.
  void stop_all() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [raw, connection] : live_) {
      asio::post(connection->socket.get_executor(), [connection = connection] {
        connection->stopping = true;
        if (!connection->finished || connection->lingering) (void)connection->close_if_waiting();
      });
    }
  }

  // Runs on the waiter's executor; completes when fewer than `limit` connections are left, or at
  // the latest after `guard` (a wake-up may be posted before the wait begins, and descriptors
  // may also come free elsewhere), or when `interrupt_wait` is called.
  asio::awaitable<void> wait_below(std::size_t limit, Clock::duration guard) {
    {
      std::lock_guard lock(mutex_);
      if (live_.size() < limit) co_return;
      wake_below_ = limit;
    }
    wake_.expires_after(guard);
    co_await wake_.async_wait(kAwait);
  }

  // After the stop's grace: every connection still open is closed, whatever it does. A running
  // handler goes on to its end; writing its answer then fails.
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [raw, connection] : live_) {
      asio::post(connection->socket.get_executor(), [connection = connection] {
        beast::error_code ignored;
        connection->socket.close(ignored);
      });
    }
  }

  // Runs on the waiter's executor; true once no connection is left, false when `within` has
  // passed first.
  asio::awaitable<bool> wait_empty(Clock::duration within = Clock::duration::max()) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (live_.empty()) co_return true;
      }
      const Clock::duration waited = Clock::now() - start;
      if (waited >= within) co_return false;
      // The one second only guards against a wake-up posted before the wait began.
      wake_.expires_after(std::min<Clock::duration>(within - waited, std::chrono::seconds(1)));
      co_await wake_.async_wait(kAwait);
    }
  }

  void interrupt_wait() {
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
  bool draining_ = false;
  std::size_t wake_below_ = 0;  // a wait for fewer connections than this is under way
  asio::steady_timer wake_;
};

asio::awaitable<beast::error_code> watch_for_close(Socket& socket, beast::flat_buffer& buffer);

// When a body that began at `started` and has `received` bytes so far is late: its next byte is
// due within the header timeout, and the whole body gets the grace plus one second for each
// `body_min_rate` bytes.
Clock::time_point body_deadline(const ConnectionTimes& times, Clock::time_point started,
                                std::uint64_t received) {
  // A terabyte's credit outlasts any wait for a next byte; the cap keeps the product in range.
  constexpr std::uint64_t kCreditCap = std::uint64_t{1} << 40;
  const std::uint64_t credit_ms = std::min(received, kCreditCap) * 1000 / times.body_min_rate;
  const Clock::time_point by_rate =
      started + times.body_grace + std::chrono::milliseconds(static_cast<std::int64_t>(credit_ms));
  return std::min(times.clock() + times.header_timeout, by_rate);
}

// Writes all of `buffers`. Each wait for the socket to take more is under the send deadline, so a
// client that takes nothing for `send_timeout` has the connection closed, however long the
// whole write may take.
template <class Buffers>
asio::awaitable<beast::error_code> send_all(Connection& connection, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  beast::error_code ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    connection.set_deadline(connection.times.clock() + connection.times.send_timeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await connection.socket.async_write_some(rest, kAwait);
    rest.consume(n);
  }
  connection.clear_deadline();
  co_return ec;
}

class ParserBodyCollector final : public BodyCollector {
 public:
  ParserBodyCollector(Connection& connection, beast::flat_buffer& buffer,
                      http::request_parser<http::empty_body>& header, const Request& request)
      : connection_(connection), buffer_(buffer), header_(header), request_(request) {}

  bool has_no_body() const override { return !collected_ && header_.is_done(); }

  std::optional<std::uint64_t> announced_length() const override {
    if (collected_) return std::nullopt;
    const boost::optional<std::uint64_t> announced = header_.content_length();
    if (!announced) return std::nullopt;
    return *announced;
  }

  // True when nothing of the request is left on the connection.
  bool complete() const { return collected_ ? complete_ : header_.is_done(); }

  // Drops a body nobody collected when all of it has already arrived with its header, so that a
  // refusal of a small request costs the connection nothing; true when nothing is left of it.
  bool skip_if_received() {
    if (complete()) return true;
    const std::optional<std::uint64_t> announced = announced_length();
    if (!announced || *announced > buffer_.size()) return false;
    buffer_.consume(static_cast<std::size_t>(*announced));
    collected_ = true;
    complete_ = true;
    return true;
  }

  // True when a chunk line or the trailer section passed `kUnparsedLimitBytes`: like an oversized
  // header, that closes the connection without a response.
  bool over_limit() const { return over_limit_; }

  // True when the handler watched the client leave: nobody is left to answer.
  bool client_left() const { return client_left_; }

  asio::awaitable<void> client_gone() override {
    const beast::error_code ec = co_await watch_for_close(connection_.socket, buffer_);
    // A watch that the handler called off saw nothing.
    if (ec != asio::error::operation_aborted) client_left_ = true;
  }

  asio::awaitable<Result<std::string, BodyError>> collect(std::uint64_t limit) override {
    if (collected_) co_return Err{BodyError{BodyError::Kind::Failed, "body already collected"}};
    collected_ = true;
    if (header_.is_done()) {
      complete_ = true;
      co_return std::string{};
    }
    const auto announced = header_.content_length();
    if (announced && *announced > limit) co_return Err{BodyError{BodyError::Kind::TooLarge, {}}};
    connection_.body_due = true;
    std::optional<BodyError> refused;
    if (announced) refused = co_await reserve_budget(*announced);
    Result<std::string, BodyError> result = std::string{};
    if (refused) {
      result = Err{std::move(*refused)};
    } else {
      result = co_await read_body(limit);
      connection_.body_since.store(Connection::kBusy, std::memory_order_relaxed);
    }
    connection_.body_due = false;
    connection_.clear_deadline();
    co_return result;
  }

 private:
  // Each read may wait `header_timeout` for its bytes, and the body must keep up with the
  // minimum rate (`body_deadline`); a shutdown closes the connection while the body is still due.
  asio::awaitable<Result<std::string, BodyError>> read_body(std::uint64_t limit) {
    Socket& socket = connection_.socket;
    if (beast::iequals(request_[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const beast::error_code ec =
          co_await send_all(connection_, asio::buffer(kContinue.data(), kContinue.size()));
      if (ec) co_return Err{BodyError{BodyError::Kind::Failed, ec.message()}};
    }
    // The header's fields went to the request already; the parser keeps its own state.
    http::request_parser<http::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    Clock::time_point started = connection_.times.clock();
    std::uint64_t received = 0;
    connection_.body_received.store(0, std::memory_order_relaxed);
    beast::error_code ec;
    while (!ec && !parser.is_done()) {
      if (connection_.stopping) connection_.abandoned = true;
      if (connection_.abandoned) co_return Err{BodyError{BodyError::Kind::Failed, "abandoned"}};
      const Clock::time_point before_room = connection_.times.clock();
      if (auto refused = co_await room_for_next_read(parser, limit))
        co_return Err{std::move(*refused)};
      started += connection_.times.clock() - before_room;  // a wait for room is not the client's
      connection_.body_since.store(started.time_since_epoch().count(), std::memory_order_relaxed);
      connection_.set_deadline(body_deadline(connection_.times, started, received));
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_some(socket, buffer_, parser, kAwait);
      received += n;
      connection_.body_received.store(received, std::memory_order_relaxed);
    }
    if (ec == http::error::body_limit) co_return Err{BodyError{BodyError::Kind::TooLarge, {}}};
    over_limit_ = ec == http::error::buffer_overflow;
    if (ec) co_return Err{BodyError{BodyError::Kind::Failed, ec.message()}};
    complete_ = true;
    co_return std::move(parser.get().body());
  }

  // Waits until the body budget holds `total` bytes for this body. The wait is not the client's
  // idleness, so no read deadline runs meanwhile; it ends early when the client leaves or the
  // connection is closed (shutdown), and gives up after `body_budget_wait`.
  asio::awaitable<std::optional<BodyError>> reserve_budget(std::uint64_t total) {
    BodyBudget* budget = connection_.body_budget.get();
    if (budget == nullptr || budget->try_reserve(reservation_, total)) co_return std::nullopt;
    using namespace asio::experimental::awaitable_operators;
    connection_.clear_deadline();
    Timer bound(connection_.socket.get_executor());
    bound.expires_after(connection_.body_budget_wait);
    auto ended =
        co_await (budget->reserve(reservation_, total) ||
                  watch_for_close(connection_.socket, buffer_) || bound.async_wait(kAwait));
    switch (ended.index()) {
      case 0:
        if (std::get<0>(ended)) co_return std::nullopt;
        co_return BodyError{BodyError::Kind::TooLarge, {}};  // it could never fit
      case 1:
        connection_.abandoned = true;  // gone, or closed by shutdown: nobody to answer
        co_return BodyError{BodyError::Kind::Failed, "abandoned"};
      default:
        co_return BodyError{BodyError::Kind::Busy, {}};
    }
  }

  // A chunked body announces no length: its buffer grows in steps, each reserved before it is
  // made, with room for all that one read can bring, so that the buffer never grows by itself.
  asio::awaitable<std::optional<BodyError>> room_for_next_read(
      http::request_parser<http::string_body>& parser, std::uint64_t limit) {
    if (!connection_.body_budget || !parser.chunked()) co_return std::nullopt;
    std::string& body = parser.get().body();
    const std::uint64_t needed = std::min<std::uint64_t>(limit, body.size() + buffer_.max_size());
    if (body.capacity() >= needed) co_return std::nullopt;
    const std::uint64_t next = std::min<std::uint64_t>(
        limit, std::max<std::uint64_t>(
                   {needed, std::uint64_t{2} * body.capacity(), kFirstChunkedStepBytes}));
    if (auto refused = co_await reserve_budget(next)) co_return refused;
    // Built anew, since growing a string in place may take twice what was asked.
    std::string bigger;
    bigger.reserve(next);
    bigger.append(body);
    body.swap(bigger);
    co_return std::nullopt;
  }

  Connection& connection_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& header_;
  const Request& request_;
  BodyReservation reservation_;  // given back when the request is done
  bool collected_ = false;
  bool complete_ = false;
  bool over_limit_ = false;
  bool client_left_ = false;
};

// A client that opens with the HTTP/2 connection preface ("PRI * HTTP/2.0").
bool is_http2_preface(const http::request<http::empty_body>& header) {
  return header.method_string() == "PRI" && header.target() == "*" && header.version() == 20;
}

bool status_has_no_body(unsigned code) { return code / 100 == 1 || code == 204 || code == 304; }

// The bytes a whole response's body sends: the shared part when there is one, else its own.
std::string_view body_bytes(const Response& response, const SharedBody& shared) {
  return shared.bytes ? shared.part : std::string_view(response.body());
}

void prepare_for_write(Response& response, const SharedBody& shared, const Request& request,
                       bool keep_alive, bool streamed) {
  response.version(request.version());
  response.keep_alive(keep_alive);
  const std::size_t body_size = body_bytes(response, shared).size();
  if (status_has_no_body(response.result_int())) {
    response.body().clear();
  } else if (streamed) {
    response.body().clear();
    // HTTP/1.0 has no chunked coding: there the body ends when the connection closes.
    if (request.version() >= 11) response.chunked(true);
  } else if (request.method() == http::verb::head) {
    if (!response.has_content_length() && !response.chunked()) {
      response.content_length(body_size);
    }
  } else {
    char buf[24];
    if (response[http::field::content_length] != decimal_text(body_size, buf)) {
      // Setting it moves the field to the end; one the handler placed correctly stays where it is.
      response.content_length(body_size);
    }
  }
}

std::array<asio::const_buffer, 2> response_buffers(const Connection& connection,
                                                   const Response& response,
                                                   const SharedBody& shared, bool head) {
  const std::string_view body = body_bytes(response, shared);
  return {asio::buffer(connection.header_bytes),
          head ? asio::const_buffer{} : asio::buffer(body.data(), body.size())};
}

// Header and body leave in one write (one system call) while the socket takes them, the usual
// case: no completion to queue, no extra pass through the event loop, no coroutine frame. False
// when the rest must wait for the socket (`finish_response`); `written` is what went out.
bool write_response_at_once(Connection& connection, const Response& response,
                            const SharedBody& shared, bool head, beast::error_code& ec,
                            std::size_t& written) {
  written = 0;
  if (response.chunked()) return false;  // never chosen by the server; the library encodes it
  serialize_response_header(response, connection.header_bytes);
  written =
      asio::write(connection.socket, response_buffers(connection, response, shared, head), ec);
  return ec != asio::error::would_block && ec != asio::error::try_again;
}

asio::awaitable<beast::error_code> finish_response(Connection& connection, Response& response,
                                                   const SharedBody& shared, bool head,
                                                   std::size_t written) {
  if (response.chunked()) {
    http::response_serializer<http::string_body> serializer(response);
    serializer.split(head);
    beast::error_code ec;
    while (!ec && !(head ? serializer.is_header_done() : serializer.is_done())) {
      connection.set_deadline(connection.times.clock() + connection.times.send_timeout);
      std::tie(ec, std::ignore) =
          co_await http::async_write_some(connection.socket, serializer, kAwait);
    }
    connection.clear_deadline();
    co_return ec;
  }
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
      response_buffers(connection, response, shared, head));
  rest.consume(written);
  co_return co_await send_all(connection, rest);
}

// The pieces of `stream` as they come, each written (and so flushed) on its own. A stream that
// fails ends the body like a failed write: the header is out, so only closing can tell. Waiting
// for the next piece has no deadline; writing one has the send deadline.
asio::awaitable<beast::error_code> send_pieces(Connection& connection, BodyStream& stream,
                                               bool chunked) {
  beast::error_code ec;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await stream.next();
    } catch (...) {
      co_return beast::error_code(asio::error::operation_aborted);
    }
    if (!piece) break;
    const asio::const_buffer bytes = asio::buffer(*piece);
    if (chunked) {
      const auto chunk = http::make_chunk(bytes);
      ec = co_await send_all(connection, chunk);
    } else {
      ec = co_await send_all(connection, bytes);
    }
    if (ec) co_return ec;
  }
  if (chunked) {
    const auto last = http::make_chunk_last();
    ec = co_await send_all(connection, last);
  }
  co_return ec;
}

// Completes only when the client has closed the connection or reading failed. What the client
// sends meanwhile (a pipelined request) is kept in `buffer` for after the body; once the buffer
// is full, a client that goes away is noticed by the next write instead.
asio::awaitable<beast::error_code> watch_for_close(Socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    const std::size_t room = std::min(buffer.max_size() - buffer.size(), kReadBufferBytes);
    if (room == 0) {
      Timer never(socket.get_executor(), Clock::time_point::max());
      auto [ec] = co_await never.async_wait(kAwait);
      co_return ec;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// A streamed answer: its header, then its body until the stream ends or the client goes away.
asio::awaitable<beast::error_code> write_streamed_response(Connection& connection,
                                                           const Response& response,
                                                           BodyStream& stream,
                                                           beast::flat_buffer& buffer) {
  using namespace asio::experimental::awaitable_operators;
  serialize_response_header(response, connection.header_bytes);
  const beast::error_code ec = co_await send_all(connection, asio::buffer(connection.header_bytes));
  if (ec) co_return ec;
  auto ended = co_await (send_pieces(connection, stream, response.chunked()) ||
                         watch_for_close(connection.socket, buffer));
  if (ended.index() == 1) {
    // A read that ended without an error of its own still means the body was not finished.
    const beast::error_code closed = std::get<1>(ended);
    co_return closed ? closed : beast::error_code(asio::error::eof);
  }
  co_return std::get<0>(ended);
}

asio::awaitable<void> linger_and_close(const std::shared_ptr<Connection>& connection, bool drain) {
  beast::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) {
    connection->set_lingering();
    Timer limit(connection->socket.get_executor());
    limit.expires_after(kLingerTime);
    limit.async_wait([connection](const beast::error_code& ec) {
      beast::error_code ignored_too;
      if (!ec) connection->socket.cancel(ignored_too);
    });
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (total < kLingerMaxBytes) {
      auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      total += n;
    }
  }
  connection->socket.close(ignored);
}

using HeaderParser = http::request_parser<http::empty_body>;

// Drops the empty lines that a client may send before a request line, reading on while a lone CR
// is all there is. False when the buffered bytes do not begin with an empty line.
asio::awaitable<bool> drop_empty_lines(Socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t empty = 0;
    while (data.substr(empty, 2) == "\r\n") empty += 2;
    if (empty > 0) {
      buffer.consume(empty);
      co_return true;
    }
    if (data != "\r") co_return false;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadBufferBytes), kAwait);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

// Reads a request header as the library's own header read does, except that each byte is scanned
// before the parser sees it, so that a control byte in a field value is read like any other byte
// the server does not use.
asio::awaitable<beast::error_code> read_request_header(Socket& socket, beast::flat_buffer& buffer,
                                                       HeaderParser& parser,
                                                       HeaderControlScan& controls) {
  std::size_t fresh = buffer.size();  // at the end of the buffer, the bytes not yet scanned
  for (;;) {
    if (buffer.size() > 0) {
      const asio::mutable_buffer data = buffer.data();
      controls.scan({static_cast<char*>(data.data()) + data.size() - fresh, fresh});
      beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    fresh = n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

// The answer to a request whose framing or Host field holds a control byte, where the parser
// stopped: nothing after it can be read as a request.
asio::awaitable<void> refuse_unreadable_field(Connection& connection, unsigned version,
                                              std::string_view field) {
  Request request;
  request.version(version);
  Response response = bad_request("control byte in the value of " + std::string(field));
  prepare_for_write(response, {}, request, /*keep_alive=*/false, /*streamed=*/false);
  beast::error_code ec;
  std::size_t written = 0;
  if (!write_response_at_once(connection, response, {}, /*head=*/false, ec, written)) {
    co_await finish_response(connection, response, {}, /*head=*/false, written);
  }
}

// True when the parser refused the request line only because it begins with a CR, which it does
// without consuming anything: perhaps an empty line before the request line.
bool refused_leading_cr(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  return ec == http::error::bad_method && buffer.size() > 0 &&
         *static_cast<const char*>(buffer.data().data()) == '\r';
}

// The response to a request whose framing or addressing the connection cannot trust, given before
// routing; nothing when it may be served. `parsed_chunked` is the parser's own reading of
// Transfer-Encoding, which must agree with this one so that both see the same body.
std::optional<Response> framing_refusal(const Request& request, bool parsed_chunked) {
  bool coded = false;
  bool last_chunked = false;
  int chunked = 0;
  int others = 0;
  auto [first, last] = request.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    coded = true;
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view coding = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (coding.empty()) continue;
      last_chunked = beast::iequals(coding, "chunked");
      ++(last_chunked ? chunked : others);
    }
  }
  if (coded) {
    // Without a final chunked the body has no end that every reader agrees on.
    if (!last_chunked || chunked > 1 || !parsed_chunked) {
      return bad_request("Transfer-Encoding must end in chunked, once");
    }
    if (others > 0) {
      return text_response(http::status::not_implemented,
                           "not implemented: transfer codings other than chunked\n");
    }
  }
  const std::size_t hosts = request.count(http::field::host);
  if (hosts > 1) return bad_request("more than one Host header");
  if (hosts == 0 && request.version() >= 11) return bad_request("missing Host header");
  return std::nullopt;
}

// Serves the requests of one connection until it is to be closed; true when the client may still
// be sending a body that nobody read.
asio::awaitable<bool> serve_requests(Connection& connection, const HttpRouter& router) {
  beast::flat_buffer buffer(kUnparsedLimitBytes);
  buffer.reserve(kReadBufferBytes);
  while (!connection.stopping) {
    std::optional<HeaderParser> header;
    HeaderControlScan controls;
    beast::error_code read_ec;
    connection.set_idle(true);
    connection.set_deadline(connection.times.clock() + connection.times.header_timeout);
    for (;;) {
      header.emplace();
      header->body_limit(boost::none);  // the route decides the body's cap
      header->header_limit(kHeaderLimitBytes);
      controls = HeaderControlScan{};
      read_ec = co_await read_request_header(connection.socket, buffer, *header, controls);
      if (!refused_leading_cr(read_ec, buffer)) break;
      if (!co_await drop_empty_lines(connection.socket, buffer)) break;
    }
    connection.set_idle(false);
    connection.clear_deadline();
    if (read_ec == http::error::bad_value && !controls.refused_field().empty() &&
        !connection.stopping) {
      co_await refuse_unreadable_field(connection, header->get().version(),
                                       controls.refused_field());
      co_return true;
    }
    // Closed, timed out, malformed, or an idle connection told to stop (a header that arrived
    // as it was told is not served either).
    if (read_ec || connection.stopping) co_return false;
    if (is_http2_preface(header->get())) co_return false;

    Request request;
    request.base() = std::move(header->get().base());
    ParserBodyCollector body(connection, buffer, *header, request);
    std::optional<Response> response = framing_refusal(request, header->chunked());
    std::unique_ptr<BodyStream> stream;
    SharedBody shared;
    const bool refused = response.has_value();
    try {
      if (!refused) {
        RoutedResponse routed = co_await router(request, body);
        response.emplace(std::move(routed.response));
        stream = std::move(routed.stream);
        shared = std::move(routed.shared);
      }
    } catch (...) {  // answered below while nothing of the response has been written
    }
    // A body cut short by its deadline or by shutdown, or a client gone while its handler waited:
    // nobody is left to answer.
    if (body.over_limit() || connection.abandoned || body.client_left()) co_return false;
    const bool failed = !response;
    if (failed) response.emplace(internal_error("request handling failed"));

    bool body_left = !body.skip_if_received();
    // An HTTP/1.0 peer that sends a transfer coding may frame its next request otherwise.
    const bool coded_http10 =
        request.version() < 11 && request.count(http::field::transfer_encoding);
    const bool head = request.method() == http::verb::head;
    if (head || status_has_no_body(response->result_int())) stream.reset();
    // A HEAD answer keeps its shared body for the length it announces.
    if (status_has_no_body(response->result_int())) shared = {};
    const bool streamed_http10 = stream && request.version() < 11;
    bool keep_alive = request.keep_alive() && !body_left && !failed && !refused && !coded_http10 &&
                      !streamed_http10 && !connection.stopping;
    prepare_for_write(*response, shared, request, keep_alive, stream != nullptr);
    beast::error_code write_ec;
    std::size_t written = 0;
    if (stream) {
      write_ec = co_await write_streamed_response(connection, *response, *stream, buffer);
      stream.reset();  // gives back what the body held before the next request is read
    } else if (!write_response_at_once(connection, *response, shared, head, write_ec, written)) {
      write_ec = co_await finish_response(connection, *response, shared, head, written);
    }
    shared = {};  // gives back the body's bytes before the next request is read
    if (write_ec) co_return false;
    // After a refusal the parser's idea of where the request ends is not to be trusted.
    if (!keep_alive) co_return body_left || refused;
  }
  co_return false;
}

// No exception leaves the task: a connection whose handling fails is closed and the server goes on.
asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection,
                                      std::shared_ptr<const HttpRouter> router) {
  connection->watch_at = connection->times.clock() + connection->times.header_timeout;
  connection->watchdog.expires_after(connection->times.header_timeout);
  arm_watchdog(connection);
  bool drain = false;
  try {
    drain = co_await serve_requests(*connection, *router);
  } catch (...) {  // a failed read or write: the connection is closed below
  }
  connection->finished = true;
  connection->watchdog.cancel();
  try {
    co_await linger_and_close(connection, drain);
  } catch (...) {
    beast::error_code ignored;
    connection->socket.close(ignored);
  }
}

bool is_descriptor_exhaustion(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

struct Listener {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  bool stopping = false;  // touched only on the accept strand
};

enum class Room : std::uint8_t { Free = 0, Full = 1 };

// Holds accepting while `max_connections` are open. Once a client waits in the listen backlog,
// the longest-idle connection is asked to close; Full when none is idle, so that the client is
// answered rather than left waiting for a busy connection to end.
asio::awaitable<Room> wait_for_connection_room(Listener& listener, ConnectionGroup& group,
                                               std::size_t max_connections) {
  if (max_connections == 0 || group.count() < max_connections) co_return Room::Free;
  auto [ec] = co_await listener.acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
  while (!ec && !listener.stopping && group.count() >= max_connections) {
    if (!group.close_longest_idle()) co_return Room::Full;
    co_await group.wait_below(max_connections, kRoomWaitGuard);
  }
  co_return Room::Free;
}

// Reads and drops what the client sends until it closes or `kRefusalLingerBytes` have come.
asio::awaitable<void> discard_until_closed(Socket& socket) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (total < kRefusalLingerBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    total += n;
  }
}

// The answer to a client that finds every connection busy: 503, as much of it as the socket takes
// at once, then a short linger that drops what the client sent, so that closing does not reset
// the connection before the client has read the answer. Its request is never read.
asio::awaitable<void> refuse_full_house(Socket socket) {
  using namespace asio::experimental::awaitable_operators;
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 21\r\n\r\n"
      "too many connections\n";
  beast::error_code ignored;
  socket.non_blocking(true, ignored);  // what the socket does not take at once is dropped
  (void)asio::write(socket, asio::buffer(kBusy.data(), kBusy.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Timer limit(socket.get_executor());
  limit.expires_after(kRefusalLinger);
  co_await (discard_until_closed(socket) || limit.async_wait(kAwait));
  socket.close(ignored);
}

// After an accept failed for want of descriptors: has one kept elsewhere closed, or closes an
// idle connection and waits for it to end, or pauses, so that the failing accept does not spin.
// Without a free descriptor an accept fails whether or not a client waits, so room is made only
// once one is known to wait (`client_waits`); until then it waits for one.
asio::awaitable<void> recover_from_failed_accept(const beast::error_code& ec, Listener& listener,
                                                 bool& client_waits, ConnectionGroup& group,
                                                 const ServeOptions& options,
                                                 asio::steady_timer& pause) {
  if (is_descriptor_exhaustion(ec) && !client_waits) {
    auto [wait_ec] = co_await listener.acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (!wait_ec) {
      client_waits = true;
      co_return;  // the accept is tried again before any room is made
    }
    if (listener.stopping) co_return;
  }
  client_waits = false;
  if (is_descriptor_exhaustion(ec)) {
    if (options.release_descriptor && options.release_descriptor()) co_return;
    if (const std::size_t open = group.count(); group.close_longest_idle()) {
      co_await group.wait_below(open, options.accept_retry_pause);
      co_return;
    }
  }
  // Other failures pass as well; the listener keeps going.
  pause.expires_after(options.accept_retry_pause);
  co_await pause.async_wait(kAwait);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener,
                                  std::shared_ptr<ConnectionGroup> group,
                                  std::shared_ptr<const HttpRouter> router, ServeOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  ConnectionThreads threads(options.connection_threads);
  const ConnectionTimes times(options);
  bool client_waits = false;
  auto refusals = std::make_shared<std::atomic<std::size_t>>(0);
  while (!listener->stopping) {
    const Room room = co_await wait_for_connection_room(*listener, *group, options.max_connections);
    if (listener->stopping) break;
    if (room == Room::Full && refusals->load() >= kMaxRefusals) {
      pause.expires_after(options.accept_retry_pause);  // one of them ends soon
      co_await pause.async_wait(kAwait);
      continue;
    }
    asio::io_context& loop = threads.next();
    auto [ec, socket] = co_await listener->acceptor.async_accept(loop, kAwait);
    if (listener->stopping) break;
    if (ec) {
      co_await recover_from_failed_accept(ec, *listener, client_waits, *group, options, pause);
      continue;
    }
    client_waits = false;
    if (room == Room::Full && group->count() >= options.max_connections) {
      ++*refusals;
      asio::co_spawn(loop, refuse_full_house(std::move(socket)),
                     [refusals](const std::exception_ptr&) { --*refusals; });
      continue;
    }
    // Responses are first written without waiting (write_response_at_once); the event loop waits
    // for the rest.
    beast::error_code mode_ec;  // on failure writes just wait in the call
    socket.non_blocking(true, mode_ec);
    auto connection = std::make_shared<Connection>(std::move(socket), times);
    connection->body_budget = options.body_budget;
    connection->body_budget_wait = options.body_budget_wait;
    group->add(connection);
    asio::co_spawn(
        loop, connection_task(connection, router),
        [group, connection](const std::exception_ptr&) { group->remove(connection.get()); });
  }
  beast::error_code ignored;
  listener->acceptor.close(ignored);
  group->stop_all();
  if (!co_await group->wait_empty(options.stop_grace)) {
    group->close_all();
    co_await group->wait_empty();
  }
  threads.stop();
}

}  // namespace

Response body_error_response(const BodyError& error, unsigned version) {
  http::status status = http::status::bad_request;
  std::string reason = error.text;
  switch (error.kind) {
    case BodyError::Kind::TooLarge:
      status = http::status::payload_too_large;
      reason = "length limit exceeded";
      break;
    case BodyError::Kind::Busy:
      status = http::status::service_unavailable;
      reason = "request body budget full, retry later";
      break;
    case BodyError::Kind::Failed:
      break;
  }
  Response response{status, version};
  response.set(http::field::content_type, kTextPlainUtf8);
  if (error.kind == BodyError::Kind::Busy) response.set(http::field::retry_after, "1");
  response.body() = "Failed to buffer the request body: " + reason;
  return response;
}

asio::awaitable<Result<void, std::string>> serve_http(tcp::acceptor listener_socket,
                                                      asio::any_io_executor connection_executor,
                                                      HttpRouter router,
                                                      asio::awaitable<void> shutdown,
                                                      ServeOptions options) {
  if (!listener_socket.is_open()) co_return Err{std::string("listener is not open")};

  // Accepting, the stop and the wait all run on one strand, whatever the caller's executor is.
  asio::any_io_executor accept_strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listener = std::make_shared<Listener>(std::move(listener_socket));
  auto group = std::make_shared<ConnectionGroup>(accept_strand);
  auto shared_router = std::make_shared<const HttpRouter>(std::move(router));

  asio::co_spawn(
      connection_executor,
      [](asio::awaitable<void> signal, std::shared_ptr<Listener> target,
         std::shared_ptr<ConnectionGroup> connections,
         asio::any_io_executor strand) -> asio::awaitable<void> {
        co_await std::move(signal);
        asio::post(strand, [target, connections] {
          target->stopping = true;
          beast::error_code ignored;
          target->acceptor.cancel(ignored);
          connections->interrupt_wait();  // accepting may be waiting for room
        });
      }(std::move(shutdown), listener, group, accept_strand),
      [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
      });

  co_await asio::co_spawn(accept_strand, accept_loop(listener, group, shared_router, options),
                          asio::use_awaitable);
  co_return Result<void, std::string>{};
}

void serialize_response_header(const Response& response, std::string& out) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const beast::string_view reason = response.reason();
  // Sized once, then filled: "HTTP/x.y ### " reason CRLF, "name: value" CRLF each, CRLF.
  std::size_t size = 13 + reason.size() + 2 + 2;
  for (const auto& field : response.base()) {
    size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  out.resize(size);
  char* p = out.data();
  auto put = [&p](beast::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  char start[] = "HTTP/x.y ### ";
  start[5] = static_cast<char>('0' + version / 10);
  start[7] = static_cast<char>('0' + version % 10);
  start[9] = static_cast<char>('0' + code / 100);
  start[10] = static_cast<char>('0' + (code / 10) % 10);
  start[11] = static_cast<char>('0' + code % 10);
  put({start, sizeof start - 1});
  put(reason);
  put("\r\n");
  for (const auto& field : response.base()) {
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put("\r\n");
}

}  // namespace quarnel_core::server
