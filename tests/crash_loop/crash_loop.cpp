// Runs the real server under concurrent writes and deletes, kills it with SIGKILL at random
// instants, restarts it on the same data root and checks what the restarted server shows: it
// serves, every acknowledged write and delete is there, no world appears that nobody wrote, every
// chain verifies and the storage figures agree with the worlds on disk. Exits 1 on any fault and
// prints the seed that replays the run's operations, bodies and kill instants.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coap_client.hpp"
#include "server_check.hpp"
#include "server_process.hpp"
#include "write_channel.hpp"

namespace quarnel_core::crash_loop {
namespace {

namespace fs = std::filesystem;
using e2e::free_udp_port;
using e2e::ServerProcess;

// env() gives these tokens to each server, and the channels present them with their writes.
constexpr const char* kWriteToken = "crash-loop-writer";
constexpr const char* kApproveToken = "crash-loop-approver";
// A body above this is replaced, not appended to.
constexpr std::size_t kRepostLimit = std::size_t{256} * 1024;

struct Options {
  std::uint64_t seed = 0;
  int cycles = 20;
  // Checked before each cycle starts, so the last cycle can run past the limit.
  int max_seconds = 0;  // 0: no limit
  int clients = 4;
  int worlds_per_client = 12;
  // Zero is allowed; run_client then never sends a shared PUT.
  int shared_worlds = 3;
};

// Everything random in one run derives from the seed and the cycle.
std::mt19937_64 generator(std::uint64_t seed, std::uint64_t cycle, std::uint64_t stream) {
  // std::seed_seq keeps only 32 bits of each element, so the seed goes in as its low and high
  // halves. The stream keeps the cycle's own draws (stream 0) apart from each client's.
  std::seed_seq sequence{seed, seed >> 32, cycle, stream};
  return std::mt19937_64(sequence);
}

// Both ends are included, so pick(rng, 0, 9) == 0 holds one time in ten.
std::uint64_t pick(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
}

// A body no other request sends: its tag names the client, cycle and request.
std::string fresh_bytes(std::mt19937_64& rng, const std::string& tag, std::uint64_t max_filler) {
  // Three size tiers: rolls 0–69 keep the filler at most 256 bytes, 70–94 at most 4096 and 95–99
  // at most max_filler. Each tier is also capped by max_filler, so a POST never exceeds 2048
  // filler bytes.
  const std::uint64_t roll = pick(rng, 0, 99);
  std::uint64_t filler = pick(rng, 0, std::min<std::uint64_t>(max_filler, 256));
  if (roll >= 70) filler = pick(rng, 0, std::min<std::uint64_t>(max_filler, 4096));
  if (roll >= 95) filler = pick(rng, 0, max_filler);
  // The tag ends at the separator, so two bodies never match whatever filler follows, as in
  // "c1-y4-p0-n12|qk…".
  std::string bytes = tag + "|";
  bytes.reserve(bytes.size() + filler);
  for (std::uint64_t i = 0; i < filler; ++i) bytes += static_cast<char>('a' + pick(rng, 0, 25));
  return bytes;
}

Operation next_operation(std::mt19937_64& rng, const WorldState& state, const std::string& tag) {
  const std::uint64_t roll = pick(rng, 0, 99);
  Operation op;
  if (!state.present) {
    // A world the model holds absent still gets POST and DELETE, 7 rolls in 100 each;
    // expected_status then decides the answer they must get.
    op.kind = roll < 86 ? OpKind::Put : roll < 93 ? OpKind::Post : OpKind::Delete;
  } else {
    // For a present world the split is 40 PUT, 40 POST and 20 DELETE.
    op.kind = roll < 40 ? OpKind::Put : roll < 80 ? OpKind::Post : OpKind::Delete;
    // The switch to PUT keeps POST bodies from growing past the limit plus one more POST.
    if (op.kind == OpKind::Post && state.body.size() > kRepostLimit) op.kind = OpKind::Put;
  }
  if (op.kind == OpKind::Put) {
    static constexpr const char* kTypes[] = {"text/plain", kCoapTextType, kCoapBytesType,
                                             "application/x-crash-a", "application/x-crash-b"};
    // The content type is picked uniformly from the five.
    op.content_type = kTypes[pick(rng, 0, std::size(kTypes) - 1)];
    op.body = fresh_bytes(rng, tag, 65536);
  } else if (op.kind == OpKind::Post) {
    op.body = fresh_bytes(rng, tag, 2048);
  }
  return op;
}

// One client: the only sender to its worlds, so its model of them is exact but for the one
// request in flight when the server dies.
struct Client {
  int id = 0;
  // Moved out to check_server and back again by CrashLoop::models and restore between phases.
  Worlds worlds;
  // Only this client's thread writes these figures; total() sums them afterwards.
  Figures figures;
  // Counts deletes of worlds held present: attempted before sending, acknowledged after a non-404
  // answer. check_ledger turns these into bounds.
  LedgerBounds ledger;
};

struct RunContext {
  std::uint64_t seed = 0;
  int cycle = 0;
  // The phase also enters each tag and each client's stream, so bodies from the two phases never
  // repeat.
  int phase = 0;  // the clients run twice in a cycle that checks while serving
  // Non-owning; both channels live on run_cycle's stack for the cycle.
  std::vector<WriteChannel*> channels;
  std::mutex shared_mutex;
  SharedWorlds* shared = nullptr;  // guarded by shared_mutex
  // Each client reads this before each request and stops once its current request ends.
  std::atomic<bool> stop{false};
  // Set just before the kill, so a missing answer from then on is counted as in flight, not as a
  // fault.
  std::atomic<bool> killing{false};
  Findings* findings = nullptr;
};

std::uint64_t now_ticks() {
  // Ticks of the monotonic clock stamp when a shared PUT was sent and when it was acknowledged.
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void fault(Client& client, RunContext& run, const std::string& what) {
  ++client.figures.unexpected_answers;
  // Findings::add locks, so client threads may report at the same time.
  run.findings->add("cycle " + std::to_string(run.cycle) + ": " + what);
}

// A channel, among those that carry `op`, picked at random.
WriteChannel& pick_channel(std::mt19937_64& rng, const RunContext& run, const Operation& op) {
  // The pick is uniform among the channels whose carries() accepts the operation.
  std::vector<WriteChannel*> able;
  for (WriteChannel* channel : run.channels) {
    if (channel->carries(op)) able.push_back(channel);
  }
  return *able[pick(rng, 0, able.size() - 1)];
}

// Channels are told apart by name, and only "coap" feeds the CoAP counters.
bool over_coap(const WriteChannel& channel) { return std::string_view(channel.name()) == "coap"; }

void count_acknowledged_put(Client& client, const WriteChannel& channel) {
  ++client.figures.acknowledged_puts;
  if (over_coap(channel)) ++client.figures.acknowledged_coap_puts;
}

void count_in_flight(Client& client, const WriteChannel& channel) {
  ++client.figures.in_flight_at_kill;
  if (over_coap(channel)) ++client.figures.coap_in_flight_at_kill;
}

// One PUT to a world every client writes; false when the client must stop.
bool put_shared(Client& client, RunContext& run, std::mt19937_64& rng, const std::string& tag) {
  std::vector<std::string> names;
  // Names are read from the map, so operator[] below finds an existing record and never inserts
  // one.
  for (const auto& [world, record] : *run.shared) names.push_back(world);
  const std::string& world = names[pick(rng, 0, names.size() - 1)];
  // Every shared PUT uses the CoAP text type and at most 4096 filler bytes.
  const Operation op{OpKind::Put, fresh_bytes(rng, tag, 4096), kCoapTextType};
  std::size_t index = 0;
  bool existed = false;
  {
    std::lock_guard lock(run.shared_mutex);
    SharedRecord& record = (*run.shared)[world];
    existed = record.settled.present;
    // The world surely exists once it was seen present or any PUT to it was acknowledged.
    for (const SharedPut& put : record.puts) existed = existed || put.acknowledged.has_value();
    // An index rather than a reference, because other clients push to the same vector.
    index = record.puts.size();
    // The PUT is logged with its send time before it is sent, so a kill mid-request leaves it in
    // the record as a write that may have landed.
    record.puts.push_back({op.body, now_ticks(), std::nullopt});
  }
  WriteChannel& channel = pick_channel(rng, run, op);
  const WriteAnswer answer = channel.send(world, op);
  if (!answer.answered) {
    if (!run.killing.load()) fault(client, run, world + " got no answer from a serving server");
    count_in_flight(client, channel);
    return false;
  }
  // 200 is always accepted, because unacknowledged PUTs may have created the world. 201 is
  // accepted only when the world is not yet known to exist, so a 201 after another client's
  // acknowledged PUT is a fault.
  if (answer.status != 200 && (answer.status != 201 || existed)) {
    fault(client, run, world + " answered " + std::to_string(answer.status) + " to a PUT");
    return false;
  }
  std::lock_guard lock(run.shared_mutex);
  (*run.shared)[world].puts[index].acknowledged = now_ticks();
  count_acknowledged_put(client, channel);
  return true;
}

void run_client(Client& client, RunContext& run) {
  // For example, client 1 in phase 0 draws from stream 1001 and in phase 1 from stream 2001. Fewer
  // than 1000 clients keep these streams apart.
  auto rng = generator(
      run.seed, static_cast<std::uint64_t>(run.cycle),
      1000 * (1 + static_cast<std::uint64_t>(run.phase)) + static_cast<std::uint64_t>(client.id));
  std::vector<std::string> names;
  for (const auto& [world, record] : client.worlds) names.push_back(world);
  for (std::uint64_t n = 0; !run.stop.load(); ++n) {
    // Appended: g++ 12 -O3 reports a false -Wrestrict on "c" + std::to_string(...).
    std::string tag = "c";
    tag += std::to_string(client.id) + "-y" + std::to_string(run.cycle) + "-p" +
           std::to_string(run.phase) + "-n" + std::to_string(n);
    // When shared worlds exist, one request in eight is a PUT to one of them.
    if (!run.shared->empty() && pick(rng, 0, 7) == 0) {
      if (!put_shared(client, run, rng, tag)) return;
      continue;
    }
    const std::string& world = names[pick(rng, 0, names.size() - 1)];
    WorldRecord& record = client.worlds[world];
    const Operation op = next_operation(rng, record.acknowledged, tag);
    WriteChannel& channel = pick_channel(rng, run, op);
    // Recorded before sending, so after a kill the checker knows what may have landed.
    record.in_flight = op;
    // Counted before the answer, so a delete cut off by the kill still widens the ledger's upper
    // bound.
    if (op.kind == OpKind::Delete && record.acknowledged.present) ++client.ledger.attempted;
    const WriteAnswer answer = channel.send(world, op);
    if (!answer.answered) {
      if (!run.killing.load()) fault(client, run, world + " got no answer from a serving server");
      count_in_flight(client, channel);
      return;
    }
    const unsigned expected = expected_status(record.acknowledged, op);
    // Any other answer leaves the model unchanged and ends this client's phase.
    if (answer.status != expected) {
      fault(client, run,
            world + " answered " + std::to_string(answer.status) + ", expected " +
                std::to_string(expected));
      return;  // the request stays in flight: its effect is not known
    }
    // A 404 does not count as an acknowledged POST or DELETE.
    if (expected == 404) ++client.figures.not_found_answers;
    if (op.kind == OpKind::Put) count_acknowledged_put(client, channel);
    if (op.kind == OpKind::Post && expected != 404) ++client.figures.acknowledged_posts;
    if (op.kind == OpKind::Delete && expected != 404) {
      ++client.figures.acknowledged_deletes;
      ++client.ledger.acknowledged;
    }
    // The model advances only on the expected answer, and the etag is kept only while the world is
    // present.
    record.acknowledged = apply(record.acknowledged, op);
    if (record.acknowledged.present) record.acknowledged.etag = answer.etag;
    // Cleared last, once the operation's effect is part of the acknowledged state.
    record.in_flight.reset();
  }
}

class CrashLoop {
 public:
  CrashLoop(const Options& options, fs::path data_root)
      : options_(options), data_root_(std::move(data_root)) {
    for (int c = 0; c < options.clients; ++c) {
      Client client;
      client.id = c;
      for (int w = 0; w < options.worlds_per_client; ++w) {
        // operator[] inserts an empty record per world, for example home/crash/c0/w11 with the
        // default 12 worlds per client.
        client.worlds["home/crash/c" + std::to_string(c) + "/w" + std::to_string(w)];
      }
      clients_.push_back(std::move(client));
    }
    for (int w = 0; w < options.shared_worlds; ++w) {
      shared_["home/crash/shared/s" + std::to_string(w)];
    }
  }

  // Returns the figures of the whole run; faults are in `findings()`.
  Figures run() {
    const auto start = std::chrono::steady_clock::now();
    // The loop ends at the cycle count, at the time limit or at the first refused restart.
    for (int cycle = 0; cycle < options_.cycles; ++cycle) {
      if (options_.max_seconds > 0 &&
          std::chrono::steady_clock::now() - start > std::chrono::seconds(options_.max_seconds)) {
        break;
      }
      if (!run_cycle(cycle)) break;
      ++figures_.cycles;
    }
    // The final check runs even after a refused restart or the time limit.
    final_check();
    return total();
  }

  Findings& findings() { return findings_; }

 private:
  // Each call takes a fresh free UDP port, so every server, including one killed during start-up,
  // gets its own CoAP port.
  ServerProcess::Env env() const {
    return {{"QUARNEL_KEY", "crash-loop-audit-key-0123456789abcdef"},
            {"QUARNEL_DATA", data_root_.string()},
            {"QUARNEL_WRITE_TOKEN", kWriteToken},
            {"QUARNEL_APPROVE_TOKEN", kApproveToken},
            {"QUARNEL_COAP_PORT", std::to_string(free_udp_port())}};
  }

  std::vector<Worlds> models() {
    std::vector<Worlds> all;
    // check_server takes a vector of models, so the worlds move out in client order and restore
    // moves them back by the same index.
    for (Client& client : clients_) all.push_back(std::move(client.worlds));
    return all;
  }

  void restore(std::vector<Worlds>& all) {
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i].worlds = std::move(all[i]);
  }

  LedgerBounds ledger() const {
    LedgerBounds bounds;
    for (const Client& client : clients_) {
      bounds.acknowledged += client.ledger.acknowledged;
      bounds.attempted += client.ledger.attempted;
    }
    return bounds;
  }

  // Moves the clients' models, so it runs only while no client thread is running.
  void check(unsigned short port, const std::string& when) {
    std::vector<Worlds> all = models();
    check_server(port, all, shared_, ledger(), when, figures_, findings_);
    restore(all);
  }

  // A started server that serves, or nothing after recording the refusal.
  std::unique_ptr<ServerProcess> start(int cycle) {
    const auto started = std::chrono::steady_clock::now();
    auto server = std::make_unique<ServerProcess>(env());
    // Start-up counts as done when the server serves and the CoAP listening line has appeared on
    // standard error.
    if (server->wait_until_serving() && server->wait_for_stderr("scoap: listening on coap://")) {
      // Kept to time the next cycle's kill during start-up.
      last_start_up_ = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      return server;
    }
    ++figures_.refused_restarts;
    findings_.add("cycle " + std::to_string(cycle) + ": restart refused; its standard error:\n" +
                  server->stderr_text());
    // run_cycle then returns false and the loop ends.
    return nullptr;
  }

  bool run_cycle(int cycle) {
    auto rng = generator(options_.seed, static_cast<std::uint64_t>(cycle), 0);
    const std::string when = "cycle " + std::to_string(cycle);
    // One cycle in ten first starts a server and kills it during start-up.
    if (pick(rng, 0, 9) == 0) {
      // Killed while it verifies the chains and before it serves: the next start must not care.
      // Timed by the last start, which grows with the worlds and their chains.
      const auto last = static_cast<std::uint64_t>(last_start_up_.count());
      ServerProcess early(env());
      // Sleeps 0 to 1.25 times the last start-up, so with 400 ms the sleep is up to 500 ms.
      // Leaving the block destroys early, which kills it.
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng, 0, last + last / 4)));
      ++figures_.kills_during_start_up;
    }
    auto server = start(cycle);
    if (!server) return false;
    // Every cycle first checks what survived the previous kill.
    check(server->port(), when + " after restart");

