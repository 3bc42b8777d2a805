/*
 * Checks the figures computed over a time range of a series: extremes, integral and average, work
 * time, and a histogram of time per value. The first half feeds rows or values straight into
 * MathQuery, calling Init, then the feeding methods, then Finish; the second stores them in an
 * engine and lets GetRangeForMath walk the blocks. For work time and histogram a value holds until
 * the next row, and the value in force at the range's start counts from there. The integral joins
 * neighbouring values by straight lines.
 */
#include "engine/reads/aggregates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::EngineFixture;
using namespace karo;

// The five low bits: minimum, maximum, integral, work time and histogram. Work time yields four
// keys and the integral two, which makes nine in all.
constexpr int64_t kAll = 31;

RowT Row(int64_t t, int64_t v) {
  RowT r;
  r.Time = t;
  // The value goes in as eight big-endian bytes whatever the series type, the layout a default
  // ConvertT reads in these tests.
  StoreBE64(r.Val.data(), static_cast<uint64_t>(v));
  return r;
}
RowT RowF(int64_t t, double v) { return Row(t, std::bit_cast<int64_t>(v)); }

// The results of rows fed as one block over [min, max].
ValueMap Feed(int64_t typ, int64_t min, int64_t max, const std::vector<RowT>& rows, int64_t bits = kAll,
              const ConvertT& conv = ConvertT()) {
  MathQuery q;
  Error e = q.Init(conv, typ, min, max, bits);
  EXPECT_FALSE(e) << e.Text();
  q.FeedRows(rows);
  return q.Finish();
}

std::string Json(const ValueMap& m) {
  JsonWriter w;
  WriteMathResult(w, m);
  EXPECT_FALSE(w.error()) << w.error().Text();
  return w.str();
}
// The writer's failure on a result JSON cannot hold.
std::string JsonError(const ValueMap& m) {
  JsonWriter w;
  WriteMathResult(w, m);
  return w.error().Text();
}

// A value of another kind gives NaN, which equals nothing, so the caller's comparison fails.
double F(const ValueMap& m, const char* key) {
  const double* d = m.at(key).If<double>();
  return d ? *d : std::nan("");
}

Value Item(Value v, int64_t t) { return Value::Map({{"V", std::move(v)}, {"T", Value::I64(t)}}); }

