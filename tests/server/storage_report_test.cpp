#include "server/storage_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events.hpp"

namespace quarnel_core::server {
namespace {

using Clock = StorageFailureLines::Clock;
using std::chrono::milliseconds;

Event storage_error(std::string world) {
  return Event{"quarnel_core::engine_ops",
               EventLevel::Error,
               "engine storage error",
               {{"scope", "storage read"},
                {"operation", "read"},
                {"world", std::move(world)},
                {"sqlite_code", "12"},
                {"error", "unable to open database file"},
                {"system_error", "Permission denied"}}};
}

TEST(StorageReportTest, UnreadableWorldsGetOneWarningLineEach) {
  EXPECT_EQ(unreadable_worlds_text({}), "");
  EXPECT_EQ(unreadable_worlds_text(
                {{"home/a", std::make_error_code(std::errc::permission_denied)},
                 {"home/b", std::make_error_code(std::errc::too_many_symbolic_link_levels)}}),
            "  warning: world home/a left out: its database cannot be read (Permission denied)\n"
            "  warning: world home/b left out: its database cannot be read (Too many levels of "
            "symbolic links)\n");
  // A name decoded from a directory cannot start a line of its own.
  EXPECT_EQ(unreadable_worlds_text({{"home/a\nquarnel-core: x\x7f",
                                     std::make_error_code(std::errc::permission_denied)}}),
            "  warning: world home/a\\x0aquarnel-core: x\\x7f left out: its database cannot be "
            "read (Permission denied)\n");
}

TEST(StorageReportTest, LineNamesTheWorldTheOperationAndTheError) {
  EXPECT_EQ(storage_failure_line(storage_error("home/x"), 0),
            "quarnel-core: storage failure on world home/x (read): unable to open database file "
            "(Permission denied)\n");
  Event without_system_error = storage_error("home/x");
  without_system_error.fields.pop_back();
  EXPECT_EQ(storage_failure_line(without_system_error, 3),
            "quarnel-core: storage failure on world home/x (read): unable to open database "
            "file; 3 more storage failures since the last line\n");
}

TEST(StorageReportTest, AtMostOneLineASecondWithTheCountOfThoseHeldBack) {
  std::vector<std::string> written;
  StorageFailureLines lines([&written](std::string_view line) { written.emplace_back(line); });
  const Clock::time_point t0 = Clock::now();
  struct Step {
    milliseconds at;
    const char* world;
    const char* line;  // nullptr: held back
  };
  const Step steps[] = {
      {milliseconds(0), "home/a",
       "home/a (read): unable to open database file (Permission denied)"},
      {milliseconds(10), "home/b", nullptr},
      {milliseconds(999), "home/c", nullptr},
      {milliseconds(1000), "home/d",
       "home/d (read): unable to open database file (Permission denied); 2 more storage failures "
       "since the last line"},
      {milliseconds(5000), "home/e",
       "home/e (read): unable to open database file (Permission denied)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.world);
    const std::size_t before = written.size();
    lines.report(storage_error(step.world), t0 + step.at);
    if (step.line == nullptr) {
      EXPECT_EQ(written.size(), before);
    } else {
      ASSERT_EQ(written.size(), before + 1);
      EXPECT_EQ(written.back(),
                "quarnel-core: storage failure on world " + std::string(step.line) + "\n");
    }
  }
  // Events of other kinds write nothing and are not counted.
  lines.report(Event{"quarnel_core::read_cache", EventLevel::Warn, "other", {}}, t0);
  EXPECT_EQ(written.size(), 3u);
}

TEST(StorageReportTest, ReportingHoldsTheEventSinkWhileItLives) {
  std::vector<std::string> written;
  {
    const StorageFailureReporting reporting(
        [&written](std::string_view line) { written.emplace_back(line); });
    emit_event(storage_error("home/x"));
  }
  EXPECT_EQ(written.size(), 1u);
  EXPECT_FALSE(events_enabled());
  emit_event(storage_error("home/y"));
  EXPECT_EQ(written.size(), 1u);
}

TEST(StorageReportTest, HeldBackFailuresGetALineASecondLaterOrAtTheStop) {
  std::vector<std::string> written;
  StorageFailureLines lines([&written](std::string_view line) { written.emplace_back(line); });
  const Clock::time_point t0 = Clock::now();
  lines.write_held_back(t0, /*at_stop=*/true);
  EXPECT_TRUE(written.empty());  // nothing to report
  lines.report(storage_error("home/a"), t0);
  lines.report(storage_error("home/b"), t0 + milliseconds(10));
  lines.report(storage_error("home/c"), t0 + milliseconds(20));
  lines.write_held_back(t0 + milliseconds(999));
  ASSERT_EQ(written.size(), 1u);
  lines.write_held_back(t0 + milliseconds(1000));
  lines.write_held_back(t0 + milliseconds(2500));  // reported once only
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], "quarnel-core: 2 more storage failures since the last line\n");
  lines.report(storage_error("home/d"), t0 + milliseconds(1500));  // held back
  lines.write_held_back(t0 + milliseconds(1600), /*at_stop=*/true);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2], held_back_storage_failures_line(1));
}

}  // namespace
}  // namespace quarnel_core::server
