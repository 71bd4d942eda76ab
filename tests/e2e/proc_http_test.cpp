// The status resources through the real binary, asked with curl: the identity pages, the four
// reports with and without the read token, the methods they refuse, the reserved paths, and the
// verification of a valid, a broken, a volatile and an absent world's audit chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server_process.hpp"
#include "sqlite.hpp"
#include "world_store.hpp"

namespace quarnel_core::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Headers = std::vector<std::pair<std::string, std::string>>;

const ServerProcess::Env kTokens = {{"QUARNEL_READ_TOKEN", "reader"},
                                    {"QUARNEL_WRITE_TOKEN", "writer"},
                                    {"QUARNEL_APPROVE_TOKEN", "approver"}};

// One answer as curl printed it: the status code, the header fields in order (names lowered)
// and the body.
struct CurlAnswer {
  unsigned status = 0;
  Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  // The header names in order, without the four that the request-id layer adds.
  std::vector<std::string> own_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) {
      if (n != "x-request-id" && n != "x-elapsed-us" && n != "vary" &&
          n != "x-content-type-options") {
        names.push_back(n);
      }
    }
    return names;
  }
};

CurlAnswer parse_curl(const std::string& out) {
  CurlAnswer answer;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.rfind("HTTP/1.1 ", 0) != 0) {
    ADD_FAILURE() << "not an answer: " << out;
    return answer;
  }
  answer.status = static_cast<unsigned>(std::stoul(out.substr(9, 3)));
  std::size_t at = out.find("\r\n") + 2;
  while (at < end) {
    const std::size_t line_end = out.find("\r\n", at);
    const std::string line = out.substr(at, line_end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = line_end + 2;
  }
  answer.body = out.substr(end + 4);
  return answer;
}

class ProcHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.wait_until_serving()) << server_.stderr_text(); }
  void TearDown() override { EXPECT_EQ(server().interrupt_and_wait(), 0); }

  ServerProcess& server() { return restarted_ ? *restarted_ : server_; }
  // Stops the server and starts it again on the same data root and port: until a request opens a
  // world again, the server holds no connection to it, so another process may open its database.
  void restart() {
    ASSERT_EQ(server_.interrupt_and_wait(), 0);
    restarted_ = std::make_unique<ServerProcess>(server_.env());
    ASSERT_TRUE(restarted_->wait_until_serving()) << restarted_->stderr_text();
  }

  std::string url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(server_.port()) + path + "'";
  }
  CurlAnswer curl(const std::string& args, const std::string& path) {
    return parse_curl(run_curl(args + " " + url(path)));
  }
  CurlAnswer get(const std::string& path, const std::string& token = "reader") {
    return curl(token.empty() ? "" : "-H 'Authorization: Bearer " + token + "'", path);
  }
  // The entity tag of a PUT, without quotes.
  std::string put(const std::string& path, const std::string& body) {
    const CurlAnswer put =
        curl("-X PUT -H 'Authorization: Bearer approver' --data-binary '" + body + "'", path);
    EXPECT_THAT(put.status, ::testing::AnyOf(200u, 201u)) << put.body;
    const std::string etag = put.header("etag");
    return etag.size() < 2 ? etag : etag.substr(1, etag.size() - 2);
  }

  ServerProcess server_{kTokens};
  std::unique_ptr<ServerProcess> restarted_;  // on the data root and port of `server_`
};

