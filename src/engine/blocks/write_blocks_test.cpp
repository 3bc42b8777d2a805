#include "engine/blocks/write_blocks.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vel::engine {
namespace {

TEST(WriteBlockTable, ReusesTheOldestEmptiedSlotAndForgetsUnknownIdsWithAnError) {
  BlockT t;
  t.Init(2);
  std::vector<RowBlockPtr> b;
  for (int64_t id = 1; id <= 4; ++id) {
    b.push_back(RowBlockT::NewWriteBlock(id, ClassRows, 4));
    t.Store(id, b.back());
  }
  ASSERT_FALSE(t.Delete(2));
  ASSERT_FALSE(t.Delete(3));
  EXPECT_TRUE(t.Delete(3).Is(errs::IncorrectSeriesNotFound));
  EXPECT_FALSE(t.Load(2));
  EXPECT_EQ(t.Load(4), b[3]);

  // Slots 1 then 2 were emptied: 5 takes 1's, 6 takes 2's, 7 a new one.
  auto b5 = RowBlockT::NewWriteBlock(5, ClassRows, 4), b6 = RowBlockT::NewWriteBlock(6, ClassRows, 4),
       b7 = RowBlockT::NewWriteBlock(7, ClassRows, 4);
  t.Store(5, b5);
  t.Store(6, b6);
  t.Store(7, b7);
  EXPECT_EQ(t.GetAll(), (std::vector<RowBlockPtr>{b[0], b5, b6, b[3], b7}));
  // Storing an id again replaces its block in place.
  auto again = RowBlockT::NewWriteBlock(5, ClassRows, 4);
  t.Store(5, again);
  EXPECT_EQ(t.GetAll()[1], again);
  EXPECT_EQ(t.Len(), 5);
  // The look-up without the lock finds what Load finds, in reused slots too.
  for (int64_t id = 1; id <= 8; ++id) EXPECT_EQ(t.Held(id), t.Load(id).get()) << id;
}

// The index kept beside a write block is the map's own after every change of
// the map and of the table's slots.
TEST(WriteBlockTable, TheIndexBesideABlockFollowsTheMap) {
  BlockT t;
  t.Init(2);
  MapIndexBlockT map;
  auto first = std::make_shared<BlockIndexT>(1), second = std::make_shared<BlockIndexT>(1),
       other = std::make_shared<BlockIndexT>(2);
  auto held = [&](int64_t id) {
    BlockIndexT* idx = nullptr;
    RowBlockT* b = t.Held(id, map, idx);
    EXPECT_EQ(b, t.Load(id).get()) << id;
    return idx;
  };
  t.Store(1, RowBlockT::NewWriteBlock(1, ClassRows, 4));
  EXPECT_EQ(held(1), nullptr);
  map.Store(1, first);
  EXPECT_EQ(held(1), first.get());
  EXPECT_EQ(held(1), first.get());
  map.Store(1, second);
  EXPECT_EQ(held(1), second.get());
  ASSERT_FALSE(map.Delete(1));
  EXPECT_EQ(held(1), nullptr);
  // Series 2 takes the slot series 1 left, the map unchanged meanwhile.
  map.Store(1, first);
  map.Store(2, other);
  EXPECT_EQ(held(1), first.get());
  ASSERT_FALSE(t.Delete(1));
  t.Store(2, RowBlockT::NewWriteBlock(2, ClassRows, 4));
  EXPECT_EQ(held(2), other.get());
  BlockIndexT* none = first.get();
  EXPECT_EQ(t.Held(1, map, none), nullptr);
}

}  // namespace
}  // namespace vel::engine
