#include "server/coap/serve.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "path.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "server/coap/codec.hpp"
#include "server/pipeline.hpp"
#include "server/pipeline_trace.hpp"
#include "server/resolve.hpp"
#include "world_ops.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;
using asio::ip::udp;

using WorldRead = Result<std::optional<StoredWorld>, EngineErrorKind>;
using SharedWorldRead = std::shared_ptr<const WorldRead>;

// A GET waiting for its group's read, and the executor its task resumes on.
struct ReadWaiter {
  asio::any_completion_handler<void(SharedWorldRead)> handler;
  asio::any_io_executor executor;
};

// GETs of one persisted world, under one read permission, that arrived before a pool job began
// to read it; that one read answers them all. A pool thread per GET would mostly sleep waiting
// for the world's single read connection, and waking it costs more than the read.
class CoapReadGroups {
 public:
  runtime::Mutex mutex;
  // Keyed by the permission ('r' or '-') followed by the world.
  std::unordered_map<std::string, std::vector<ReadWaiter>> forming GUARDED_BY(mutex);
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPutTextType = "text/plain; charset=utf-8";
constexpr std::string_view kPutBytesType = "application/octet-stream";

using SharedSocket = std::shared_ptr<CoapSocket>;

// Error answers carry Content-Format 0 (text/plain).
CoapResponse text_answer(CoapCode code, std::string_view text) {
  return {code, kCoapTextPlain, std::string(text)};
}

std::string peer_text(const udp::endpoint& peer) {
  const std::string ip = ip_address_text(peer.address());
  const std::string port = std::to_string(peer.port());
  return peer.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

// "2.05" for 0x45.
std::string code_text(std::uint8_t code) {
  const unsigned detail = code & 0x1Fu;
  return std::to_string(code >> 5) + (detail < 10 ? ".0" : ".") + std::to_string(detail);
}

// How a parsed datagram is met before any engine work.
struct Triage {
  enum class Kind : std::uint8_t { Request, Ping, Ignore };
  Kind kind = Kind::Request;
  std::string reason;  // Ignore: why it gets no reply
};

// Only requests are answered: a reply is itself a datagram that parses, so answering replies
// would let two endpoints (or a forged sender address) bounce messages for ever.
Triage triage(const CoapRequest& request) {
  using Kind = Triage::Kind;
  switch (request.message_type) {
    case CoapMessageType::Ack:
      return {Kind::Ignore, "ACK message"};
    case CoapMessageType::Reset:
      return {Kind::Ignore, "RST message"};
    case CoapMessageType::Confirmable:
    case CoapMessageType::NonConfirmable:
      break;
  }
  if ((request.code >> 5) != 0) return {Kind::Ignore, "response code " + code_text(request.code)};
  if (request.code != kCoapEmpty) return {Kind::Request, {}};
  if (request.message_type == CoapMessageType::Confirmable) return {Kind::Ping, {}};
  return {Kind::Ignore, "empty NON message"};
}

// An empty Reset carrying `message_id`'s two bytes as received.
std::string empty_reset(char id_high, char id_low) {
  return {static_cast<char>(0x70), static_cast<char>(0x00), id_high, id_low};
}

std::string empty_reset(std::uint16_t message_id) {
  return empty_reset(static_cast<char>(message_id >> 8), static_cast<char>(message_id & 0xFF));
}

// Runs on the loop's strand, where every Asio call on the socket is made.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> send_on_strand(SharedSocket socket, std::string bytes, udp::endpoint peer) {
  auto [ec, n] = co_await socket->socket.async_send_to(asio::buffer(bytes), peer, kAwait);
  if (ec) socket->out("scoap: send_to " + peer_text(peer) + ": " + ec.message() + "\n");
}

// Starts the send on the loop's strand from a task that runs elsewhere; the completion comes
// back to the caller's own executor. The caller keeps `socket`, `bytes` and `peer` alive until
// then. The initiation holds only trivially destructible captures.
template <class Token>
auto async_send_via_strand(CoapSocket& socket, asio::const_buffer bytes, const udp::endpoint& peer,
                           Token&& token) {
  auto start = [target = &socket, bytes, peer](auto handler) {
    asio::dispatch(target->socket.get_executor(),
                   [target, bytes, peer, handler = std::move(handler)]() mutable {
                     target->socket.async_send_to(bytes, peer, std::move(handler));
                   });
  };
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(std::move(start),
                                                                                   token);
}

// A reply leaves at once through one non-blocking sendto(2) on the descriptor, safe beside the
// loop's receive as it leaves the Asio socket's state alone; only a full send buffer hands it to
// the loop's strand, where Asio waits for room. Going through the strand every time would cost
// two thread wake-ups per reply.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> send_from_task(SharedSocket socket, std::string bytes, udp::endpoint peer) {
  const ssize_t sent = ::sendto(socket->socket.native_handle(), bytes.data(), bytes.size(),
                                MSG_DONTWAIT, peer.data(), static_cast<socklen_t>(peer.size()));
  boost::system::error_code ec;
  if (sent < 0) ec.assign(errno, asio::error::get_system_category());
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await async_send_via_strand(*socket, asio::buffer(bytes), peer, kAwait);
  }
  if (ec) socket->out("scoap: send_to " + peer_text(peer) + ": " + ec.message() + "\n");
}

