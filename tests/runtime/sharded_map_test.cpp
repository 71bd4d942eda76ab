/*
 * Tests ShardedMap, a map split into shards (16 by default) with get, several insert forms that
 * report whether they inserted, remove, a predicate-guarded remove_if, and visits that can stop
 * early. One group checks that values leave the map before they are destroyed and outside any
 * shard lock, using a value whose destructor reads the map. The threaded tests check that
 * concurrent get_or_insert agrees on one value per key and that remove_if with a pointer-identity
 * predicate removes only the value a thread actually saw.
 */
#include "runtime/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel_core::runtime {
namespace {

using StringMap = ShardedMap<std::string, int>;

TEST(ShardedMap, BasicOperations) {
  StringMap map;
  EXPECT_EQ(map.shard_count(), 16u);
  EXPECT_FALSE(map.get("a").has_value());

  EXPECT_TRUE(map.insert_if_absent("a", 1));
  EXPECT_FALSE(map.insert_if_absent("a", 2));
  EXPECT_EQ(map.get("a"), 1);

  // insert_or_get returns the stored value with false when the key exists, or the new value with
  // true.
  EXPECT_EQ(map.insert_or_get("a", 3), std::make_pair(1, false));
  EXPECT_EQ(map.insert_or_get("b", 4), std::make_pair(4, true));

  // insert_or_replace returns the value it displaced, or nullopt for a new key.
  EXPECT_EQ(map.insert_or_replace("a", 5), 1);
  EXPECT_EQ(map.insert_or_replace("c", 6), std::nullopt);
  EXPECT_EQ(map.get("a"), 5);

  // The key exists, so the current 5 comes back with false and the factory's 7 is not stored.
  EXPECT_EQ(map.get_or_insert("a", [] { return 7; }), std::make_pair(5, false));
  EXPECT_EQ(map.get_or_insert("d", [] { return 8; }), std::make_pair(8, true));
  EXPECT_EQ(map.size(), 4u);

  EXPECT_EQ(map.remove("b"), 4);
  EXPECT_EQ(map.remove("b"), std::nullopt);
  // remove_if removes only when the predicate accepts the current value, and reports false for a
  // missing key.
  EXPECT_FALSE(map.remove_if("c", [](int v) { return v != 6; }));
  EXPECT_TRUE(map.remove_if("c", [](int v) { return v == 6; }));
  EXPECT_FALSE(map.remove_if("missing", [](int) { return true; }));
  EXPECT_EQ(map.size(), 2u);
}

TEST(ShardedMap, VisitSeesEveryEntryAndStopsWhenAsked) {
  StringMap map;
  for (int i = 0; i < 100; ++i) {
    // Appended rather than "k" + ...: g++ 12 -O3 reports a false -Wrestrict on the concatenation.
    std::string key = "k";
    key += std::to_string(i);
    map.insert_if_absent(std::move(key), i);
  }

  std::set<int> seen;
  EXPECT_TRUE(map.visit([&](const std::string&, int value) {
    seen.insert(value);
    return true;
  }));
  EXPECT_EQ(seen.size(), 100u);

  int visited = 0;
  // The callback returns false on its tenth call (visited becomes 10, and 10 < 10 fails), so visit
  // stops after exactly 10 entries and reports false.
  EXPECT_FALSE(map.visit([&](const std::string&, int) { return ++visited < 10; }));
  EXPECT_EQ(visited, 10);

  std::size_t by_shard = 0;
  // Visiting each shard index in turn covers every entry exactly once.
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    map.visit_shard(i, [&](const std::string&, int) {
      ++by_shard;
      return true;
    });
  }
  EXPECT_EQ(by_shard, 100u);
}

