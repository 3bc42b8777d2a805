/*
 * Tests which slot a series gets after deletions, and when a record passes the trust check. The
 * first test follows slots through SlotOf, so its order of Store and Delete calls decides the
 * numbers expected. The second runs one stored record against several index states, by plain
 * values and through a block index, then forgets it.
 */
#include "engine/blocks/first_block_cache.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine/blocks/block_index.h"

namespace vel::engine {
namespace {

TEST(FirstBlockCacheTest, FreedSlotsAreReusedOldestFirst) {
  FirstBlockCacheT c;
  c.Store(1, {10, 20, 4050});
  c.Store(2, {30, 40, 8100});
  c.Store(3, {50, 60, 12150});
  // Slots 0 and 1 join the queue in this order; a false Error means success.
  ASSERT_FALSE(c.Delete(1));
  ASSERT_FALSE(c.Delete(2));
  c.Store(4, {70, 80, 16200});
  EXPECT_EQ(c.SlotOf(4), 0);  // series 1's
  c.Store(5, {1, 2, 3});
  EXPECT_EQ(c.SlotOf(5), 1);
  // The queue is empty again and the vector holds 3 slots, so the new one is 3.
  c.Store(6, {1, 2, 3});
  EXPECT_EQ(c.SlotOf(6), 3);
  EXPECT_EQ(c.Len(), 4);

  c.Store(3, {51, 61, 4050});  // replaced in place
  EXPECT_EQ(c.SlotOf(3), 2);
  EXPECT_EQ(c.Load(3), (FirstBlockInfoT{51, 61, 4050}));
  EXPECT_FALSE(c.Load(1));
  EXPECT_TRUE(c.Delete(1).Is(errs::IncorrectSeriesNotFound));

  // The system series' id and 0 are ordinary keys.
  c.Store(SeriesInfoId, {5, 6, 7});
  c.Store(0, {8, 9, 10});
  EXPECT_EQ(c.Load(SeriesInfoId)->blockOffset, 7);
  EXPECT_EQ(c.Load(0)->blockOffset, 10);
}

TEST(FirstBlockCacheTest, RecordIsTrustedOnlyForASealedFirstBlock) {
  const FirstBlockInfoT rec{100, 199, 4050};
  struct Case {
    const char* name;
    int64_t min, s, e;
    bool trusted;
  } cases[] = {
      {"sealed first block", 100, 4050, 8100, true},
      {"first block is still the write block", 100, 4050, 4050, false},
      {"first block changed", 100, 8100, 12150, false},
      {"older row entered the first block", 90, 4050, 8100, false},
  };
  FirstBlockCacheT c;
  c.Store(9, rec);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(FirstBlockCacheT::Trusted(rec, k.min, k.s, k.e), k.trusted);
    // A failed check must not drop the record: the index lookup below still needs it.
    EXPECT_EQ(c.LoadTrusted(9, k.min, k.s, k.e).has_value(), k.trusted);
  }
  EXPECT_FALSE(c.LoadTrusted(8, 100, 4050, 8100));

  BlockIndexFields f;
  f.S = 4050;
  f.E = 8100;
  f.Min = 100;
  BlockIndexT idx(9, f);
  EXPECT_EQ(c.LoadTrusted(9, idx), rec);

  // A row inserted into the first block drops the record.
  EXPECT_TRUE(c.Forget(9));
  EXPECT_FALSE(c.Forget(9));
  EXPECT_FALSE(c.LoadTrusted(9, idx));
  EXPECT_EQ(c.Len(), 0);
}

}  // namespace
}  // namespace vel::engine
