// The real binary serving requests before any world handler runs: the trace lines on standard
// error, the router's own 404, the body cap's 413 and the 400 of a path that is not UTF-8, each
// with its request id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// OPTIONS leaves no trace line but still draws request id 1, so the PATCH traced below is request
// 2.
TEST(Serving, TraceLinesGoToStandardError) {
  ServerProcess server(ServerProcess::Env{{"QUARNEL_TRACE_PIPELINE", "yes"}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // Text captured before the requests, so the slice taken below holds only the lines these two
  // requests produced.
  const std::string before = server.stderr_text();
  EXPECT_EQ(http_request(server.port(), "OPTIONS", "/tmp/x").status, 204u);
  EXPECT_EQ(http_request(server.port(), "PATCH", "/tmp/x").status, 405u);
  // A reader thread copies standard error through a pipe, so the response can arrive before its
  // trace lines do; waiting for the final Done line keeps the slice complete.
  ASSERT_TRUE(server.wait_for_stderr("Done           status=405")) << server.stderr_text();
  std::string trace = server.stderr_text().substr(before.size());
  // OPTIONS prints nothing; the PATCH is request 2.
  EXPECT_THAT(trace, ::testing::MatchesRegex(
                         "\\[req-2   \\+ *[0-9.]+ms\\] Received       PATCH tmp/x 0B\n"
                         "\\[req-2   \\+ *[0-9.]+ms\\] Authenticated  tier=Anon\n"
                         "\\[req-2   \\+ *[0-9.]+ms\\] PathValidated  world=tmp/x\n"
                         "\\[req-2   \\+ *[0-9.]+ms\\] Error          status=405 Method Not "
                         "Allowed reason=MethodNotAllowed\n"
                         "\\[req-2   \\+ *[0-9.]+ms\\] Done           status=405 Method Not "
                         "Allowed total=[0-9.]+ms\n"));
  // SIGINT is the orderly shutdown, and it exits with status 0.
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(Serving, AsteriskTargetIs404WithRequestIdOverCurl) {
  ServerProcess server({});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // curl sends the asterisk-form target `OPTIONS * HTTP/1.1`, and -i puts the status line and
  // headers into the output checked below.
  std::string out = run_curl(
      "-X OPTIONS --request-target '*' http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  // This is the first request on a fresh server, so its id is 1.
  EXPECT_THAT(out, HasSubstr("x-request-id: 1\r\n"));
  EXPECT_THAT(out, HasSubstr("vary: Authorization\r\n"));
  EXPECT_THAT(out, HasSubstr("x-content-type-options: nosniff\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\n"));
  // Everything after the blank line ending the headers is the body, and the router's 404 sends
  // none.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(Serving, BodyOneByteOverTheLimitIs413) {
  // A limit of 8 bytes against the 9-byte body "123456789" is exactly one byte over.
  ServerProcess server(ServerProcess::Env{{"QUARNEL_MAX_WORLD_BYTES", "8"}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  HttpResponse over = http_request(server.port(), "PUT", "/tmp/x", "123456789");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.headers["content-type"], "text/plain; charset=utf-8");
  // Ids start at 1 in each new server process.
  EXPECT_EQ(over.headers["x-request-id"], "1");
  // curl sends the body without waiting for an interim response at this size.
  std::string out =
      run_curl("-X PUT --data-binary 123456789 http://127.0.0.1:" + std::to_string(server.port()) +
               "/tmp/x");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  // The id counter carries over across connections and clients: the curl request is the second
  // one, so it gets id 2.
  EXPECT_THAT(out, HasSubstr("x-request-id: 2\r\n"));
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(Serving, InvalidUtf8PathIs400AndIdsCount) {
  ServerProcess server({});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // %FF decodes to the single byte 0xFF, which is never valid UTF-8.
  HttpResponse first = http_request(server.port(), "GET", "/%FF");
  EXPECT_EQ(first.status, 400u);
  EXPECT_EQ(first.body, "Invalid URL: Invalid UTF-8 in `world`");
  EXPECT_EQ(first.headers["x-request-id"], "1");
  // The rejected request still used up id 1, so the next request gets id 2.
  HttpResponse second = http_request(server.port(), "OPTIONS", "/any/world");
  EXPECT_EQ(second.status, 204u);
  EXPECT_EQ(second.headers["allow"], "GET, HEAD, PUT, POST, DELETE, OPTIONS");
  EXPECT_EQ(second.headers["x-request-id"], "2");
  HttpResponse third = http_request(server.port(), "GET", "/listen/%FF");
  // Under /listen/ the same bad byte is reported against the `pattern` segment, not `world`.
  EXPECT_EQ(third.body, "Invalid URL: Invalid UTF-8 in `pattern`");
  EXPECT_EQ(third.headers["x-request-id"], "3");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
