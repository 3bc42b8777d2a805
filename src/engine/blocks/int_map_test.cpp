/*
 * Tests the map in three ways: sizes and growth points worked out by hand, a probe chain built to
 * wrap round the end of the array, and a long run of random changes mirrored in a
 * std::unordered_map. The random run uses a fixed seed, so a failure repeats.
 */
#include "engine/blocks/int_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <unordered_map>

namespace vel::engine::intmap {
namespace {

Map Make(int64_t size, double ff) {
  auto m = Map::New(size, ff);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return std::move(m.value());
}

// The home pair of a key, worked out from the mixing rule on its own.
int64_t HomeSlot(int64_t key, int64_t capacity) {
  // Must stay in step with Map::Home; with different mixing the keys chosen below would no longer
  // share a home, and the wrap would go untested.
  const uint64_t prod = static_cast<uint64_t>(key) * 2654435769u;
  auto h = static_cast<int64_t>(prod);
  h ^= h >> 16;
  return h & (capacity - 1);
}

TEST(IntMapTest, NewSizesAndArgumentChecks) {
  Map m = Make(1000, 0.6);
  // 1000 / 0.6 rounds up to 1667, and the next power of two is 2048; the threshold is 1228.8
  // rounded down.
  EXPECT_EQ(m.Capacity(), 2048);
  EXPECT_EQ(m.Threshold(), 1228);
  EXPECT_EQ(Make(1, 0.9).Capacity(), 2);

  struct Bad {
    int64_t size;
    double ff;
    const char* text;
  } bad[] = {{10, 0, "FillFactor must be in (0, 1)"},
             {10, 1, "FillFactor must be in (0, 1)"},
             {10, -0.5, "FillFactor must be in (0, 1)"},
             {10, std::numeric_limits<double>::quiet_NaN(), "FillFactor must be in (0, 1)"},
             {0, 0.5, "Size must be positive"},
             {-3, 0.5, "Size must be positive"}};
  for (const Bad& b : bad) {
    auto r = Map::New(b.size, b.ff);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), b.text);
  }
}

TEST(IntMapTest, GrowsWhenTheCountReachesTheThreshold) {
  Map m = Make(1000, 0.6);
  for (int64_t k = 1; k <= 1228; ++k) m.Put(k, -k);
  EXPECT_EQ(m.Capacity(), 2048);
  // This insertion finds the count at 1228, so the capacity doubles and the threshold becomes 4096
  // * 0.6 rounded down, 2457.
  m.Put(1229, -1229);
  EXPECT_EQ(m.Capacity(), 4096);
  EXPECT_EQ(m.Threshold(), 2457);
  EXPECT_EQ(m.Size(), 1229);
  for (int64_t k = 1; k <= 1229; ++k) ASSERT_EQ(m.Get(k), -k);
}

TEST(IntMapTest, KeyZeroIsHeldApartAndCountedOnce) {
  Map m = Make(4, 0.5);
  // Deleting an absent key 0 must not take the size below zero.
  m.Del(0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Get(0));
  m.Put(0, 7);
  m.Put(0, 8);
  m.Put(5, 1);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Get(0), 8);
  m.Del(0);
  m.Del(0);
  EXPECT_EQ(m.Size(), 1);
  EXPECT_FALSE(m.Get(0));
  EXPECT_EQ(m.Get(5), 1);
}

TEST(IntMapTest, DeleteInsideAWrappingProbeChainKeepsTheOthers) {
  // Keys whose home is the last pair, so the chain wraps to the front, and
  // one key at home in the front pair that the chain passes over.
  Map m = Make(8, 0.9);
  // 8 / 0.9 rounds up to 9, giving 16 pairs and a threshold of 14, so the four insertions cannot
  // grow the map and move the homes.
  const int64_t cap = m.Capacity();
  std::vector<int64_t> tail, front;
  for (int64_t k = 1; tail.size() < 3 || front.empty(); ++k) {
    const int64_t s = HomeSlot(k, cap);
    if (s == cap - 1 && tail.size() < 3) tail.push_back(k);
    if (s == 0 && front.empty()) front.push_back(k);
  }
  // The three tail keys go in first and take pairs 15, 0 and 1, which pushes the front key from
  // its home 0 to pair 2.
  for (int64_t k : tail) m.Put(k, k * 10);
  m.Put(front[0], front[0] * 10);
  for (int64_t gone : tail) {
    Map c = m;
    c.Del(gone);
    EXPECT_FALSE(c.Get(gone));
    for (int64_t k : tail) {
      if (k != gone) {
        EXPECT_EQ(c.Get(k), k * 10) << "key " << k << " after deleting " << gone;
      }
    }
    EXPECT_EQ(c.Get(front[0]), front[0] * 10);
    EXPECT_EQ(c.Size(), 3);
  }
}

TEST(IntMapTest, AgreesWithAReferenceMapUnderRandomChanges) {
  std::mt19937_64 rng(42);
  Map m = Make(4, 0.75);
  std::unordered_map<int64_t, int64_t> ref;
  const int64_t extremes[] = {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1};
  for (int i = 0; i < 200000; ++i) {
    // Just 300 different keys, so replacements and deletions of present keys come up often.
    int64_t key = static_cast<int64_t>(rng() % 300) - 150;
    // 97 leaves 1 when divided by 4, so successive hits go through all four extremes.
    if (i % 97 == 0) key = extremes[i % 4];
    const int64_t val = static_cast<int64_t>(rng());
    if (rng() % 3 == 0) {
      m.Del(key);
      ref.erase(key);
    } else {
      m.Put(key, val);
      ref[key] = val;
    }
    if (i % 1000 == 0) {
      ASSERT_EQ(m.Size(), static_cast<int64_t>(ref.size()));
      // Reaches past the inserted range on both sides to check absent keys; the two largest
      // extremes are covered by the size and not looked up.
      for (int64_t k = -160; k < 160; ++k) {
        auto it = ref.find(k);
        ASSERT_EQ(m.Get(k), it == ref.end() ? std::nullopt : std::optional<int64_t>(it->second)) << k;
      }
    }
  }
}

}  // namespace
}  // namespace vel::engine::intmap
