// Load client for the CoAP benchmark: a few connected UDP sockets on loopback, each on a thread
// of its own with a fixed window of confirmable requests in flight. A reply is matched to its
// request by message ID (the requests carry no token); a request with no reply after the timeout
// counts as lost and its slot is refilled. Only replies that arrive in the measured interval
// (after the warm-up) count, so the rate is replies per second and the latencies are theirs.
//
// Usage:
//   coap_load --port P [--host 127.0.0.1] [--sockets 4] [--window 32] [--seconds 10]
//             [--warmup 1] [--timeout-ms 1000] [--label NAME] MODE
//   MODE: --get PATH --expect-bytes N        GET of one world; a reply is good when it is a 2.05
//                                            of exactly N bytes
//         --put PREFIX --worlds N --token T  PUT of --bytes (64) bytes to PREFIX/w0 .. w(N-1), in
//                                            turn; a reply is good when it is a 2.01 or a 2.04
// Prints one line: LABEL rate=R req/s p50=A us p99=B us good=G bad=X lost=L late=Z.
#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kUriPath = 11;
constexpr std::uint16_t kAuthToken = 65001;
constexpr std::uint8_t kGet = 0x01;
constexpr std::uint8_t kPut = 0x03;
constexpr std::uint8_t kContent = 0x45;
constexpr std::uint8_t kCreated = 0x41;
constexpr std::uint8_t kChanged = 0x44;
constexpr auto kTick = std::chrono::milliseconds(20);

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int sockets = 4;
  int window = 32;
  double seconds = 10;
  double warmup = 1;
  int timeout_ms = 1000;
  std::string label = "load";
  std::string get_path;
  std::string put_prefix;
  int worlds = 64;
  std::string token;
  int bytes = 64;
  std::size_t expect_bytes = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "coap_load: %s\n", why);
  std::exit(2);
}

// Appends one option's header (delta and length, with their extended bytes) and its value.
void append_option(std::string& out, std::uint16_t& previous, std::uint16_t number,
                   std::string_view value) {
  std::string extended;
  auto nibble = [&extended](std::size_t v) -> unsigned {
    if (v < 13) return static_cast<unsigned>(v);
    if (v < 269) {
      extended += static_cast<char>(v - 13);
      return 13;
    }
    extended += static_cast<char>((v - 269) >> 8);
    extended += static_cast<char>((v - 269) & 0xFF);
    return 14;
  };
  const unsigned delta = nibble(number - previous);
  const unsigned length = nibble(value.size());
  out += static_cast<char>((delta << 4) | length);
  out += extended;
  out += value;
  previous = number;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A CON request with an empty token and message ID 0; the sender writes the ID into bytes 2-3.
std::string encode_request(std::uint8_t code, std::string_view path,
                           std::optional<std::string_view> auth, std::string_view payload) {
  std::string out{static_cast<char>(0x40), static_cast<char>(code), '\0', '\0'};
  std::uint16_t previous = 0;
  for (const std::string& segment : split_path(path)) {
    append_option(out, previous, kUriPath, segment);
  }
  if (auth) append_option(out, previous, kAuthToken, *auth);
  if (!payload.empty()) {
    out += static_cast<char>(0xFF);
    out += payload;
  }
  return out;
}

struct Tally {
  std::uint64_t good = 0;
  std::uint64_t bad = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::vector<std::uint32_t> latencies_ns;  // good replies only
};

// One socket, its window and its thread's io_context. Every member is touched by that thread only.
class Flow {
 public:
  Flow(const Options& options, const std::vector<std::string>& requests, Clock::time_point start)
      : options_(options),
        requests_(requests),
        socket_(io_),
        ticker_(io_),
        measure_from_(start + to_duration(options.warmup)),
        measure_to_(measure_from_ + to_duration(options.seconds)),
        timeout_(std::chrono::milliseconds(options.timeout_ms)),
        sent_at_(std::size_t{1} << 16) {
    const udp::endpoint server(asio::ip::make_address(options.host), options.port);
    socket_.connect(server);
    tally_.latencies_ns.reserve(1U << 20);
  }

  void run() {
    for (int i = 0; i < options_.window; ++i) send_one(Clock::now());
    receive();
    tick();
    io_.run();
  }

  const Tally& tally() const { return tally_; }

 private:
  static Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  bool measuring(Clock::time_point t) const { return t >= measure_from_ && t < measure_to_; }

  void send_one(Clock::time_point now) {
    // An ID still in flight after the counter wrapped is skipped, not reused.
    while (sent_at_[next_id_] != Clock::time_point{}) ++next_id_;
    const std::uint16_t id = next_id_++;
    std::string& request = scratch_;
    request = requests_[sequence_++ % requests_.size()];
    request[2] = static_cast<char>(id >> 8);
    request[3] = static_cast<char>(id & 0xFF);
    boost::system::error_code ec;
    socket_.send(asio::buffer(request), 0, ec);
    sent_at_[id] = now;
    order_.emplace_back(id, now);
    ++in_flight_;
  }

  void receive() {
    socket_.async_receive(asio::buffer(buffer_),
                          [this](boost::system::error_code ec, std::size_t n) {
                            const Clock::time_point now = Clock::now();
                            if (!ec && n >= 4) on_reply(now, n);
                            if (finished(now)) {
                              io_.stop();
                              return;
                            }
                            receive();
                          });
  }

  void on_reply(Clock::time_point now, std::size_t n) {
    const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(buffer_[2]) << 8) |
                                               static_cast<std::uint8_t>(buffer_[3]));
    const Clock::time_point sent = sent_at_[id];
    if (sent == Clock::time_point{}) {
      if (measuring(now)) ++tally_.late;
      return;
    }
    sent_at_[id] = Clock::time_point{};
    --in_flight_;
    if (measuring(now)) {
      if (good_reply(n)) {
        ++tally_.good;
        tally_.latencies_ns.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count()));
      } else {
        ++tally_.bad;
      }
    }
    if (now < measure_to_) send_one(now);
  }

  bool good_reply(std::size_t n) const {
    const auto code = static_cast<std::uint8_t>(buffer_[1]);
    if (!options_.get_path.empty()) return code == kContent && n == options_.expect_bytes;
    return code == kCreated || code == kChanged;
  }

  bool finished(Clock::time_point now) const {
    return now >= measure_to_ && (in_flight_ == 0 || now >= measure_to_ + timeout_);
  }

  // Drops the requests whose reply is overdue and refills their slots.
  void tick() {
    ticker_.expires_after(kTick);
    ticker_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      while (!order_.empty()) {
        const auto [id, sent] = order_.front();
        if (sent_at_[id] == sent) {
          if (now - sent < timeout_) break;
          sent_at_[id] = Clock::time_point{};
          --in_flight_;
          if (measuring(sent + timeout_)) ++tally_.lost;
          if (now < measure_to_) send_one(now);
        }
        order_.pop_front();
      }
      if (finished(now)) {
        io_.stop();
        return;
      }
      tick();
    });
  }

  const Options& options_;
  const std::vector<std::string>& requests_;
  asio::io_context io_{1};
  udp::socket socket_;
  asio::steady_timer ticker_;
  const Clock::time_point measure_from_;
  const Clock::time_point measure_to_;
  const Clock::duration timeout_;
  std::vector<Clock::time_point> sent_at_;  // by message ID; empty when not in flight
  std::deque<std::pair<std::uint16_t, Clock::time_point>> order_;
  std::array<char, 2048> buffer_{};
  std::string scratch_;
  std::uint16_t next_id_ = 0;
  std::uint64_t sequence_ = 0;
  int in_flight_ = 0;
  Tally tally_;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const std::string value = argv[++i];
    if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--sockets") {
      o.sockets = std::stoi(value);
    } else if (name == "--window") {
      o.window = std::stoi(value);
    } else if (name == "--seconds") {
      o.seconds = std::stod(value);
    } else if (name == "--warmup") {
      o.warmup = std::stod(value);
    } else if (name == "--timeout-ms") {
      o.timeout_ms = std::stoi(value);
    } else if (name == "--label") {
      o.label = value;
    } else if (name == "--get") {
      o.get_path = value;
    } else if (name == "--expect-bytes") {
      o.expect_bytes = std::stoul(value);
    } else if (name == "--put") {
      o.put_prefix = value;
    } else if (name == "--worlds") {
      o.worlds = std::stoi(value);
    } else if (name == "--token") {
      o.token = value;
    } else if (name == "--bytes") {
      o.bytes = std::stoi(value);
    } else {
      usage(("unknown option " + std::string(name)).c_str());
    }
  }
  if (o.port == 0) usage("--port is required");
  if (o.get_path.empty() == o.put_prefix.empty()) usage("give one of --get and --put");
  if (o.sockets < 1 || o.window < 1 || o.worlds < 1 || o.bytes < 0 || o.seconds <= 0) {
    usage("--sockets, --window, --worlds and --seconds must be positive");
  }
  return o;
}

