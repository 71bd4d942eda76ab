// The standard-error lines about stored worlds the server cannot use: one start-up warning per
// world that start-up left out because its database could not be looked at, and a line for each
// storage failure an engine operation reports while serving, at most one a second.
//
// It formats and writes through the `LineSink` it is given; it decides no answer and touches no
// database. The engine's storage failures reach it as the engine's structured events, through the
// process-wide event sink that a `StorageFailureReporting` holds for as long as it lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_types.hpp"
#include "events.hpp"
#include "server/line_rate.hpp"
#include "server/settings.hpp"

namespace quarnel_core::server {

// "  warning: world {world} left out: its database cannot be read ({error})\n" per world.
std::string unreadable_worlds_text(const std::vector<UnreadableWorld>& worlds);

// The line for one engine storage-error event; `held_back` counts the lines left out since the
// last one written.
std::string storage_failure_line(const Event& event, std::uint64_t held_back);

// "quarnel-core: {count} more storage failures since the last line\n": the count held back when
// no failure followed to carry it.
std::string held_back_storage_failures_line(std::uint64_t count);

// Writes a line for each engine storage-error event it is shown, at most one in any second; the
// events met in between are counted into the next line written, so that no client can flood
// standard error.
class StorageFailureLines {
 public:
  using Clock = LineRate::Clock;

  explicit StorageFailureLines(LineSink out) : out_(std::move(out)) {}

  // Every other event is ignored.
  void report(const Event& event, Clock::time_point now = Clock::now());

  // Writes the count held back since the last line, if any, once a second has passed since it, or
  // at once when `at_stop`, so that the last failures of a burst are reported too.
  void write_held_back(Clock::time_point now = Clock::now(), bool at_stop = false);

 private:
  LineSink out_;
  LineRate rate_;
};

// While it lives, the engine's events go to a `StorageFailureLines` writing to `out`: it takes
// the process-wide event sink when built and leaves none when destroyed.
class StorageFailureReporting {
 public:
  explicit StorageFailureReporting(LineSink out);
  ~StorageFailureReporting();
  StorageFailureReporting(const StorageFailureReporting&) = delete;
  StorageFailureReporting& operator=(const StorageFailureReporting&) = delete;

  // As `StorageFailureLines::write_held_back`, now.
  void write_held_back(bool at_stop = false) const;

 private:
  std::shared_ptr<StorageFailureLines> lines_;
};

}  // namespace quarnel_core::server
