/*
 * Checks how the response builders assemble status, Content-Type, extra headers and body. The
 * Content-Type chosen by the body kind always comes first, and a listed Content-Type replaces it
 * in that first place. Repeated names are grouped where they first appear. Any header value that
 * cannot be sent turns the whole answer into a fixed 500. `header_order` flattens a response's
 * fields in iteration order, so that order itself is what the tests compare.
 */
#include "server/http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnel_core::server {
namespace {

// Copies each field's name and value in the order the response iterates them, so tests can compare
// order as well as content.
std::vector<std::pair<std::string, std::string>> header_order(const Response& res) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : res) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Text bodies get the UTF-8 plain-text type and byte bodies get the octet-stream type. Each is
// placed before any listed header.
TEST(Response, BodyKindSetsContentTypeFirst) {
  const Response text = text_response(http::status::ok, "", {{"ETag", "\"x\""}});
  EXPECT_EQ(header_order(text),
            (Pairs{{"Content-Type", "text/plain; charset=utf-8"}, {"ETag", "\"x\""}}));
  EXPECT_EQ(text.body(), "");
  const Response bytes = bytes_response(http::status::ok, "abc");
  EXPECT_EQ(header_order(bytes), (Pairs{{"Content-Type", "application/octet-stream"}}));
  EXPECT_EQ(bytes.body(), "abc");
}

// The listed Content-Type was second in the list, yet it ends up first and leaves the order of the
// other headers unchanged.
TEST(Response, ListedContentTypeReplacesItWhereItStands) {
  const Response res =
      text_response(http::status::not_modified, "",
                    {{"ETag", "\"t\""}, {"Content-Type", "text/html"}, {"Accept-Ranges", "bytes"}});
  EXPECT_EQ(header_order(res),
            (Pairs{{"Content-Type", "text/html"}, {"ETag", "\"t\""}, {"Accept-Ranges", "bytes"}}));
  EXPECT_EQ(res.result(), http::status::not_modified);
}

TEST(Response, RepeatedNamesKeepEveryValueInOrderUnderTheirFirstPlace) {
  // A header map groups a name's values where the name first appears.
  const Response res =
      text_response(http::status::ok, "", {{"Link", "<a>"}, {"x-one", "1"}, {"Link", "<b>"}});
  EXPECT_EQ(header_order(res), (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                      {"Link", "<a>"},
                                      {"Link", "<b>"},
                                      {"x-one", "1"}}));
}

// A value containing LF, CR, DEL or another control byte discards every header and the body. The
// answer becomes a 500 whose only header is Content-Type, so even the valid "x-ok" is gone.
TEST(Response, AnUnsendableValueTurnsTheWholeResponseIntoFiveHundred) {
  for (const char* bad : {"a\nb", "a\rb", "\x7f", "x\x01"}) {
    const Response res = bytes_response(http::status::ok, "body", {{"x-ok", "1"}, {"x-bad", bad}});
    EXPECT_EQ(res.result(), http::status::internal_server_error);
    EXPECT_EQ(res.body(), "failed to parse header value");
    EXPECT_EQ(header_order(res), (Pairs{{"Content-Type", "text/plain; charset=utf-8"}}));
  }
  // A value longer than a header field can hold fails the same way; nothing throws.
  const Response long_value =
      text_response(http::status::created, "", {{"Location", "/" + std::string(70000, 'a')}});
  EXPECT_EQ(long_value.result(), http::status::internal_server_error);
  EXPECT_EQ(long_value.body(), "failed to parse header value");
  // A value of 65533 bytes is still sent, while the 70001-byte Location above is not.
  EXPECT_EQ(text_response(http::status::ok, "", {{"x-v", std::string(65533, 'a')}}).result(),
            http::status::ok);
  // Tab and bytes from 0x80 up are sendable.
  const Response ok = text_response(http::status::ok, "", {{"x-v", "a\tb\xc3\xa9"}});
  EXPECT_EQ(ok.result(), http::status::ok);
}

// These fixed answers prefix the message with a label and end it with a newline. The 401 answer
// also adds a Bearer WWW-Authenticate header after Content-Type.
TEST(Response, FixedResponses) {
  const Response bad = bad_request("world path is empty");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_EQ(bad.body(), "bad request: world path is empty\n");
  EXPECT_EQ(bad[http::field::content_type], "text/plain; charset=utf-8");

  const Response internal = internal_error("storage failure");
  EXPECT_EQ(internal.result(), http::status::internal_server_error);
  EXPECT_EQ(internal.body(), "internal error: storage failure\n");

  const Response unauthorized = unauthorized_response("read requires read token");
  EXPECT_EQ(unauthorized.result(), http::status::unauthorized);
  EXPECT_EQ(unauthorized.body(), "auth required: read requires read token\n");
  EXPECT_EQ(header_order(unauthorized), (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                               {"WWW-Authenticate", "Bearer realm=\"quarnel\""}}));
}

// Each owned list is copied into a vector of borrowed `HeaderView` pairs. Both forms must give the
// same status, header order and body for both body kinds, including the bad name, the bad value
// and the overlong value.
TEST(Response, BorrowedPairsAssembleExactlyLikeOwnedOnes) {
  const HeaderList cases[] = {
      {},
      {{"ETag", "\"t\""}, {"Content-Type", "text/html"}, {"Accept-Ranges", "bytes"}},
      {{"Link", "<a>"}, {"x-one", "1"}, {"Link", "<b>"}, {"content-type", "a/b"}},
      {{"x-ok", "1"}, {"x-bad", "a\nb"}},
      {{"bad name", "1"}},
      {{"Location", "/" + std::string(70000, 'a')}},
  };
  for (const HeaderList& owned : cases) {
    std::vector<HeaderView> borrowed(owned.begin(), owned.end());
    for (BodyKind kind : {BodyKind::Text, BodyKind::Bytes}) {
      const Response expected = make_response(http::status::ok, kind, "body", owned);
      const Response got = make_response(http::status::ok, kind, "body", borrowed);
      // The list size is printed only to tell which case failed.
      EXPECT_EQ(got.result(), expected.result()) << owned.size();
      EXPECT_EQ(header_order(got), header_order(expected)) << owned.size();
      EXPECT_EQ(got.body(), expected.body()) << owned.size();
    }
  }
}

}  // namespace
}  // namespace quarnel_core::server