    HttpWriteChannel http(server->port(), kWriteToken, kApproveToken);
    // Read from this server's own environment, because calling env() again would pick another
    // port.
    const auto coap_port =
        static_cast<unsigned short>(std::stoul(server->env().at("QUARNEL_COAP_PORT")));
    CoapWriteChannel coap(coap_port, kWriteToken);
    RunContext run;
    run.seed = options_.seed;
    run.cycle = cycle;
    run.channels = {&http, &coap};
    run.shared = &shared_;
    run.findings = &findings_;
    // One cycle in four first runs the clients without a kill and checks the live server.
    if (pick(rng, 0, 3) == 0) {
      // The counters kept while serving must agree with the disk as well as those of start-up.
      run_clients(run, std::chrono::milliseconds(pick(rng, 20, 300)), nullptr);
      check(server->port(), when + " while serving");
      // Re-armed after the first run_clients set it.
      run.stop = false;
      ++run.phase;  // fresh bodies: a body must never come back
    }
    // The clients run 5 to 400 ms before the kill.
    run_clients(run, std::chrono::milliseconds(pick(rng, 5, 400)), &server);
    ++figures_.kills_while_serving;
    return true;
  }

  // Runs every client for `duration`, then stops them: by killing `server` when one is given,
  // else by letting each finish its request.
  void run_clients(RunContext& run, std::chrono::milliseconds duration,
                   std::unique_ptr<ServerProcess>* server) {
    std::vector<std::thread> threads;
    threads.reserve(clients_.size());
    for (Client& client : clients_) {
      // Captures by reference; both outlive the threads, which are joined below.
      auto body = [&client, &run] { run_client(client, run); };
      threads.emplace_back(body);
    }
    std::this_thread::sleep_for(duration);
    if (server != nullptr) {
      // Standard error is scanned before the kill ends the process.
      report_sanitizer_findings(**server, "cycle " + std::to_string(run.cycle));
      // Set before the kill, so clients that lose their answer do not report a fault.
      run.killing = true;
      server->reset();  // SIGKILL
    }
    // Without a kill, each client ends after its current request.
    run.stop = true;
    for (auto& thread : threads) thread.join();
  }

  // A sanitizer build's server reports what it found on standard error and goes on serving.
  void report_sanitizer_findings(ServerProcess& server, const std::string& when) {
    const std::string text = server.stderr_text();
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
      // Only the first mark found is reported, together with the whole standard error.
      if (text.find(mark) == std::string::npos) continue;
      ++figures_.sanitizer_reports;
      std::string line = when;
      line.append(": the server reported \"").append(mark).append("\"; its standard error:\n");
      findings_.add(line.append(text));
      return;
    }
  }

  void final_check() {
    // Uses the cycle count, one past the last cycle, as its index in findings.
    auto server = start(options_.cycles);
    if (!server) return;
    check(server->port(), "final start");
    report_sanitizer_findings(*server, "final start");
    // The last server must also exit with status 0 after SIGINT.
    if (server->interrupt_and_wait() != 0) {
      ++figures_.unexpected_answers;
      findings_.add("final start: the server did not exit 0 after SIGINT");
    }
  }

  Figures total() const {
    Figures all = figures_;
    // Loop-level figures such as kills and refused restarts, plus each client's write counts.
    for (const Client& client : clients_) all.add(client.figures);
    return all;
  }

  Options options_;
  fs::path data_root_;
  std::vector<Client> clients_;
  SharedWorlds shared_;
  // Used for the first start-up kill, before any start has been measured: that kill then waits up
  // to 50 ms.
  std::chrono::milliseconds last_start_up_{40};
  Figures figures_;
  Findings findings_;
};

