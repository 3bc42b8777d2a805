#include "engine/blocks/chain_directory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vel::engine {
namespace {

// Against a plain ordered map, over enough entries that buckets split and
// empty out again.
TEST(ChainDirectory, FloorAgreesWithAnOrderedMapThroughAddsAndDrops) {
  ChainDirectory d;
  std::map<int64_t, int64_t> model;  // min -> off, mins unique here
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const int64_t min = static_cast<int64_t>(rng() % 50000) * 2;
    if (rng() % 4 == 0 && !model.empty()) {
      auto it = model.lower_bound(min);
      if (it == model.end()) it = model.begin();
      d.Drop(1, it->first, it->second);
      model.erase(it);
    } else if (!model.count(min)) {
      d.Add(1, min, min * 10 + 4050);
      model[min] = min * 10 + 4050;
    }
  }
  ASSERT_EQ(d.Len(), model.size());
  for (int64_t t = -1; t < 100002; t += 7) {
    auto it = model.upper_bound(t);
    const std::optional<ChainDirectory::Entry> e = d.Floor(1, t);
    ASSERT_TRUE(e.has_value());
    if (it == model.begin()) {
      EXPECT_EQ(e->min, model.begin()->first) << t;  // the lowest, for a time below all
    } else {
      --it;
      EXPECT_EQ(e->min, it->first) << t;
      EXPECT_EQ(e->off, it->second) << t;
    }
  }
  EXPECT_FALSE(d.Floor(2, 10).has_value());
}

TEST(ChainDirectory, KeepsOneEntryPerMinAndOffsetAndForgetsSeries) {
  ChainDirectory d;
  d.Add(1, 10, 4050);
  d.Add(1, 10, 4050);
  d.Add(1, 10, 8100);  // a stale twin of min 10: both kept until dropped
  EXPECT_EQ(d.Len(), 2u);
  d.Drop(1, 10, 4050);
  EXPECT_EQ(d.Floor(1, 10)->off, 8100);
  d.Drop(1, 11, 8100);  // not listed so: nothing happens
  EXPECT_EQ(d.Len(), 1u);
  d.Add(2, 5, 12150);
  d.Forget(1);
  EXPECT_FALSE(d.Floor(1, 10).has_value());
  EXPECT_EQ(d.Len(), 1u);
}

TEST(ChainDirectory, StaysWithinItsBoundByDroppingTheLeastRecentlyUsedSeries) {
  ChainDirectory d(100);
  for (int64_t i = 0; i < 60; ++i) d.Add(1, i, 4050 * (i + 1));
  for (int64_t i = 0; i < 30; ++i) d.Add(2, i, 4050 * (i + 1));
  ASSERT_TRUE(d.Floor(1, 5).has_value());  // series 1 used last
  for (int64_t i = 0; i < 30; ++i) d.Add(3, i, 4050 * (i + 1));
  EXPECT_LE(d.Len(), 100u);
  EXPECT_FALSE(d.Floor(2, 5).has_value());
  EXPECT_TRUE(d.Floor(1, 5).has_value());
  EXPECT_TRUE(d.Floor(3, 5).has_value());
  for (int64_t i = 0; i < 200; ++i) d.Add(4, i, 4050 * (i + 1));  // alone above the bound
  EXPECT_LE(d.Len(), 100u);
}

}  // namespace
}  // namespace vel::engine
