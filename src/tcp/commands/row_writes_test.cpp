#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "tcp/commands/cache_writer.h"
#include "tcp/commands/handlers.h"
#include "tcp/testing/data_testing.h"

namespace vel::tcp {
namespace {

using engine::ClassBlob;
using engine::ClassRows;

using namespace vel::tcp::data_testing;

constexpr int64_t kRows = 5;  // auto-added: SANY, class 0
constexpr int64_t kBlob = 9;  // STRING
const Bytes kQ = {0, 0, 0, 192};

Req Row(Req r, int64_t id, uint8_t cls, int64_t t, const Bytes& value) {
  r.Int(id).Byte(cls).Int(t);
  if (cls == ClassBlob) r.Raw({0, 0, 0, static_cast<uint8_t>(value.size())});
  return r.Raw(value).Raw(kQ);
}

class TcpRowWrites : public BaseOnHandle {
 protected:
  void SetUp() override {
    BaseOnHandle::SetUp();
    AddSeries(kBlob, karo::STRING);
  }
  // The stored rows of a series as (time, value bytes).
  std::vector<std::pair<int64_t, Bytes>> Stored(int64_t id) {
    std::vector<std::pair<int64_t, Bytes>> out;
    engine::RecWitchCP r;
    if (GetRange(Q(), id, {}, {}, r))
      return out;
    for (const engine::RecT& row : *r.Recs) {
      Bytes v;
      if (const Raw8* raw = row.Value.If<Raw8>()) v.assign(raw->begin(), raw->end());
      if (const Bytes* b = row.Value.If<Bytes>()) v = *b;
      EXPECT_EQ(Bytes(row.Q.begin(), row.Q.end()), kQ);
      out.emplace_back(row.Time, v);
    }
    return out;
  }
  Exchanged Block(const Bytes& rows) { return Do(fAddRows, rows); }
};

using Rows = std::vector<std::pair<int64_t, Bytes>>;
const Bytes kEight = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(TcpRowWrites, OneRowAndItsFieldChecks) {
  EXPECT_EQ(Do(fDataAddRow, Row(Req().Int(1), kRows, ClassRows, 10, kEight).b).out, kAck);
  EXPECT_EQ(Do(fDataAddRow, Row(Req().Int(1), kBlob, ClassBlob, 20, {'h', 'i'}).b).out, kAck);
  EXPECT_EQ(Stored(kRows), (Rows{{10, kEight}}));
  EXPECT_EQ(Stored(kBlob), (Rows{{20, {'h', 'i'}}}));

  struct Case {
    Bytes req;
    std::string want;
  };
  const Bytes q = kQ;
  const std::vector<Case> cases = {
      {Req().Int(1).b, "#16001 series id not found"},
      {Req().Int(1).Int(kRows).b, "invalid time"},  // no class byte: class 0
      {Req().Int(1).Int(kRows).Byte(0).Int(1).Raw({1, 2, 3}).b, "invalid value"},
      {Req().Int(1).Int(kBlob).Byte(1).Int(1).Raw({0, 0}).b, "invalid len value"},
      {Req().Int(1).Int(kBlob).Byte(1).Int(1).Raw({0, 0, 0, 0}).Raw(q).b, "invalid len value"},
      {Req().Int(1).Int(kBlob).Byte(1).Int(1).Raw({0x80, 0, 0, 1, 7}).Raw(q).b, "invalid len value"},
      {Req().Int(1).Int(kBlob).Byte(1).Int(1).Raw({0, 0, 0, 5, 1, 2}).b, "invalid value"},
      {Req().Int(1).Int(kRows).Byte(0).Int(1).Raw(kEight).Raw({0, 0, 0}).b, "invalid quality"},
      // The series table's own series is not the clients'.
      {Row(Req().Int(1), engine::SeriesInfoId, ClassBlob, 1, {'x'}).b, "#16014 invalid series id"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(Do(fDataAddRow, c.req).out), c.want);
  EXPECT_EQ(Stored(kRows).size(), 1u);
}

TEST_F(TcpRowWrites, BlocksStoreRowsUntilTheFirstRefusal) {
  // The class frames the wire only: a class-0 series takes the first 8
  // bytes given, zero-padded when fewer came, a blob series all of them.
  Bytes block =
      Row(Row(Row(Req().Int(1), kRows, ClassRows, 1, kEight), kRows, ClassBlob, 2, {9, 9, 9}), kRows, 2, 3, {}).b;
  block = Row(Row(Req().Raw(block), kBlob, ClassRows, 4, kEight), kBlob, ClassBlob, 5, {}).b;
  EXPECT_EQ(Block(block).out, kAck);
  EXPECT_EQ(Stored(kRows), (Rows{{1, kEight}, {2, {9, 9, 9, 0, 0, 0, 0, 0}}, {3, Bytes(8, 0)}}));
  EXPECT_EQ(Stored(kBlob), (Rows{{4, kEight}, {5, {}}}));

  // The third row is refused: two stay stored, the fourth never comes.
  Bytes refused = Row(Row(Req().Int(1), kRows, ClassRows, 10, kEight), kRows, ClassRows, 11, kEight).b;
  refused = Row(Row(Req().Raw(refused), engine::SeriesInfoId, ClassRows, 12, kEight), kRows, ClassRows, 13, kEight).b;
  EXPECT_EQ(ErrorText(Block(refused).out), "#16014 invalid series id");
  EXPECT_EQ(Stored(kRows).size(), 5u);
  EXPECT_EQ(Stored(kRows).back().first, 11);

  EXPECT_EQ(Block(Req().Int(1).b).out, kAck);  // the handle alone
  EXPECT_EQ(ErrorText(Block(Req().Int(9).b).out), "#10008 base id not found");
}

// Rows of one block go to the engine a run of one series at a time: runs
// longer than one hold of the write lock takes, and series taking turns,
// all land in order.
TEST_F(TcpRowWrites, RowsOfOneBlockSpreadOverSeriesAllLand) {
  constexpr int64_t kLong = 4200;
  constexpr int64_t kOther = 6;  // auto-added too
  Req r = Req().Int(1);
  for (int64_t t = 1; t <= kLong; ++t) r = Row(std::move(r), kRows, ClassRows, t, kEight);
  auto v = [](uint8_t x) { return Bytes{x, 0, 0, 0, 0, 0, 0, 0}; };
  for (int64_t i = 1; i <= 3; ++i) {
    r = Row(std::move(r), kOther, ClassRows, i, v(static_cast<uint8_t>(i)));
    r = Row(std::move(r), kRows, ClassRows, kLong + i, kEight);
  }
  r = Row(std::move(r), kRows, ClassRows, 7, v(7));  // back among the first rows
  EXPECT_EQ(Block(r.b).out, kAck);
  const Rows rows = Stored(kRows);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kLong + 3));
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].first, static_cast<int64_t>(i) + 1);
  EXPECT_EQ(rows[6].second, v(7));
  EXPECT_EQ(Stored(kOther), (Rows{{1, v(1)}, {2, v(2)}, {3, v(3)}}));
}