std::vector<std::string> build_requests(const Options& o) {
  std::vector<std::string> requests;
  if (!o.get_path.empty()) {
    requests.push_back(encode_request(kGet, o.get_path, std::nullopt, {}));
    return requests;
  }
  const std::string payload(static_cast<std::size_t>(o.bytes), 'p');
  for (int w = 0; w < o.worlds; ++w) {
    const std::string path = o.put_prefix + "/w" + std::to_string(w);
    requests.push_back(encode_request(kPut, path, o.token, payload));
  }
  return requests;
}

double percentile_us(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::vector<std::string> requests = build_requests(options);
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<Flow>> flows;
  flows.reserve(static_cast<std::size_t>(options.sockets));
  for (int i = 0; i < options.sockets; ++i) {
    flows.push_back(std::make_unique<Flow>(options, requests, start));
  }
  std::vector<std::thread> threads;
  threads.reserve(flows.size());
  for (auto& flow : flows) threads.emplace_back([&flow] { flow->run(); });
  for (std::thread& thread : threads) thread.join();

  Tally total;
  for (const auto& flow : flows) {
    const Tally& t = flow->tally();
    total.good += t.good;
    total.bad += t.bad;
    total.lost += t.lost;
    total.late += t.late;
    total.latencies_ns.insert(total.latencies_ns.end(), t.latencies_ns.begin(),
                              t.latencies_ns.end());
  }
  std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
  std::printf(
      "%s rate=%.0f req/s p50=%.1f us p99=%.1f us good=%llu bad=%llu lost=%llu late=%llu\n",
      options.label.c_str(), static_cast<double>(total.good) / options.seconds,
      percentile_us(total.latencies_ns, 0.50), percentile_us(total.latencies_ns, 0.99),
      static_cast<unsigned long long>(total.good), static_cast<unsigned long long>(total.bad),
      static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(total.late));
  return total.good > 0 ? 0 : 1;
}