TEST(MathQuery, TrapezoidsAndAverages) {
  struct Case {
    const char* name;
    int64_t min, max;
    std::vector<RowT> rows;
    double integral, average;
  };
  // Between rows the integral is a trapezoid, after the last row a rectangle. The third case gives
  // (0 + 10) / 2 * 10 = 50 plus 10 * 10 = 100, and 150 / 20 = 7.5. In the fifth the line rises
  // from 0 at time 0 to 4 at time 5, giving 10, and 4 * 5 = 20 makes 30.
  const Case cases[] = {
      {"constant with a row before min", 100, 200, {Row(50, 5), Row(150, 5)}, 500, 5},
      {"row at min is the start value only", 0, 10, {Row(0, 0), Row(10, 10)}, 50, 5},
      {"the last value holds to max", 0, 20, {Row(0, 0), Row(10, 10)}, 150, 7.5},
      {"rows after max are not fed", 0, 10, {Row(0, 0), Row(10, 10), Row(20, 1000)}, 50, 5},
      {"start before the first row is zero", 0, 10, {Row(5, 4), Row(10, 4)}, 30, 3},
      {"empty span averages 0", 7, 7, {Row(1, 3)}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueMap m = Feed(LINT, c.min, c.max, c.rows, MathIntegral);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_DOUBLE_EQ(F(m, "integral"), c.integral);
    EXPECT_DOUBLE_EQ(F(m, "average"), c.average);
  }
}

TEST(MathQuery, WorkTimeAndItsShares) {
  // The row at -5 is in force when the range begins, so it counts from 0 to 50 and not from its
  // own time; the two zero rows fill the other 50.
  const ValueMap half = Feed(BOOL, 0, 100, {Row(-5, 1), Row(50, 0), Row(80, 0)}, MathWork);
  EXPECT_EQ(half.at("work_time"), Value::F64(50));
  EXPECT_EQ(half.at("work_time_percent"), Value::F64(50));
  EXPECT_EQ(half.at("stop_time"), Value::F64(50));
  EXPECT_EQ(half.at("stop_time_percent"), Value::F64(50));

  // An empty span divides by zero: the shares are NaN, which JSON cannot
  // hold.
  const ValueMap empty = Feed(BOOL, 10, 10, {Row(5, 1)}, MathWork);
  EXPECT_TRUE(std::isnan(F(empty, "work_time_percent")));
  EXPECT_TRUE(std::isnan(F(empty, "stop_time_percent")));
  EXPECT_EQ(JsonError(empty), "json: unsupported value: NaN");

  // The whole time axis neither overflows nor wraps.
  const ValueMap all = Feed(BOOL, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                            {Row(std::numeric_limits<int64_t>::min(), 1)}, MathWork | MathHistogram);
  // The span is 2^64 - 1, whose nearest double is 2^64.
  EXPECT_EQ(all.at("work_time"), Value::F64(0x1p64));
  EXPECT_EQ(all.at("work_time_percent"), Value::F64(100));
  // The histogram keeps time as a signed 64-bit integer, which cannot hold that span, so it stops
  // at the largest one.
  EXPECT_EQ(all.at("histogram"), Value::List({Item(Value::Bool(true), std::numeric_limits<int64_t>::max())}));
}

TEST(MathQuery, ExtremesStartFromTheTypeBoundsAndKeepTheirKind) {
  // Nothing fed: the bounds, as the JSON of each type writes them.
  struct Case {
    int64_t typ;
    const char* json;
  };
  // The starting minimum is the type's largest value and the starting maximum its smallest, so the
  // first value fed can replace either. STRING has no such bounds and gives null.
  const Case cases[] = {
      {BOOL, R"({"max":false,"min":true})"},
      {SINT, R"({"max":-128,"min":127})"},
      {INT, R"({"max":-32768,"min":32767})"},
      {DINT, R"({"max":-2147483648,"min":2147483647})"},
      {LINT, R"({"max":-9223372036854775808,"min":9223372036854775807})"},
      {USINT, R"({"max":0,"min":255})"},
      {BYTE, R"({"max":0,"min":255})"},
      {CHAR, R"({"max":0,"min":255})"},
      {UINT, R"({"max":0,"min":65535})"},
      {UDINT, R"({"max":0,"min":4294967295})"},
      {ULINT, R"({"max":0,"min":18446744073709551615})"},
      {REAL, R"({"max":-3.4028235e+38,"min":3.4028235e+38})"},
      {LREAL, R"({"max":-1.7976931348623157e+308,"min":1.7976931348623157e+308})"},
      {STRING, R"({"max":null,"min":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ);
    MathQuery q;
    ASSERT_FALSE(q.Init(ConvertT(), c.typ, 0, 10, MathMin | MathMax));
    EXPECT_EQ(Json(q.Results()), c.json);
  }

  // Fed: the start value takes part; a REAL stays f32; a CHAR orders by
  // its byte.
  const ValueMap i = Feed(SINT, 0, 10, {Row(3, -7), Row(4, 9)}, MathMin | MathMax);
  EXPECT_EQ(i.at("min"), Value::I8(-7));
  EXPECT_EQ(i.at("max"), Value::I8(9));
  // The row at 0 lies on the range's start and so is the start value; the maximum of 0.5 comes
  // from it alone.
  const ValueMap r = Feed(REAL, 0, 10, {RowF(0, 0.5), RowF(5, -1.25)}, MathMin | MathMax);
  EXPECT_EQ(r.at("min"), Value::F32(-1.25f));
  EXPECT_EQ(r.at("max"), Value::F32(0.5f));
  const ValueMap c = Feed(CHAR, 0, 10, {Row(0, 'b'), Row(5, 'z'), Row(6, 'a')}, MathMin | MathMax);
  EXPECT_EQ(c.at("min"), Value::U8('a'));
  EXPECT_EQ(c.at("max"), Value::U8('z'));
  // An infinite extreme cannot be JSON.
  const ValueMap inf = Feed(LREAL, 0, 10, {RowF(5, INFINITY)}, MathMax);
  EXPECT_EQ(JsonError(inf), "json: unsupported value: +Inf");
}

TEST(MathQuery, HistogramCountsTimePerValueInNumberOrder) {
  // 7 holds over 0-20, 30-60 and 70-100, which is 20 + 30 + 30 = 80, while 3 holds over 20-30 and
  // -2 over 60-70. The items come out by value, not in the order met.
  const ValueMap m = Feed(LINT, 0, 100, {Row(-1, 7), Row(20, 3), Row(30, 7), Row(60, -2), Row(70, 7)},
                          MathHistogram);
  EXPECT_EQ(m.at("histogram"),
            Value::List({Item(Value::I64(-2), 10), Item(Value::I64(3), 10), Item(Value::I64(7), 80)}));
  EXPECT_EQ(Json(m), R"({"histogram":[{"V":-2,"T":10},{"V":3,"T":10},{"V":7,"T":80}]})");

  // Floats: -0 and 0 are one value; every not-a-number is an item of its
  // own, after the numbers (which JSON cannot hold).
  const double nan = std::nan("");
  const ValueMap f =
      Feed(LREAL, 0, 50, {RowF(0, 0.0), RowF(10, nan), RowF(20, -0.0), RowF(30, nan), RowF(40, 1.5)},
           MathHistogram);
  const ValueList& items = *f.at("histogram").IfList();
  ASSERT_EQ(items.size(), 4u);
  // 0.0 over 0-10 and -0.0 over 20-30 add up to one item of 20.
  EXPECT_EQ(items[0], Item(Value::F64(0.0), 20));
  EXPECT_EQ(items[1], Item(Value::F64(1.5), 10));
  EXPECT_EQ(items[2].IfMap()->at("T"), Value::I64(10));
  EXPECT_EQ(items[3].IfMap()->at("T"), Value::I64(10));
  EXPECT_TRUE(std::isnan(*items[2].IfMap()->at("V").If<double>()));
  EXPECT_EQ(JsonError(f), "json: unsupported value: NaN");

  // Many distinct values grow the table without losing any.
  std::vector<RowT> rows;
  // 7919 and 5000 share no factor, so the 5000 rows take each value from 0 to 4999 once, in
  // scattered order.
  for (int64_t t = 1; t <= 5000; ++t) rows.push_back(Row(t, (t * 7919) % 5000));
  const ValueMap big = Feed(INT, 0, 5001, rows, MathHistogram);
  const ValueList& many = *big.at("histogram").IfList();
  ASSERT_EQ(many.size(), 5000u);
  for (size_t k = 0; k < many.size(); ++k) {
    EXPECT_EQ(many[k].IfMap()->at("V"), Value::I16(static_cast<int16_t>(k)));
    // Value 0 gets 1 from the start value over 0-1 and 1 from the row at 5000, held to 5001.
    ASSERT_EQ(many[k].IfMap()->at("T"), Value::I64(k == 0 ? 2 : 1)) << k;  // 0 is also the start value
  }
}

TEST(MathQuery, InitErrorsFollowTheTableOrder) {
  struct Case {
    int64_t typ, min, max, bits;
    const PrjError* err;
  };
  // Extremes check the type first, so SANY with an empty range reports the type; the histogram
  // checks the range first, so the same input reports the time. A reversed range passes when only
  // minimum and work time are asked for, as the last case shows.
  const Case cases[] = {
      {SANY, 5, 5, MathMin | MathHistogram, &errs::SeriesIncorrectType},
      {SANY, 5, 5, MathHistogram, &errs::DataInvalidTimeDiapason},
      {SANY, 5, 6, MathHistogram, &errs::SeriesIncorrectType},
      {LINT, 6, 5, MathHistogram, &errs::DataInvalidTimeDiapason},
      {BANY, 0, 9, MathWork, &errs::SeriesIncorrectType},
      {SANY, 0, 9, 64, nullptr},  // no known bit: an empty map
      {LINT, 6, 5, MathMin | MathWork, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ * 100 + c.bits);
    MathQuery q;
    const Error e = q.Init(ConvertT(), c.typ, c.min, c.max, c.bits);
    if (c.err) EXPECT_TRUE(e.Is(*c.err)) << e.Text();
    else EXPECT_FALSE(e) << e.Text();
  }
  MathQuery q;
  ASSERT_FALSE(q.Init(ConvertT(), SANY, 0, 9, 64));
  q.FeedRows(std::vector<RowT>{Row(1, 1)});
  EXPECT_EQ(Json(q.Finish()), "{}");
}

TEST(MathQuery, AllBitsGiveNineKeysAndLittleEndianDecodes) {
  std::vector<RowT> rows = {Row(0, 0), Row(10, 0)};
  // Row writes big-endian, so the values are stored over it in little-endian; read in the wrong
  // order they would not come out as 4 and 6.
  StoreLE64(rows[0].Val.data(), 4);
  StoreLE64(rows[1].Val.data(), 6);
  // The integral is (4 + 6) / 2 * 10 = 50. The row at 10 sits on the range's end, so it counts for
  // the maximum but holds for 0.
  const ValueMap m = Feed(UDINT, 0, 10, rows, kAll, ConvertT(ByteOrder::LittleEndian));
  EXPECT_EQ(Json(m),
            R"({"average":5,"histogram":[{"V":4,"T":10},{"V":6,"T":0}],"integral":50,"max":6,"min":4,)"
            R"("stop_time":0,"stop_time_percent":0,"work_time":10,"work_time_percent":100})");
}

TEST(MathQuery, TextsCountTimeButDoNotOrder) {
  MathQuery q;
  ASSERT_FALSE(q.Init(ConvertT(), STRING, 15, 35, kAll));
  q.FeedValue(10, Value::Str("a"));
  q.FeedValue(20, Value::Str("1"));
  q.FeedValue(30, Value::Str(std::string(200, 'x')));
  EXPECT_FALSE(q.FeedValue(40, Value::Str("2")));
  const ValueMap m = q.Finish();
  EXPECT_TRUE(m.at("min").empty());
  EXPECT_TRUE(m.at("max").empty());
  // From 15 to 20 the line rises from 0 to 1, giving 2.5; from 20 to 30 it falls back to 0, giving
  // 5; the long text adds 0.
  EXPECT_DOUBLE_EQ(F(m, "integral"), 7.5);
  EXPECT_EQ(m.at("work_time"), Value::F64(10));
  // Texts that are no number count as 0 and keep the order they were met.
  EXPECT_EQ(m.at("histogram"), Value::List({Item(Value::Str("a"), 5), Item(Value::Str(std::string(200, 'x')), 5),
                                            Item(Value::Str("1"), 10)}));

  // No value before the range: the start value is the empty text.
  MathQuery e;
  ASSERT_FALSE(e.Init(ConvertT(), STRING, 0, 10, MathHistogram));
  e.FeedValue(4, Value::Str("on"));
  EXPECT_EQ(e.Finish().at("histogram"), Value::List({Item(Value::Str(""), 4), Item(Value::Str("on"), 6)}));
}

// --- over an engine ------------------------------------------------------------

class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(f.Open()); }
  Quillbase& Q() { return f.Q(); }
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  void AddSeries(int64_t id, int64_t typ) {
    SeriesT s;
    s.Name = "s" + std::to_string(id);
    s.Type = typ;
    s.Id = id;
    // A failed ASSERT leaves only this helper; the test body runs on.
    ASSERT_FALSE(Inside::Series(Q()).Add(s));
  }
#pragma GCC diagnostic pop
  void Add(int64_t id, int64_t t, const Value& v) {
    Result<RowBlockPtr> r = Q().Add(id, t, v, {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  MathResult Math(int64_t id, int64_t min, int64_t max, int64_t bits = kAll, const Deadline& ctx = {}) {
    return GetRangeForMath(Q(), id, min, max, bits, ctx);
  }

  EngineFixture f{4};  // 4 rows a block: ranges cross blocks
};

TEST_F(Aggregates, WalksTheBlocksOfTheRange) {
  AddSeries(4, LINT);
  // Each value equals its time, and 20 rows at 4 a block make the range below cross several
  // blocks.
  for (int64_t t = 10; t <= 200; t += 10) Add(4, t, Value::I64(t));
  // From the row at 30 (the start value at 35) to 120, held to 125.
  MathResult r = Math(4, 35, 125);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.Values);
  const ValueMap& m = *r.Values;
  EXPECT_EQ(m.at("min"), Value::I64(30));
  EXPECT_EQ(m.at("max"), Value::I64(120));
  // 175 is (30 + 40) / 2 * 5 from 35 to 40, 6400 is (40 + 120) / 2 * 80 up to 120, and 600 is 120
  // held for 5. The start value is 30 as stored, not the 35 a line between the rows would give.
  EXPECT_DOUBLE_EQ(F(m, "integral"), 175 + 6400 + 600);
  EXPECT_DOUBLE_EQ(F(m, "average"), 7175.0 / 90);
  EXPECT_EQ(m.at("work_time"), Value::F64(90));
  const ValueList& h = *m.at("histogram").IfList();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front(), Item(Value::I64(30), 5));
  EXPECT_EQ(h[1], Item(Value::I64(40), 10));
  EXPECT_EQ(h.back(), Item(Value::I64(120), 5));

  // Rows exactly at both ends: the one at min starts, the one at max is
  // given and closed at once.
  r = Math(4, 30, 120, MathIntegral | MathHistogram);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  // The area is (30 + 120) / 2 * 90.
  EXPECT_DOUBLE_EQ(F(*r.Values, "integral"), 6750);
  EXPECT_EQ(r.Values->at("histogram").IfList()->back(), Item(Value::I64(120), 0));

  // Inside the write block only, and a range with no row inside.
  r = Math(4, 195, 300, MathMin | MathMax | MathHistogram);
  EXPECT_EQ(r.Values->at("min"), Value::I64(190));
  EXPECT_EQ(r.Values->at("max"), Value::I64(200));
  r = Math(4, 41, 49, MathMin | MathHistogram);
  EXPECT_EQ(r.Values->at("min"), Value::I64(40));
  EXPECT_EQ(r.Values->at("histogram"), Value::List({Item(Value::I64(40), 8)}));
}

TEST_F(Aggregates, MissesNoIndexAndUnknownSeries) {
  AddSeries(4, SINT);
  AddSeries(5, SINT);  // no row, so no block index
  Add(4, 100, Value::I8(3));

  // The only row is at 100, before the range, and the call succeeds with nothing fed: extremes at
  // their SINT bounds, a null histogram and the whole span of 100 as stop time. The 3 is not
  // carried in as a start value.
  MathResult miss = Math(4, 200, 300);
  ASSERT_FALSE(miss.Err) << miss.Err.Text();
  EXPECT_EQ(Json(*miss.Values),
            R"({"average":0,"histogram":null,"integral":0,"max":-128,"min":127,)"
            R"("stop_time":100,"stop_time_percent":100,"work_time":0,"work_time_percent":0})");

  MathResult none = Math(5, 0, 10, MathMin);
  // This error comes with values, the untouched bounds; the two below come without. A caller has
  // to test Err and Values separately.
  EXPECT_TRUE(none.Err.Is(errs::SeriesIndexNotFound));
  ASSERT_TRUE(none.Values);
  EXPECT_EQ(none.Values->at("min"), Value::I8(127));

  MathResult unknown = Math(6, 0, 10);
  EXPECT_TRUE(unknown.Err.Is(errs::IncorrectSeriesId));
  EXPECT_FALSE(unknown.Values);

  MathResult bad = Math(4, 5, 5, MathHistogram);
  EXPECT_TRUE(bad.Err.Is(errs::DataInvalidTimeDiapason));
  EXPECT_FALSE(bad.Values);
}

TEST_F(Aggregates, BlobSeriesGoValueByValue) {
  // A text longer than a block's chunk spans three blocks; none of them is
  // read as rows.
  AddSeries(9, STRING);
  const std::string big(200, 'x');
  Add(9, 10, Value::Str("a"));
  Add(9, 20, Value::Str("1"));
  Add(9, 30, Value::Str(big));
  Add(9, 40, Value::Str("2"));
  // The same texts and range as in the MathQuery test above, so the figures match those fed
  // directly.
  MathResult r = Math(9, 15, 35);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  const ValueMap& m = *r.Values;
  EXPECT_TRUE(m.at("min").empty());
  EXPECT_DOUBLE_EQ(F(m, "integral"), 7.5);
  EXPECT_EQ(m.at("work_time"), Value::F64(10));
  EXPECT_EQ(m.at("histogram"),
            Value::List({Item(Value::Str("a"), 5), Item(Value::Str(big), 5), Item(Value::Str("1"), 10)}));

  // From inside the long value's span: the time search may land on any of
  // its chunks, and the value still starts the range.
  r = Math(9, 35, 45, MathHistogram);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Values->at("histogram"), Value::List({Item(Value::Str(big), 5), Item(Value::Str("2"), 5)}));

  // From before the first value to after the last.
  r = Math(9, 0, 50, MathHistogram);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  // The empty start text, "a" and the long text count as 0 and stay in the order met; "1" and "2"
  // follow by number.
  EXPECT_EQ(r.Values->at("histogram"), Value::List({Item(Value::Str(""), 10), Item(Value::Str("a"), 10),
                                                    Item(Value::Str(big), 10), Item(Value::Str("1"), 10),
                                                    Item(Value::Str("2"), 10)}));
}

