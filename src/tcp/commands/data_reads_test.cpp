// GCC 12 at -O2 reports false -Wnonnull/-Wstringop-overflow faults in the
// growth of the byte vectors this file builds, inside the library's own code.
#pragma GCC diagnostic ignored "-Wnonnull"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <mutex>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/endian.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/reads/reads.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/record_set.h"
#include "tcp/testing/data_testing.h"

namespace vel::tcp {
namespace {

using namespace vel::tcp::data_testing;
using engine::RecordPointerT;

constexpr int64_t kSany = 5;  // auto-added series: type SANY, class 0
constexpr int64_t kBlob = 9;  // STRING
constexpr int64_t kReal = 7;  // REAL
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// The cast to unsigned keeps the two's complement bits, so 40 gives seven zero bytes and 0x28, and
// -1 gives eight 0xff bytes.
Bytes Be64(int64_t v) {
  Bytes b(8);
  StoreBE64(b.data(), static_cast<uint64_t>(v));
  return b;
}

// A record set as the client reads it.
struct RecordSet {
  // The text forms of the set's two points. An empty text means that the set has no such point, as
  // in the reply for an empty range.
  std::string start, end;
  bool more = false;
  std::vector<int64_t> times;
  std::vector<Bytes> values;
};
// Takes the reply apart in wire order: start point, end point, continuation flag, row count, rows.
// The fallbacks "?" and -1 stand for a field that could not be read, so that it cannot pass for an
// empty point or a count of 0. Pass blob as true for a series of the blob class, since nothing in
// the reply itself tells the two row forms apart.
RecordSet ParseSet(const Bytes& reply, bool blob = false) {
  RecordSet rs;
  Bytes p = Payload(reply);
  EXPECT_FALSE(p.empty()) << ErrorText(reply);
  TideBufT rd(p);
  rs.start = rd.GetString().value_or("?");
  rs.end = rd.GetString().value_or("?");
  rs.more = rd.GetBool().value_or(false);
  const int64_t n = rd.GetInt().value_or(-1);
  // A count that could not be read is -1 and runs no turn, so the caller gets a set without rows.
  for (int64_t i = 0; i < n; ++i) {
    rs.times.push_back(rd.GetInt().value_or(-1));
    // A blob row carries its own 4-byte length before the value, while other rows hold exactly 8
    // bytes with no length.
    const int64_t len = blob ? rd.GetInt32().value_or(-1) : 8;
    rs.values.push_back(rd.GetBytes(len).value_or(Bytes{}));
    // The quality is checked for presence and then dropped, so tests that care about its bytes
    // compare the whole reply instead.
    EXPECT_TRUE(rd.GetBytes(4).has_value());
  }
  // Bytes left over mean that the rows were read with the wrong form or that the count was too
  // small.
  EXPECT_EQ(rd.Remaining(), 0u);
  return rs;
}

// A request and the error reply it must get.
struct Refusal {
  Handler h;
  Bytes req;
  // The whole text that ErrorText gives for the reply, including the "#" number where the error
  // has one.
  std::string want;
};

// Gives the tests a base with two small series: three class-0 rows at times 10, 20 and 30, and one
// blob row at time 100. Tests that need more rows fill series under other ids, so the expectations
// on these two stay valid. Do passes a request to a handler and returns both the bytes sent and
// the handler's own result.
class TcpDataReads : public BaseOnHandle {
 protected:
  TcpDataReads() : BaseOnHandle(200) {}
  void SetUp() override {
    BaseOnHandle::SetUp();
    // Values are twice the time, so row 20 holds 40 and a reply that mixed up the two fields would
    // not match. The gaps of 10 leave times such as 15 and 25 without a row.
    for (int64_t t = 10; t <= 30; t += 10) AddRow(kSany, t, Value::I64(t * 2), {0, 0, 0, 192});
    // The series is added with its type before its first row, because a row for an unknown id
    // would make an auto-added SANY series, which is not of the blob class.
    AddSeries(kBlob, karo::STRING);
    AddRow(kBlob, 100, Value::Str("hello"), {1, 2, 3, 4});
  }
  // Rows 1..n of series id at times 1..n, values t.
  void Fill(int64_t id, int64_t n) {
    for (int64_t t = 1; t <= n; ++t) AddRow(id, t, Value::I64(t));
  }
  // The engine's own point for time t in the text form that requests carry. A failed lookup is
  // reported and gives an empty text, so the error result is not dereferenced.
  std::string CP(int64_t id, int64_t t) {
    Result<RecordPointerT> cp = GetCP(Q(), id, t);
    EXPECT_TRUE(cp.ok());
    return cp.ok() ? cp->String() : "";
  }
  // Reads one page through the handler. The set is parsed with 8-byte values, so it suits series
  // that are not of the blob class.
  RecordSet FromCP(const std::string& cp, uint8_t dir, int64_t limit) {
    return ParseSet(Do(fDataGetFromCP, Req().Int(1).Text(cp).Byte(dir).Int(limit).b).out);
  }
};

TEST_F(TcpDataReads, PointRowsCarryTheStoredBytes) {
  const Bytes q192 = {0, 0, 0, 192};
  // Builds the expected reply from the raw parts. It adds no length, so a blob's 4-byte length
  // must already be part of v.
  auto point = [](int64_t t, const Bytes& v, const Bytes& q) { return DataReply(Req().Int(t).Raw(v).Raw(q).b); };
  // At a row's time that row, between rows the older, before them none.
  EXPECT_EQ(Do(fGetValueAtTime, Req().Int(1).Int(kSany).Int(20).b).out, point(20, Be64(40), q192));
  // The reply carries the found row's own time, 20, and not the 25 that was asked for.
  EXPECT_EQ(Do(fGetValueAtTime, Req().Int(1).Int(kSany).Int(25).b).out, point(20, Be64(40), q192));
  EXPECT_EQ(ErrorText(Do(fGetValueAtTime, Req().Int(1).Int(kSany).Int(5).b).out), "no value available");
  EXPECT_EQ(Do(fGetLastValue, Req().Int(1).Int(kSany).b).out, point(30, Be64(60), q192));

  // The blob form puts the length, 5 for "hello", between the time and the bytes.
  const Bytes blob = point(100, Req().Raw({0, 0, 0, 5}).Raw({'h', 'e', 'l', 'l', 'o'}).b, {1, 2, 3, 4});
  // Time 200 lies past the single row at 100, so this also takes the older row.
  EXPECT_EQ(Do(fGetValueAtTime, Req().Int(1).Int(kBlob).Int(200).b).out, blob);
  EXPECT_EQ(Do(fGetLastValue, Req().Int(1).Int(kBlob).b).out, blob);

  // An unknown id gets different texts from the two handlers: fGetLastValue looks the series up
  // before it reads, while fGetValueAtTime reads first and passes on the engine's error.
  const std::vector<Refusal> cases = {
      {fGetValueAtTime, Req().Int(1).b, "#16001 series id not found"},
      {fGetValueAtTime, Req().Int(1).Int(kSany).b, "invalid time"},
      {fGetLastValue, Req().Int(1).b, "#16001 series id not found"},
      {fGetLastValue, Req().Int(1).Int(77).b, "invalid record pointer"},
      // The engine is asked first: an unknown series gets its refusal.
      {fGetValueAtTime, Req().Int(1).Int(77).Int(5).b, "#16002 series index not found"},
  };
  for (const Refusal& c : cases) EXPECT_EQ(ErrorText(Do(c.h, c.req).out), c.want);
}

TEST_F(TcpDataReads, EveryReadRefusesTheReservedSeries) {
  // The series table's own series holds its records; no client reads it.
  const std::string table = RecordPointerT{engine::SeriesInfoId, 0, 0, 0, {}}.String();
  // Both ids must be refused, so the reserved range includes EndReservedId itself.
  for (int64_t id : {engine::SeriesInfoId, engine::EndReservedId}) {
    SCOPED_TRACE(id);
    // The requests are complete, so the id is the one thing left to refuse. A truncated request
    // could be answered with the text of its missing field.
    const std::vector<Refusal> cases = {
        {fDataGetBoundary, Req().Int(1).Int(id).b, "#16014 invalid series id"},
        {fDataGetCP, Req().Int(1).Int(id).Int(0).b, "#16014 invalid series id"},
        {fGetValueAtTime, Req().Int(1).Int(id).Int(0).b, "#16014 invalid series id"},
        {fGetLastValue, Req().Int(1).Int(id).b, "#16014 invalid series id"},
        {fGetRangeDirection, Req().Int(1).Int(id).Byte(1).Int(10).Int(kMinTime).Int(kMaxTime).Int16(0).b,
         "#16014 invalid series id"},
        {fMathFunc, Req().Int(1).Int(id).Int(0).Int(10).Int(1).b, "#16014 invalid series id"},
    };
    for (const Refusal& c : cases) EXPECT_EQ(ErrorText(Do(c.h, c.req).out), c.want);
  }
  EXPECT_EQ(ErrorText(Do(fDataGetFromCP, Req().Int(1).Text(table).Byte(1).Int(10).b).out), "#16014 invalid series id");
  EXPECT_EQ(ErrorText(Do(fDataGetRangeFromCP,
                         Req().Int(1).Text(table).Byte(1).Int(10).Int(kMinTime).Int(kMaxTime).Int16(0).b)
                          .out),
            "#16014 invalid series id");
}

// A result JSON cannot hold (the shares of an empty span) is an error
// reply with the encoder's text, not a null in a data reply.
TEST_F(TcpDataReads, AggregateJsonCannotHoldAnswersTheEncodersText) {
  constexpr int64_t kLint = 11;
  AddSeries(kLint, karo::LINT);
  Fill(kLint, 3);
  // The range from 2 to 2 has a span of 0, so a share is 0 divided by 0, which is NaN.
  EXPECT_EQ(ErrorText(Do(fMathFunc, Req().Int(1).Int(kLint).Int(2).Int(2).Int(8).b).out),
            "json: unsupported value: NaN");
  // The same request over times 1 to 3 spans 2: the work time is 2, thus 100 percent, and the stop
  // time is 0.
  const Bytes ok = Payload(Do(fMathFunc, Req().Int(1).Int(kLint).Int(1).Int(3).Int(8).b).out);
  TideBufT rd(ok);
  EXPECT_EQ(rd.GetString().value_or("?"),
            R"({"stop_time":0,"stop_time_percent":0,"work_time":2,"work_time_percent":100})");
}

TEST_F(TcpDataReads, BoundaryAndPointAtATime) {
  Exchanged b = Do(fDataGetBoundary, Req().Int(1).Int(kSany).b);
  engine::BlockIndexPtr idx = engine::QuillbaseInternals::GetBlockIndex(Q(), kSany);
  // The start point is put together by hand from the block index and the first row's time, 10, so
  // that this half of the reply is checked against something other than a point lookup.
  const std::string start = RecordPointerT{kSany, idx->GetS(), 0, 10, {}}.String();
  // The order is minimal time, maximal time, row count, then the texts of the start and end
  // points.
  EXPECT_EQ(b.out, DataReply(Req().Int(10).Int(30).Int(3).Text(start).Text(CP(kSany, 30)).b));
  // Its start point leads to the series' first row.
  RecordSet rs = FromCP(start, 1, 2);
  EXPECT_EQ(rs.times, (std::vector<int64_t>{10, 20}));

  // Time 15 has no row. The expected text comes from the engine's lookup for the same time, so
  // this checks that the handler passes the point on unchanged, not which row it names.
  EXPECT_EQ(Do(fDataGetCP, Req().Int(1).Int(kSany).Int(15).b).out, DataReply(Req().Text(CP(kSany, 15)).b));
  EXPECT_EQ(ErrorText(Do(fDataGetCP, Req().Int(1).Int(kSany).b).out), "invalid time");
  // Series 77 has no storage at all and gets a different error from series 8 below, which has
  // storage but no rows.
  EXPECT_EQ(ErrorText(Do(fDataGetBoundary, Req().Int(1).Int(77).b).out), "#16020 series empty data");
  // A series with storage but no rows: the engine finds no point.
  AddSeries(8, karo::LINT);
  {
    // The inner scope releases the file lock before the request is made, so the handler does not
    // run while the test still holds it.
    engine::BlocksT& store = engine::QuillbaseInternals::GetBlockList(Q());
    std::lock_guard lk(store.FileLock());  // as the engine's writers hold it
    // Gives series 8 a block index without adding a row, a state that AddRow cannot leave behind.
    ASSERT_TRUE(store.AddNewBlockIndex(8, true).ok());
  }
  EXPECT_EQ(ErrorText(Do(fDataGetBoundary, Req().Int(1).Int(8).b).out), "#140013 empty data");
}

TEST_F(TcpDataReads, PagesFromPointsCoverTheSeriesOnce) {
  constexpr int64_t kId = 11;
  Fill(kId, 250);
  std::vector<int64_t> seen;
  std::string cp = CP(kId, 1);
  for (int pages = 0;; ++pages) {
    // 250 rows in pages of 100 take three pages. The bound ends the test if the end point ever
    // stops moving forward, which would otherwise loop for ever.
    ASSERT_LT(pages, 10);
    RecordSet rs = FromCP(cp, 1, 100);
    ASSERT_FALSE(rs.times.empty());
    for (int64_t t : rs.times)
      if (seen.empty() || t > seen.back()) seen.push_back(t);  // a page starts on its point's row
    // This equality depends on the numbers chosen: the last page is short, so a full page is one
    // with more to come. A row count that made the last page exactly full could break it without
    // any fault in the handler.
    EXPECT_EQ(rs.more, rs.times.size() == 100u);
    if (!rs.more) break;
    cp = rs.end;
  }
  // The loop keeps strictly rising times, so 250 of them running from 1 to 250 leave no room for a
  // gap.
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 250);