TEST_F(ProcHttp, IdentityPages) {
  const CurlAnswer root = get("/", "");
  EXPECT_EQ(root.status, 200u);
  EXPECT_THAT(root.body,
              MatchesRegex("quarnel-core 8\\.3\\.0 \\([^()\n]+\\)\ntry: curl /proc/worlds\n"));
  EXPECT_EQ(root.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(root.headers.front().first, "content-type");

  const CurlAnswer version = get("/proc/version?format=x", "");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.body + "try: curl /proc/worlds\n", root.body);

  const CurlAnswer head = curl("-I", "/proc/version");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(version.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ProcHttp, ReportsWithTheReadToken) {
  put("/home/a", "abc");
  put("/tmp/b", "xy");
  put("/var/log/app", "12345");

  EXPECT_EQ(get("/proc/worlds").body, "home/a\ntmp/b\nvar/log/app\n");
  EXPECT_EQ(get("/proc/du").body, "home/a\t3\ntmp/b\t2\nvar/log/app\t5\n");
  const CurlAnswer df = get("/proc/df");
  EXPECT_EQ(df.status, 200u);
  EXPECT_THAT(df.body, MatchesRegex("storage\t8\tunlimited\tunlimited\n"
                                    "memory\t2\t[0-9]+\t[0-9]+\n"
                                    "worlds\t3\tunlimited\tunlimited\n"));
  const CurlAnswer pool = get("/proc/pool", "writer");
  EXPECT_EQ(pool.status, 200u);
  EXPECT_THAT(pool.body, MatchesRegex("read_cache_entries [0-9]+ snapshot\n"
                                      "read_cache_tombstones 0 snapshot\n"
                                      "read_cache_hits [0-9]+ counter\n"
                                      "read_cache_misses [0-9]+ counter\n"
                                      "read_cache_capped 0 counter\n"
                                      "read_cache_evictions 0 counter\n"
                                      "read_cache_open_fails 0 counter\n"
                                      "read_cache_max_entries [1-9][0-9]* snapshot\n"
                                      "ledger_writer_inits 0 counter\n"
                                      "body_buffer_bytes 0 snapshot\n"
                                      "body_buffer_max_bytes [1-9][0-9]* snapshot\n"));

  const CurlAnswer head = curl("-I -H 'Authorization: Bearer approver'", "/proc/du");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(get("/proc/du").body.size()));
  EXPECT_EQ(head.body, "");

  for (const std::string token : {"", "wrong"}) {
    const CurlAnswer refused = get("/proc/worlds", token);
    EXPECT_EQ(refused.status, 401u) << token;
    EXPECT_THAT(refused.own_names(),
                ElementsAre("content-type", "www-authenticate", "content-length"));
    EXPECT_EQ(refused.body, "auth required: read requires read token\n");
  }
}

TEST_F(ProcHttp, MethodsAndReservedPaths) {
  for (const char* path : {"/", "/proc/version", "/proc/worlds", "/proc/pool",
                           "/proc/audit/home/a/verify", "/proc/audit/x", "/proc", "/proc/x/y"}) {
    const CurlAnswer options = curl("-X OPTIONS", path);
    EXPECT_EQ(options.status, 204u) << path;
    EXPECT_THAT(options.own_names(), ElementsAre("allow", "content-length")) << path;
    EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS") << path;
    EXPECT_EQ(options.header("content-length"), "0") << path;

    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      const CurlAnswer refused =
          curl(std::string("-X ") + method + " -H 'Authorization: Bearer approver' -d x", path);
      EXPECT_EQ(refused.status, 405u) << method << ' ' << path;
      EXPECT_EQ(refused.header("allow"), "GET, HEAD, OPTIONS");
      EXPECT_EQ(refused.body, "method not allowed\n");
    }
  }
  for (const char* path : {"/proc", "/proc/version/", "/proc/versions", "/proc/%FF"}) {
    const CurlAnswer reserved = get(path);
    EXPECT_EQ(reserved.status, 404u) << path;
    EXPECT_EQ(reserved.body, "world not found\n") << path;
  }
  // Nothing of the above wrote a world.
  EXPECT_EQ(get("/proc/worlds").body, "");
}

