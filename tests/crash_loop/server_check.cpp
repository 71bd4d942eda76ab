/*
 * Compares a running server with the clients' models of what it should hold. For each client world
 * and each shared world, a GET and, when present, a chain verify produce an observation. That
 * observation is resolved against the record, judged into a verdict and then settled into the
 * record. After all worlds, the /proc listing, du and df reports are checked against the settled
 * models, and the delete ledger's event count against the delete bounds. Faults go both to a
 * counter in Figures and to a line in Findings, and Findings locks so client threads and the
 * checker may add at once.
 */
#include "server_check.hpp"

#include <charconv>
#include <set>
#include <sstream>
#include <string_view>

#include "http_client.hpp"
#include "write_channel.hpp"

namespace quarnel_core::crash_loop {

namespace {

std::optional<HttpAnswer> get(unsigned short port, const std::string& target) {
  // Every read goes through http_call with kAnswerWait as its wait limit.
  return http_call(port, {"GET", target, {}, {}}, kAnswerWait);
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a whole unsigned decimal counts; an empty or partly numeric field, such as "12k", gives
  // nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::vector<std::string>> tab_lines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream fields_in(line);
    // Fields split on tabs only, so "a\tb" gives {"a", "b"}.
    for (std::string field; std::getline(fields_in, field, '\t');) fields.push_back(field);
    lines.push_back(std::move(fields));
  }
  return lines;
}

class Checker {
 public:
  // Holds references, so when, figures and findings must outlive the checker; check_server keeps
  // all of them alive for its whole run.
  Checker(unsigned short port, const std::string& when, Figures& figures, Findings& findings)
      : port_(port), when_(when), figures_(figures), findings_(findings) {}

  void fault(std::uint64_t& counter, const std::string& what) {
    ++counter;
    findings_.add(when_ + ": " + what);
  }

  // The chain's event count, or nothing after reporting why it is not known.
  std::optional<std::uint64_t> verified_events(const std::string& world) {
    // A chain counts as verified only on a 200 answer whose x-audit-valid header is exactly
    // "true".
    const auto audit = get(port_, "/proc/audit/" + world + "/verify");
    if (!audit || audit->status != 200 || audit->header("x-audit-valid") != "true") {
      fault(figures_.chain_failures,
            world + ": chain does not verify (" +
                (audit ? std::to_string(audit->status) +
                             " x-audit-valid=" + audit->header("x-audit-valid") + " break at " +
                             audit->header("x-audit-break-at")
                       : std::string("no answer")) +
                ")");
      return std::nullopt;
    }
    // The event count comes from x-audit-events and is nothing if that header is not a plain
    // number.
    return number(audit->header("x-audit-events"));
  }

  std::optional<ObservedWorld> observe(const std::string& world) {
    const auto read = get(port_, "/" + world);
    // Only 200 and 404 are expected from a GET; anything else leaves the record unsettled, because
    // check_world returns before settle.
    if (!read || (read->status != 200 && read->status != 404)) {
      fault(figures_.unexpected_answers,
            "GET /" + world + " answered " + (read ? std::to_string(read->status) : "nothing"));
      return std::nullopt;
    }
    ObservedWorld seen;
    // A 404 gives an absent world with no body, type, etag or events.
    if (read->status == 404) return seen;
    seen.present = true;
    seen.body = read->body;
    seen.content_type = read->header("content-type");
    seen.etag = read->header("etag");
    // Only present worlds have their chains verified.
    seen.events = verified_events(world);
    return seen;
  }

  void check_world(const std::string& world, WorldRecord& record) {
    const std::optional<ObservedWorld> seen = observe(world);
    if (!seen) return;
    // Judged before settle, since settle updates the record from what was just seen.
    judge(world, resolve(record, *seen));
    settle(record, *seen);
  }

  void check_shared_world(const std::string& world, SharedRecord& record) {
    const std::optional<ObservedWorld> seen = observe(world);
    if (!seen) return;
    judge(world, resolve_shared(record, *seen));
    settle_shared(record, *seen);
  }

  void judge(const std::string& world, const Resolution& resolution) {
    switch (resolution.verdict) {
      case Verdict::Acknowledged:
        break;
      // An in-flight request that reached the server is counted but is not a fault.
      case Verdict::Landed:
        ++figures_.landed;
        break;
      case Verdict::Lost:
        fault(figures_.losses, world + ": acknowledged state lost: " + resolution.detail);
        break;
      case Verdict::Phantom:
        fault(figures_.phantoms,
              world + ": present, though never written or deleted since: " + resolution.detail);
        break;
    }
  }

