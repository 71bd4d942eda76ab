/*
 * Tests the in-memory world store, whose put and append calls are each checked against a byte
 * limit passed with the call. Before a change, the store works out its total memory after that
 * change; if the total would pass the limit, the call returns a QuotaError of used, limit and
 * needed, and nothing in the store changes. A replacement counts only the difference between the
 * old body and the new one. The quota test and the change happen under one lock, so concurrent
 * writers cannot pass the limit together.
 */
#include "volatile_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"

namespace quarnel_core {
namespace {

// A path that fails to parse is recorded as a test failure, and the dereference that follows
// assumes success.
WorldPath world(std::string text) {
  auto parsed = WorldPath::parse(std::move(text));
  EXPECT_TRUE(parsed.has_value());
  return *std::move(parsed);
}

// 1 << 20 bytes, far more than any test here stores, so the limit never refuses.
constexpr std::uint64_t kUnlimited = 1 << 20;

// Fills the store with 100 bytes, 10 of them tmp/w's own body.
void fill_hundred_bytes(VolatileStore& store) {
  ASSERT_TRUE(
      volatile_put(store, world("tmp/w"), std::string(10, 'w'), "text/plain", {}, kUnlimited));
  ASSERT_TRUE(volatile_put(store, world("dev/other"), std::string(90, 'o'), "", {}, kUnlimited));
  ASSERT_EQ(store.memory_used(), 100u);
}

TEST(VolatileStore, ReplaceAtTheLimitIsAccepted) {
  VolatileStore store;
  fill_hundred_bytes(store);
  // needed is 100 - 10 + 15 = 105, which equals the limit, so the put is accepted; true means
  // tmp/w already existed.
  auto put = volatile_put(store, world("tmp/w"), std::string(15, 'n'), "text/plain", {}, 105);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(*put);
  EXPECT_EQ(store.memory_used(), 105u);
}

TEST(VolatileStore, ReplaceAboveTheLimitLeavesTheOldBody) {
  VolatileStore store;
  fill_hundred_bytes(store);
  auto put = volatile_put(store, world("tmp/w"), std::string(15, 'n'), "x/y", {{"a", "b"}}, 104);
  ASSERT_FALSE(put.has_value());
  // The refusal carries used 100, limit 104 and needed 105, and the old body, content type and
  // empty headers all stay.
  EXPECT_EQ(put.error(), (QuotaError{100, 104, 105}));
  auto entry = store.snapshot(world("tmp/w"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->body, std::string(10, 'w'));
  EXPECT_EQ(entry->content_type, "text/plain");
  EXPECT_TRUE(entry->headers.empty());
  EXPECT_EQ(store.memory_used(), 100u);
}

TEST(VolatileStore, ZeroLimitTakesOnlyEmptyBodies) {
  VolatileStore store;
  // An empty body needs 0 bytes, which fits a zero limit; false means tmp/e did not exist before.
  auto empty = volatile_put(store, world("tmp/e"), "", "", {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
  auto one = volatile_put(store, world("tmp/f"), "x", "", {}, 0);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), (QuotaError{0, 0, 1}));
  EXPECT_EQ(volatile_list(store), std::vector<std::string>{"tmp/e"});
}

TEST(VolatileStore, AppendChecksTheQuotaBeforeTheWorld) {
  VolatileStore store;
  ASSERT_TRUE(volatile_put(store, world("tmp/full"), std::string(8, 'f'), "", {}, 8));
  // The store is full at 8 of 8 bytes, so a one-byte append to a missing world fails the quota
  // (needed 9) rather than reporting the world absent.
  auto refused = volatile_append(store, world("tmp/absent"), "x", 8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (QuotaError{8, 8, 9}));

  auto absent = volatile_append(store, world("tmp/absent"), "x", 9);
  ASSERT_TRUE(absent.has_value());
  // With room to spare, the append to a missing world succeeds with an empty inner value and
  // creates nothing.
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(store.snapshot(world("tmp/absent")));
  EXPECT_EQ(volatile_list(store), std::vector<std::string>{"tmp/full"});
}

TEST(VolatileStore, AppendExtendsBodyAndDigestOnly) {
  VolatileStore store;
  const HeaderPairs headers{{"x-z", "1"}, {"x-a", "2"}};
  ASSERT_TRUE(volatile_put(store, world("sys/log"), "ab", "text/plain", headers, kUnlimited));
  auto appended = volatile_append(store, world("sys/log"), "cd", kUnlimited);
  ASSERT_TRUE(appended.has_value());
  ASSERT_TRUE(appended->has_value());
  // The append returns the new digest, the SHA-256 hex of the whole body "abcd"; the content type
  // and headers stay as put.
  EXPECT_EQ(**appended, sha256_hex("abcd"));
  auto entry = store.snapshot(world("sys/log"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (VolatileEntry{"abcd", sha256_hex("abcd"), "text/plain", headers}));

  // An empty append still succeeds and returns the unchanged digest.
  auto unchanged = volatile_append(store, world("sys/log"), "", kUnlimited);
  ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
  EXPECT_EQ(**unchanged, sha256_hex("abcd"));
}

TEST(VolatileStore, PutAnswersWhetherTheWorldExisted) {
  VolatileStore store;
  const HeaderPairs first{{"x-b", "1"}, {"x-a", "2"}};
  auto created = volatile_put(store, world("tmp/a"), "one", "text/plain", first, kUnlimited);
  ASSERT_TRUE(created.has_value());
  // false because tmp/a was new; the replacement that follows returns true and also replaces the
  // content type and headers.
  EXPECT_FALSE(*created);
  auto replaced = volatile_put(store, world("tmp/a"), "two!", "application/json", {}, kUnlimited);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(*replaced);
  auto entry = store.snapshot(world("tmp/a"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (VolatileEntry{"two!", sha256_hex("two!"), "application/json", {}}));
}

TEST(VolatileStore, HeadCopiesMetadataInStoredOrder) {
  VolatileStore store;
  // A missing world has no head.
  EXPECT_FALSE(volatile_head(store, world("tmp/h")));
  const HeaderPairs headers{{"x-z", "1"}, {"x-a", "2"}, {"x-z", "3"}};
  ASSERT_TRUE(volatile_put(store, world("tmp/h"), "12345", "text/csv", headers, kUnlimited));
  auto head = volatile_head(store, world("tmp/h"));
  ASSERT_TRUE(head);
  // The head reports the content type, a body length of 5 and the headers in their given order,
  // with the duplicate x-z kept.
  EXPECT_EQ(*head, (WorldHead{"text/csv", 5, headers}));
}

TEST(VolatileStore, ListIsSortedByBytes) {
  VolatileStore store;
  EXPECT_TRUE(volatile_list(store).empty());
  for (const char* name : {"tmp/a", "dev/b", "sys/c", "tmp/B", "dev/a/b"}) {
    ASSERT_TRUE(volatile_put(store, world(name), "x", "", {}, kUnlimited));
  }
  // Byte order puts "tmp/B" before "tmp/a", since 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(volatile_list(store),
            (std::vector<std::string>{"dev/a/b", "dev/b", "sys/c", "tmp/B", "tmp/a"}));
}

TEST(VolatileStore, DeleteRemovesOnlyExistingEntries) {
  VolatileStore store;
  // Deleting a missing world returns false; after a real delete, the memory count goes back to 0.
  EXPECT_FALSE(volatile_delete(store, world("tmp/d")));
  ASSERT_TRUE(volatile_put(store, world("tmp/d"), "abc", "", {}, kUnlimited));
  EXPECT_TRUE(volatile_delete(store, world("tmp/d")));
  EXPECT_FALSE(volatile_delete(store, world("tmp/d")));
  EXPECT_FALSE(store.snapshot(world("tmp/d")));
  EXPECT_EQ(store.memory_used(), 0u);
}

TEST(VolatileStore, SizesListEveryBody) {
  VolatileStore store;
  ASSERT_TRUE(volatile_put(store, world("tmp/a"), "abc", "", {}, kUnlimited));
  ASSERT_TRUE(volatile_put(store, world("dev/b"), "", "", {}, kUnlimited));
  // Empty bodies are listed too; the order is not fixed, so the sizes are sorted.
  auto sizes = store.sizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"dev/b", 0}, {"tmp/a", 3}}));
}

