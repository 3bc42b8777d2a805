/*
 * Checks the cache through its public calls, reading slots and both ends of the recency list as
 * well as values, so that slot reuse is pinned down and not just hits and misses. Get changes the
 * recency while SlotOf does not, so the order of the checks within a test is part of its set-up.
 * The last test compares the cache with a std::list model under random operations.
 */
#include "engine/blocks/uni_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <list>
#include <random>

#include "common/errors.h"

namespace vel::engine {
namespace {

using Cache = UniCacheT<int64_t>;

// Each value is a hundred times its key, so a hit on the wrong slot shows as a wrong value.
void PutKeys(Cache& c, std::initializer_list<int64_t> keys) {
  for (int64_t k : keys) EXPECT_TRUE(c.Put(k, k * 100));
}

TEST(UniCacheTest, FullCacheEvictsTheLeastRecentlyUsedInItsSlot) {
  Cache c(3);
  PutKeys(c, {1, 2, 3});
  EXPECT_EQ(c.Get(1), 100);
  // The Get above left the order 1, 3, 2, so key 2 goes and 4 takes over its slot 1.
  PutKeys(c, {4});
  EXPECT_FALSE(c.Get(2));
  EXPECT_EQ(c.SlotOf(4), 1);
  EXPECT_EQ(c.Start(), 1);
  EXPECT_EQ(c.End(), 2);  // key 3
  // Put of a cached key replaces its value and makes it the most recent.
  PutKeys(c, {3});
  EXPECT_TRUE(c.Put(3, 7));
  PutKeys(c, {5});  // evicts 1
  EXPECT_FALSE(c.Get(1));
  EXPECT_EQ(c.Get(3), 7);
  EXPECT_EQ(c.Size(), 3);
  EXPECT_EQ(Cache(0).Size(), 10);
}

TEST(UniCacheTest, RemoveMovesTheEndsAndFreesSlotsLastFirst) {
  Cache c(5);
  PutKeys(c, {10, 11, 12});  // slots 0, 1, 2; 12 most recent
  EXPECT_TRUE(c.Remove(12));
  EXPECT_EQ(c.Start(), 1);
  EXPECT_TRUE(c.Remove(10));
  EXPECT_EQ(c.End(), 1);
  EXPECT_FALSE(c.Remove(10));
  EXPECT_TRUE(c.Remove(11));
  EXPECT_EQ(c.Start(), -1);
  EXPECT_EQ(c.End(), -1);
  EXPECT_EQ(c.Len(), 0);
  // Freed in the order 2, 0, 1: reused 1, 0, 2.
  PutKeys(c, {20});
  EXPECT_EQ(c.Start(), 1);
  EXPECT_EQ(c.End(), 1);
  PutKeys(c, {21, 22, 23});
  EXPECT_EQ(c.SlotOf(21), 0);
  EXPECT_EQ(c.SlotOf(22), 2);
  // The freed slots are used up by now, so 23 takes the next unused one.
  EXPECT_EQ(c.SlotOf(23), 3);
}

TEST(UniCacheTest, SwitchedOffCacheMissesButStillRemovesAndRefreshes) {
  Cache c(4);
  PutKeys(c, {1, 2});
  c.SkipUse = true;
  EXPECT_FALSE(c.Get(1));
  EXPECT_TRUE(c.Refresh(1, 5));
  EXPECT_FALSE(c.Refresh(9, 5));
  EXPECT_TRUE(c.Remove(2));
  // A hit needs the cache on again: 5 rather than 100 shows that Refresh stored its value while it
  // was off.
  c.SkipUse = false;
  EXPECT_EQ(c.Get(1), 5);
  EXPECT_FALSE(c.Get(2));
  EXPECT_FALSE(c.Get(9));
}

TEST(UniCacheTest, ResizeRulesAndShrinkKeepsTheMostRecent) {
  Cache c(100);
  for (int64_t cap : {int64_t{10}, int64_t{5}, int64_t{0}, int64_t{-1}, kMaxCacheSlots + 1,
                      std::numeric_limits<int64_t>::max()}) {
    Error e = c.Resize(cap);
    EXPECT_TRUE(e.Is(errs::BaseIncorrectIndexCacheSize)) << cap;
    EXPECT_EQ(e.Prj()->Code, 10018);
  }
  EXPECT_EQ(c.Size(), 100);
  // An Error tests true on failure, so EXPECT_FALSE means that the resize succeeded.
  EXPECT_FALSE(c.Resize(100));

  for (int64_t k = 1; k <= 50; ++k) c.Put(k, k);  // 50 most recent, 1 least
  // Frees slot 6 before the shrink. The kept items are packed into slots 0 to 19, and Put(99)
  // below must evict instead of finding a freed slot.
  c.Remove(7);
  ASSERT_FALSE(c.Resize(20));
  EXPECT_EQ(c.Size(), 20);
  EXPECT_EQ(c.Len(), 20);
  for (int64_t k = 50; k >= 31; --k) EXPECT_EQ(c.SlotOf(k), 50 - k) << k;
  // Misses leave the recency alone, so 31 is still the oldest when it is read next.
  for (int64_t k = 1; k <= 30; ++k) EXPECT_FALSE(c.Get(k)) << k;
  EXPECT_EQ(c.Get(31), 31);  // now the most recent
  c.Put(99, 99);             // evicts the oldest kept: 32, in slot 18
  EXPECT_FALSE(c.Get(32));
  EXPECT_EQ(c.SlotOf(99), 18);

  Cache few(100);
  PutKeys(few, {1, 2, 3, 4, 5});
  ASSERT_FALSE(few.Resize(20));
  // Fewer items than the new capacity are renumbered too: key 5 moves from slot 4 to 0, key 1 from
  // 0 to 4.
  for (int64_t k = 1; k <= 5; ++k) EXPECT_EQ(few.SlotOf(k), 5 - k);
  EXPECT_EQ(few.Start(), 0);
  EXPECT_EQ(few.End(), 4);
  ASSERT_FALSE(few.Resize(40));  // growing keeps everything in place
  EXPECT_EQ(few.SlotOf(5), 0);
  for (int64_t k = 1; k <= 5; ++k) EXPECT_EQ(few.Get(k), k * 100);

  Cache empty(30);
  ASSERT_FALSE(empty.Resize(15));
  EXPECT_EQ(empty.Start(), -1);
  EXPECT_EQ(empty.End(), -1);
}

// A plain list model of the recency order.
TEST(UniCacheTest, SizeAboveTheBoundIsCutWhenMade) {
  for (int64_t size : {kMaxCacheSlots + 1, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    Cache c(size);
    EXPECT_EQ(c.Size(), kMaxCacheSlots) << size;
  }
  Cache at(kMaxCacheSlots);
  EXPECT_EQ(at.Size(), kMaxCacheSlots);
}

TEST(UniCacheTest, AgreesWithAListModelUnderRandomUse) {
  std::mt19937_64 rng(7);
  Cache c(16);
  int64_t cap = 16;
  std::list<std::pair<int64_t, int64_t>> model;  // front = most recent
  auto find = [&](int64_t k) {
    return std::find_if(model.begin(), model.end(), [k](const auto& p) { return p.first == k; });
  };
  for (int i = 0; i < 50000; ++i) {
    // 40 keys against a capacity of 11 to 30 keep evictions coming.
    const int64_t k = static_cast<int64_t>(rng() % 40);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto got = c.Get(k);
        auto it = find(k);
        ASSERT_EQ(got.has_value(), it != model.end()) << i;
        if (it != model.end()) {
          ASSERT_EQ(*got, it->second);
          model.splice(model.begin(), model, it);
        }
        break;
      }
      case 3: {
        ASSERT_EQ(c.Remove(k), find(k) != model.end());
        if (auto it = find(k); it != model.end()) model.erase(it);
        break;
      }
      case 4:
        // Resizes are rare, at most 100 in the run, so the cache has time to fill in between.
        if (i % 500 == 0) {
          // 11 is the smallest capacity Resize accepts.
          cap = 11 + static_cast<int64_t>(rng() % 20);
          ASSERT_FALSE(c.Resize(cap));
          while (static_cast<int64_t>(model.size()) > cap) model.pop_back();
        }
        break;
      default: {
        const auto v = static_cast<int64_t>(rng());
        c.Put(k, v);
        // The old entry goes first, so replacing a key does not lengthen the model and evicts
        // nothing.
        if (auto it = find(k); it != model.end()) model.erase(it);
        model.emplace_front(k, v);
        if (static_cast<int64_t>(model.size()) > cap) model.pop_back();
      }
    }
    ASSERT_EQ(c.Len(), static_cast<int64_t>(model.size())) << i;
  }
}

}  // namespace
}  // namespace vel::engine