TEST_F(ProcHttp, AuditVerification) {
  const std::string first = put("/home/a", "one");
  put("/home/a", "two");
  const std::string third = put("/home/a", "three");
  put("/tmp/v", "x");

  for (const char* path :
       {"/proc/audit/home/a/verify", "/proc/audit/a///verify", "/proc/audit/home%2Fa/verify"}) {
    const CurlAnswer valid = get(path);
    EXPECT_EQ(valid.status, 200u) << path;
    EXPECT_THAT(valid.own_names(), ElementsAre("x-audit-valid", "x-audit-events", "x-audit-genesis",
                                               "x-audit-latest", "content-length"))
        << path;
    EXPECT_EQ(valid.header("x-audit-valid"), "true");
    EXPECT_EQ(valid.header("x-audit-events"), "3");
    EXPECT_EQ(valid.header("x-audit-genesis"), first);
    EXPECT_EQ(valid.header("x-audit-latest"), third);
    EXPECT_EQ(valid.body, "");
  }
  const CurlAnswer head = curl("-I -H 'Authorization: Bearer reader'", "/proc/audit/a/verify");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("x-audit-latest"), third);

  const CurlAnswer volatile_world = get("/proc/audit/tmp/v/verify");
  EXPECT_EQ(volatile_world.status, 204u);
  EXPECT_EQ(volatile_world.header("x-audit-valid"), "n/a");

  struct Refused {
    const char* path;
    const char* token;
    unsigned status;
    const char* body;
  };
  const Refused refused[] = {
      {"/proc/audit/home/none/verify", "reader", 404, "world not found\n"},
      {"/proc/audit/home/a/verify", "", 401, "auth required: read requires read token\n"},
      {"/proc/audit/verify", "", 404, "world not found\n"},
      {"/proc/audit/home/a/Verify", "", 404, "world not found\n"},
      {"/proc/audit//verify", "", 400, "bad request: audit verify requires a world path\n"},
      {"/proc/audit/var/log/verify", "", 400, "bad request: invalid audit verify world path\n"},
      {"/proc/audit/a%2F..%2Fb/verify", "", 400, "bad request: invalid audit verify world path\n"},
      {"/proc/audit/a%00b/verify", "", 400, "bad request: invalid audit verify world path\n"},
      {"/proc/audit/%FF/verify", "", 400, "Invalid URL: Invalid UTF-8 in `audit_path`"},
  };
  for (const Refused& r : refused) {
    const CurlAnswer answer = get(r.path, r.token);
    EXPECT_EQ(answer.status, r.status) << r.path;
    EXPECT_EQ(answer.body, r.body) << r.path;
  }

  // A chain changed behind the server's back is reported where it breaks. While the server holds
  // a connection to a world no other process may use its database, so the change is made after a
  // restart, before any request opens the world again.
  {
    auto db = Connection::open(world_db_path(server_.data_root(), "home/a"), kOpenReadWrite);
    ASSERT_TRUE(db);
    auto outside = db->execute_batch("UPDATE events SET content_type='text/html' WHERE id=2");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().primary_code(), kSqliteBusy);
  }
  restart();
  {
    auto db = Connection::open(world_db_path(server_.data_root(), "home/a"), kOpenReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("UPDATE events SET content_type='text/html' WHERE id=2"));
  }
  const CurlAnswer broken = get("/proc/audit/home/a/verify");
  EXPECT_EQ(broken.status, 409u);
  EXPECT_THAT(broken.own_names(),
              ElementsAre("x-audit-valid", "x-audit-break-at", "x-audit-expected", "x-audit-actual",
                          "content-length"));
  EXPECT_EQ(broken.header("x-audit-valid"), "false");
  EXPECT_EQ(broken.header("x-audit-break-at"), "1");
  EXPECT_EQ(broken.body, "");
}

// A world's directory under a second spelling (lower-case escapes, as an operator's copy may
// have) names the same world: listed once by the reports that list names, while start-up counts
// every listed directory and reads each one's size through the world's own directory. A spelling
// whose own directory is missing is listed and leads to no size.
TEST(ProcHttpSpellings, ReportsAndStartUpCountASecondSpellingOfAWorldsDirectory) {
  test_support::TempDir data;
  ServerProcess::Env env = {{"QUARNEL_WRITE_TOKEN", "writer"}, {"QUARNEL_DATA", data.str()}};
  const auto put = [&](const std::string& body) {
    ServerProcess server(env);
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const HttpResponse answer = http_request(server.port(), "PUT", "/home/notes", body,
                                             {{"Authorization", "Bearer writer"}});
    EXPECT_THAT(answer.status, ::testing::AnyOf(200u, 201u)) << answer.body;
    EXPECT_EQ(server.interrupt_and_wait(), 0);
  };
  put("abcdef");
  // Copies of the world as it was; the world then changes in its own directory.
  const std::filesystem::path& root = data.path();
  std::filesystem::copy(root / "home%2Fnotes", root / "home%2fnotes",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(root / "home%2Fnotes", root / "home%2fother",
                        std::filesystem::copy_options::recursive);
  put("abc");

  ServerProcess server(env);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const auto report = [&](const std::string& path) {
    return http_request(server.port(), "GET", path).body;
  };
  EXPECT_EQ(report("/proc/worlds"), "home/notes\nhome/other\n");
  EXPECT_EQ(report("/proc/du"), "home/notes\t3\n");
  EXPECT_THAT(report("/proc/df"), MatchesRegex("storage\t6\tunlimited\tunlimited\n"
                                               "memory\t0\t[0-9]+\t[0-9]+\n"
                                               "worlds\t2\tunlimited\tunlimited\n"));
  EXPECT_EQ(report("/home/notes"), "abc");
  EXPECT_EQ(server.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
