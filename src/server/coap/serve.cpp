#include "server/coap/serve.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "path.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "server/coap/codec.hpp"
#include "server/descriptor_refusals.hpp"
#include "server/resolve.hpp"
#include "server/stderr_line.hpp"
#include "server/ticker.hpp"
#include "world_ops.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;
using asio::ip::udp;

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

// The lines a datagram sets off, each under the one-line-a-second rule of its kind.
void report_send_failure(CoapSocket& socket, const udp::endpoint& peer,
                         const boost::system::error_code& ec) {
  socket.lines.write(CoapLineKind::SendFailure, [&] {
    return "scoap: send_to " + peer_text(peer) + ": " + ec.message() + "\n";
  });
}

void report_receive_failure(CoapSocket& socket, const boost::system::error_code& ec) {
  socket.lines.write(CoapLineKind::ReceiveFailure,
                     [&] { return "scoap: recv_from: " + ec.message() + "\n"; });
}

void report_bad_packet(CoapSocket& socket, const udp::endpoint& peer, std::string_view error) {
  socket.lines.write(CoapLineKind::BadPacket, [&] {
    return "scoap: bad packet from " + peer_text(peer) + ": " + std::string(error) + "\n";
  });
}

void report_non_request(CoapSocket& socket, const udp::endpoint& peer, std::string_view reason) {
  socket.lines.write(CoapLineKind::NonRequest, [&] {
    return "scoap: ignoring non-request from " + peer_text(peer) + ": " + std::string(reason) +
           "\n";
  });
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
asio::awaitable<void> send_on_strand(
    SharedSocket socket, std::string bytes, udp::endpoint peer,
    [[maybe_unused]] std::optional<runtime::SemaphorePermit> permit) {
  auto [ec, n] = co_await socket->socket.async_send_to(asio::buffer(bytes), peer, kAwait);
  if (ec) report_send_failure(*socket, peer, ec);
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
  if (ec) report_send_failure(*socket, peer, ec);
}

// A read runs inline, as an HTTP GET's does: it goes through the read cache's kept connection
// and is shorter than the hand-off to the blocking pool and back.
CoapResponse answer_get(const Engine& engine, const WorldPath& world, TokenTier tier,
                        std::size_t token_length) {
  auto read = engine.storage_read(world.view(), tier != TokenTier::Anon);
  if (!read.has_value()) {
    const CoapErrorAnswer answer = coap_error_answer(read.error().code);
    return text_answer(answer.get, answer.get_text);
  }
  if (!read->has_value()) return text_answer(CoapCode::NotFound, "not found\n");
  const StoredWorld& stored = **read;
  const std::optional<std::uint16_t> format = coap_content_format(stored.content_type);
  if (coap_response_size(token_length, format, stored.body->size()) > kCoapMaxDatagram) {
    return text_answer(CoapCode::RequestEntityTooLarge, "world too large for coap\n");
  }
  return CoapResponse{CoapCode::Content, format, *stored.body};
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
  StepObserver unobserved;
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

// A body that does not arrive whole in one datagram is refused before anything is stored: taking
// its first block for the whole would store a cut body and report success. Bad Option is the
// answer to a critical option a server does not handle; a reserved block size is a bad request.
std::optional<CoapResponse> refuse_body_blocks(const CoapRequest& request) {
  switch (coap_body_blocks(request)) {
    case CoapBodyBlocks::Whole:
      return std::nullopt;
    case CoapBodyBlocks::Partial:
      return text_answer(CoapCode::BadOption,
                         "block-wise transfer not supported: the body must fit one datagram\n");
    case CoapBodyBlocks::Malformed:
      return text_answer(CoapCode::BadOption, "bad Block1 option\n");
    case CoapBodyBlocks::ReservedSize:
      break;
  }
  return text_answer(CoapCode::BadRequest, "reserved block size in Block1 option\n");
}

// The surface does not evaluate If-Match or If-None-Match, so a write carrying either is refused
// before anything is stored: skipping them would turn "replace only if ..." into an unconditional
// overwrite reported as success. Both are critical options, hence Bad Option.
std::optional<CoapResponse> refuse_conditions(const CoapRequest& request) {
  if (request.if_match) return text_answer(CoapCode::BadOption, "If-Match option not supported\n");
  if (request.if_none_match) {
    return text_answer(CoapCode::BadOption, "If-None-Match option not supported\n");
  }
  return std::nullopt;
}

// A PUT whose body or condition the surface cannot honour, answered before any engine work.
std::optional<CoapResponse> refuse_put(const CoapRequest& request) {
  if (std::optional<CoapResponse> blocks = refuse_body_blocks(request)) return blocks;
  return refuse_conditions(request);
}

// Every request but an unconditional PUT of a whole body is answered at once; such a PUT takes the
// engine's write path, which may wait, so it gets nothing here.
std::optional<CoapResponse> answer_at_once(const Engine& engine, const CoapRequest& request) {
  const std::uint8_t code = request.code;
  if (code != kCoapGet && code != kCoapPost && code != kCoapPut && code != kCoapDelete) {
    return text_answer(CoapCode::MethodNotAllowed, "method not allowed\n");
  }
  const std::optional<WorldPath> world = request_world(request);
  if (!world) return text_answer(CoapCode::BadRequest, "bad world name\n");
  switch (code) {
    case kCoapGet: {
      const TokenTier tier =
          request.auth_token ? engine.token_tier(*request.auth_token) : TokenTier::Anon;
      return answer_get(engine, *world, tier, request.token.size());
    }
    case kCoapPut:
      return refuse_put(request);
    case kCoapPost:
      return text_answer(CoapCode::MethodNotAllowed, "post not implemented over coap yet\n");
    default:
      return text_answer(CoapCode::MethodNotAllowed, "delete not implemented over coap yet\n");
  }
}

asio::awaitable<CoapResponse> answer_request(const Engine& engine, const CoapRequest& request) {
  if (std::optional<CoapResponse> now = answer_at_once(engine, request)) co_return std::move(*now);
  const std::optional<WorldPath> world = request_world(request);
  const TokenTier tier =
      request.auth_token ? engine.token_tier(*request.auth_token) : TokenTier::Anon;
  co_return co_await answer_put(engine, *world, tier, request);
}

// One non-blocking sendto(2) for a caller that does not wait: a full send buffer hands the reply,
// and the permit it holds, to the socket's strand.
void send_now(const SharedSocket& socket, std::string bytes, const udp::endpoint& peer,
              std::optional<runtime::SemaphorePermit> permit = std::nullopt) {
  const ssize_t sent = ::sendto(socket->socket.native_handle(), bytes.data(), bytes.size(),
                                MSG_DONTWAIT, peer.data(), static_cast<socklen_t>(peer.size()));
  if (sent >= 0) return;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    runtime::spawn_task(socket->socket.get_executor(),
                        send_on_strand(socket, std::move(bytes), peer, std::move(permit)));
    return;
  }
  const boost::system::error_code ec(error, asio::error::get_system_category());
  report_send_failure(*socket, peer, ec);
}

// The datagram is not handled, but a request still learns why.
void reject_datagram(const SharedSocket& socket, std::string_view datagram,
                     const udp::endpoint& peer) {
  socket->lines.write(CoapLineKind::InFlightLimit, [&] {
    return "scoap: rejecting datagram from " + peer_text(peer) + ": in-flight limit reached\n";
  });
  auto parsed = parse_coap_message(datagram);
  if (!parsed.has_value()) return;
  std::string reply;
  switch (triage(*parsed).kind) {
    case Triage::Kind::Ignore:
      return;
    case Triage::Kind::Ping:
      reply = empty_reset(parsed->message_id);
      break;
    case Triage::Kind::Request:
      reply = encode_coap_response(
          *parsed, text_answer(CoapCode::ServiceUnavailable, "too many coap requests\n"));
      break;
  }
  send_now(socket, std::move(reply), peer);
}

// A datagram taken off the socket with its permit.
struct Accepted {
  std::string datagram;
  udp::endpoint peer;
  runtime::SemaphorePermit permit;
};

// Handles the datagram on the calling thread unless it is a PUT, which needs a task of its own;
// false leaves `one` untouched.
bool answer_now(const Engine& engine, const SharedSocket& socket, Accepted& one) {
  auto parsed = parse_coap_message(one.datagram);
  if (!parsed.has_value()) {
    report_bad_packet(*socket, one.peer, parsed.error());
    return true;
  }
  const Triage met = triage(*parsed);
  std::string reply;
  switch (met.kind) {
    case Triage::Kind::Ignore:
      report_non_request(*socket, one.peer, met.reason);
      return true;
    case Triage::Kind::Ping:
      reply = empty_reset(parsed->message_id);
      break;
    case Triage::Kind::Request: {
      std::optional<CoapResponse> answer = answer_at_once(engine, *parsed);
      if (!answer) return false;
      reply = encode_coap_response(*parsed, *answer);
      break;
    }
  }
  send_now(socket, std::move(reply), one.peer, std::move(one.permit));
  return true;
}

// Datagrams taken off the socket per wake-up at most.
constexpr std::size_t kReceiveBatch = 16;

// The thread that receives: it takes the datagrams already queued on the socket together and
// hands them to the workers as one job, which costs one wake-up instead of one per datagram. It
// runs on no worker, so work that waits on SQLite never holds up its receiving. Stopping wakes it
// through an eventfd and joins it.
class Receiver {
 public:
  Receiver(asio::any_io_executor workers, SharedSocket socket,
           std::shared_ptr<runtime::Semaphore> in_flight, std::shared_ptr<Engine> engine,
           int wake_fd)
      : workers_(std::move(workers)),
        socket_(std::move(socket)),
        in_flight_(std::move(in_flight)),
        engine_(std::move(engine)),
        wake_fd_(wake_fd),
        thread_([this] { run(); }) {}
  ~Receiver() {
    stop();
    ::close(wake_fd_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Returns once no datagram is received any more.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  struct Slot {
    std::array<char, kCoapMaxDatagram + 1> bytes{};
    udp::endpoint peer;
    iovec data{};
  };

  void run() {
    std::vector<Slot> slots(kReceiveBatch);
    std::array<mmsghdr, kReceiveBatch> headers{};
    const int fd = socket_->socket.native_handle();
    std::array<pollfd, 2> waits{pollfd{fd, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    while (!stopping_.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        Slot& slot = slots[i];
        slot.data = {slot.bytes.data(), slot.bytes.size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = slot.peer.data();
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slot.peer.capacity());
        headers[i].msg_hdr.msg_iov = &slot.data;
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, headers.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (got > 0) {
        std::vector<Accepted> accepted;
        for (int i = 0; i < got; ++i) {
          const auto index = static_cast<std::size_t>(i);
          Slot& slot = slots[index];
          slot.peer.resize(headers[index].msg_hdr.msg_namelen);
          const bool cut = (headers[index].msg_hdr.msg_flags & MSG_TRUNC) != 0;
          handle(slot, headers[index].msg_len, cut, accepted);
        }
        if (!accepted.empty()) {
          asio::post(workers_, [accepted = std::move(accepted), engine = engine_, socket = socket_,
                                workers = workers_]() mutable {
            for (Accepted& one : accepted) {
              if (answer_now(*engine, socket, one)) continue;
              runtime::spawn_task(workers,
                                  coap_handle_datagram(std::move(one.datagram), one.peer,
                                                       std::move(one.permit), engine, socket));
            }
          });
        }
        continue;
      }
      const int error = got < 0 ? errno : EAGAIN;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        const boost::system::error_code ec(error, asio::error::get_system_category());
        report_receive_failure(*socket_, ec);
      }
      if (error == EINTR) continue;
      waits[0].revents = 0;
      waits[1].revents = 0;
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
        const boost::system::error_code ec(errno, asio::error::get_system_category());
        report_receive_failure(*socket_, ec);
        return;
      }
      if ((waits[1].revents & POLLIN) != 0) return;
    }
  }

  // `cut`: the datagram was longer than the buffer, so `n` is not its size.
  void handle(const Slot& slot, std::size_t n, bool cut, std::vector<Accepted>& accepted) {
    if (n > kCoapMaxDatagram) {
      socket_->lines.write(CoapLineKind::Oversized, [&] {
        const std::string size =
            cut ? "more than " + std::to_string(kCoapMaxDatagram) : std::to_string(n);
        return "scoap: oversized datagram from " + peer_text(slot.peer) + ": " + size + " bytes\n";
      });
      send_now(socket_, empty_reset(slot.bytes[2], slot.bytes[3]), slot.peer);
      return;
    }
    std::string datagram(slot.bytes.data(), n);
    if (std::optional<runtime::SemaphorePermit> permit = in_flight_->try_acquire()) {
      accepted.push_back({std::move(datagram), slot.peer, std::move(*permit)});
      return;
    }
    reject_datagram(socket_, datagram, slot.peer);
  }

  asio::any_io_executor workers_;
  SharedSocket socket_;
  std::shared_ptr<runtime::Semaphore> in_flight_;
  std::shared_ptr<Engine> engine_;
  int wake_fd_;
  std::atomic<bool> stopping_{false};  // seen even while datagrams keep coming
  std::thread thread_;                 // last: it starts once the rest is in place
};

// NOLINTNEXTLINE(performance-unnecessary-value-param)
asio::awaitable<Result<SharedSocket, std::string>> bind_socket(std::string host, std::uint16_t port,
                                                               asio::thread_pool* pool,
                                                               LineSink out, LineRate::Now now) {
  ResolvedHost resolved = co_await resolve_host(host, port, pool);
  if (resolved.error) co_return Err{resolved.error.message()};
  if (resolved.addresses.empty()) co_return Err{std::string("could not resolve to any address")};
  // Named first: g++ 12 destroys twice what a co_await yields inside a braced aggregate
  // initialiser, and a strand executor counts its references.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<CoapSocket>(udp::socket(executor), std::move(out), now);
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
    case EngineErrorKind::Code::OutOfDescriptors:
      descriptor_refusals().count_refusal();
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
  auto bound =
      co_await bind_socket(config.host, config.port, engine->blocking_pool(), out, config.now);
  if (!bound.has_value()) {
    out("scoap: failed to bind coap://" + bind_text + "/: " + bound.error() + "\n");
    co_return;
  }

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const boost::system::error_code ec(errno, asio::error::get_system_category());
    out("scoap: failed to bind coap://" + bind_text + "/: " + ec.message() + "\n");
    co_return;
  }
  out("scoap: listening on coap://" + bind_text + "/\n");
  out("scoap: UDP curl surface; auth option " + std::to_string(kCoapAuthTokenOption) +
      " maps to token tier\n");
  const SharedSocket socket = *bound;
  // Once a second, the lines for the counts that the one-line-a-second rule held back with no
  // later line of their kind to carry them.
  const std::shared_ptr<Ticker> held_back = Ticker::start(
      workers, LineRate::kLineInterval, [socket] { socket->lines.write_held_back(); });
  {
    Receiver receiver(std::move(workers), socket, runtime::Semaphore::create(config.max_in_flight),
                      std::move(engine), wake_fd);
    bool open = true;
    while (open && !shutdown.borrow()) open = co_await shutdown.changed();
    receiver.stop();
  }
  held_back->stop();
  co_await held_back->finished();
  socket->lines.write_held_back(/*at_stop=*/true);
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
    report_bad_packet(*socket, peer, parsed.error());
    co_return;
  }
  const Triage met = triage(*parsed);
  std::string reply;
  switch (met.kind) {
    case Triage::Kind::Ignore:
      report_non_request(*socket, peer, met.reason);
      co_return;
    case Triage::Kind::Ping:
      reply = empty_reset(parsed->message_id);
      break;
    case Triage::Kind::Request: {
      const CoapResponse answer = co_await answer_request(*engine, *parsed);
      reply = encode_coap_response(*parsed, answer);
      break;
    }
  }
  co_await send_from_task(socket, std::move(reply), peer);
}
QC_AWAITABLE_FRAME_WARNING_ON

}  // namespace quarnel_core::server