  // Backward pages come oldest first too.
  RecordSet back = FromCP(CP(kId, 250), 2, 5);
  // Direction 2 walks back from row 250 and takes five rows, 246 to 250. The 245 older rows are
  // why the continuation flag is set.
  EXPECT_EQ(back.times, (std::vector<int64_t>{246, 247, 248, 249, 250}));
  EXPECT_TRUE(back.more);
}

TEST_F(TcpDataReads, RangeRequestsAreCheckedFieldByField) {
  const std::string cp = CP(kSany, 10);
  // This point decodes without error, so its refusal comes from the series lookup. fDataGetFromCP
  // reports it before it reads the direction, fDataGetRangeFromCP after the dpi field.
  const std::string unknown = RecordPointerT{77, 0, 0, 0, {}}.String();
  // Each handler's cases follow the order of its checks, with the fields before the tested one
  // valid. In fDataGetFromCP direction 4 is stopped by the handler itself, while 3 passes that
  // check and is refused by the engine. The other two handlers leave the value of the direction to
  // the engine, hence the numbered error for 5.
  const std::vector<Refusal> cases = {
      {fDataGetFromCP, Req().Int(1).b, "invalid CP"},
      {fDataGetFromCP, Req().Int(1).Text("52f4").b, "#14004 incorrect CP"},
      {fDataGetFromCP, Req().Int(1).Text(unknown).Byte(1).Int(5).b, "invalid record pointer"},
      {fDataGetFromCP, Req().Int(1).Text(cp).b, "invalid direct"},
      {fDataGetFromCP, Req().Int(1).Text(cp).Byte(4).Int(5).b, "invalid direct"},
      {fDataGetFromCP, Req().Int(1).Text(cp).Byte(3).Int(5).b, "#14005 incorrect direction"},
      {fDataGetFromCP, Req().Int(1).Text(cp).Byte(1).Int(0).b, "invalid limit"},
      {fDataGetRangeFromCP, Req().Int(1).b, "invalid CP"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).b, "invalid direct"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(0).b, "invalid limit"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(5).b, "invalid minimal time"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(5).Int(0).b, "invalid maximal time"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(5).Int(0).Int(9).b, "invalid dpi"},
      {fDataGetRangeFromCP, Req().Int(1).Text(unknown).Byte(1).Int(5).Int(0).Int(9).Int16(0).b,
       "invalid record pointer"},
      {fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(5).Int(0).Int(99).Int16(2).b,
       "cannot be used with type any"},
      {fGetRangeDirection, Req().Int(1).b, "#16001 series id not found"},
      {fGetRangeDirection, Req().Int(1).Int(kSany).b, "invalid direct"},
      {fGetRangeDirection, Req().Int(1).Int(kSany).Byte(1).Int(-1).b, "invalid limit"},
      // A missing limit reads as 0 and the next field is missing too.
      {fGetRangeDirection, Req().Int(1).Int(kSany).Byte(1).b, "invalid minimal time"},
      {fGetRangeDirection, Req().Int(1).Int(kSany).Byte(1).Int(0).Int(0).Int(9).b, "invalid dpi"},
      {fGetRangeDirection, Req().Int(1).Int(77).Byte(1).Int(0).Int(0).Int(9).Int16(0).b, "invalid record pointer"},
      {fGetRangeDirection, Req().Int(1).Int(kSany).Byte(5).Int(0).Int(0).Int(9).Int16(0).b,
       "#14005 incorrect direction"},
  };
  for (const Refusal& c : cases) {
    Exchanged r = Do(c.h, c.req);
    EXPECT_EQ(ErrorText(r.out), c.want);
    // A refusal goes out as a reply and leaves the handler's own result empty. An ended deadline
    // in fDataGetFromCP differs: it is returned as well as sent.
    EXPECT_FALSE(r.err) << r.err.Text();
  }
}