  void check_listing(const std::vector<Worlds>& clients, const SharedWorlds& shared,
                     const LedgerBounds& ledger) {
    const auto listing = get(port_, "/proc/worlds");
    const auto du = get(port_, "/proc/du");
    const auto df = get(port_, "/proc/df");
    if (!listing || !du || !df || listing->status != 200 || du->status != 200 ||
        df->status != 200) {
      fault(figures_.unexpected_answers, "a /proc report did not answer 200");
      return;
    }
    std::map<std::string, std::uint64_t> expected;
    for (const Worlds& worlds : clients) {
      for (const auto& [world, record] : worlds) {
        // Runs after every client and shared world has been settled, so these sizes come from the
        // settled records.
        if (record.acknowledged.present) expected[world] = record.acknowledged.body.size();
      }
    }
    for (const auto& [world, record] : shared) {
      if (record.settled.present) expected[world] = record.settled.body.size();
    }
    std::set<std::string> listed;
    // The first tab field of each line is the world name; an empty line adds "".
    for (const auto& line : tab_lines(listing->body)) listed.insert(line.empty() ? "" : line[0]);
    // The ledger world is taken out of the listing and judged by the delete bounds alone. For
    // example, with 3 deletes attempted and none acknowledged, it may be listed or not.
    const bool ledger_listed = listed.erase(kLedgerWorld) > 0;
    if (ledger.acknowledged > 0 && !ledger_listed) {
      fault(figures_.losses, std::string(kLedgerWorld) + " is not listed");
    }
    if (ledger.attempted == 0 && ledger_listed) {
      fault(figures_.phantoms, std::string(kLedgerWorld) + " listed before any delete");
    }
    for (const std::string& world : listed) {
      // Any other listed world needs a present record.
      if (!expected.count(world)) fault(figures_.phantoms, world + " listed but not written");
    }
    for (const auto& [world, bytes] : expected) {
      if (!listed.count(world)) fault(figures_.losses, world + " missing from /proc/worlds");
    }
    check_sizes(expected, du->body, df->body);
  }

  void check_sizes(const std::map<std::string, std::uint64_t>& expected, const std::string& du,
                   const std::string& df) {
    std::uint64_t du_total = 0;
    std::size_t du_worlds = 0;
    for (const auto& fields : tab_lines(du)) {
      // A du line must be exactly a name and a byte count.
      const auto bytes = fields.size() == 2 ? number(fields[1]) : std::nullopt;
      if (!bytes) {
        fault(figures_.figure_mismatches, "malformed /proc/du line");
        continue;
      }
      du_total += *bytes;
      // The ledger's bytes count towards the total but not towards the number of worlds.
      if (fields[0] == kLedgerWorld) continue;
      ++du_worlds;
      auto it = expected.find(fields[0]);
      // Worlds missing from the expectation are not size-checked here; check_listing already
      // reported them.
      if (it != expected.end() && it->second != *bytes) {
        fault(figures_.figure_mismatches, "/proc/du gives " + fields[0] + " " +
                                              std::to_string(*bytes) + " bytes, its body has " +
                                              std::to_string(it->second));
      }
    }
    if (du_worlds != expected.size()) {
      fault(figures_.figure_mismatches, "/proc/du lists " + std::to_string(du_worlds) +
                                            " worlds, expected " + std::to_string(expected.size()));
    }
    std::optional<std::uint64_t> storage_used;
    std::optional<std::uint64_t> worlds;
    for (const auto& fields : tab_lines(df)) {
      // Only four-field df lines are read, and the "storage" and "worlds" rows give their value in
      // the second field.
      if (fields.size() != 4) continue;
      if (fields[0] == "storage") storage_used = number(fields[1]);
      if (fields[0] == "worlds") worlds = number(fields[1]);
    }
    // An absent row stays nothing and so never equals a count. For example, worlds of 10 and 20
    // bytes plus a 50-byte ledger need storage 80 and worlds 2.
    if (storage_used != du_total || worlds != expected.size()) {
      fault(figures_.figure_mismatches,
            "/proc/df gives storage " + std::to_string(storage_used.value_or(0)) + " and worlds " +
                std::to_string(worlds.value_or(0)) + "; the worlds on disk hold " +
                std::to_string(du_total) + " bytes in " + std::to_string(expected.size()) +
                " worlds");
    }
  }

