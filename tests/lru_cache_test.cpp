// The LRU building block of the stores: which entry leaves, what is charged, and that every
// value that leaves is handed back to the caller.
#include "app/services/lru_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zorbel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Move-only values, so that a copy left behind anywhere would not compile, and the strings
// handed back show which entries left.
using Value = std::unique_ptr<std::string>;
using Cache = LruCache<std::string, Value>;

Value value(const std::string& text) { return std::make_unique<std::string>(text); }

std::vector<std::string> texts(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v ? *v : "<moved-from>");
  return out;
}

// Keys from least to most recently used.
std::vector<std::string> order(const Cache& cache) {
  std::vector<std::string> keys;
  cache.for_each([&](const std::string& key, const Value&) { keys.push_back(key); });
  return keys;
}

TEST(LruCache, EvictsTheLeastRecentlyUsedAndOnlyLookupAndInsertCountAsUse) {
  Cache cache(3);
  std::vector<Value> removed;
  for (const char* key : {"a", "b", "c"}) cache.insert(key, value(key), 1, removed);
  EXPECT_THAT(removed, IsEmpty());

  ASSERT_NE(cache.lookup("a"), nullptr);  // a is now the most recently used
  ASSERT_NE(cache.peek("b"), nullptr);    // b stays the least recently used
  EXPECT_EQ(*cache.oldest()->get(), "b");
  EXPECT_TRUE(cache.recharge("b", 1, removed));  // recharging does not count as use either
  EXPECT_THAT(order(cache), ElementsAre("b", "c", "a"));

  cache.insert("d", value("d"), 1, removed);
  EXPECT_THAT(texts(removed), ElementsAre("b"));
  cache.insert("c", value("c2"), 1, removed);  // replacing counts as use: the old c is handed back
  EXPECT_THAT(order(cache), ElementsAre("a", "d", "c"));
  cache.insert("e", value("e"), 1, removed);
  EXPECT_THAT(texts(removed), ElementsAre("b", "c", "a"));
  EXPECT_EQ(cache.lookup("a"), nullptr);
  EXPECT_EQ(*cache.peek("c")->get(), "c2");
}

TEST(LruCache, TotalChargeFollowsInsertReplaceRechargeEraseAndClear) {
  Cache cache(10);
  std::vector<Value> removed;
  const auto total_after = [&](auto&& step) {
    step();
    return cache.total_charge();
  };
  EXPECT_EQ(total_after([&] { cache.insert("a", value("a"), 3, removed); }), 3u);
  EXPECT_EQ(total_after([&] { cache.insert("b", value("b"), 4, removed); }), 7u);
  EXPECT_EQ(total_after([&] { cache.insert("a", value("a2"), 5, removed); }), 9u);  // replaced: 5, not 3 + 5
  EXPECT_EQ(total_after([&] { EXPECT_TRUE(cache.recharge("b", 1, removed)); }), 6u);
  EXPECT_EQ(total_after([&] { EXPECT_FALSE(cache.recharge("zzz", 100, removed)); }), 6u);
  EXPECT_EQ(total_after([&] { EXPECT_TRUE(cache.erase("b", removed)); }), 5u);
  EXPECT_EQ(total_after([&] { EXPECT_FALSE(cache.erase("b", removed)); }), 5u);
  EXPECT_EQ(total_after([&] { cache.insert("z", value("z"), 0, removed); }), 5u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_THAT(texts(removed), ElementsAre("a", "b"));

  cache.clear(removed);
  EXPECT_EQ(cache.total_charge(), 0u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.oldest(), nullptr);
  EXPECT_THAT(texts(removed), ElementsAre("a", "b", "a2", "z"));
}

TEST(LruCache, RechargeOverTheCapacityEvictsOlderEntriesFirst) {
  Cache cache(10);
  std::vector<Value> removed;
  for (const char* key : {"a", "b", "c", "d"}) cache.insert(key, value(key), 2, removed);
  ASSERT_TRUE(cache.recharge("b", 6, removed));  // 12 > 10: a leaves, then 10 fits
  EXPECT_THAT(texts(removed), ElementsAre("a"));
  EXPECT_THAT(order(cache), ElementsAre("b", "c", "d"));
  ASSERT_TRUE(cache.recharge("c", 9, removed));  // 17: b leaves (11), then c itself (2)
  EXPECT_THAT(texts(removed), ElementsAre("a", "b", "c"));
  EXPECT_THAT(order(cache), ElementsAre("d"));
  EXPECT_EQ(cache.total_charge(), 2u);
}

TEST(LruCache, AnEntryLargerThanTheCapacityLeavesLastAndAtOnce) {
  Cache cache(5);
  std::vector<Value> removed;
  cache.insert("a", value("a"), 2, removed);
  cache.insert("b", value("b"), 2, removed);
  cache.insert("huge", value("huge"), 6, removed);
  EXPECT_THAT(texts(removed), ElementsAre("a", "b", "huge"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_charge(), 0u);

  // Replacing a small entry with a huge one hands back both the old value and the new one.
  removed.clear();
  cache.insert("a", value("a"), 1, removed);
  cache.insert("a", value("a-huge"), 6, removed);
  EXPECT_THAT(texts(removed), ElementsAre("a", "a-huge"));
  EXPECT_EQ(cache.total_charge(), 0u);

  // At capacity zero, entries charged nothing stay.
  Cache empty(0);
  empty.insert("free", value("free"), 0, removed);
  EXPECT_NE(empty.peek("free"), nullptr);
}

TEST(LruCache, EraseOldestWhileStopsAtTheFirstEntryThatDoesNotMatch) {
  LruCache<std::string, int> cache(100);
  std::vector<int> removed;
  for (const auto& [key, stored_at] :
       std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 5}, {"d", 3}})
    cache.insert(key, stored_at, 1, removed);
  const auto older_than_4 = [](int stored_at) { return stored_at < 4; };
  EXPECT_EQ(cache.erase_oldest_while(older_than_4, removed), 2u);
  EXPECT_THAT(removed, ElementsAre(1, 2));  // d is older than 4 too, but behind the live c
  EXPECT_EQ(cache.total_charge(), 2u);
  EXPECT_EQ(cache.erase_oldest_while([](int) { return true; }, removed), 2u);
  EXPECT_THAT(removed, ElementsAre(1, 2, 5, 3));
  EXPECT_EQ(cache.erase_oldest_while([](int) { return true; }, removed), 0u);
}

}  // namespace
}  // namespace zorbel
