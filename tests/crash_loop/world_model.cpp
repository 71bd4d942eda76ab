/*
 * Judges what a restarted server shows for a world against what the crash loop's clients know of
 * it. apply and expected_status model one operation on a state. resolve compares an observed world
 * first with the acknowledged state, then with the state the in-flight request would leave, and
 * difference says what differs. settle then adopts the shown state and drops the in-flight
 * request. resolve_shared and settle_shared do the same for a world that all clients replace at
 * once, using audit-event counts and the order in which PUTs were acknowledged.
 */
#include "world_model.hpp"

namespace quarnel_core::crash_loop {

namespace {

// Bodies are cut to their first 24 bytes so findings stay short.
std::string describe(bool present, const std::string& body, std::uint64_t events) {
  if (!present) return "absent";
  return "body of " + std::to_string(body.size()) + " bytes starting \"" + body.substr(0, 24) +
         "\", " + std::to_string(events) + " events";
}

// Empty when `seen` shows `expected`; otherwise what differs.
std::string difference(const WorldState& expected, const ObservedWorld& seen) {
  // A presence or body mismatch reports both whole states rather than a single field.
  if (expected.present != seen.present || expected.body != seen.body) {
    return "expected " + describe(expected.present, expected.body, expected.events) + ", saw " +
           describe(seen.present, seen.body, seen.events.value_or(0));
  }
  if (!expected.present) return {};
  if (expected.content_type != seen.content_type) {
    return "content type \"" + seen.content_type + "\", expected \"" + expected.content_type + "\"";
  }
  // An empty expected ETag means it is not known, as after apply or a CoAP write, so any shown
  // ETag passes.
  if (!expected.etag.empty() && expected.etag != seen.etag) {
    return "ETag " + seen.etag + ", acknowledged " + expected.etag;
  }
  // An unverified count (nullopt) never equals a number, so a world whose chain was not verified
  // always differs here.
  if (seen.events != expected.events) {
    return std::to_string(seen.events.value_or(0)) + " audit events, expected " +
           std::to_string(expected.events);
  }
  return {};
}

}  // namespace

// A PUT on a world with 2 events leaves 3, and on an absent world leaves 1. A POST on an absent
// world changes nothing, which matches its 404. The ETag is cleared because the new one is not
// known here.
WorldState apply(const WorldState& before, const Operation& op) {
  WorldState after = before;
  switch (op.kind) {
    case OpKind::Put:
      after.present = true;
      after.body = op.body;
      after.content_type = op.content_type;
      after.events = before.present ? before.events + 1 : 1;
      after.etag.clear();
      break;
    case OpKind::Post:
      if (!before.present) break;
      after.body += op.body;
      after.events = before.events + 1;
      after.etag.clear();
      break;
    case OpKind::Delete:
      after = WorldState{};
      break;
  }
  return after;
}

unsigned expected_status(const WorldState& before, const Operation& op) {
  switch (op.kind) {
    case OpKind::Put:
      return before.present ? 200 : 201;
    case OpKind::Post:
      return before.present ? 200 : 404;
    case OpKind::Delete:
      return before.present ? 204 : 404;
  }
  return 0;
}

// Acknowledged is checked first, so a state that matches both counts as Acknowledged. A shown
// world is a phantom only when neither the acknowledged nor the landed state holds one. Every
// other mismatch is a loss, detailed against the acknowledged state.
Resolution resolve(const WorldRecord& record, const ObservedWorld& seen) {
  const std::string against_acknowledged = difference(record.acknowledged, seen);
  if (against_acknowledged.empty()) return {Verdict::Acknowledged, {}};
  if (record.in_flight) {
    const WorldState landed = apply(record.acknowledged, *record.in_flight);
    if (difference(landed, seen).empty()) return {Verdict::Landed, {}};
    if (seen.present && !landed.present && !record.acknowledged.present) {
      return {Verdict::Phantom, against_acknowledged};
    }
  } else if (seen.present && !record.acknowledged.present) {
    return {Verdict::Phantom, against_acknowledged};
  }
  return {Verdict::Lost, against_acknowledged};
}

// Adopts the shown state even when resolve judged it a loss, so later checks start from it. An
// unverified count is stored as 0.
void settle(WorldRecord& record, const ObservedWorld& seen) {
  record.in_flight.reset();
  if (!seen.present) {
    record.acknowledged = WorldState{};
    return;
  }
  record.acknowledged = {true, seen.body, seen.content_type, seen.etag, seen.events.value_or(0)};
}

Resolution resolve_shared(const SharedRecord& record, const ObservedWorld& seen) {
  std::uint64_t acknowledged = 0;
  for (const SharedPut& put : record.puts) acknowledged += put.acknowledged ? 1 : 0;
  const WorldState& settled = record.settled;
  if (!seen.present) {
    if (settled.present || acknowledged > 0) {
      return {Verdict::Lost, "absent after " + std::to_string(acknowledged) + " acknowledged PUTs"};
    }
    return {Verdict::Acknowledged, {}};
  }
  if (!settled.present && record.puts.empty()) return {Verdict::Phantom, "a body nobody sent"};
  // Each PUT adds one event, so the count must lie between base plus the acknowledged PUTs and
  // base plus all PUTs. For example, base 3 with three of four PUTs acknowledged allows 6 or 7.
  const std::uint64_t base = settled.present ? settled.events : 0;
  if (!seen.events || *seen.events < base + acknowledged ||
      *seen.events > base + record.puts.size()) {
    return {Verdict::Lost, std::to_string(seen.events.value_or(0)) + " audit events after " +
                               std::to_string(base) + " and " + std::to_string(acknowledged) +
                               " acknowledged of " + std::to_string(record.puts.size()) + " PUTs"};
  }
  if (settled.present && seen.body == settled.body) {
    if (acknowledged == 0) return {Verdict::Acknowledged, {}};
    return {Verdict::Lost,
            "shows the body of before " + std::to_string(acknowledged) + " acknowledged PUTs"};
  }
  // The first PUT with the shown body decides. An unanswered one may have landed last. An
  // acknowledged one is lost if another acknowledged PUT started after its answer, because that
  // one must have landed after it.
  for (const SharedPut& put : record.puts) {
    if (put.body != seen.body) continue;
    if (!put.acknowledged) return {Verdict::Landed, {}};
    for (const SharedPut& later : record.puts) {
      if (later.acknowledged && later.started > *put.acknowledged) {
        return {Verdict::Lost, "shows a body that a later acknowledged PUT replaced"};
      }
    }
    return {Verdict::Acknowledged, {}};
  }
  return {Verdict::Lost, "a body nobody sent"};
}

// The PUT list is emptied, and the shown state, or absence, becomes the base for the next check.
void settle_shared(SharedRecord& record, const ObservedWorld& seen) {
  record.puts.clear();
  record.settled = WorldState{};
  if (seen.present) {
    record.settled = {true, seen.body, seen.content_type, seen.etag, seen.events.value_or(0)};
  }
}

}  // namespace quarnel_core::crash_loop
