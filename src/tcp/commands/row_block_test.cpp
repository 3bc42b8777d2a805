/*
 * Builds blocks byte by byte, walks each with the reader until it stops, and compares the rows
 * seen, flattened to text, and the last step with what a table expects. The same walk is then run
 * with the stricter minimum of cached blocks, and the handle is read on its own.
 */
#include "tcp/commands/row_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/testing/conn_testing.h"

namespace vel::tcp {
namespace {

using engine::ClassBlob;
using engine::ClassRows;

using testing::Req;
using Bytes = std::vector<uint8_t>;

// Appends one row to r. The value is written as given, so the caller must match the class: 8 bytes
// for class 0, none for class 2. A blob must stay under 256 bytes, since only the lowest length
// byte is filled in. The fixed quality is the one WalkBlock expects.
Req Row(Req r, int64_t id, uint8_t cls, int64_t t, const Bytes& value) {
  r.Int(id).Byte(cls).Int(t);
  if (cls == ClassBlob) r.Raw({0, 0, 0, static_cast<uint8_t>(value.size())});
  return r.Raw(value).Raw({9, 8, 7, 6});
}

// Rows read before End or Broken, as "id:cls:t:len".
struct Walk {
  std::vector<std::string> rows;
  RowBlockReader::Step last;
};
Walk WalkBlock(const Bytes& b, size_t minLeft = RowBlockReader::kMinRowLeft) {
  RowBlockReader rd(b, minLeft);
  Walk w;
  RowView row;
  while ((w.last = rd.Next(row)) == RowBlockReader::Step::Row) {
    w.rows.push_back(std::to_string(row.id) + ":" + std::to_string(row.cls) + ":" + std::to_string(row.time) + ":" +
                     std::to_string(row.value.size()));
    EXPECT_EQ(row.q, (engine::Quality{9, 8, 7, 6}));
  }
  EXPECT_EQ(rd.Next(row), w.last);  // it stays where it stopped
  return w;
}

TEST(TcpRowBlock, RowsOfEveryFramingAndWhereBlocksBreak) {
  using S = RowBlockReader::Step;
  const Req head = Req().Int(7);
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::string name;
    Bytes block;
    std::vector<std::string> rows;
    S last;
  };
  // The last three blocks end in rows of 28, 29 and 28 bytes. All pass the minimum of 25, so each
  // fails at the check its name gives: in the blob past the end, length 9 meets only 8 remaining
  // bytes.
  const std::vector<Case> cases = {
      {"handle alone", head.b, {}, S::End},
      {"short handle", Bytes{0, 0, 0, 0, 7}, {}, S::Broken},
      {"empty", Bytes{}, {}, S::Broken},
      {"three framings",
       Row(Row(Row(head, 1, ClassRows, 10, eight), 2, ClassBlob, 20, {1, 2, 3}), 3, ClassBlob, 30, {})
           .Raw(Row(Req(), 4, 2, 40, {}).b)
           .b,
       {"1:0:10:8", "2:1:20:3", "3:1:30:0"},
       S::Broken},  // the class-2 row is 21 bytes: fewer than 25 remain before it
      {"class 2 then more", Row(Row(head, 4, 2, 40, {}), 1, ClassRows, 10, eight).b, {"4:2:40:0", "1:0:10:8"}, S::End},
      {"blob length bit 31",
       Req(head).Int(1).Byte(1).Int(10).Raw({0x80, 0, 0, 3, 1, 2, 3, 9, 8, 7, 6}).b,
       {},
       S::Broken},
      {"blob past the end",
       Req(head).Int(1).Byte(1).Int(10).Raw({0, 0, 0, 9, 1, 2, 3, 4, 9, 8, 7, 6}).b,
       {},
       S::Broken},
      {"quality cut",
       Req(Row(head, 1, ClassRows, 10, eight)).Int(1).Byte(0).Int(11).Raw(eight).Raw({9, 8, 7}).Raw({}).b,
       {"1:0:10:8"},
       S::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w = WalkBlock(c.block);
    EXPECT_EQ(w.rows, c.rows);
    EXPECT_EQ(w.last, c.last);
  }

  // A trailing empty blob is a 25-byte row: complete for code 32, broken
  // for a cached block.
  const Bytes emptyBlob = Row(head, 3, ClassBlob, 30, {}).b;
  EXPECT_EQ(WalkBlock(emptyBlob).rows, std::vector<std::string>{"3:1:30:0"});
  EXPECT_EQ(WalkBlock(emptyBlob, RowBlockReader::kMinCachedRowLeft).last, S::Broken);

  EXPECT_EQ(RowBlockReader(head.b).Handle(), 7);
  // The reader only views the temporary vector, which lives to the end of this expression; a named
  // reader built from it would dangle.
  EXPECT_FALSE(RowBlockReader(Bytes{1, 2, 3}).Handle().has_value());
}

}  // namespace
}  // namespace vel::tcp