TEST_F(Aggregates, AnEndedContextGivesNoResult) {
  AddSeries(4, LINT);
  for (int64_t t = 1; t <= 40; ++t) Add(4, t, Value::I64(t));
  CancelFlag cancel = NewCancelFlag();
  // Set before the call, so the outcome does not depend on timing.
  cancel->store(true);
  MathResult r = Math(4, 0, 100, kAll, Deadline::Cancelable(cancel));
  EXPECT_TRUE(r.Err.Is(ErrCanceled)) << r.Err.Text();
  EXPECT_FALSE(r.Values);
  r = Math(4, 0, 100, kAll, Deadline::After(std::chrono::nanoseconds(0)));
  EXPECT_TRUE(r.Err.Is(ErrDeadlineExceeded)) << r.Err.Text();
}

TEST_F(Aggregates, ALoopedChainEndsTheWalkWithTheResultsSoFar) {
  AddSeries(4, LINT);
  for (int64_t t = 1; t <= 40; ++t) Add(4, t, Value::I64(t));
  // The third block of the chain made to link back to the second.
  std::vector<int64_t> chain;
  // Follows NextBlock from the index's first offset until -1, collecting at most four. The fourth
  // proves that the third block has a successor to replace.
  for (int64_t off = Inside::GetBlockIndex(Q(), 4)->GetS(); off != -1 && chain.size() < 4;) {
    chain.push_back(off);
    Result<RowBlockPtr> b = Inside::GetBlockList(Q()).GetBlockInfoByOffset(off, 4, BlockAccess::Reader);
    ASSERT_TRUE(b.ok());
    off = ViewHeader(**b).NextBlock;
  }
  ASSERT_EQ(chain.size(), 4u);
  // The engine is closed before its file is changed and opened again after, so the walk reads the
  // changed link and not one kept in memory.
  ASSERT_FALSE(f.Close());
  {
    BaseInterface bi;
    bi.BlockSize = f.BlockSize();
    bi.Path = f.Folder();
    bi.Name = "b";
    bi.FsType = "fs";
    bi.Size = int64_t{1} << 40;
    Result<std::shared_ptr<FS>> fs = bi.OpenFile();
    ASSERT_TRUE(fs.ok());
    ASSERT_FALSE(WriteField64(**fs, chain[2] + kNextBlockPos, chain[1]));
    ASSERT_FALSE((*fs)->Close());
  }
  ASSERT_FALSE(f.Open());
  MathResult r = Math(4, -10, 100, MathMax);
  EXPECT_TRUE(r.Err.Is(errs::BaseBlockDataCorrupt)) << r.Err.Text();
  ASSERT_TRUE(r.Values);
  // With 4 rows a block the first three blocks hold 1 to 12. The walk ends at the link back, so 12
  // is the largest value met and the later blocks are not reached.
  EXPECT_EQ(r.Values->at("max"), Value::I64(12));
}

}  // namespace
}  // namespace vel::engine