// Reads the group's world once on the pool and hands the result to every GET that joined
// before the read began; when the pool destroys it unrun, they are told the worker failed.
class GroupRead {
 public:
  GroupRead(const Engine& engine, std::shared_ptr<CoapReadGroups> groups, std::string key)
      : engine_(engine), groups_(std::move(groups)), key_(std::move(key)) {}
  GroupRead(GroupRead&& other) noexcept
      : engine_(other.engine_), groups_(std::move(other.groups_)), key_(std::move(other.key_)) {}
  GroupRead& operator=(GroupRead&&) = delete;
  // Only an allocation failure in posting can throw here, and terminating on it is intended.
  ~GroupRead() {  // NOLINT(bugprone-exception-escape)
    if (!groups_) return;
    answer(take_waiters(), std::make_shared<const WorldRead>(
                               Err{EngineErrorKind::internal("sqlite worker failed")}));
  }

  void operator()() {
    std::vector<ReadWaiter> waiters = take_waiters();
    groups_.reset();
    // The waiters' tasks keep the engine alive, so a read needs at least one of them.
    if (waiters.empty()) return;
    const std::string_view world = std::string_view(key_).substr(1);
    answer(std::move(waiters),
           std::make_shared<const WorldRead>(engine_.storage_read(world, key_[0] == 'r')));
  }

 private:
  std::vector<ReadWaiter> take_waiters() {
    runtime::ScopedLock lock(groups_->mutex);
    auto group = groups_->forming.find(key_);
    if (group == groups_->forming.end()) return {};
    std::vector<ReadWaiter> waiters = std::move(group->second);
    groups_->forming.erase(group);
    return waiters;
  }

  static void answer(std::vector<ReadWaiter> waiters, const SharedWorldRead& read) {
    for (ReadWaiter& waiter : waiters) {
      asio::post(waiter.executor, [handler = std::move(waiter.handler), read]() mutable {
        std::move(handler)(read);
      });
    }
  }

  const Engine& engine_;
  std::shared_ptr<CoapReadGroups> groups_;  // none once the read began
  std::string key_;
};

// Joins the group forming for `key`, or starts it and gives the pool its read.
struct JoinReadGroup {
  template <class Handler>
  void operator()(Handler&& handler, const Engine* engine, asio::thread_pool* pool,
                  const std::shared_ptr<CoapReadGroups>& groups, std::string key) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    bool started = false;
    {
      runtime::ScopedLock lock(groups->mutex);
      auto [group, inserted] = groups->forming.try_emplace(key);
      group->second.push_back({std::forward<Handler>(handler), std::move(executor)});
      started = inserted;
    }
    if (started) asio::post(*pool, GroupRead(*engine, groups, std::move(key)));
  }
};

