// The world handlers through the real binary: PUT and GET over HTTP with curl, conditional and
// ranged reads, and a world that survives a restart with the same body and entity tag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Both bearer tokens the server reads from its environment; tests copy this map and add their own
// variables before starting a server.
const ServerProcess::Env kTokens = {{"QUARNEL_WRITE_TOKEN", "writer"},
                                    {"QUARNEL_APPROVE_TOKEN", "approver"}};

// curl's output with every letter lowered, so header names compare without regard to case.
std::string curl_lowered(const std::string& args) {
  std::string out = run_curl(args);
  // Casting to unsigned char keeps std::tolower defined for bytes above 127, which would be
  // negative as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string url(const ServerProcess& server, const std::string& path) {
  // Builds a loopback URL on the port the spawned server reports; `path` must start with a slash.
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(WorldHttp, CurlPutThenGet) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const std::string put = curl_lowered(
      "-X PUT -H 'Authorization: Bearer writer' -H 'Content-Type: "
      "text/plain' --data-binary 'hello world' " +
      url(server, "/notes/a"));
  // The assertions read the status line and headers from curl's lowered output, so the expected
  // text is all lowercase.
  EXPECT_THAT(put, HasSubstr("http/1.1 201 created\r\n"));
  // The PUT went to /notes/a, but Location places it under /home, which is why the GET below uses
  // /home/notes/a.
  EXPECT_THAT(put, HasSubstr("location: /home/notes/a\r\n"));
  // MatchesRegex must match the whole output and . does not cross line breaks, so (.|\r|\n)*
  // surrounds the quoted hmac- tag of 64 lowercase hex digits.
  EXPECT_THAT(put, MatchesRegex("(.|\r|\n)*etag: \"hmac-[0-9a-f]{64}\"\r\n(.|\r|\n)*"));

  const std::string get = curl_lowered(url(server, "/home/notes/a"));
  EXPECT_THAT(get, HasSubstr("http/1.1 200 ok\r\n"));
  EXPECT_THAT(get, HasSubstr("content-type: text/plain\r\n"));
  EXPECT_THAT(get, HasSubstr("link: </listen/home/notes/a>; rel=\"monitor\"\r\n"));
  // The blank line closes the headers, so this checks that the body starts with the stored text.
  EXPECT_THAT(get, HasSubstr("\r\n\r\nhello world"));

  // Basic credentials with any user name and the write token as password are accepted; overwriting
  // an existing resource answers 200, not 201.
  const std::string basic =
      curl_lowered("-X PUT -u 'anyone:writer' --data-binary 'x' " + url(server, "/home/notes/a"));
  EXPECT_THAT(basic, HasSubstr("http/1.1 200 ok\r\n"));
  const std::string anonymous = curl_lowered("-X PUT --data-binary 'x' " + url(server, "/home/b"));
  // With no credentials the write is refused before anything is stored.
  EXPECT_THAT(anonymous, HasSubstr("http/1.1 401 unauthorized\r\n"));
  // Exit code 0 means the server shut down cleanly on interrupt.
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(WorldHttp, ConditionalAndRangedReads) {
  ServerProcess server(kTokens);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const HttpResponse put = http_request(server.port(), "PUT", "/home/r", "0123456789",
                                        {{"Authorization", "Bearer writer"}});
  ASSERT_EQ(put.status, 201u);
  const std::string etag = put.headers.at("etag");

  // If-Range carries the current tag, so the range is honoured; bytes 2 to 5 are inclusive, giving
  // the four bytes "2345" of the ten.
  const HttpResponse ranged = http_request(server.port(), "GET", "/home/r", {},
                                           {{"Range", "bytes=2-5"}, {"If-Range", etag}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, "2345");
  EXPECT_EQ(ranged.headers.at("content-range"), "bytes 2-5/10");

  const HttpResponse not_modified =
      http_request(server.port(), "GET", "/home/r", {}, {{"If-None-Match", etag}});
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_EQ(not_modified.body, "");

  const HttpResponse head = http_request(server.port(), "HEAD", "/home/r");
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the length a GET would send, 10, without sending the body.
  EXPECT_EQ(head.headers.at("content-length"), "10");
  EXPECT_EQ(head.body, "");

  const HttpResponse refused =
      http_request(server.port(), "GET", "/home/r", {}, {{"Range", "bytes=10-"}});
  EXPECT_EQ(refused.status, 416u);
  EXPECT_EQ(refused.headers.at("content-range"), "bytes */10");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(WorldHttp, WorldSurvivesARestart) {
  test_support::TempDir data;
  ServerProcess::Env env = kTokens;
  // Both server processes read and write the same data directory.
  env["QUARNEL_DATA"] = data.str();
  std::string etag;
  {
    // Scoped so the first server has exited before the second starts on the same directory.
    ServerProcess first(env);
    ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
    const HttpResponse put = http_request(first.port(), "PUT", "/home/kept", "persisted body",
                                          {{"Authorization", "Bearer writer"},
                                           {"Content-Type", "text/markdown"},
                                           {"Cache-Control", "max-age=60"}});
    ASSERT_EQ(put.status, 201u);
    // POST appends "!" and yields a new tag; that tag, not the PUT's, is what the restarted server
    // must return.
    const HttpResponse appended =
        http_request(first.port(), "POST", "/home/kept", "!", {{"Authorization", "Bearer writer"}});
    ASSERT_EQ(appended.status, 200u);
    etag = appended.headers.at("etag");
    EXPECT_EQ(first.interrupt_and_wait(), 0);
  }
  ServerProcess second(env);
  ASSERT_TRUE(second.wait_until_serving()) << second.stderr_text();
  const HttpResponse read = http_request(second.port(), "GET", "/home/kept");
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, "persisted body!");
  EXPECT_EQ(read.headers.at("etag"), etag);
  // Content-Type and Cache-Control given at PUT time are stored with the body and come back after
  // the restart.
  EXPECT_EQ(read.headers.at("content-type"), "text/markdown");
  EXPECT_EQ(read.headers.at("cache-control"), "max-age=60");
  EXPECT_EQ(second.interrupt_and_wait(), 0);
}

TEST(WorldHttp, StorageQuotaAnswers507WithItsHeaders) {
  ServerProcess::Env env = kTokens;
  env["QUARNEL_MAX_STORAGE_BYTES"] = "10";
  ServerProcess server(env);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The 11-byte body against a 10-byte quota with 0 used falls short by 1, which the
  // X-Storage-Needed header and the message report.
  const HttpResponse put = http_request(server.port(), "PUT", "/home/big", "01234567890",
                                        {{"Authorization", "Bearer writer"}});
  EXPECT_EQ(put.status, 507u);
  EXPECT_EQ(put.headers.at("x-storage-usage"), "0");
  EXPECT_EQ(put.headers.at("x-storage-quota"), "10");
  EXPECT_EQ(put.headers.at("x-storage-needed"), "1");
  EXPECT_EQ(put.body,
            "storage quota exceeded: current 0 bytes, quota 10 bytes, need 1 more bytes\n");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(WorldHttp, TraceOfAPutShowsTheWriteSteps) {
  ServerProcess::Env env = kTokens;
  // Enables the pipeline trace on the server's stderr.
  env["QUARNEL_TRACE_PIPELINE"] = "1";
  ServerProcess server(env);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const HttpResponse put =
      http_request(server.port(), "PUT", "/home/t", "abc", {{"Authorization", "Bearer writer"}});
  ASSERT_EQ(put.status, 201u);
  // Trace lines may still be written after the client has its response, so the test waits for
  // "Done " before reading stderr.
  ASSERT_TRUE(server.wait_for_stderr("Done ")) << server.stderr_text();
  const std::string printed = server.stderr_text();
  // Skips the opening quote and keeps the first 16 characters of the tag, "hmac-" plus 11 hex
  // digits, to find the commit line.
  const std::string tag = put.headers.at("etag").substr(1, 16);
  // A missing step gives npos, which is larger than any position, so any absent step fails the
  // ordering checks below.
  const auto at = [&](const std::string& text) { return printed.find(text); };
  ASSERT_NE(at("Dispatched     verb=Put"), std::string::npos) << printed;
  EXPECT_LT(at("Dispatched     verb=Put"), at("aux            lock_acquired\n"));
  EXPECT_LT(at("aux            lock_acquired\n"),
            at("aux            sqlite_committed etag=" + tag));
  EXPECT_LT(at("sqlite_committed"), at("aux            notify_sent\n"));
  EXPECT_LT(at("notify_sent"), at("CommittedWrite status=201 Created"));
  EXPECT_EQ(at("quota_check"), std::string::npos);  // no storage quota configured
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