TEST_F(TcpDataReads, RangeDirectionLimitsAndEmptyRanges) {
  constexpr int64_t kId = 12;
  // The series must hold more rows than engine::GetRangeLimitSimple, or the cap could not be seen.
  Fill(kId, 12000);
  // The default range runs to 1048576, well past the last row at 12000, so the limit alone decides
  // how many rows come back.
  auto direction = [&](int64_t limit, uint8_t dir = 1, int64_t min = 0, int64_t max = 1 << 20) {
    return ParseSet(Do(fGetRangeDirection, Req().Int(1).Int(kId).Byte(dir).Int(limit).Int(min).Int(max).Int16(0).b).out);
  };
  // Limit 0 stands for the cap and 20000 is cut down to it. Both give 10000 of the 12000 rows, so
  // the continuation flag is set.
  for (int64_t limit : {int64_t{0}, int64_t{20000}}) {
    RecordSet rs = direction(limit);
    EXPECT_EQ(rs.times.size(), 10000u) << limit;
    EXPECT_TRUE(rs.more);
    EXPECT_EQ(rs.times.front(), 1);
  }
  // With direction 2 the limit counts back from the end of the range, 11000, and not from the end
  // of the series. The rows still come oldest first.
  RecordSet last = direction(3, 2, 0, 11000);
  EXPECT_EQ(last.times, (std::vector<int64_t>{10998, 10999, 11000}));
  EXPECT_EQ(last.values.back(), Be64(11000));

  // A range beside the series: two empty points, no continuation, no rows.
  const Bytes empty = DataReply(Bytes(17, 0));
  // This range lies after the last row at 12000. The next request takes a range before the first
  // row, with a point that does exist in the series.
  EXPECT_EQ(Do(fGetRangeDirection, Req().Int(1).Int(kId).Byte(1).Int(5).Int(20000).Int(30000).Int16(0).b).out, empty);
  EXPECT_EQ(Do(fDataGetRangeFromCP, Req().Int(1).Text(CP(kId, 1)).Byte(1).Int(5).Int(-9).Int(-1).Int16(0).b).out,
            empty);
}

