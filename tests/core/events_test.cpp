/*
 * Checks that events reach a sink only while one is installed, and that a capturing sink keeps
 * each event's target and its named fields in the order they were given.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include "capture_events.hpp"

namespace quarnel_core {
namespace {

TEST(Events, NoSinkMeansNoDelivery) {
  EXPECT_FALSE(events_enabled());
  int delivered = 0;
  set_event_sink([&delivered](const Event&) { ++delivered; });
  EXPECT_TRUE(events_enabled());
  emit_event({"quarnel_core::engine_ops", EventLevel::Error, "kept", {}});
  // An empty function clears the sink, so events_enabled turns false and the second event is
  // dropped; the count stays at 1.
  set_event_sink({});
  EXPECT_FALSE(events_enabled());
  emit_event({"quarnel_core::engine_ops", EventLevel::Error, "dropped", {}});
  EXPECT_EQ(delivered, 1);
}

TEST(Events, CapturingSinkSeesFieldsInOrder) {
  test_support::CaptureEvents capture;
  EXPECT_TRUE(events_enabled());
  emit_event({"quarnel_core::read_cache",
              EventLevel::Warn,
              "m",
              {{"world", "home/a"}, {"mode", "tracked"}}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quarnel_core::read_cache");
  ASSERT_NE(events[0].field("mode"), nullptr);
  EXPECT_EQ(*events[0].field("mode"), "tracked");
  EXPECT_EQ(events[0].fields[0].name, "world");
  // Looking up a name the event does not carry gives null rather than failing.
  EXPECT_EQ(events[0].field("absent"), nullptr);
}

}  // namespace
}  // namespace quarnel_core