// A persisted world is read on the blocking pool: datagram tasks share the runtime's workers
// with the loop, and a read may wait on SQLite's busy handler.
asio::awaitable<WorldRead> read_world(const Engine& engine, const CoapSocket& socket,
                                      const WorldPath& world, bool read_permitted) {
  asio::thread_pool* pool = engine.blocking_pool();
  if (pool == nullptr || !is_persistent_namespace(world.view())) {
    co_return engine.storage_read(world.view(), read_permitted);
  }
  std::string key = (read_permitted ? "r" : "-") + std::string(world.view());
  const SharedWorldRead read =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SharedWorldRead)>(
          JoinReadGroup{}, asio::use_awaitable, &engine, pool, socket.reads, std::move(key));
  co_return *read;
}

asio::awaitable<CoapResponse> answer_get(const Engine& engine, const CoapSocket& socket,
                                         const WorldPath& world, TokenTier tier,
                                         std::size_t token_length) {
  auto read = co_await read_world(engine, socket, world, tier != TokenTier::Anon);
  if (!read.has_value()) {
    const CoapErrorAnswer answer = coap_error_answer(read.error().code);
    co_return text_answer(answer.get, answer.get_text);
  }
  if (!read->has_value()) co_return text_answer(CoapCode::NotFound, "not found\n");
  const StoredWorld& stored = **read;
  const std::optional<std::uint16_t> format = coap_content_format(stored.content_type);
  if (coap_response_size(token_length, format, stored.body->size()) > kCoapMaxDatagram) {
    co_return text_answer(CoapCode::RequestEntityTooLarge, "world too large for coap\n");
  }
  co_return CoapResponse{CoapCode::Content, format, *stored.body};
}

CoapResponse put_failure(WriteOpError error, const WorldPath& world) {
  const EngineErrorKind kind = map_write_error(std::move(error), world.view());
  return text_answer(coap_error_answer(kind.code).put, "error\n");
}

asio::awaitable<CoapResponse> answer_put(const Engine& engine, const WorldPath& world,
                                         TokenTier tier, const CoapRequest& request) {
  auto permit = grant_write(tier, world);
  if (!permit.has_value()) co_return put_failure(std::move(permit.error()), world);
  if (!engine.world_storable(world.view())) {
    co_return text_answer(CoapCode::BadRequest, "bad world name\n");
  }
  const std::string_view content_type =
      request.content_format == kCoapTextPlain ? kPutTextType : kPutBytesType;
  const HeaderPairs no_headers;
  const Preconditions no_preconditions;
  WriteStepObserver unobserved;
  auto done = co_await engine.replace_world(
      *permit, {request.payload, content_type, no_headers, no_preconditions}, unobserved);
  if (!done.has_value()) co_return put_failure(std::move(done.error()), world);
  co_return CoapResponse{done->existed ? CoapCode::Changed : CoapCode::Created, std::nullopt, {}};
}

std::optional<WorldPath> request_world(const CoapRequest& request) {
  std::string path = "/";
  for (std::size_t i = 0; i < request.uri_path.size(); ++i) {
    if (i != 0) path += '/';
    path += request.uri_path[i];
  }
  auto world = WorldPath::parse(canonical_world_path(path));
  if (!world.has_value()) return std::nullopt;
  return std::move(*world);
}

asio::awaitable<CoapResponse> answer_request(const Engine& engine, const CoapSocket& socket,
                                             const CoapRequest& request) {
  const std::uint8_t code = request.code;
  if (code != kCoapGet && code != kCoapPost && code != kCoapPut && code != kCoapDelete) {
    co_return text_answer(CoapCode::MethodNotAllowed, "method not allowed\n");
  }
  const std::optional<WorldPath> world = request_world(request);
  if (!world) co_return text_answer(CoapCode::BadRequest, "bad world name\n");
  const TokenTier tier =
      request.auth_token ? engine.token_tier(*request.auth_token) : TokenTier::Anon;
  switch (code) {
    case kCoapGet:
      co_return co_await answer_get(engine, socket, *world, tier, request.token.size());
    case kCoapPut:
      co_return co_await answer_put(engine, *world, tier, request);
    case kCoapPost:
      co_return text_answer(CoapCode::MethodNotAllowed, "post not implemented over coap yet\n");
    default:
      co_return text_answer(CoapCode::MethodNotAllowed, "delete not implemented over coap yet\n");
  }
}