// A cached block stores its rows by runs too, but a refused row only
// leaves a ring entry: the rows after it, of its run and of the next, are
// stored still, in order, whatever their framing.
TEST_F(TcpRowWrites, ACachedBlockStoresPastARefusedRow) {
  Req r = Req().Int(1);
  r = Row(Row(std::move(r), kRows, 0, 1, kEight), kRows, 1, 2, {9, 9, 9});
  r = Row(Row(std::move(r), engine::SeriesInfoId, 0, 3, kEight), engine::SeriesInfoId, 0, 4, kEight);
  r = Row(Row(std::move(r), kRows, 0, 5, kEight), kBlob, 1, 6, {1, 2});
  r = Row(std::move(r), kRows, 0, 7, kEight);
  const Bytes block = r.b;
  std::unique_ptr<CachePackT> pack = TakeCachePack(static_cast<int32_t>(block.size()));
  std::copy(block.begin(), block.end(), pack->Pack.begin());
  pack->RemoteIp = "127.0.0.1:1";
  BufferT& b = p_.conn->Buf();
  {
    std::lock_guard lk(b.mu);
    EXPECT_FALSE(StoreCachedBlock(b, *pack));
  }
  EXPECT_EQ(Stored(kRows), (Rows{{1, kEight}, {2, {9, 9, 9, 0, 0, 0, 0, 0}}, {5, kEight}, {7, kEight}}));
  EXPECT_EQ(Stored(kBlob), (Rows{{6, {1, 2}}}));
  EXPECT_EQ(b.ErrorStack.Get(),
            (std::vector<ErrorInfoT>{{16014, "#16014 invalid series id"}, {16014, "#16014 invalid series id"}}));
}

