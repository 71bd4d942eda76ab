// DELETE through the real binary, asked with curl: every precondition form, the tokens, the ledger
// world, a volatile world, then a restart on the same data root that serves and whose start-up
// verified the delete ledger's chain, which the audit verification shows as well.
#include <gtest/gtest.h>

#include <string>

#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::e2e {
namespace {

// One reply from curl. The status, the ETag and the two audit headers come from the head, and the
// body is everything after the blank line. When the output is not an answer, each field stays
// empty or 0.
struct Answer {
  unsigned status = 0;
  std::string etag;
  std::string audit_valid;
  std::string audit_events;
  std::string body;
};

// The value of a header in curl's -i output; empty when absent. Names compared without case.
std::string header_of(const std::string& head, const std::string& name) {
  // The search runs on a lowercased copy so any casing of the name matches. The value is then cut
  // from the original head, so its case is kept. Callers pass names in lower case.
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Putting "\r\n" in front of the name keeps the status line from ever matching. It also means a
  // header only matches at the start of a line.
  const std::size_t at = lower_head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // The position at + 3 + size is just past the colon. For "etag", at is the CR, and at + 2 .. at
  // + 5 is the name. Leading spaces are skipped, and a header on the head's last line runs to the
  // end, because find then returns npos.
  const std::size_t start = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

Answer curl(unsigned short port, const std::string& args, const std::string& path) {
  const std::string out =
      run_curl(args + " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  Answer answer;
  // The first blank line ends the head.
  const std::size_t end = out.find("\r\n\r\n");
  // Output without that prefix or without a blank line is recorded as a failure. It is returned
  // with status 0, which the caller's status check then also fails.
  if (out.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "not an answer: " << out;
    return answer;
  }
  // The status digits sit at offsets 9 to 11, right after "HTTP/1.1 ". For example, "HTTP/1.1 204
  // No Content" gives 204.
  answer.status = static_cast<unsigned>(std::stoul(out.substr(9, 3)));
  const std::string head = out.substr(0, end);
  answer.etag = header_of(head, "etag");
  answer.audit_valid = header_of(head, "x-audit-valid");
  answer.audit_events = header_of(head, "x-audit-events");
  answer.body = out.substr(end + 4);
  return answer;
}

// Only the approver token is accepted for DELETE below. The writer token is answered 401, the same
// as no token at all.
const std::string kApprove = "-H 'Authorization: Bearer approver'";
const std::string kWrite = "-H 'Authorization: Bearer writer'";

TEST(DeleteHttp, EveryPreconditionFormThenGoneAndTheLedgerVerifiesAfterARestart) {
  test_support::TempDir data;
  const ServerProcess::Env env = {{"QUARNEL_WRITE_TOKEN", "writer"},
                                  {"QUARNEL_APPROVE_TOKEN", "approver"},
                                  {"QUARNEL_DATA", data.path().string()}};
  {
    ServerProcess server(env);
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const unsigned short port = server.port();
    ASSERT_EQ(curl(port, "-X PUT " + kWrite + " --data-binary abc", "/home/a").status, 201u);
    ASSERT_EQ(curl(port, "-X PUT " + kWrite + " --data-binary v", "/tmp/v").status, 201u);
    // The stored body's tag is fetched once. It is reused for the If-None-Match refusal, the
    // weak-tag refusal and the one If-Match that deletes.
    const std::string etag = curl(port, "", "/home/a").etag;
    ASSERT_FALSE(etag.empty());

    const struct {
      const char* name;
      std::string args;
      const char* path;
      unsigned status;
      const char* body;
    } refused[] = {
        {"write token", "-X DELETE " + kWrite, "/home/a", 401,
         "auth required: delete requires token; system worlds need approve token\n"},
        {"no token", "-X DELETE", "/home/a", 401,
         "auth required: delete requires token; system worlds need approve token\n"},
        {"the ledger", "-X DELETE " + kApprove, "/var/log/deletes", 401,
         "auth required: delete ledger is append-only\n"},
        {"missing world", "-X DELETE " + kApprove, "/home/none", 404, "world not found\n"},
        {"If-Match * on a missing world", "-X DELETE " + kApprove + " -H 'If-Match: *'",
         "/home/none", 412, "precondition failed: If-Match requires an existing world\n"},
        {"If-None-Match *", "-X DELETE " + kApprove + " -H 'If-None-Match: *'", "/home/a", 412,
         "precondition failed: If-None-Match matched current ETag\n"},
        {"If-None-Match of the tag", "-X DELETE " + kApprove + " -H 'If-None-Match: " + etag + "'",
         "/home/a", 412, "precondition failed: If-None-Match matched current ETag\n"},
        {"If-Match of another tag", "-X DELETE " + kApprove + " -H 'If-Match: \"sha256-x\"'",
         "/home/a", 412, "precondition failed: If-Match did not match current ETag\n"},
        {"If-Match of a weak tag", "-X DELETE " + kApprove + " -H 'If-Match: W/" + etag + "'",
         "/home/a", 412, "precondition failed: If-Match did not match current ETag\n"},
    };
    // Each refused delete is followed by a read of the world. This checks that a refusal leaves
    // "abc" in place, not only that it answers the right status and text.
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      const Answer answer = curl(port, c.args, c.path);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(curl(port, "", "/home/a").body, "abc");
    }

    // A strong If-Match equal to the current tag, with the approve token, is the one form here
    // that deletes. Its answer is 204 with an empty body.
    const Answer deleted =
        curl(port, "-X DELETE " + kApprove + " -H 'If-Match: " + etag + "'", "/home/a");
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(curl(port, "", "/home/a").status, 404u);
    // Deleting the same world again answers 404, which shows that the first delete removed it.
    EXPECT_EQ(curl(port, "-X DELETE " + kApprove, "/home/a").status, 404u);
    // /tmp/v still exists, so If-None-Match * is refused with 412. If-Match * then deletes it with
    // 204.
    EXPECT_EQ(curl(port, "-X DELETE " + kApprove + " -H 'If-None-Match: *'", "/tmp/v").status,
              412u);
    EXPECT_EQ(curl(port, "-X DELETE " + kApprove + " -H 'If-Match: *'", "/tmp/v").status, 204u);
    EXPECT_EQ(curl(port, "", "/tmp/v").status, 404u);
    EXPECT_EQ(server.interrupt_and_wait(), 0);
  }
  // Start-up verifies every chain, the ledger's among them, before it serves.
  ServerProcess restarted(env);
  ASSERT_TRUE(restarted.wait_until_serving()) << restarted.stderr_text();
  // The verify path reports its result in the X-Audit-Valid and X-Audit-Events headers, which
  // curl() picks out of the head.
  const Answer ledger = curl(restarted.port(), "", "/proc/audit/var/log/deletes/verify");
  EXPECT_EQ(ledger.status, 200u) << ledger.body;
  EXPECT_EQ(ledger.audit_valid, "true");
  EXPECT_EQ(ledger.audit_events, "4");  // intent and commit for each of the two deletes
  EXPECT_EQ(curl(restarted.port(), "", "/home/a").status, 404u);
  // Once deleted, the name can be created anew after the restart, answering 201.
  EXPECT_EQ(curl(restarted.port(), "-X PUT " + kWrite + " --data-binary new", "/home/a").status,
            201u);
  EXPECT_EQ(restarted.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace quarnel_core::e2e