// Runs on the loop: the datagram is not handled, but a request still learns why.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> reject_datagram(SharedSocket socket, std::string datagram,
                                      udp::endpoint peer) {
  socket->out("scoap: rejecting datagram from " + peer_text(peer) + ": in-flight limit reached\n");
  auto parsed = parse_coap_message(datagram);
  if (!parsed.has_value()) co_return;
  std::string reply;
  switch (triage(*parsed).kind) {
    case Triage::Kind::Ignore:
      co_return;
    case Triage::Kind::Ping:
      reply = empty_reset(parsed->message_id);
      break;
    case Triage::Kind::Request:
      reply = encode_coap_response(
          *parsed, text_answer(CoapCode::ServiceUnavailable, "too many coap requests\n"));
      break;
  }
  co_await send_on_strand(std::move(socket), std::move(reply), peer);
}

// How the shutdown watcher stops the loop; touched only on the loop's strand.
struct LoopStop {
  bool stopping = false;
  asio::cancellation_signal receive;  // cancels the receive in progress
};

// Waits for the flag to be set (or its sender to go), then stops the loop on its strand. The
// loop looks at `stopping` before every receive, so a stop that comes while it sends is not lost.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> watch_shutdown(runtime::WatchReceiver<bool> shutdown,
                                     std::shared_ptr<LoopStop> stop,
                                     asio::any_io_executor loop_strand) {
  bool open = true;
  while (open && !shutdown.borrow()) open = co_await shutdown.changed();
  asio::dispatch(loop_strand, [stop = std::move(stop)] {
    stop->stopping = true;
    stop->receive.emit(asio::cancellation_type::terminal);
  });
}

QC_AWAITABLE_FRAME_WARNING_OFF
// Runs on the loop's strand until the watcher stops it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> receive_datagrams(asio::any_io_executor workers, SharedSocket socket,
                                        std::shared_ptr<runtime::Semaphore> in_flight,
                                        std::shared_ptr<Engine> engine,
                                        std::shared_ptr<LoopStop> stop) {
  std::array<char, kCoapMaxDatagram + 1> buffer{};
  udp::endpoint peer;
  while (!stop->stopping) {
    auto [ec, n] = co_await socket->socket.async_receive_from(
        asio::buffer(buffer), peer, asio::bind_cancellation_slot(stop->receive.slot(), kAwait));
    if (stop->stopping) break;
    if (ec) {
      socket->out("scoap: recv_from: " + ec.message() + "\n");
      continue;
    }
    if (n > kCoapMaxDatagram) {
      socket->out("scoap: oversized datagram from " + peer_text(peer) + ": " + std::to_string(n) +
                  " bytes\n");
      std::string reset = empty_reset(buffer[2], buffer[3]);
      co_await send_on_strand(socket, std::move(reset), peer);
      continue;
    }
    std::string datagram(buffer.data(), n);
    if (std::optional<runtime::SemaphorePermit> permit = in_flight->try_acquire()) {
      runtime::spawn_task(workers, coap_handle_datagram(std::move(datagram), peer,
                                                        std::move(*permit), engine, socket));
      continue;
    }
    co_await reject_datagram(socket, std::move(datagram), peer);
  }
}
QC_AWAITABLE_FRAME_WARNING_ON

// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<Result<SharedSocket, std::string>> bind_socket(std::string host, std::uint16_t port,
                                                               asio::thread_pool* pool,
                                                               LineSink out) {
  ResolvedHost resolved = co_await resolve_host(host, port, pool);
  if (resolved.error) co_return Err{resolved.error.message()};
  if (resolved.addresses.empty()) co_return Err{std::string("could not resolve to any address")};
  // Named first: g++ 12 destroys twice what a co_await yields inside a braced aggregate
  // initialiser, and a strand executor counts its references.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<CoapSocket>(
      CoapSocket{udp::socket(executor), std::move(out), std::make_shared<CoapReadGroups>()});
  boost::system::error_code ec;
  for (const asio::ip::address& address : resolved.addresses) {
    const udp::endpoint endpoint(address, port);
    socket->socket.close(ec);
    socket->socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    socket->socket.bind(endpoint, ec);
    if (ec) continue;
    co_return socket;
  }
  co_return Err{ec.message()};
}

}  // namespace

