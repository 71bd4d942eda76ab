// What the crash loop knows about each world: the state its last acknowledged write or delete
// left, and the one request that may still be in flight when the server was killed (each world has
// one client, so requests on a world never overlap). After a restart a world must show that state
// or the state the request in flight would have made, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarnel_core::crash_loop {

enum class OpKind { Put, Post, Delete };

struct WorldState {
  bool present = false;
  std::string body;
  std::string content_type;
  std::string etag;          // quoted, as the ETag header carries it; empty when not known
  std::uint64_t events = 0;  // events of the world's audit chain
};

struct Operation {
  OpKind kind = OpKind::Put;
  std::string body;          // the new body of a PUT, the appended bytes of a POST
  std::string content_type;  // PUT only
};

struct WorldRecord {
  WorldState acknowledged;
  std::optional<Operation> in_flight;
};

// The state `op` leaves behind when it runs on `before`.
WorldState apply(const WorldState& before, const Operation& op);

// The status the server must answer `op` with when it runs on `before`.
unsigned expected_status(const WorldState& before, const Operation& op);

// A world as a restarted server shows it; `events` is absent for a world it does not hold.
struct ObservedWorld {
  bool present = false;
  std::string body;
  std::string content_type;
  std::string etag;
  std::optional<std::uint64_t> events;
};

enum class Verdict {
  Acknowledged,  // the acknowledged state
  Landed,        // the state the request in flight would have made
  Lost,          // neither: an acknowledged write or delete is missing or altered
  Phantom,       // a world shown that no acknowledged or in-flight request made
};

struct Resolution {
  Verdict verdict = Verdict::Lost;
  std::string detail;  // what differed, for Lost and Phantom
};

Resolution resolve(const WorldRecord& record, const ObservedWorld& seen);

// The record after a resolution: the shown state becomes the acknowledged one.
void settle(WorldRecord& record, const ObservedWorld& seen);

// A world every client replaces at once. Which of two overlapping PUTs lands last is not known, but
// one that started after another was acknowledged must win over it.
struct SharedPut {
  std::string body;
  std::uint64_t started = 0;                  // a tick of one clock, before the request was sent
  std::optional<std::uint64_t> acknowledged;  // the tick after its answer arrived
};

struct SharedRecord {
  WorldState settled;  // as the last check saw it
  std::vector<SharedPut> puts;
};

Resolution resolve_shared(const SharedRecord& record, const ObservedWorld& seen);
void settle_shared(SharedRecord& record, const ObservedWorld& seen);

}  // namespace quarnel_core::crash_loop
