#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/coap/lines.hpp"

namespace quarnel_core::server {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
LineRate::Clock::time_point g_now{};
LineRate::Clock::time_point test_now() { return g_now; }

TEST(CoapLines, EachKindWritesALineASecondAndCountsTheRest) {
  const struct {
    CoapLineKind kind;
    const char* line;  // as a datagram of the kind sets it off
    const char* one;   // the held-back line for a count of 1
    const char* two;   // and for 2
  } kinds[] = {
      {CoapLineKind::BadPacket, "scoap: bad packet from 10.0.0.1:5683: short header\n",
       "scoap: 1 more bad packet since the last line\n",
       "scoap: 2 more bad packets since the last line\n"},
      {CoapLineKind::NonRequest, "scoap: ignoring non-request from 10.0.0.1:5683: ACK message\n",
       "scoap: 1 more non-request ignored since the last line\n",
       "scoap: 2 more non-requests ignored since the last line\n"},
      {CoapLineKind::Oversized,
       "scoap: oversized datagram from 10.0.0.1:5683: more than 1152 bytes\n",
       "scoap: 1 more oversized datagram since the last line\n",
       "scoap: 2 more oversized datagrams since the last line\n"},
      {CoapLineKind::InFlightLimit,
       "scoap: rejecting datagram from 10.0.0.1:5683: in-flight limit reached\n",
       "scoap: 1 more datagram rejected at the in-flight limit since the last line\n",
       "scoap: 2 more datagrams rejected at the in-flight limit since the last line\n"},
      {CoapLineKind::SendFailure, "scoap: send_to 10.0.0.1:5683: Network is unreachable\n",
       "scoap: 1 more failed send since the last line\n",
       "scoap: 2 more failed sends since the last line\n"},
      {CoapLineKind::ReceiveFailure, "scoap: recv_from: Cannot allocate memory\n",
       "scoap: 1 more failed receive since the last line\n",
       "scoap: 2 more failed receives since the last line\n"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.line);
    std::vector<std::string> written;
    int made = 0;
    auto make = [&made, &k] {
      ++made;
      return std::string(k.line);
    };
    {
      CoapLines lines([&written](std::string_view line) { written.emplace_back(line); }, &test_now);
      g_now = LineRate::Clock::time_point(100s);
      for (int i = 0; i < 1000; ++i) lines.write(k.kind, make);  // a flood in one second
      EXPECT_EQ(written, std::vector<std::string>{k.line});
      EXPECT_EQ(made, 1);  // a held-back line is never built
      lines.write_held_back();
      g_now += 999ms;
      lines.write_held_back();
      EXPECT_EQ(written.size(), 1u);
      g_now += 1ms;
      lines.write_held_back();  // the second has passed: the count goes out on its own
      lines.write_held_back();  // and once only
      ASSERT_EQ(written.size(), 2u);
      EXPECT_EQ(written[1], CoapLines::held_back_line(k.kind, 999));

      // Two held back (the count's own line counts as the second's line), then a line of the
      // kind carries their count.
      lines.write(k.kind, make);
      lines.write(k.kind, make);
      g_now += 1s;
      lines.write(k.kind, make);
      ASSERT_EQ(written.size(), 3u);
      // The line without its newline, then "; 2 more ... since the last line\n".
      const std::string_view line(k.line);
      const std::string_view count = std::string_view(k.two).substr(std::strlen("scoap: "));
      EXPECT_EQ(written[2],
                std::string(line.substr(0, line.size() - 1)) + "; " + std::string(count));
      lines.write(k.kind, make);  // held back; the destruction writes it as at the stop
      EXPECT_EQ(written.size(), 3u);
    }
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[3], k.one);
    EXPECT_EQ(CoapLines::held_back_line(k.kind, 2), k.two);
  }
}

TEST(CoapLines, KindsAreCountedApartAndPlainLinesAreNeverHeldBack) {
  std::vector<std::string> written;
  CoapLines lines([&written](std::string_view line) { written.emplace_back(line); }, &test_now);
  g_now = LineRate::Clock::time_point(100s);
  lines.write(CoapLineKind::BadPacket, [] { return std::string("scoap: bad packet\n"); });
  lines.write(CoapLineKind::Oversized, [] { return std::string("scoap: oversized\n"); });
  lines.write(CoapLineKind::BadPacket, [] { return std::string("scoap: bad packet\n"); });
  lines.write("scoap: shutdown signal received\n");
  lines.write("scoap: shutdown signal received\n");
  lines.write_held_back(/*at_stop=*/true);
  EXPECT_EQ(written, (std::vector<std::string>{"scoap: bad packet\n", "scoap: oversized\n",
                                               "scoap: shutdown signal received\n",
                                               "scoap: shutdown signal received\n",
                                               "scoap: 1 more bad packet since the last line\n"}));
}

}  // namespace
}  // namespace quarnel_core::server