// `needed` saturates at the largest value instead of wrapping round to a small total. The refusal
// is decided from the length alone, before a byte of the oversized input is read.
TEST(VolatileStore, NeededSaturatesInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  VolatileStore store;
  ASSERT_TRUE(volatile_put(store, world("tmp/a"), std::string(10, 'a'), "", {}, kUnlimited));
  const char byte = 'x';
  // This view has a length of kMax - 5 over a single byte. 10 + (kMax - 5) would wrap round to 4,
  // so needed is held at kMax instead.
  const std::string_view huge(&byte, static_cast<std::size_t>(kMax - 5));

  auto put = volatile_put(store, world("tmp/b"), huge, "", {}, 3);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), (QuotaError{10, 3, kMax}));
  auto appended = volatile_append(store, world("tmp/a"), huge, 3);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), (QuotaError{10, 3, kMax}));
  // Neither refusal changed the stored total.
  EXPECT_EQ(store.memory_used(), 10u);
}

// Quota test and change happen under one holding of the mutex, so writers racing on different
// worlds can never together pass the limit.
TEST(VolatileStore, ConcurrentWritersNeverExceedTheLimit) {
  VolatileStore store;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto name = world("tmp/t" + std::to_string(t) + "/" + std::to_string(i));
        // There are 8 × 50 puts of 10 bytes against a limit of 555: exactly 55 fit, for 550 bytes,
        // and the 56th would need 560.
        if (volatile_put(store, name, std::string(10, 'x'), "", {}, 555).has_value()) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 55);
  EXPECT_EQ(store.memory_used(), 550u);
}

}  // namespace
}  // namespace quarnel_core
