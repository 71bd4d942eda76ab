/*
 * Checks the request-id middleware and the helpers it uses. Each run drives the middleware to
 * completion on a fresh io_context around an inner handler that returns a fixed response. The
 * tests can then read the ids drawn from a shared counter, the four headers stamped on the answer
 * and their order, and how a duration becomes whole microseconds.
 */
#include "server/http/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;

// Returns every value stored under one header name, in stored order, so a test can tell one
// replaced value from duplicates left beside it.
std::vector<std::string> values(const Response& r, std::string_view name) {
  std::vector<std::string> out;
  auto range = r.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

// The handler records the id it was given and returns inner unchanged. io.run blocks until the
// coroutine ends, and future.get rethrows anything it ended with.
Response run(std::atomic<std::uint64_t>& counter, Response inner, RequestId* seen = nullptr) {
  asio::io_context io;
  auto future =
      asio::co_spawn(io,
                     request_id_middleware(counter,
                                           [&](RequestId id) -> asio::awaitable<Response> {
                                             if (seen) *seen = id;
                                             co_return inner;
                                           }),
                     asio::use_future);
  io.run();
  return future.get();
}

// With the counter at 0 the first request gets id 1 and the next gets 2. The inner status passes
// through untouched.
TEST(RequestIdMiddleware, DrawsIdsFromOneAndStampsFourHeaders) {
  std::atomic<std::uint64_t> counter{0};
  RequestId seen{};
  Response first = run(counter, Response{http::status::not_found, 11}, &seen);
  EXPECT_EQ(seen.value, 1u);
  EXPECT_EQ(first["x-request-id"], "1");
  EXPECT_EQ(first["vary"], "Authorization");
  EXPECT_EQ(first["x-content-type-options"], "nosniff");
  std::string elapsed(first["x-elapsed-us"]);
  ASSERT_FALSE(elapsed.empty());
  // The elapsed header must be a bare decimal count, with no unit or sign.
  EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first.result(), http::status::not_found);

  Response second = run(counter, Response{http::status::ok, 11});
  EXPECT_EQ(second["x-request-id"], "2");
}

// Counter 41 gives id 42. Both vary values, the differently cased X-Content-Type-Options and the
// stale x-request-id are each replaced by one value, while the unrelated ETag survives.
TEST(RequestIdMiddleware, ReplacesEveryValueTheAnswerHad) {
  std::atomic<std::uint64_t> counter{41};
  Response inner{http::status::ok, 11};
  inner.insert(http::field::vary, "Accept");
  inner.insert(http::field::vary, "Origin");
  inner.insert("X-Content-Type-Options", "other");
  inner.insert("x-request-id", "999");
  inner.insert(http::field::etag, "\"e\"");
  Response out = run(counter, inner);
  EXPECT_EQ(values(out, "vary"), std::vector<std::string>{"Authorization"});
  EXPECT_EQ(values(out, "x-content-type-options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(values(out, "x-request-id"), std::vector<std::string>{"42"});
  EXPECT_EQ(out[http::field::etag], "\"e\"");
}

TEST(RequestIdMiddleware, HeadersComeLastInOrder) {
  Response r{http::status::ok, 11};
  r.set(http::field::etag, "\"e\"");
  // Id 7 with 12 microseconds elapsed; the stamped headers follow the existing ETag in a fixed
  // order.
  stamp_request_id_headers(r, RequestId{7}, 12);
  std::vector<std::string> names;
  for (const auto& f : r) names.emplace_back(f.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"ETag", "x-request-id", "x-elapsed-us", "vary",
                                             "x-content-type-options"}));
}

TEST(ElapsedMicros, TruncatesAndClampsAtZero) {
  using namespace std::chrono;
  // 1999 ns truncates to 1 µs rather than rounding to 2, and a negative duration clamps to 0.
  EXPECT_EQ(elapsed_micros(nanoseconds(1999)), 1u);
  EXPECT_EQ(elapsed_micros(seconds(2) + nanoseconds(5)), 2000000u);
  EXPECT_EQ(elapsed_micros(-milliseconds(1)), 0u);
}

}  // namespace
}  // namespace quarnel_core::server