TEST_F(TcpRowWrites, BrokenBlocksKeepTheRowsBeforeAndTheStream) {
  const std::string broken = "broken packet from 127.0.0.1:40000";
  // A trailing complete class-2 row (21 bytes) is fewer than 25.
  EXPECT_EQ(ErrorText(Block(Row(Row(Req().Int(1), kRows, ClassRows, 1, kEight), kRows, 2, 2, {}).b).out), broken);
  EXPECT_EQ(Stored(kRows), (Rows{{1, kEight}}));
  for (const Bytes& b : {Bytes{}, Bytes{0, 0, 0, 0, 0, 0, 1},
                         Req().Int(1).Int(kBlob).Byte(1).Int(3).Raw({0x80, 0, 0, 1, 7}).Raw(kQ).b,
                         Req().Int(1).Int(kBlob).Byte(1).Int(3).Raw({0, 0, 0, 9, 7}).Raw(kQ).b}) {
    EXPECT_EQ(ErrorText(Block(b).out), broken) << b.size();
  }
  // The next command code follows the refused block.
  p_.Send({42});
  EXPECT_EQ(*p_.conn->ReadByte(), 42);
}

TEST_F(TcpRowWrites, AClosedEngineStopsTheBlockAndSaysSo) {
  engine::testing::EngineFixture other;
  ASSERT_FALSE(other.Open());
  Bind(2, other.base->Db());
  ASSERT_FALSE(other.Close());
  EXPECT_EQ(Block(Req().Int(2).b).out, kAck);
  EXPECT_EQ(ErrorText(Block(Row(Req().Int(2), kRows, ClassRows, 1, kEight).b).out), "#10009 base not opened");
  EXPECT_EQ(ErrorText(Do(fDataAddRow, Row(Req().Int(2), kRows, ClassRows, 1, kEight).b).out), "#10009 base not opened");
}

TEST_F(TcpRowWrites, Deletions) {
  for (int64_t t = 1; t <= 6; ++t)
    EXPECT_EQ(Do(fDataAddRow, Row(Req().Int(1), kRows, ClassRows, t, kEight).b).out, kAck);
  EXPECT_EQ(Do(fDataDeleteRow, Req().Int(1).Int(kRows).Int(3).b).out, kAck);
  EXPECT_EQ(ErrorText(Do(fDataDeleteRow, Req().Int(1).Int(kRows).Int(3).b).out), "#14000 rec not found");
  EXPECT_EQ(Do(fDataDeleteRows, Req().Int(1).Int(kRows).Int(4).Int(5).b).out, DataReply(Req().Int(2).b));
  EXPECT_EQ(Do(fDataDeleteRows, Req().Int(1).Int(kRows).Int(4).Int(5).b).out, DataReply(Req().Int(0).b));
  EXPECT_EQ(Stored(kRows).size(), 3u);

  EXPECT_EQ(ErrorText(Do(fDataDeleteRows, Req().Int(1).Int(77).Int(1).Int(2).b).out), "#14000 rec not found");
  EXPECT_EQ(ErrorText(Do(fDataDeleteRows, Req().Int(1).Int(kRows).Int(1).b).out), "invalid time");
  EXPECT_EQ(ErrorText(Do(fDataDeleteRow, Req().Int(1).Int(kRows).b).out), "invalid time");
  EXPECT_EQ(ErrorText(Do(fDataDeleteRow, Req().Int(1).b).out), "#16001 series id not found");
}

}  // namespace
}  // namespace vel::tcp