const char* usage() {
  return "usage: crash_loop [--seed N] [--cycles N] [--max-seconds N] [--clients N] "
         "[--worlds-per-client N] [--shared-worlds N]\n";
}

bool parse_options(int argc, char** argv, Options& options) {
  options.seed = std::random_device{}();
  // Two random_device draws make the default seed; --seed replaces it.
  options.seed = (options.seed << 32) ^ std::random_device{}();
  // Arguments come in name–value pairs, and each value must be a whole decimal number, so
  // "--cycles 5x" is refused.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') return false;
    if (name == "--seed") {
      options.seed = value;
    } else if (name == "--cycles") {
      options.cycles = static_cast<int>(value);
    } else if (name == "--max-seconds") {
      options.max_seconds = static_cast<int>(value);
    } else if (name == "--clients" && value > 0) {
      options.clients = static_cast<int>(value);
    } else if (name == "--worlds-per-client" && value > 0) {
      options.worlds_per_client = static_cast<int>(value);
    } else if (name == "--shared-worlds") {
      options.shared_worlds = static_cast<int>(value);
    } else {
      return false;
    }
  }
  // An even argc means a trailing name with no value.
  return argc % 2 == 1;
}

int run_main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << usage();
    return 2;
  }
  // Printed before the run, so it is on hand even if the run never finishes. --max-seconds is left
  // out of it.
  const std::string replay = "crash_loop --seed " + std::to_string(options.seed) + " --cycles " +
                             std::to_string(options.cycles) + " --clients " +
                             std::to_string(options.clients) + " --worlds-per-client " +
                             std::to_string(options.worlds_per_client) + " --shared-worlds " +
                             std::to_string(options.shared_worlds);
  std::cout << "crash_loop: seed " << options.seed << " (replay: " << replay << ")" << std::endl;

  // mkdtemp replaces the XXXXXX in place, so pattern then names the real directory.
  std::string pattern = (fs::temp_directory_path() / "crash-loop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "crash_loop: cannot make a temporary directory\n";
    return 2;
  }
  const fs::path work = pattern;
  CrashLoop loop(options, work / "data");
  const auto started = std::chrono::steady_clock::now();
  const Figures figures = loop.run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << figures.text() << "took " << static_cast<int>(took.count()) << " s\n";
  const std::vector<std::string> faults = loop.findings().lines();
  // A pass needs both no findings and no fault figures, and only then is the data root removed.
  if (faults.empty() && figures.faults() == 0) {
    fs::remove_all(work);
    std::cout << "crash_loop: passed" << std::endl;
    return 0;
  }
  for (const std::string& fault : faults) std::cout << "FAULT " << fault << "\n";
  std::cout << "crash_loop: FAILED; data root kept in " << work.string()
            << "; the operations, bodies and kill instants replay with: " << replay << std::endl;
  return 1;
}

}  // namespace
}  // namespace quarnel_core::crash_loop

int main(int argc, char** argv) { return quarnel_core::crash_loop::run_main(argc, argv); }