TEST_F(TcpDataReads, ThinnedReadsReencodeValuesAndBlobsKeepTheirLength) {
  AddSeries(kReal, karo::REAL);
  // Values of 1.5 to 4.5 are exact in both float and double, so the widened bytes can be compared
  // without rounding.
  for (int64_t t = 1; t <= 4; ++t) AddRow(kReal, t, Value::F32(static_cast<float>(t) + 0.5f));
  const std::string cp = CP(kReal, 1);
  auto read = [&](int16_t dpi) {
    return ParseSet(Do(fDataGetRangeFromCP, Req().Int(1).Text(cp).Byte(1).Int(10).Int(0).Int(100).Int16(dpi).b).out);
  };
  // With dpi 0 ReadRange sets no decoder and the stored bytes come back. With 1000 the values are
  // decoded, yet four rows are too few for any to be thinned out, so both sets can be compared row
  // by row.
  RecordSet raw = read(0), thinned = read(1000);
  ASSERT_EQ(raw.values.size(), 4u);
  ASSERT_EQ(thinned.values.size(), 4u);
  Bytes stored(8);
  // The expected bytes are made by the base's own converter, so they follow its byte order. An
  // Error is true on failure, hence ASSERT_FALSE for a call that must succeed.
  ASSERT_FALSE(f_.base->Converter.ValToBinaryAs(Value::F32(1.5f), stored));
  EXPECT_EQ(raw.values[0], stored);
  Bytes widened(8);
  // A thinned value is encoded anew as a big-endian double: 1.5 becomes 0x3ff8 followed by six
  // zero bytes.
  StoreBE64(widened.data(), std::bit_cast<uint64_t>(1.5));
  EXPECT_EQ(thinned.values[0], widened);

  // The series is of the blob class, so its rows must be parsed with their lengths. Limit 0 again
  // means the cap.
  RecordSet blob = ParseSet(
      Do(fGetRangeDirection, Req().Int(1).Int(kBlob).Byte(1).Int(0).Int(0).Int(1000).Int16(0).b).out, true);
  ASSERT_EQ(blob.values.size(), 1u);
  EXPECT_EQ(blob.values[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(TcpRecordSet, ValuesByClassAndTheDeadline) {
  const ConvertT conv;
  struct Case {
    Value v;
    uint8_t cls;
    Bytes want;
  };
  // In the rows class a value fills 8 bytes: integers are widened with their sign, so -2 ends in
  // 0xfe after seven 0xff, and a short blob is padded with zeros behind it. In the blob class a
  // 4-byte length comes first, and a number such as 7 goes out as a blob of 8 bytes.
  const std::vector<Case> cases = {
      {Value::Raw(Raw8{1, 2, 3, 4, 5, 6, 7, 8}), engine::ClassRows, {1, 2, 3, 4, 5, 6, 7, 8}},
      {Value::I16(-2), engine::ClassRows, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {Value::Bool(true), engine::ClassRows, {0, 0, 0, 0, 0, 0, 0, 1}},
      {Value::Str("A"), engine::ClassRows, {0, 0, 0, 0, 0, 0, 0, 'A'}},  // a CHAR: its number
      {Value::Blob(Bytes{1, 2, 3}), engine::ClassRows, {1, 2, 3, 0, 0, 0, 0, 0}},
      {Value::Str("abc"), engine::ClassBlob, {0, 0, 0, 3, 'a', 'b', 'c'}},
      {Value::Blob(Bytes{}), engine::ClassBlob, {0, 0, 0, 0}},
      {Value::U8(7), engine::ClassBlob, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 7}},
  };
  for (const Case& c : cases) {
    TideBufT pkt = TideBufT::NewFlow(0, -1);
    ASSERT_FALSE(AppendValue(pkt, c.v, c.cls, conv)) << KindName(c.v.kind());
    // Skips the packet's header, a status byte and a 4-byte length, to reach the value.
    std::span<const uint8_t> got = pkt.GetPack().subspan(5);
    EXPECT_EQ(Bytes(got.begin(), got.end()), c.want) << KindName(c.v.kind());
    // ValueSize must agree with what AppendValue writes, including the length before a blob: 7 for
    // "abc".
    EXPECT_EQ(ValueSize(c.v, c.cls), c.want.size());
  }
  TideBufT pkt = TideBufT::NewFlow(0, -1);
  EXPECT_TRUE(AppendValue(pkt, Value(), engine::ClassRows, conv).Is(karo::InvalidType));

  engine::RecWitchCP r;
  r.Recs = engine::NewRecs(3);
  r.Recs->resize(3);
  // The rows get values that can be encoded, so the ended deadline is the one reason left for the
  // first call to fail.
  for (engine::RecT& row : *r.Recs) row.Value = Value::Raw(Raw8{});
  const engine::Deadline over = engine::Deadline::After(std::chrono::nanoseconds(0));
  EXPECT_TRUE(EncodeRecordSet(r, engine::ClassRows, conv, &over, pkt).Is(ErrDeadlineExceeded));
  (*r.Recs)[1].Value = Value::List();
  EXPECT_TRUE(EncodeRecordSet(r, engine::ClassRows, conv, nullptr, pkt).Is(karo::InvalidType));
}

// A whole page to the byte: header, the rows of each value form in order.
TEST(TcpRecordSet, APageToTheByte) {
  const ConvertT conv;
  engine::RecWitchCP r;
  r.Recs = engine::NewRecs(3);
  // The bytes of the time all differ, so a wrong byte order or a shifted field shows up. The
  // second row holds a typed value between two raw ones, which makes the encoder change forms
  // within one page.
  r.Recs->push_back({0x0102030405060708, Value::Raw(Raw8{9, 8, 7, 6, 5, 4, 3, 2}), {0xc0, 0, 0, 1}});
  r.Recs->push_back({-1, Value::I16(-2), {0, 0, 0, 0}});
  r.Recs->push_back({2, Value::Raw(Raw8{1, 1, 1, 1, 1, 1, 1, 1}), {1, 2, 3, 4}});
  r.StartCP = engine::RecordPointerT{1, 1050, 0, 0, {}};
  r.HasContinuation = true;
  std::string start;
  r.StartCP->AppendString(start);

  Bytes want;
  // Appends the low n bytes of v, highest first: be(3, 8) gives seven zero bytes and a 3.
  auto be = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  be(start.size(), 4);
  want.insert(want.end(), start.begin(), start.end());
  // EndCP was never set, and an absent point is written as a text of length 0.
  be(0, 4);  // no end point
  want.push_back(1);
  be(3, 8);
  want.insert(want.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 0xc0, 0, 0, 1});
  // Time -1 has all bits set, the same 8 bytes as UINT64_MAX.
  be(UINT64_MAX, 8);
  want.insert(want.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0});
  be(2, 8);
  want.insert(want.end(), {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4});

  // Class 2 must give the same fixed 8-byte values as class 0, with no lengths.
  for (uint8_t cls : {uint8_t{0}, uint8_t{2}}) {
    TideBufT pkt;
    ASSERT_FALSE(EncodeRecordSet(r, cls, conv, nullptr, pkt));
    std::span<const uint8_t> got = pkt.GetPack();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], 0);
    // The length in the header counts what follows it and not the 5 header bytes.
    EXPECT_EQ(LoadBE32(got.data() + 1), want.size());
    EXPECT_EQ(Bytes(got.begin() + 5, got.end()), want) << int{cls};
    pkt.Free();
  }
}

}  // namespace
}  // namespace vel::tcp