  void check_ledger(const LedgerBounds& ledger) {
    // With no delete ever attempted there is nothing to bound.
    if (ledger.attempted == 0) return;
    const auto read = get(port_, std::string("/") + kLedgerWorld);
    // A missing ledger is a loss only once a delete was acknowledged.
    if (!read || read->status == 404) {
      if (ledger.acknowledged > 0) fault(figures_.losses, "the delete ledger is gone");
      return;
    }
    const std::optional<std::uint64_t> events = verified_events(kLedgerWorld);
    // Each delete adds two events to the ledger chain, so with 3 acknowledged and 5 attempted the
    // count must lie between 6 and 10. A chain that does not verify was already reported by
    // verified_events.
    if (events && (*events < 2 * ledger.acknowledged || *events > 2 * ledger.attempted)) {
      fault(figures_.losses, "the delete ledger holds " + std::to_string(*events) + " events for " +
                                 std::to_string(ledger.acknowledged) + " acknowledged and " +
                                 std::to_string(ledger.attempted) + " attempted deletes");
    }
  }

 private:
  unsigned short port_;
  const std::string& when_;
  Figures& figures_;
  Findings& findings_;
};

}  // namespace

void Figures::add(const Figures& other) {
  cycles += other.cycles;
  kills_while_serving += other.kills_while_serving;
  kills_during_start_up += other.kills_during_start_up;
  acknowledged_puts += other.acknowledged_puts;
  acknowledged_coap_puts += other.acknowledged_coap_puts;
  acknowledged_posts += other.acknowledged_posts;
  acknowledged_deletes += other.acknowledged_deletes;
  not_found_answers += other.not_found_answers;
  in_flight_at_kill += other.in_flight_at_kill;
  coap_in_flight_at_kill += other.coap_in_flight_at_kill;
  landed += other.landed;
  losses += other.losses;
  phantoms += other.phantoms;
  refused_restarts += other.refused_restarts;
  chain_failures += other.chain_failures;
  figure_mismatches += other.figure_mismatches;
  unexpected_answers += other.unexpected_answers;
  sanitizer_reports += other.sanitizer_reports;
}

std::uint64_t Figures::faults() const {
  // Only these counters fail a run; landed, in-flight and 404 counts describe the run without
  // failing it.
  return losses + phantoms + refused_restarts + chain_failures + figure_mismatches +
         unexpected_answers + sanitizer_reports;
}

std::string Figures::text() const {
  std::ostringstream out;
  out << "cycles " << cycles << " (kills while serving " << kills_while_serving
      << ", during start-up " << kills_during_start_up << ")\n"
      << "acknowledged writes " << acknowledged_puts + acknowledged_posts << " (PUT "
      << acknowledged_puts << " of which CoAP " << acknowledged_coap_puts << ", POST "
      << acknowledged_posts << "), acknowledged deletes " << acknowledged_deletes
      << ", 404 answers " << not_found_answers << "\n"
      << "in flight at a kill " << in_flight_at_kill << " of which CoAP " << coap_in_flight_at_kill
      << " (landed " << landed << ")\n"
      << "losses " << losses << ", refused restarts " << refused_restarts << ", phantom worlds "
      << phantoms << ", broken chains " << chain_failures << ", /proc mismatches "
      << figure_mismatches << ", unexpected answers " << unexpected_answers
      << ", sanitizer reports " << sanitizer_reports << "\n";
  return out.str();
}

void Findings::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

// Returns a copy taken under the lock.
std::vector<std::string> Findings::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void check_server(unsigned short port, std::vector<Worlds>& clients, SharedWorlds& shared,
                  const LedgerBounds& ledger, const std::string& when, Figures& figures,
                  Findings& findings) {
  Checker checker(port, when, figures, findings);
  // Order matters: worlds are settled first, so the listing and size checks see the settled
  // models.
  for (Worlds& worlds : clients) {
    for (auto& [world, record] : worlds) checker.check_world(world, record);
  }
  for (auto& [world, record] : shared) checker.check_shared_world(world, record);
  checker.check_listing(clients, shared, ledger);
  checker.check_ledger(ledger);
}

}  // namespace quarnel_core::crash_loop