// A value whose destructor reads the map: it would fail (or deadlock) if destroyed under a shard
// lock, and it sees that its entry is already gone.
struct MapProbe {
  using Map = ShardedMap<int, std::shared_ptr<MapProbe>>;
  MapProbe(Map* m, int k, std::vector<bool>* present)
      : map(m), key(k), present_at_destruction(present) {}
  // Records whether its key is still in the map when the value dies, calling get, which takes a
  // shard lock.
  ~MapProbe() { present_at_destruction->push_back(map->get(key).has_value()); }
  Map* map;
  int key;
  std::vector<bool>* present_at_destruction;
};

TEST(ShardedMap, ValuesLeaveTheMapBeforeTheyAreDestroyed) {
  ShardedMap<int, std::shared_ptr<MapProbe>> map;
  std::vector<bool> present;
  auto make = [&](int key) { return std::make_shared<MapProbe>(&map, key, &present); };

  map.insert_if_absent(1, make(1));
  map.remove(1);
  map.insert_if_absent(2, make(2));
  map.remove_if(2, [](const auto&) { return true; });
  map.insert_if_absent(3, make(3));
  map.insert_or_replace(3, nullptr);
  map.insert_if_absent(4, make(4));
  map.insert_or_get(4, make(4));  // the rejected newcomer is destroyed, the key stays
  EXPECT_FALSE(map.insert_if_absent(4, make(4)));

  // Keys 1 and 2 were removed before their probes died; probe 3 died while key 3 stayed mapped to
  // nullptr, and both rejected newcomers for 4 died while the original stayed.
  EXPECT_EQ(present, (std::vector<bool>{false, false, true, true, true}));
  // Clears the remaining entries so probe 4 is destroyed while present is alive; present is
  // declared after map and would be destroyed before it.
  map.remove(3);
  map.remove(4);
}

TEST(ShardedMap, ConcurrentGetOrInsertAgreesOnOneValuePerKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  ShardedMap<int, std::shared_ptr<int>> map;
  std::vector<std::vector<std::shared_ptr<int>>> got(kThreads);
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // created is true for exactly one thread per key; the others get the stored value.
        auto [value, created] = map.get_or_insert(k, [k] { return std::make_shared<int>(k); });
        if (created) inserted.fetch_add(1);
        got[t].push_back(value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inserted.load(), kKeys);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    // Every thread holds the very same shared_ptr for each key, not just equal contents.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][k], got[0][k]);
  }
}

TEST(ShardedMap, RemoveIfSameKeepsAReplacement) {
  ShardedMap<int, std::shared_ptr<int>> map;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  map.insert_if_absent(7, first);
  map.insert_or_replace(7, second);
  // Builds a predicate that matches by pointer identity, not by the pointed-to number.
  auto same_as = [](const std::shared_ptr<int>& p) {
    return [p](const std::shared_ptr<int>& v) { return v == p; };
  };
  // first was replaced, so a predicate matching first fails and second stays.
  EXPECT_FALSE(map.remove_if(7, same_as(first)));
  EXPECT_EQ(map.get(7), second);
  EXPECT_TRUE(map.remove_if(7, same_as(second)));
  EXPECT_FALSE(map.get(7).has_value());
}

TEST(ShardedMap, ConcurrentGetOrInsertAndRemoveIfSameStayConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  constexpr int kKeys = 5;
  ShardedMap<int, std::shared_ptr<int>> map;
  std::atomic<int> created{0};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Offsetting by t makes threads meet on each key at different moments.
        const int key = (i + t) % kKeys;
        auto got = map.get_or_insert(key, [t] { return std::make_shared<int>(t); });
        if (got.second) created.fetch_add(1);
        // Only the value this thread saw may go; a newer one stays.
        const std::shared_ptr<int>& seen = got.first;
        if (map.remove_if(key, [&](const std::shared_ptr<int>& v) { return v == seen; })) {
          removed.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every value created was either removed exactly once or is still there.
  EXPECT_EQ(created.load(), removed.load() + static_cast<int>(map.size()));
  EXPECT_GT(removed.load(), 0);
}

}  // namespace
}  // namespace quarnel_core::runtime
