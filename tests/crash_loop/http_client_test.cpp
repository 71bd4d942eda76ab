// The crash loop's client must not take a cut-off answer for a whole one.
#include "http_client.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::crash_loop {
namespace {

TEST(HttpAnswerParse, ReadsStatusHeadersAndBody) {
  const auto answer =
      parse_http_answer("HTTP/1.1 201 Created\r\nETag: \"hmac-ab\"\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->header("etag"), "\"hmac-ab\"");
  EXPECT_EQ(answer->body, "ok");
}

TEST(HttpAnswerParse, RefusesIncompleteAnswers) {
  for (const char* bytes : {"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "garbage\r\n\r\n",
                            "HTTP/1.1 2x0 OK\r\n\r\n"}) {
    EXPECT_FALSE(parse_http_answer(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace quarnel_core::crash_loop
