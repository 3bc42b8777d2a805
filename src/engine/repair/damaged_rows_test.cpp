// A base whose block file was damaged by hand while it was closed: one bit
// of one row's time flipped in a block in the middle of a series. The format
// has no checksum, so rows out of time order are how such damage shows:
// every read that meets it reports it, and the full repair keeps every other
// row.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/reads/aggregates.h"
#include "engine/repair/check_base.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "engine/testing/repair_testing.h"

namespace vel::engine {
namespace {

using testing::EngineFixture;
using testing::RepairEvents;
using testing::V;

const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

constexpr int64_t kRows = 30000;
constexpr int64_t kPerBlock = 200;
constexpr int64_t kBlock = 75;  // of the chain, counted from 0
constexpr int64_t kRow = 100;   // of that block

// The offsets of series id's chain in the block file at stem, as ".bmi" and
// the headers give them.
std::vector<int64_t> Chain(const std::string& stem, int64_t id) {
  const std::string db = testing::FileBytes(stem + ".db");
  MapIndexBlockT m;
  if (Error e = m.Open(stem)) {
    ADD_FAILURE() << e.Text();
    return {};
  }
  std::vector<int64_t> out;
  for (int64_t off = m.Load(id)->GetS(); off > 0 && out.size() < 1000;) {
    out.push_back(off);
    off = DecodeHeader(reinterpret_cast<const uint8_t*>(db.data()) + off, off).NextBlock;
  }
  return out;
}

// Flips `mask` in byte 2 of the time of row kRow of block `block` of series
// 1's chain (from its end when negative). Returns the block's offset.
int64_t FlipTimeBit(const std::string& stem, uint8_t mask, int64_t block = kBlock) {
  const std::vector<int64_t> chain = Chain(stem, 1);
  if (block < 0) block += static_cast<int64_t>(chain.size());
  EXPECT_GT(chain.size(), static_cast<size_t>(block));
  const int64_t off = chain[static_cast<size_t>(block)];
  std::fstream f(stem + ".db", std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(off + kHeaderSize + kRow * kRowSize + 2);
  f.seekg(at);
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  f.seekp(at);
  f.write(&c, 1);
  return off;
}

struct Damaged {
  const char* name;
  int64_t t0;  // rows at t0 + k, k = 0 .. kRows - 1: the bit is clear in every time, or set
};

class DamagedRow : public ::testing::TestWithParam<Damaged> {
 protected:
  void SetUp() override {
    Fill();
    blockOff = FlipTimeBit(f.Stem(), 0x02);
  }
  void Fill() {
    ASSERT_FALSE(f.Open());
    SeriesT s;
    s.Id = 1;
    s.Name = "s";
    s.Type = karo::LINT;
    s.ViewTimeMod = 1;
    ASSERT_FALSE(f.Q().CreateSeries(s));
    for (int64_t k = 0; k < kRows; ++k) ASSERT_TRUE(f.Q().Add(1, T(k), V(k), {}).ok());
    ASSERT_FALSE(f.Close());
  }
  int64_t T(int64_t k) const { return GetParam().t0 + k; }
  // The time the damaged row had.
  int64_t Hit() const { return T(kBlock * kPerBlock + kRow); }

  EngineFixture f{kPerBlock};
  int64_t blockOff = 0;
};

TEST_P(DamagedRow, EveryReadThatMeetsItReportsDamage) {
  ASSERT_FALSE(f.Open());
  Quillbase& q = f.Q();
  Result<Boundary> ends = GetBoundary(q, 1);
  ASSERT_TRUE(ends.ok()) << ends.error().Text();
  ASSERT_EQ(ends->Rows, kRows);
  const ReadParams all{.min = T(0), .max = T(kRows - 1)};
  // A page of 10 000 rows from here reaches the damaged block.
  const ReadParams late{.min = T(14000), .max = T(kRows - 1)};
  // Each read goes through the damaged block; none may end short in silence.
  struct Read {
    const char* name;
    std::function<Error()> run;
  };
  auto pages = [&](RecordPointerT from, uint8_t direction) {
    // Page by page, as a client goes on from each page's end point.
    for (int page = 0; page < 10; ++page) {
      RecWitchCP r;
      if (Error e = GetRangeFromCP(q, from, {.direction = direction}, {}, r)) return e;
      if (!r.HasContinuation) return Error();
      from = direction == toMax ? *r.EndCP : *r.StartCP;
    }
    return Error::Text("no end");
  };
  const Read reads[] = {
      {"range", [&] { RecWitchCP r; return GetRange(q, 1, late, {}, r); }},
      {"range with neighbours", [&] { RecWitchCP r; return GetRange(q, 1, {.min = late.min, .max = T(kRows - 2), .outer = true}, {}, r); }},
      {"thinned range", [&] { RecWitchCP r; return GetRange(q, 1, {.min = all.min, .max = all.max, .dpi = 1000, .conv = kI64}, {}, r); }},
      {"direction toMax", [&] { RecWitchCP r; return GetRangeDirection(q, 1, {.min = T(14000), .max = T(16000)}, {}, r); }},
      {"direction toMin", [&] { RecWitchCP r; return GetRangeDirection(q, 1, {.min = T(14000), .max = T(16000), .direction = toMin}, {}, r); }},
      {"from the first point", [&] { return pages(ends->Start, toMax); }},
      {"from the last point back", [&] { return pages(ends->End, toMin); }},
      {"aggregates", [&] { return GetRangeForMath(q, 1, all.min, all.max, MathMin | MathMax, {}).Err; }},
      {"value at a time after", [&] { return GetValueAtTime(q, 1, Hit(), nullptr, true).error(); }},
      {"value at a time before", [&] { return GetValueAtTime(q, 1, Hit() + 1, nullptr, false).error(); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const Error e = r.run();
    EXPECT_TRUE(e.Is(errs::BaseBlockDataCorrupt)) << e.Text();
  }
  // Reads that never reach the block are whole.
  RecWitchCP before;
  ASSERT_FALSE(GetRange(q, 1, {.min = T(6000), .max = T(kBlock * kPerBlock - 1)}, {}, before));
  ASSERT_TRUE(before.Recs);
  EXPECT_EQ(before.Recs->size(), static_cast<size_t>(kBlock * kPerBlock - 6000));
  ASSERT_FALSE(f.Close());
}

TEST_P(DamagedRow, TheRepairKeepsEveryOtherRowAndNamesTheDroppedOne) {
  RepairEvents seen;
  ::testing::internal::CaptureStdout();
  const Error e = RepairBase(*f.base, seen.Options());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(e) << e.Text();
  ASSERT_FALSE(seen.got.empty());
  EXPECT_EQ(seen.got.back().errors, 1);
  EXPECT_EQ(seen.got.back().repairs, 1);
  const std::string warning = "block of series 1 at offset " + std::to_string(blockOff) +
                              " holds rows out of time order: 1 of 200 dropped, rows " + std::to_string(kRow) +
                              " (time " + std::to_string(Hit() ^ (int64_t{1} << 41)) + ")";
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
  EXPECT_NE(log.find(warning), std::string::npos) << log;

  ASSERT_FALSE(f.Open());
  Quillbase& q = f.Q();
  std::vector<int64_t> want;
  for (int64_t k = 0; k < kRows; ++k)
    if (T(k) != Hit()) want.push_back(T(k));
  std::vector<int64_t> got;
  RecordPointerT from = GetBoundary(q, 1)->Start;
  for (bool more = true; more;) {
    RecWitchCP r;
    ASSERT_FALSE(GetRangeFromCP(q, from, {}, {}, r));
    for (const RecT& x : *r.Recs)
      if (got.empty() || x.Time > got.back()) got.push_back(x.Time);
    more = r.HasContinuation;
    if (more) from = *r.EndCP;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(GetBoundary(q, 1)->Rows, kRows - 1);
  ASSERT_FALSE(f.Close());
}

// The write block's rows are served from memory once the base is open: the
// open checks them, and the base is damaged until the repair mends it.
class DamagedWriteBlock : public DamagedRow {
 protected:
  void SetUp() override {
    Fill();
    blockOff = FlipTimeBit(f.Stem(), 0x02, -1);
  }
};

TEST_P(DamagedWriteBlock, TheOpenReportsItAndTheRepairMendsIt) {
  EXPECT_TRUE(f.Open().Is(errs::BaseCorrupted));
  EXPECT_TRUE(f.base->IsStatus(BASE_CORRUPTED));
  RepairEvents seen;
  ASSERT_FALSE(RepairBase(*f.base, seen.Options()));
  ASSERT_FALSE(seen.got.empty());
  EXPECT_EQ(seen.got.back().errors, 1);
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(GetBoundary(f.Q(), 1)->Rows, kRows - 1);
  RecWitchCP r;
  ASSERT_FALSE(GetRange(f.Q(), 1, {.min = T(kRows - 200), .max = T(kRows - 1)}, {}, r));
  EXPECT_EQ(r.Recs->size(), 199u);
  ASSERT_FALSE(f.Close());
}

INSTANTIATE_TEST_SUITE_P(Base, DamagedWriteBlock,
                         ::testing::Values(Damaged{"TimeRaised", 1'700'000'000'000},
                                           Damaged{"TimeLowered", 3'000'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Base, DamagedRow,
                         ::testing::Values(Damaged{"TimeRaised", 1'700'000'000'000},
                                           Damaged{"TimeLowered", 3'000'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vel::engine