namespace vel::tcp {
namespace {

// Stored rows give the bytes of the general path, for every kind of value a
// class-0 row holds, edge values and times, and pages that end inside and on
// the context's steps; a blob set takes them as 8-byte blobs.
TEST(TcpRecordSet, StoredRowsGiveTheGeneralBytes) {
  const std::vector<Value> values = {
      Value::Bool(false), Value::Bool(true), Value::I8(-128), Value::I16(-2), Value::I32(INT32_MIN),
      Value::I64(kMinTime), Value::I64(kMaxTime), Value::I64(-1), Value::U8(255), Value::U16(65535),
      Value::U32(UINT32_MAX), Value::U64(UINT64_MAX), Value::F32(-0.0f), Value::F32(3.4e38f),
      Value::F64(std::numeric_limits<double>::quiet_NaN()), Value::F64(-std::numeric_limits<double>::infinity()),
      Value::F64(5e-324), Value::Str("A"), Value::Blob(Bytes{1, 2, 3}), Value::Raw(Raw8{0, 0xff, 0, 0x80, 1, 2, 3, 4}),
  };
  // The lists are walked with separate remainders. As 5 divides 20, a given value always meets the
  // same time: the first one, false, always comes with kMinTime. The 3 qualities do change from
  // one pass over the values to the next.
  const std::vector<int64_t> times = {kMinTime, -1, 0, 1, kMaxTime};
  const std::vector<engine::Quality> qualities = {{0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {0xc0, 0, 0, 1}};
  for (const ConvertT conv : {ConvertT(ByteOrder::BigEndian), ConvertT(ByteOrder::LittleEndian)}) {
    // 0 is a page without rows, 63 to 65 lie around a step of the context check, and 130 goes past
    // two such steps. From 63 rows on, all 20 values take part.
    for (const size_t rows : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{130}}) {
      // The same rows in three forms: typed holds decoded values, raw holds their 8 stored bytes,
      // and bare has an empty list because its rows are handed over as a byte buffer.
      engine::RecWitchCP typed, raw, bare;
      typed.Recs = engine::NewRecs(rows);
      raw.Recs = engine::NewRecs(rows);
      bare.Recs = engine::NewRecs(0);
      std::vector<engine::RowT> stored(rows);
      for (size_t i = 0; i < rows; ++i) {
        const Value& v = values[i % values.size()];
        engine::RowT& s = stored[i];
        s.Time = times[i % times.size()];
        s.Q = qualities[i % qualities.size()];
        // Brings the value to its stored form. Raw bytes are copied as they are, a one-character
        // string is stored as its number, so "A" becomes 65, and the rest goes through the
        // converter in the byte order under test.
        if (const Raw8* r = v.If<Raw8>()) s.Val = *r;
        else if (const std::string* t = v.If<std::string>(); t && t->size() == 1)
          ASSERT_FALSE(conv.ValToBinaryAs(Value::U8(static_cast<uint8_t>((*t)[0])), s.Val));
        else ASSERT_FALSE(conv.ValToBinaryAs(v, s.Val)) << KindName(v.kind());
        typed.Recs->push_back({s.Time, v, s.Q});
        raw.Recs->push_back({s.Time, Value::Raw(s.Val), s.Q});
      }
      // All three sets get the same points and flag, so a difference between replies can come from
      // the rows alone.
      for (engine::RecWitchCP* r : {&typed, &raw, &bare}) {
        r->StartCP = engine::RecordPointerT{3, 1050, 7, kMinTime, {}};
        r->EndCP = engine::RecordPointerT{3, 2100, 0, 42, {}};
        // Set for the largest page alone, so that both states of the flag are compared.
        r->HasContinuation = rows == 130;
      }
      for (const uint8_t cls : {engine::ClassRows, engine::ClassBlob}) {
        TideBufT want, fromTyped, got;
        ASSERT_FALSE(EncodeRecordSet(raw, cls, conv, nullptr, want));
        std::vector<uint8_t> bytes(stored.size() * engine::kRowSize);
        engine::EncodeRows(stored, bytes.data());
        ASSERT_FALSE(EncodeRecordSet(bare, bytes, cls, conv, nullptr, got));
        EXPECT_EQ(Bytes(got.GetPack().begin(), got.GetPack().end()),
                  Bytes(want.GetPack().begin(), want.GetPack().end()))
            << rows << " rows, class " << int{cls};
        if (cls == engine::ClassRows) {
          // The head and the stored bytes after it are the same reply.
          TideBufT head;
          ASSERT_FALSE(EncodeRecordSetHead(bare, bytes, nullptr, head));
          const std::span<const uint8_t> h = head.GetPack();
          Bytes two(h.begin(), h.end());
          ASSERT_GE(two.size(), 5u);
          // The head's own length does not cover the rows that are sent after it, so their size is
          // added here before the bytes are compared with the one-piece reply.
          StoreBE32(two.data() + 1, static_cast<uint32_t>(LoadBE32(two.data() + 1) + bytes.size()));
          two.insert(two.end(), bytes.begin(), bytes.end());
          EXPECT_EQ(two, Bytes(want.GetPack().begin(), want.GetPack().end())) << rows << " rows";
          head.Free();
          // The typed set is compared in the rows class alone. In a blob set "A" would go out with
          // length 1, while its stored form always counts as 8 bytes.
          ASSERT_FALSE(EncodeRecordSet(typed, cls, conv, nullptr, fromTyped));
          EXPECT_EQ(Bytes(got.GetPack().begin(), got.GetPack().end()),
                    Bytes(fromTyped.GetPack().begin(), fromTyped.GetPack().end()))
              << rows << " rows";
          fromTyped.Free();
        }
        want.Free();
        got.Free();
      }
    }
  }
  // An ended context ends the stored rows as it ends a list's.
  engine::RecWitchCP bare;
  // Here bare has no list at all, where the sets above had an empty one. StoredAlone treats both
  // as rows that come from the stored bytes alone.
  const std::vector<uint8_t> stored(65 * engine::kRowSize);
  const engine::Deadline over = engine::Deadline::After(std::chrono::nanoseconds(0));
  TideBufT pkt;
  EXPECT_TRUE(EncodeRecordSet(bare, stored, engine::ClassRows, ConvertT(), &over, pkt).Is(ErrDeadlineExceeded));
  // The head copies no rows, yet it must refuse an ended deadline in the same way, because
  // fDataGetFromCP relies on one deadline for whichever of the two encoders it ends up using.
  EXPECT_TRUE(EncodeRecordSetHead(bare, stored, &over, pkt).Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace vel::tcp