CoapErrorAnswer coap_error_answer(EngineErrorKind::Code code) {
  constexpr std::string_view kStorageError = "storage error\n";
  constexpr std::string_view kBusy = "storage busy\n";
  switch (code) {
    case EngineErrorKind::Code::Unauthorized:
      return {CoapCode::Unauthorized, "unauthorized\n", CoapCode::Unauthorized};
    case EngineErrorKind::Code::InvalidPath:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::InternalServerError};
    case EngineErrorKind::Code::NotFound:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::NotFound};
    case EngineErrorKind::Code::AppendOnly:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::InternalServerError};
    case EngineErrorKind::Code::PayloadTooLarge:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::RequestEntityTooLarge};
    case EngineErrorKind::Code::PreconditionFailed:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::PreconditionFailed};
    case EngineErrorKind::Code::QuotaExceeded:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::InsufficientStorage};
    case EngineErrorKind::Code::StorageBusy:
      return {CoapCode::ServiceUnavailable, kBusy, CoapCode::ServiceUnavailable};
    case EngineErrorKind::Code::StorageFull:
      return {CoapCode::InsufficientStorage, "insufficient storage\n",
              CoapCode::InsufficientStorage};
    case EngineErrorKind::Code::Storage:
      return {CoapCode::InternalServerError, kStorageError, CoapCode::InternalServerError};
    case EngineErrorKind::Code::SubscriptionLimit:
    case EngineErrorKind::Code::ShuttingDown:
      return {CoapCode::ServiceUnavailable, kBusy, CoapCode::ServiceUnavailable};
    case EngineErrorKind::Code::Internal:
      break;
  }
  return {CoapCode::InternalServerError, kStorageError, CoapCode::InternalServerError};
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> coap_serve_loop(asio::any_io_executor workers, CoapServeConfig config,
                                      std::shared_ptr<Engine> engine,
                                      runtime::WatchReceiver<bool> shutdown) {
  const LineSink out = config.out ? config.out : LineSink(write_stderr_line);
  const std::string bind_text = bind_address_text(config.host, config.port);
  auto bound = co_await bind_socket(config.host, config.port, engine->blocking_pool(), out);
  if (!bound.has_value()) {
    out("scoap: failed to bind coap://" + bind_text + "/: " + bound.error() + "\n");
    co_return;
  }
  auto in_flight = runtime::Semaphore::create(config.max_in_flight);
  out("scoap: listening on coap://" + bind_text + "/\n");
  out("scoap: UDP curl surface; auth option " + std::to_string(kCoapAuthTokenOption) +
      " maps to token tier\n");

  auto stop = std::make_shared<LoopStop>();
  const asio::any_io_executor loop_strand = co_await asio::this_coro::executor;
  runtime::spawn_task(workers, watch_shutdown(std::move(shutdown), stop, loop_strand));
  co_await receive_datagrams(std::move(workers), std::move(*bound), std::move(in_flight),
                             std::move(engine), std::move(stop));
  out("scoap: shutdown signal received\n");
}

QC_AWAITABLE_FRAME_WARNING_OFF
// The permit is held, unused, until the reply is sent: the frame ends only then.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<void> coap_handle_datagram(std::string datagram, udp::endpoint peer,
                                           [[maybe_unused]] runtime::SemaphorePermit permit,
                                           std::shared_ptr<Engine> engine, SharedSocket socket) {
  auto parsed = parse_coap_message(datagram);
  if (!parsed.has_value()) {
    socket->out("scoap: bad packet from " + peer_text(peer) + ": " + parsed.error() + "\n");
    co_return;
  }
  const Triage met = triage(*parsed);
  std::string reply;
  switch (met.kind) {
    case Triage::Kind::Ignore:
      socket->out("scoap: ignoring non-request from " + peer_text(peer) + ": " + met.reason + "\n");
      co_return;
    case Triage::Kind::Ping:
      reply = empty_reset(parsed->message_id);
      break;
    case Triage::Kind::Request: {
      const CoapResponse answer = co_await answer_request(*engine, *socket, *parsed);
      reply = encode_coap_response(*parsed, answer);
      break;
    }
  }
  co_await send_from_task(socket, std::move(reply), peer);
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core::server
