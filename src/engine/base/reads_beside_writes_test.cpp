#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

// A writer puts a row into the point's block before the point's row and
// takes it out again, shifting the rows under the point's row index while
// pages are read from the point without the block-file lock: a page may
// miss the point's row, but never starts (toMax) before it or ends (toMin)
// after it.
TEST(ReadsBesideWrites, APageFromAPointNeverGoesPastIt) {
  testing::EngineFixture fx(200);
  ASSERT_FALSE(fx.Open());
  Quillbase& q = fx.Q();
  for (int64_t t = 1; t <= 400; ++t) ASSERT_TRUE(q.Add(1, t * 10, testing::V(t * 10), {}).ok());
  // Room in the first block (10 .. 2000), so that the row goes in there.
  ASSERT_FALSE(q.DelRows(1, 1500, 1590).err);
  Result<RecordPointerT> cp = GetCP(q, 1, 1000);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  ASSERT_EQ(cp->Time, 1000);
  std::atomic<bool> done{false}, writeFailed{false};
  std::thread writer([&] {
    for (int k = 0; k < 3000 && !writeFailed; ++k)
      writeFailed = !q.Add(1, 505, testing::V(505), {}).ok() || q.DelRows(1, 505, 505).err;
    done = true;
  });
  bool failed = false;
  for (int64_t pages = 0; !failed && (!done || pages < 20); ++pages) {
    for (uint8_t dir : {toMax, toMin}) {
      RecWitchCP r;
      Error e = GetRangeFromCP(q, *cp, {.limit = 3, .direction = dir, .conv = kI64}, {}, r);
      if (e.Is(errs::DataIncorrectCP)) continue;
      const char* way = dir == toMax ? "toMax" : "toMin";
      if (e || !r.Recs || r.Recs->empty()) {
        ADD_FAILURE() << way << ": " << e.Text() << ", no rows";
        failed = true;
        break;
      }
      const int64_t edge = dir == toMax ? r.Recs->front().Time : r.Recs->back().Time;
      if (dir == toMax ? edge < 1000 : edge > 1000) {
        ADD_FAILURE() << way << " from 1000 reaches " << edge << " after " << pages << " pages";
        failed = true;
        break;
      }
    }
  }
  writer.join();
  EXPECT_FALSE(writeFailed);
}

}  // namespace
}  // namespace vel::engine
