/*
 * Tests the CoAP serve loop end to end over real loopback UDP sockets. CoapHarness opens an engine
 * on a temporary data root with fixed tier tokens, spawns coap_serve_loop on a runtime of its own
 * and gathers every printed line in Lines. Client sends raw datagrams that encode builds from a
 * Message, and read_reply splits the replies into their parts. Printed lines are limited to one a
 * second per kind by g_line_clock_seconds, which moves only when next_line_second is called.
 * lock_world keeps a PUT holding its in-flight permit, and Parked occupies worker or pool threads,
 * so the tests can show what the loop still does while they are taken.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coap_option.hpp"
#include "engine.hpp"
#include "engine_test_access.hpp"
#include "run_coro.hpp"
#include "runtime/runtime.hpp"
#include "server/coap/codec.hpp"
#include "server/coap/serve.hpp"
#include "state.hpp"
#include "temp_dir.hpp"
#include "test_engine_config.hpp"
#include "world_ops.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using test_support::engine_state;
using test_support::kMaxTestWait;

// The three tier secrets the harness configures; the read token is set only when
// HarnessOptions::read_token is, so by default a GET with no auth option is served.
constexpr std::string_view kReadToken = "read-token";
constexpr std::string_view kWriteToken = "write-token";
constexpr std::string_view kApproveToken = "approve-token";

// The clock of the one-line-a-second rule: it moves only when a test moves it, so a line that
// a test waits for is never held back by the speed of a loaded machine.
std::atomic<std::int64_t> g_line_clock_seconds{1000};
// Hands the loop a time point that many whole seconds from the clock's epoch; the count starts at
// 1000 and only next_line_second changes it.
LineRate::Clock::time_point line_clock() {
  return LineRate::Clock::time_point(std::chrono::seconds(g_line_clock_seconds.load()));
}
// Moves that clock a second on: the next line of each kind goes out.
void next_line_second() { ++g_line_clock_seconds; }

// Long enough for a reply on loopback; a reply that is not expected is also waited for this long.
constexpr auto kReplyWait = std::chrono::milliseconds(500);

// Each int is cast to char, so values 0 to 255 become exactly those bytes; this is how the tests
// write headers and option values byte by byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Lines the loop printed, in order, with a wait for one to appear.
class Lines {
 public:
  // The sink captures `this`, so a Lines must outlive the loop it was given to; in CoapHarness,
  // lines_ is declared before runtime_ and is therefore destroyed after it.
  LineSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      // Notifies under the lock so a waiter in wait_for sees the new line when it re-checks its
      // predicate.
      changed_.notify_all();
    };
  }
  // Waits until `line` was printed `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // Counts every occurrence since the harness started, not just new ones, so a caller that
    // expects the same line again must ask for the running total (hence the `printed` maps).
    // Returns false after kMaxTestWait.
    return changed_.wait_for(lock, kMaxTestWait, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }
  std::vector<std::string> all() {
    // Returns a copy taken under the lock, so the caller can scan it while the loop keeps
    // appending.
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A UDP port nobody used a moment ago.
std::uint16_t free_udp_port() {
  // Binding to port 0 lets the system pick a port. The probe socket closes on return, so the port
  // can be bound again, but nothing reserves it in the meantime.
  asio::io_context io;
  udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A raw UDP client on loopback.
class Client {
 public:
  // Binds its own ephemeral loopback port, so each Client has a distinct peer() in the loop's
  // lines.
  explicit Client(std::uint16_t server_port)
      : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(asio::ip::address_v4::loopback(), server_port) {}

  void send(const std::string& datagram) { socket_.send_to(asio::buffer(datagram), server_); }

  std::optional<std::string> receive(std::chrono::milliseconds wait = kReplyWait) {
    // Polls first so receive_from never blocks. Both a timeout (0) and an error (-1) give nullopt.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    // The buffer is trimmed to the size actually received.
    std::string buffer(2048, '\0');
    udp::endpoint from;
    const std::size_t n = socket_.receive_from(asio::buffer(buffer), from);
    buffer.resize(n);
    return buffer;
  }

  std::string await_reply() {
    // Waits the full test limit. A missing reply becomes a marker string that no real reply
    // equals, so comparisons fail with a readable value.
    auto reply = receive(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTestWait));
    return reply.value_or("<no reply>");
  }

  std::string exchange(const std::string& datagram) {
    // All replies come back on one socket in arrival order, so an earlier reply left unread would
    // be returned here in place of this one.
    send(datagram);
    return await_reply();
  }

  // How the loop names this client in its lines.
  std::string peer() const {
    // Formats the peer the way the loop names it in its lines: the loopback address, a colon, and
    // this socket's port.
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint server_;
};

// Defaults to a confirmable GET with ID 0x1234, no token and no options; each field maps to one
// part of the datagram that encode writes.
struct Message {
  CoapMessageType type = CoapMessageType::Confirmable;
  std::uint8_t code = kCoapGet;
  std::uint16_t id = 0x1234;
  std::string token;
  std::vector<std::string> path;
  std::optional<std::uint16_t> format;
  std::optional<std::string> block1;  // option 27's value, as sent
  // Holds a view, so the text must outlive the call to encode; the token constants it usually
  // points at are static.
  std::optional<std::string_view> auth;
  std::vector<std::pair<std::uint32_t, std::string>> others;  // any other options, as sent
  std::string payload;
};

// Builds a CoAP message by hand, independently of the server's codec.
std::string encode(const Message& m) {
  std::string out;
  // The first byte packs version 1 (0x40), the type shifted into bits 4 and 5, and the token
  // length in the low nibble; for example, type number 1 with token "tk" gives 0x40 | 0x10 | 2 =
  // 0x52.
  out.push_back(static_cast<char>(0x40 | static_cast<int>(m.type) << 4 | m.token.size()));
  out.push_back(static_cast<char>(m.code));
  // The message ID goes out big-endian, high byte first.
  out.push_back(static_cast<char>(m.id >> 8));
  out.push_back(static_cast<char>(m.id & 0xFF));
  out += m.token;
  std::vector<std::pair<std::uint32_t, std::string>> options;
  // Option 11 is Uri-Path; each path element becomes one option, so {"tmp", "a"} gives two
  // options.
  for (const std::string& segment : m.path) options.emplace_back(11, segment);
  if (m.format) {
    std::string value;
    // Content-Format is written as a minimal unsigned integer. 0 gives an empty value, 42 gives
    // the single byte 0x2A, and anything above 0xFF takes two bytes, high byte first.
    if (*m.format > 0xFF) value.push_back(static_cast<char>(*m.format >> 8));
    if (*m.format > 0) value.push_back(static_cast<char>(*m.format & 0xFF));
    options.emplace_back(12, value);
  }
  // Option 27 is Block1; its value is copied raw, so the tests can send any bytes, including ones
  // that are not valid.
  if (m.block1) options.emplace_back(27, *m.block1);
  if (m.auth) options.emplace_back(kCoapAuthTokenOption, std::string(*m.auth));
  // The extra options are appended last and then sorted together with the rest.
  options.insert(options.end(), m.others.begin(), m.others.end());
  // Options go in ascending order of number; those of one number keep their order.
  std::stable_sort(options.begin(), options.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The previous option number starts at 0 and is passed to every append_coap_option call. Because
  // the options are sorted, each number is at least the one before it.
  std::uint32_t last = 0;
  for (const auto& [number, value] : options)
    test_support::append_coap_option(out, last, number, value);
  // The 0xFF payload marker is written only when there is a payload.
  if (!m.payload.empty()) out += bytes({0xFF}) + m.payload;
  return out;
}

// A GET with no auth option unless one is given.
Message get(std::vector<std::string> path, std::optional<std::string_view> auth = {}) {
  Message m;
  m.path = std::move(path);
  m.auth = auth;
  return m;
}

// A PUT that carries the write token and no Content-Format unless told otherwise.
Message put(std::vector<std::string> path, std::string payload,
            std::optional<std::string_view> auth = kWriteToken,
            std::optional<std::uint16_t> format = {}) {
  Message m;
  m.code = kCoapPut;
  m.path = std::move(path);
  m.payload = std::move(payload);
  m.auth = auth;
  m.format = format;
  return m;
}

// The reply as its parts, with a printable form for failures.
struct Reply {
  // The raw first byte, which packs version, type and token length together. For example, 0x60 is
  // an acknowledgement with no token, 0x61 one with a one-byte token, and 0x70 a Reset.
  std::uint8_t first = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;
  std::string token;
  std::optional<std::uint16_t> format;
  std::string payload;
};

// Uses the server's parser. If the reply does not parse, it records a non-fatal failure and
// returns a Reply with code 0, so the expectations that follow fail without touching bad data.
Reply read_reply(const std::string& datagram) {
  auto parsed = parse_coap_message(datagram);
  if (!parsed.has_value()) {
    ADD_FAILURE() << "reply does not parse: " << parsed.error() << " "
                  << testing::PrintToString(datagram);
    return {};
  }
  // datagram[0] is read only after a successful parse, which means the datagram is not empty.
  return {static_cast<std::uint8_t>(datagram[0]),
          parsed->code,
          parsed->message_id,
          std::string(parsed->token),
          parsed->content_format,
          std::string(parsed->payload)};
}

// Defaults: no read token, no storage quota, 16 in-flight permits and 4096-byte worlds.
struct HarnessOptions {
  bool read_token = false;
  std::optional<std::uint64_t> max_storage_bytes;
  std::uint64_t max_in_flight = 16;
  std::uint64_t max_world_bytes = 4096;
};

// Given to the runtime's constructor and also used as the number of pool jobs park holds. Parking
// covers the whole pool only while these two uses agree.
constexpr std::size_t kBlockingThreads = 4;

// Threads held in jobs that wait until this is destroyed.
class Parked {
 public:
  enum class Where : std::uint8_t { Workers, Pool };
  // The future is shared so that every posted job can wait on its own copy.
  Parked() : released_(release_.get_future().share()) {}
  // Setting the value here is what releases every job hold posted; until then the threads running
  // them stay blocked.
  ~Parked() { release_.set_value(); }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Returns once `count` threads of `executor` wait in this.
  template <class Executor>
  void hold(const Executor& executor, std::size_t count) {
    // hold returns only when `count` jobs are running at the same time. Each job blocks after
    // counting down, so an executor with fewer than `count` threads would leave hold waiting
    // forever.
    auto all_parked = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      // Each job captures a shared_ptr to the latch and a copy of the future, so it depends on
      // neither hold's stack frame nor the Parked's lifetime.
      asio::post(executor, [all_parked, released = released_] {
        all_parked->count_down();
        released.wait();
      });
    }
    all_parked->wait();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
};

// The serve loop on a runtime of its own, over an engine on a temporary data root.
class CoapHarness {
 public:
  // Members are built in declaration order: dir_, lines_, runtime_, engine_, then port_. So the
  // data root and the runtime's pool already exist when the engine is opened here.
  explicit CoapHarness(const HarnessOptions& options = {}) : port_(free_udp_port()) {
    EngineConfig config = test_support::test_engine_config(dir_.path() / "data");
    if (options.read_token) config.tokens.read = SecretBuffer(kReadToken);
    config.tokens.write = SecretBuffer(kWriteToken);
    config.tokens.approve = SecretBuffer(kApproveToken);
    config.max_storage_bytes = options.max_storage_bytes;
    config.max_world_bytes = options.max_world_bytes;
    // Points the engine at this harness's own blocking pool; that is the pool park(Pool) occupies.
    config.max_memory_bytes = 65536;
    config.blocking_pool = &runtime_.blocking_pool();
    auto opened = open_engine(std::move(config));
    // If the engine fails to open, the constructor throws with the engine error's text.
    if (!opened.has_value()) throw std::runtime_error(opened.error().to_string());
    engine_ = *opened;
    max_in_flight_ = options.max_in_flight;
  }

  ~CoapHarness() {
    // The loop watches the engine's shutdown receiver, so signalling the engine is what stops it.
    engine_->signal_shutdown();
    // Waits for the shutdown line only if start saw the listening line, so a harness that was
    // never started, or whose bind failed, is not held up for kMaxTestWait.
    if (listening_) lines_.wait_for("scoap: shutdown signal received\n");
    // The runtime is shut down only after the loop has reported the shutdown.
    runtime_.shutdown();
  }
  CoapHarness(const CoapHarness&) = delete;
  CoapHarness& operator=(const CoapHarness&) = delete;

  // Starts the loop and waits until it listens (or failed to bind).
  void start(const std::string& wait_for_line = {}) {
    // The clock passed here is line_clock, so the loop's one-line-a-second rule follows
    // g_line_clock_seconds rather than real time.
    CoapServeConfig config{"127.0.0.1", port_, max_in_flight_, lines_.sink(), &line_clock};
    // The loop is spawned without being awaited; it runs until the engine's shutdown signal.
    runtime::spawn_task(runtime_.executor(),
                        coap_serve_loop(runtime_.executor(), std::move(config), engine_,
                                        engine_->shutdown_receiver()));
    // With no argument, waits for the listening line; BindFailureIsPrinted passes the bind failure
    // line instead. As an ASSERT, a failure here leaves only start, not the test.
    ASSERT_TRUE(lines_.wait_for(wait_for_line.empty() ? listening_line() : wait_for_line));
    const std::vector<std::string> printed = lines_.all();
    // Records whether the loop actually listened; the destructor reads this.
    listening_ = std::find(printed.begin(), printed.end(), listening_line()) != printed.end();
  }

  std::string listening_line() const {
    return "scoap: listening on coap://127.0.0.1:" + std::to_string(port_) + "/\n";
  }

  // Writes a world through the engine, with any content type.
  void store(std::string_view world, const std::string& body, std::string_view content_type) {
    // Writes through the engine with an Approve-tier permit and no CoAP involved. It runs on the
    // harness runtime, so it works before start and also resets a world between cases.
    auto path = WorldPath::parse(std::string(world));
    ASSERT_TRUE(path.has_value());
    auto permit = grant_write(TokenTier::Approve, *path);
    ASSERT_TRUE(permit.has_value());
    const HeaderPairs headers;
    const Preconditions preconditions;
    StepObserver observer;
    auto done = runtime_.block_on(
        engine_->replace_world(*permit, {body, content_type, headers, preconditions}, observer));
    ASSERT_TRUE(done.has_value());
  }

  WorldLockGuard lock_world(std::string_view world) {
    // The guard holds the world's lock until it is destroyed or reset. A PUT to that world then
    // waits inside its task while still holding its in-flight permit.
    return runtime_.block_on(engine_state(*engine_).lock_world(world));
  }

  std::uint16_t port() const { return port_; }
  Lines& lines() { return lines_; }
  // Holds every worker, or every pool thread, until the result is destroyed.
  std::unique_ptr<Parked> park(Parked::Where where) {
    auto parked = std::make_unique<Parked>();
    if (where == Parked::Where::Workers) {
      // Occupies one job per worker, so none of them can run anything else until the Parked is
      // destroyed.
      parked->hold(runtime_.executor(), runtime_.worker_count());
    } else {
      parked->hold(runtime_.blocking_pool().get_executor(), kBlockingThreads);
    }
    return parked;
  }

  Engine& engine() { return *engine_; }

 private:
  // dir_ is first, so it is created before the engine and removed after everything else.
  test_support::TempDir dir_;
  Lines lines_;
  // Declared before engine_, so the engine is destroyed before the runtime its pool pointer refers
  // to.
  runtime::AsyncRuntime runtime_{kBlockingThreads};
  std::shared_ptr<Engine> engine_;
  // Taken from free_udp_port in the constructor and used both in the loop's config and in the
  // expected lines.
  std::uint16_t port_;
  std::uint64_t max_in_flight_ = 16;
  // Set by start and read only by the destructor.
  bool listening_ = false;
};

// The Content code as a raw byte, to compare against Reply::code.
constexpr std::uint8_t kCoapContent = static_cast<std::uint8_t>(CoapCode::Content);

// What a ping (an empty confirmable message) gets: the empty Reset with its message ID.
const std::string kPing = bytes({0x40, 0x00, 0x77, 0x77});
// A Reset with code 0 and the ping's own ID 0x7777. Because the loop receives in order, getting
// this back proves that everything sent earlier has been taken off the socket.
const std::string kPingReset = bytes({0x70, 0x00, 0x77, 0x77});

// Pins coap_error_answer for every engine error kind. GETs fold most kinds into 5.00 with "storage
// error", while PUTs keep specific codes such as 4.04, 4.13, 4.12 and 5.07.
TEST(CoapServe, ErrorAnswerTable) {
  using Kind = EngineErrorKind::Code;
  constexpr std::string_view kStorage = "storage error\n";
  constexpr std::string_view kBusy = "storage busy\n";
  const struct {
    Kind kind;
    CoapCode get;
    std::string_view get_text;
    CoapCode put;
  } rows[] = {
      {Kind::Unauthorized, CoapCode::Unauthorized, "unauthorized\n", CoapCode::Unauthorized},
      {Kind::InvalidPath, CoapCode::InternalServerError, kStorage, CoapCode::InternalServerError},
      {Kind::NotFound, CoapCode::InternalServerError, kStorage, CoapCode::NotFound},
      {Kind::AppendOnly, CoapCode::InternalServerError, kStorage, CoapCode::InternalServerError},
      {Kind::PayloadTooLarge, CoapCode::InternalServerError, kStorage,
       CoapCode::RequestEntityTooLarge},
      {Kind::PreconditionFailed, CoapCode::InternalServerError, kStorage,
       CoapCode::PreconditionFailed},
      {Kind::QuotaExceeded, CoapCode::InternalServerError, kStorage, CoapCode::InsufficientStorage},
      {Kind::StorageBusy, CoapCode::ServiceUnavailable, kBusy, CoapCode::ServiceUnavailable},
      {Kind::StorageFull, CoapCode::InsufficientStorage, "insufficient storage\n",
       CoapCode::InsufficientStorage},
      {Kind::Storage, CoapCode::InternalServerError, kStorage, CoapCode::InternalServerError},
      {Kind::SubscriptionLimit, CoapCode::ServiceUnavailable, kBusy, CoapCode::ServiceUnavailable},
      {Kind::ShuttingDown, CoapCode::ServiceUnavailable, kBusy, CoapCode::ServiceUnavailable},
      {Kind::Internal, CoapCode::InternalServerError, kStorage, CoapCode::InternalServerError},
  };
  for (const auto& row : rows) {
    // Tags each row with the numeric kind, so a failure shows which row broke.
    SCOPED_TRACE(static_cast<int>(row.kind));
    const CoapErrorAnswer answer = coap_error_answer(row.kind);
    EXPECT_EQ(answer.get, row.get);
    EXPECT_EQ(answer.get_text, row.get_text);
    EXPECT_EQ(answer.put, row.put);
  }
}

TEST(CoapServe, PrintsItsLinesAndEndsOnShutdown) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  // The ping is answered first to prove the loop is serving before shutdown is signalled.
  EXPECT_EQ(client.exchange(kPing), kPingReset);
  harness.engine().signal_shutdown();
  ASSERT_TRUE(harness.lines().wait_for("scoap: shutdown signal received\n"));
  // The exact, complete list: the listening line, the banner, and the shutdown line. Nothing else,
  // such as a line for the ping, may appear.
  EXPECT_EQ(harness.lines().all(),
            (std::vector<std::string>{harness.listening_line(),
                                      "scoap: UDP curl surface; auth option 65001 maps to token "
                                      "tier\n",
                                      "scoap: shutdown signal received\n"}));
  client.send(kPing);
  // After shutdown the ping gets no answer; this waits the full kReplyWait to be sure.
  EXPECT_EQ(client.receive(), std::nullopt);
}

TEST(CoapServe, BindFailureIsPrinted) {
  CoapHarness harness;
  asio::io_context io;
  // Binding the harness's port first makes the loop's bind fail. The holder socket stays open
  // until the test ends.
  udp::socket holder(io, udp::endpoint(asio::ip::address_v4::loopback(), harness.port()));
  const std::string failed =
      "scoap: failed to bind coap://127.0.0.1:" + std::to_string(harness.port()) +
      "/: Address already in use\n";
  // start waits for the failure line instead of the listening line; listening_ stays false, so the
  // destructor does not wait for a shutdown line.
  harness.start(failed);
  EXPECT_EQ(harness.lines().all(), std::vector<std::string>{failed});
}

// A GET to a world that does not exist, padded with payload to given sizes, shows where the size
// limit cuts in and how each case is printed.
TEST(CoapServe, DatagramsAboveTheLimitGetAnEmptyReset) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  Message missing = get({"missing"});
  missing.id = 0xABCD;
  const std::string head = encode(missing) + bytes({0xFF});
  // The receive buffer holds one byte more than the limit: a longer datagram is cut there, and
  // its size is not known.
  const struct {
    std::size_t size;
    const char* printed;  // empty: handled, no line
  } cases[] = {{1152, ""}, {1153, "1153"}, {1500, "more than 1152"}, {5039, "more than 1152"}};
  std::map<std::string, std::size_t> printed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Moves the line clock for each case, so this case's line is not held back behind the previous
    // one.
    next_line_second();
    // The head is the encoded GET plus the 0xFF marker; 'x' bytes pad it to exactly c.size.
    const std::string datagram = head + std::string(c.size - head.size(), 'x');
    ASSERT_EQ(datagram.size(), c.size);
    const std::string reply = client.exchange(datagram);
    if (std::string_view(c.printed).empty()) {
      const Reply answer = read_reply(reply);
      EXPECT_EQ(answer.code, static_cast<std::uint8_t>(CoapCode::NotFound));
      EXPECT_EQ(answer.payload, "not found\n");
      continue;
    }
    // The empty Reset carries the oversized datagram's own message ID 0xABCD, read from its first
    // bytes.
    EXPECT_EQ(reply, bytes({0x70, 0x00, 0xAB, 0xCD}));
    const std::string line =
        "scoap: oversized datagram from " + client.peer() + ": " + c.printed + " bytes\n";
    // The two larger sizes print the same line, so the second one waits for a count of 2.
    EXPECT_TRUE(harness.lines().wait_for(line, ++printed[line]));
  }
}

// With a single permit held by a PUT that waits on a world lock, a GET gets a 5.03 reply, while
// datagrams that are not requests are refused with a line only.
TEST(CoapServe, InFlightLimitRefusesRequestsOnly) {
  HarnessOptions options;
  options.max_in_flight = 1;
  CoapHarness harness(options);
  harness.start();
  Client client(harness.port());
  std::optional<WorldLockGuard> held = harness.lock_world("home/a");
  Message waiting = put({"a"}, "v");
  waiting.id = 1;
  client.send(encode(waiting));  // takes the only permit and waits for the lock

  Message refused = get({"a"});
  refused.id = 2;
  const Reply busy = read_reply(client.exchange(encode(refused)));
  // 0x60 is an empty-token acknowledgement: the refusal is piggybacked on the confirmable GET's ID
  // 2.
  EXPECT_EQ(busy.first, 0x60);
  EXPECT_EQ(busy.code, static_cast<std::uint8_t>(CoapCode::ServiceUnavailable));
  EXPECT_EQ(busy.id, 2);
  EXPECT_EQ(busy.format, kCoapTextPlain);
  EXPECT_EQ(busy.payload, "too many coap requests\n");

  const std::string rejected =
      "scoap: rejecting datagram from " + client.peer() + ": in-flight limit reached\n";
  ASSERT_TRUE(harness.lines().wait_for(rejected, 1));
  // Each refused datagram needs a fresh clock second for its own line; the expected counts go 1,
  // 2, 3.
  next_line_second();
  // A two-byte datagram is refused at the limit before any parsing, so it too counts as rejected
  // rather than as a bad packet.
  client.send(bytes({0x40, 0x01}));  // does not parse
  ASSERT_TRUE(harness.lines().wait_for(rejected, 2));
  next_line_second();
  client.send(bytes({0x60, 0x45, 0x00, 0x09}));  // an ACK is not answered either
  ASSERT_TRUE(harness.lines().wait_for(rejected, 3));
  // Releasing the lock lets the waiting PUT store "v" and reply Created to ID 1.
  held.reset();
  const Reply created = read_reply(client.await_reply());
  EXPECT_EQ(created.id, 1);
  EXPECT_EQ(created.code, static_cast<std::uint8_t>(CoapCode::Created));
  // The permit comes back once the task has sent its reply and ended.
  Reply read;
  // The permit is returned only after the PUT's task ends, which can come after its reply arrives.
  // The GET is therefore retried every 10 ms, up to 100 times, until it gets Content instead of a
  // 5.03.
  for (int attempt = 0; attempt < 100 && read.code != kCoapContent; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    read = read_reply(client.exchange(encode(get({"a"}))));
  }
  EXPECT_EQ(read.payload, "v");
}

// Each malformed datagram gets one line naming the parse error and no reply.
TEST(CoapServe, BadPacketsGetOnlyALine) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  const struct {
    std::string datagram;
    const char* error;
  } cases[] = {
      {bytes({0x40, 0x01, 0x00}), "short header"},
      {bytes({0x80, 0x01, 0x00, 0x00}), "unsupported version 2"},
      {bytes({0x48, 0x01, 0x00, 0x00, 1}), "truncated token"},
      {bytes({0x40, 0x01, 0x00, 0x00, 0xF0}), "reserved option nibble"},
      {bytes({0x40, 0x01, 0x00, 0x00, 0xB1, 0xFF}), "invalid utf-8 in Uri-Path option"},
  };
  for (const auto& c : cases) {
    next_line_second();
    client.send(c.datagram);
    EXPECT_TRUE(harness.lines().wait_for("scoap: bad packet from " + client.peer() + ": " +
                                         c.error + "\n"));
  }
  // Nothing came before the ping's answer.
  EXPECT_EQ(client.exchange(kPing), kPingReset);
}

// Acknowledgements, Resets, messages with response codes and empty NON messages each get a line
// and no reply. Request codes outside the four methods get 4.05.
TEST(CoapServe, AnswersOnlyRequests) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  const struct {
    std::string datagram;
    const char* reason;
  } ignored[] = {
      {bytes({0x60, 0x45, 0x00, 0x01, 0xFF, 'x'}), "ACK message"},
      {bytes({0x60, 0x00, 0x00, 0x02}), "ACK message"},
      {bytes({0x70, 0x00, 0x00, 0x03}), "RST message"},
      {bytes({0x70, 0x01, 0x00, 0x04}), "RST message"},
      {bytes({0x50, 0x45, 0x00, 0x05}), "response code 2.05"},
      {bytes({0x40, 0x84, 0x00, 0x06}), "response code 4.04"},
      {bytes({0x40, 0xE1, 0x00, 0x07}), "response code 7.01"},
      {bytes({0x50, 0x00, 0x00, 0x08}), "empty NON message"},
  };
  std::map<std::string, std::size_t> printed;
  for (const auto& c : ignored) {
    next_line_second();
    client.send(c.datagram);
    const std::string line =
        "scoap: ignoring non-request from " + client.peer() + ": " + c.reason + "\n";
    EXPECT_TRUE(harness.lines().wait_for(line, ++printed[line]));
  }
  // Nothing came before the ping's answer.
  EXPECT_EQ(client.exchange(kPing), kPingReset);

  // Request codes other than the four methods keep 4.05.
  for (const int code : {0x05, 0x1F}) {
    // Codes 0x05 and 0x1F are class 0 with details 5 and 31, so they are requests; the 4.05 comes
    // back as an ACK (0x61) that carries the one-byte token "t".
    const Reply answer = read_reply(client.exchange(bytes({0x41, code, 0x00, 0x0A, 't'})));
    EXPECT_EQ(answer.first, 0x61);
    EXPECT_EQ(answer.code, static_cast<std::uint8_t>(CoapCode::MethodNotAllowed));
    EXPECT_EQ(answer.token, "t");
    EXPECT_EQ(answer.format, kCoapTextPlain);
    EXPECT_EQ(answer.payload, "method not allowed\n");
  }
}

// The lines of one kind that a datagram sets off: the first names the peer, as every line of the
// kind that goes out does; the count of those held back follows on a line of its own or at the
// end of the next line of the kind.
struct LineKind {
  // `first` is the prefix of a line that names the peer. `one` and `many` are the singular and
  // plural nouns used in the "N more ... since the last line" count.
  std::string first;  // "scoap: bad packet from "
  std::string one;    // "bad packet"
  std::string many;   // "bad packets"

  // The held-back count `line` reports, 0 for none.
  std::uint64_t held_back(const std::string& line) const {
    // Tries the singular tail and then the plural one, reading the digits that sit just before the
    // matched tail. For example, "scoap: 2 more bad packets since the last line\n" matches the
    // plural tail and gives 2.
    for (const std::string* what : {&one, &many}) {
      const std::string tail = " more " + *what + " since the last line\n";
      if (!line.ends_with(tail)) continue;
      const std::size_t end = line.size() - tail.size();
      std::size_t begin = end;
      while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1])) != 0) --begin;
      // begin != end means at least one digit was found. Otherwise the next tail is tried, and if
      // none matches, 0 is returned.
      if (begin != end) return std::stoull(line.substr(begin, end - begin));
    }
    return 0;
  }
  std::vector<std::string> lines_in(const std::vector<std::string>& all) const {
    std::vector<std::string> mine;
    for (const std::string& line : all) {
      // A line belongs to this kind if it starts with the kind's prefix or carries a non-zero
      // held-back count in this kind's nouns.
      if (line.starts_with(first) || held_back(line) > 0) mine.push_back(line);
    }
    return mine;
  }
  // The datagrams the lines account for.
  std::uint64_t reported(const std::vector<std::string>& all) const {
    std::uint64_t count = 0;
    for (const std::string& line : lines_in(all))
      count += (line.starts_with(first) ? 1 : 0) + held_back(line);
    return count;
  }
};

// Sends `count` copies of `datagram`, then a ping, and returns once the ping is answered: the loop
// receives in order, so by then every copy was taken off the socket.
void flood(Client& client, const std::string& datagram, int count) {
  // Any reply that is not the ping's Reset, such as a refusal, is read and dropped. An ASSERT
  // failure here leaves only flood; the calling test carries on.
  for (int i = 0; i < count; ++i) client.send(datagram);
  client.send(kPing);
  for (std::string reply; reply != kPingReset;) {
    std::optional<std::string> got =
        client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTestWait));
    ASSERT_TRUE(got.has_value()) << "the ping was not answered";
    reply = *got;
  }
}

TEST(CoapServe, FloodsGiveALineASecondPerKindAndTheirCountLater) {
  // Runs each kind in a fresh harness and checks that 50 copies produce at most one line per clock
  // second, and that the lines still account for every copy.
  constexpr int kFlood = 50;
  std::string oversized = bytes({0x40, 0x01, 0x00, 0x01});
  // Pads a 4-byte header to 1500 bytes, above the 1152 limit, so every copy is reported as
  // oversized.
  oversized.resize(1500, 'x');
  const struct {
    const char* name;
    std::string datagram;
    bool at_the_limit;   // sent while the only in-flight permit is taken
    std::string ending;  // of the first line, after the peer
    LineKind kind;
  } kinds[] = {
      {"bad packet",
       bytes({0x40, 0x01, 0x00, 0x01, 0xF0}),
       false,
       ": reserved option nibble\n",
       {"scoap: bad packet from ", "bad packet", "bad packets"}},
      {"non-request",
       bytes({0x60, 0x45, 0x00, 0x01}),
       false,
       ": ACK message\n",
       {"scoap: ignoring non-request from ", "non-request ignored", "non-requests ignored"}},
      {"oversized",
       oversized,
       false,
       ": more than 1152 bytes\n",
       {"scoap: oversized datagram from ", "oversized datagram", "oversized datagrams"}},
      {"in-flight limit",
       encode(get({"a"})),
       true,
       ": in-flight limit reached\n",
       {"scoap: rejecting datagram from ", "datagram rejected at the in-flight limit",
        "datagrams rejected at the in-flight limit"}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    HarnessOptions options;
    options.max_in_flight = k.at_the_limit ? 1 : 1024;  // else no copy meets the limit
    CoapHarness harness(options);
    harness.start();
    Client client(harness.port());
    std::optional<WorldLockGuard> held;
    if (k.at_the_limit) {
      // Locking home/a first makes the PUT hold the only permit, so every copy in the flood finds
      // none.
      held = harness.lock_world("home/a");
      client.send(encode(put({"a"}, "v")));  // takes the only permit and waits for the lock
    }
    flood(client, k.datagram, kFlood);
    // At the limit the ping is refused as well.
    const std::uint64_t expected = kFlood + (k.at_the_limit ? 1 : 0);

    // Each second of the lines' clock gives at most one line of the kind; the ticker writes the
    // held-back count once the clock has moved on. Should the machine have been too slow for the
    // ping to see every datagram handled, the clock moves on again.
    std::uint64_t seconds = 1;
    const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
    while (k.kind.reported(harness.lines().all()) < expected &&
           std::chrono::steady_clock::now() < deadline) {
      next_line_second();
      ++seconds;
      const auto tick = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (k.kind.reported(harness.lines().all()) < expected &&
             std::chrono::steady_clock::now() < tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const std::vector<std::string> lines = k.kind.lines_in(harness.lines().all());
    EXPECT_EQ(k.kind.reported(harness.lines().all()), expected);
    // No more lines of this kind than clock seconds that have passed.
    EXPECT_LE(lines.size(), seconds);
    ASSERT_FALSE(lines.empty());
    // The first line of the kind names the client and gives the kind's reason.
    EXPECT_EQ(lines.front(), k.kind.first + client.peer() + k.ending);
    // Lets the waiting PUT finish before the harness's destructor signals shutdown.
    held.reset();
  }
}

// Three bad packets within one clock second give one line plus a held-back count of 2. Shutdown
// writes that count as its own line, just before the shutdown line.
TEST(CoapServe, HeldBackCountsAreWrittenAtTheStop) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  // The ping in flood ensures all three copies were handled before shutdown is signalled.
  flood(client, bytes({0x40, 0x01, 0x00, 0x01, 0xF0}), 3);
  harness.engine().signal_shutdown();
  ASSERT_TRUE(harness.lines().wait_for("scoap: shutdown signal received\n"));
  const std::vector<std::string> lines = harness.lines().all();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "scoap: bad packet from " + client.peer() + ": reserved option nibble\n");
  EXPECT_EQ(lines[lines.size() - 2], "scoap: 2 more bad packets since the last line\n");
}

// World names come from the path: a bare name such as "notes" lands under home, while "tmp" and
// "lib" stay as given, and a single element "home/fifty" reaches home/fifty. The table also pins
// how each Content-Format is stored and reported back.
TEST(CoapServe, PutThenGet) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  const struct {
    std::vector<std::string> path;
    const char* world;
    std::optional<std::uint16_t> put_format;
    std::optional<std::uint16_t> get_format;
    std::string stored_type;
  } cases[] = {
      {{"tmp", "a"}, "tmp/a", 0, 0, "text/plain; charset=utf-8"},
      {{"notes"}, "home/notes", 42, 42, "application/octet-stream"},
      {{"home/fifty"}, "home/fifty", 50, 42, "application/octet-stream"},
      {{"lib", "x"}, "lib/x", std::nullopt, 42, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world);
    // Uses the approve token because the write token is refused on lib (see
    // AnswersByTierAndMethod).
    Message first = put(c.path, "body", kApproveToken, c.put_format);
    first.token = "tk";
    const Reply created = read_reply(client.exchange(encode(first)));
    // The first PUT is confirmable and carries token "tk", so Created comes back piggybacked: 0x62
    // is an ACK with a 2-byte token, and it has no format and no payload.
    EXPECT_EQ(created.first, 0x62);
    EXPECT_EQ(created.code, static_cast<std::uint8_t>(CoapCode::Created));
    EXPECT_EQ(created.token, "tk");
    EXPECT_EQ(created.format, std::nullopt);
    EXPECT_EQ(created.payload, "");
    Message again = put(c.path, "body 2", kApproveToken, c.put_format);
    again.type = CoapMessageType::NonConfirmable;
    again.id = 0x0102;
    const Reply changed = read_reply(client.exchange(encode(again)));
    // A non-confirmable PUT gets a non-confirmable reply (0x50, empty token) that echoes the PUT's
    // own ID 0x0102.
    EXPECT_EQ(changed.first, 0x50);
    EXPECT_EQ(changed.id, 0x0102);
    EXPECT_EQ(changed.code, static_cast<std::uint8_t>(CoapCode::Changed));

    const Reply read = read_reply(client.exchange(encode(get(c.path))));
    EXPECT_EQ(read.code, static_cast<std::uint8_t>(CoapCode::Content));
    EXPECT_EQ(read.format, c.get_format);
    EXPECT_EQ(read.payload, "body 2");
    // The outer result is whether the read worked; the inner optional is whether the world exists.
    auto stored = harness.engine().storage_read(c.world, true);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->content_type, c.stored_type);
  }
}

// The read token is configured and worlds are capped at 16 bytes, so each case hits exactly one
// refusal. Refused writes carry "error\n", while refused reads say what went wrong.
TEST(CoapServe, AnswersByTierAndMethod) {
  HarnessOptions options;
  options.read_token = true;
  options.max_world_bytes = 16;
  CoapHarness harness(options);
  harness.start();
  Client client(harness.port());
  Message post = put({"a"}, "x", kApproveToken);
  // POST and DELETE are built from PUTs with the approve token, so the 4.05 comes from the method
  // and not from the tier.
  post.code = kCoapPost;
  Message del = put({"a"}, "", kApproveToken);
  del.code = kCoapDelete;
  Message post_nowhere = post;
  post_nowhere.path.clear();
  const struct {
    const char* name;
    Message request;
    CoapCode code;
    std::string payload;
  } cases[] = {
      {"read without a token", get({"a"}), CoapCode::Unauthorized, "unauthorized\n"},
      {"read of a missing world", get({"a"}, kReadToken), CoapCode::NotFound, "not found\n"},
      {"no path", get({}, kReadToken), CoapCode::BadRequest, "bad world name\n"},
      {"a root alone", get({"tmp"}, kReadToken), CoapCode::BadRequest, "bad world name\n"},
      {"write with the read token", put({"a"}, "x", kReadToken), CoapCode::Unauthorized, "error\n"},
      {"write without a token", put({"a"}, "x", std::nullopt), CoapCode::Unauthorized, "error\n"},
      {"protected world with the write token", put({"lib", "x"}, "x"), CoapCode::Unauthorized,
       "error\n"},
      {"too large", put({"a"}, std::string(17, 'x')), CoapCode::RequestEntityTooLarge, "error\n"},
      {"post", post, CoapCode::MethodNotAllowed, "post not implemented over coap yet\n"},
      {"delete", del, CoapCode::MethodNotAllowed, "delete not implemented over coap yet\n"},
      {"post to no path", post_nowhere, CoapCode::BadRequest, "bad world name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply answer = read_reply(client.exchange(encode(c.request)));
    EXPECT_EQ(answer.code, static_cast<std::uint8_t>(c.code));
    EXPECT_EQ(answer.format, kCoapTextPlain);
    EXPECT_EQ(answer.payload, c.payload);
  }
  // The same protected world that refused the write token accepts the approve token.
  const Reply created = read_reply(client.exchange(encode(put({"lib", "x"}, "x", kApproveToken))));
  EXPECT_EQ(created.code, static_cast<std::uint8_t>(CoapCode::Created));
}

// A PUT whose Block1 option announces more blocks, a later block or a bad size is refused, and the
// stored body stays "kept". A body that fits in block 0 with no more to follow is written.
TEST(CoapServe, BodiesSentInBlocksAreRefusedAndStoreNothing) {
  CoapHarness harness;
  // Stored before start, through the engine, so every case can compare against "kept".
  harness.store("home/b", "kept", "text/plain");
  harness.start();
  Client client(harness.port());
  constexpr auto kBadOption = static_cast<std::uint8_t>(CoapCode::BadOption);
  constexpr auto kBadRequest = static_cast<std::uint8_t>(CoapCode::BadRequest);
  const std::string kInBlocks =
      "block-wise transfer not supported: the body must fit one datagram\n";
  const struct {
    const char* name;
    std::optional<std::string> block1;
    std::uint8_t code;  // 0: stored, 2.04
    std::string payload;
  } cases[] = {
      {"first of more blocks", bytes({0x0E}), kBadOption, kInBlocks},
      {"first of more blocks of 16 bytes", bytes({0x08}), kBadOption, kInBlocks},
      {"a later, last block", bytes({0x16}), kBadOption, kInBlocks},
      {"block 256 in three bytes", bytes({0x00, 0x10, 0x06}), kBadOption, kInBlocks},
      {"four bytes", bytes({0x00, 0x00, 0x00, 0x06}), kBadOption, "bad Block1 option\n"},
      {"reserved block size", bytes({0x07}), kBadRequest, "reserved block size in Block1 option\n"},
      {"whole body in block 0", bytes({0x06}), 0, ""},
      {"empty Block1", std::string(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message write = put({"b"}, "cut");
    write.block1 = c.block1;
    const Reply answer = read_reply(client.exchange(encode(write)));
    auto stored = harness.engine().storage_read("home/b", true);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    if (c.code == 0) {
      EXPECT_EQ(answer.code, static_cast<std::uint8_t>(CoapCode::Changed));
      EXPECT_EQ(*(*stored)->body, "cut");
      // Puts "kept" back after an accepted write, so the next case checks against it again.
      harness.store("home/b", "kept", "text/plain");
      continue;
    }
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.format, kCoapTextPlain);
    EXPECT_EQ(answer.payload, c.payload);
    EXPECT_EQ(*(*stored)->body, "kept");
  }
  // A new world is not created either, and a GET is not a write: its Block1 changes nothing.
  Message create = put({"fresh"}, "cut");
  create.block1 = bytes({0x0E});
  EXPECT_EQ(read_reply(client.exchange(encode(create))).code, kBadOption);
  auto fresh = harness.engine().storage_read("home/fresh", true);
  ASSERT_TRUE(fresh.has_value());
  // The read worked but found no world: the refused PUT created nothing.
  EXPECT_FALSE(fresh->has_value());
  Message read = get({"b"});
  read.block1 = bytes({0x0E});
  const Reply content = read_reply(client.exchange(encode(read)));
  EXPECT_EQ(content.code, kCoapContent);
  EXPECT_EQ(content.payload, "kept");
}

// A PUT with If-Match (option 1) or If-None-Match (option 5) gets 4.02 and changes nothing,
// whether the world exists or not; when both are present, If-Match is the one named.
TEST(CoapServe, ConditionalPutsAreRefusedAndStoreNothing) {
  CoapHarness harness;
  harness.store("home/c", "kept", "text/plain");
  harness.start();
  Client client(harness.port());
  constexpr auto kBadOption = static_cast<std::uint8_t>(CoapCode::BadOption);
  const std::string kIfMatch = "If-Match option not supported\n";
  const std::string kIfNoneMatch = "If-None-Match option not supported\n";
  using Options = std::vector<std::pair<std::uint32_t, std::string>>;
  const struct {
    const char* name;
    Options options;
    std::string payload;
  } cases[] = {
      {"If-Match empty", {{1, ""}}, kIfMatch},
      {"If-Match with a tag", {{1, bytes({0xDE, 0xAD, 0xBE, 0xEF})}}, kIfMatch},
      {"If-Match with the longest tag", {{1, std::string(8, 't')}}, kIfMatch},
      {"If-Match twice", {{1, "a"}, {1, "b"}}, kIfMatch},
      {"If-None-Match", {{5, ""}}, kIfNoneMatch},
      {"both", {{1, "a"}, {5, ""}}, kIfMatch},
      {"If-None-Match beside Uri-Host", {{3, "localhost"}, {5, ""}}, kIfNoneMatch},
  };
  int fresh = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing world keeps its body; a new one is not created.
    const std::string absent = "new" + std::to_string(fresh++);
    for (const std::string& world : {std::string("c"), absent}) {
      SCOPED_TRACE(world);
      Message write = put({world}, "overwritten", kWriteToken, kCoapTextPlain);
      write.others = c.options;
      const Reply answer = read_reply(client.exchange(encode(write)));
      EXPECT_EQ(answer.code, kBadOption);
      EXPECT_EQ(answer.format, kCoapTextPlain);
      EXPECT_EQ(answer.payload, c.payload);
    }
    auto kept = harness.engine().storage_read("home/c", true);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ(*(*kept)->body, "kept");
    auto missing = harness.engine().storage_read("home/" + absent, true);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
  }

  // Options that change nothing of what a write means are skipped, as before.
  Message addressed = put({"c"}, "addressed", kWriteToken, kCoapTextPlain);
  // Uri-Host (3), Uri-Port (7), Uri-Query (15) and Accept (17) are skipped, so the write goes
  // through as Changed.
  addressed.others = {{3, "localhost"}, {7, bytes({0x16, 0x33})}, {15, "q=1"}, {17, ""}};
  EXPECT_EQ(read_reply(client.exchange(encode(addressed))).code,
            static_cast<std::uint8_t>(CoapCode::Changed));
  // A GET is not a write: its conditions are skipped as before.
  for (const std::uint32_t option : {1u, 5u}) {
    Message read = get({"c"});
    read.others = {{option, ""}};
    const Reply content = read_reply(client.exchange(encode(read)));
    EXPECT_EQ(content.code, kCoapContent);
    EXPECT_EQ(content.payload, "addressed");
  }
}

// For each content type and token length, the largest body whose GET reply fills kCoapMaxDatagram
// exactly, and one byte more, which gets 4.13.
TEST(CoapServe, GetRepliesFitOneDatagram) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  const struct {
    const char* content_type;
    std::size_t token;
    std::size_t largest;  // body bytes that still fit
  } cases[] = {
      {"application/json", 0, 1147},
      {"text/plain; charset=utf-8", 0, 1146},
      {"application/octet-stream", 0, 1145},
      {"application/octet-stream", 8, 1137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " token " + std::to_string(c.token));
    for (const std::size_t size : {c.largest, c.largest + 1}) {
      // Replaces home/big each time, so each read sees exactly `size` bytes.
      harness.store("home/big", std::string(size, 'b'), c.content_type);
      Message read = get({"big"});
      read.token = std::string(c.token, 'k');
      const std::string reply = client.exchange(encode(read));
      const Reply answer = read_reply(reply);
      if (size == c.largest) {
        EXPECT_EQ(reply.size(), kCoapMaxDatagram);
        EXPECT_EQ(answer.code, static_cast<std::uint8_t>(CoapCode::Content));
        EXPECT_EQ(answer.payload.size(), size);
      } else {
        EXPECT_EQ(answer.code, static_cast<std::uint8_t>(CoapCode::RequestEntityTooLarge));
        EXPECT_EQ(answer.payload, "world too large for coap\n");
      }
    }
  }
}

// With every worker and every pool thread held, the loop still receives: the first GET takes the
// only permit, and the second is refused at once.
TEST(CoapServe, ReceivingGoesOnWhileEveryThreadElseIsBusy) {
  HarnessOptions options;
  options.max_in_flight = 1;
  CoapHarness harness(options);
  harness.store("home/a", "v", "text/plain");
  harness.start();
  Client client(harness.port());
  Message first = get({"a"});
  first.id = 1;
  Message second = get({"a"});
  second.id = 2;
  {
    // As if every worker waited on SQLite: the loop still receives, and refuses what finds no
    // permit. A GET needs no pool thread either.
    const auto workers = harness.park(Parked::Where::Workers);
    const auto pool = harness.park(Parked::Where::Pool);
    client.send(encode(first));
    const Reply busy = read_reply(client.exchange(encode(second)));
    EXPECT_EQ(busy.id, 2);
    EXPECT_EQ(busy.code, static_cast<std::uint8_t>(CoapCode::ServiceUnavailable));
    EXPECT_EQ(busy.payload, "too many coap requests\n");
  }
  // The Parked objects were destroyed at the end of the block above, freeing the threads, so the
  // first GET, ID 1, now completes.
  const Reply read = read_reply(client.await_reply());
  EXPECT_EQ(read.id, 1);
  EXPECT_EQ(read.code, kCoapContent);
  EXPECT_EQ(read.payload, "v");
}

// With every pool thread held, a GET is still answered.
TEST(CoapServe, GetsNeedNoPoolThread) {
  CoapHarness harness;
  harness.store("home/a", "v", "text/plain");
  harness.start();
  Client client(harness.port());
  const auto pool = harness.park(Parked::Where::Pool);
  const Reply read = read_reply(client.exchange(encode(get({"a"}))));
  EXPECT_EQ(read.code, kCoapContent);
  EXPECT_EQ(read.payload, "v");
}

// With a 10-byte quota, "12345" uses 5. Adding 6 more would need 11, so the second PUT gets 5.07,
// and storage_used stays at 5 with nothing charged for the refused write.
TEST(CoapServe, PutBeyondTheQuotaLeavesTheCounter) {
  HarnessOptions options;
  options.max_storage_bytes = 10;
  CoapHarness harness(options);
  harness.start();
  Client client(harness.port());
  ASSERT_EQ(read_reply(client.exchange(encode(put({"a"}, "12345")))).code,
            static_cast<std::uint8_t>(CoapCode::Created));
  const Reply refused = read_reply(client.exchange(encode(put({"b"}, "123456"))));
  EXPECT_EQ(refused.code, static_cast<std::uint8_t>(CoapCode::InsufficientStorage));
  EXPECT_EQ(refused.payload, "error\n");
  EXPECT_EQ(engine_state(harness.engine()).storage_used->load(), 5u);
}

// A PUT that was already running when shutdown is signalled still gets its reply once its world
// lock is released.
TEST(CoapServe, ShutdownLetsRunningRequestsReply) {
  CoapHarness harness;
  harness.start();
  Client client(harness.port());
  std::optional<WorldLockGuard> held = harness.lock_world("home/a");
  client.send(encode(put({"a"}, "v")));
  // The loop receives in order: once the ping is answered, the PUT's task is running.
  ASSERT_EQ(client.exchange(kPing), kPingReset);
  harness.engine().signal_shutdown();
  ASSERT_TRUE(harness.lines().wait_for("scoap: shutdown signal received\n"));
  // Releasing the lock after the shutdown line lets the PUT finish during shutdown.
  held.reset();
  EXPECT_EQ(read_reply(client.await_reply()).code, static_cast<std::uint8_t>(CoapCode::Created));
}

}  // namespace
}  // namespace quarnel_core::server
