#include "engine/blocks/delete_block.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine/testing/side_file_testing.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::Hex;
using testing::ReadBytes;
using testing::Unhex;
using testing::WriteBytes;

constexpr int64_t P1 = 4050, P2 = 8100, P3 = 12150, P4 = 16200;

// The version word and one 13-byte slot, written out from the layout.
const std::string kVersion = "0000000000000003";
std::string Slot(int64_t off, bool taken) { return "00000009" + testing::Hex64(off) + (taken ? "01" : "00"); }

class DeleteBlockTest : public ::testing::Test {
 protected:
  vel::testing::ScratchDir dir_{"dmi"};
  std::string stem_ = dir_.path() + "base";
  std::string file_ = stem_ + ".dmi";

  std::string FileHex() const { return Hex(ReadBytes(file_)); }
};

TEST_F(DeleteBlockTest, MissingFileIsCreatedWithVersionWordOnly) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  EXPECT_EQ(FileHex(), kVersion);
  EXPECT_FALSE(d.Check());
  auto g = d.Get();
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().Is(ErrDelEmpty));
  EXPECT_EQ(g.error().Text(), "empty");
  auto t = d.TryGet();
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
}

TEST_F(DeleteBlockTest, OldestFreedFirstAndTheLastTakeMarkedToo) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  for (int64_t p : {P1, P2, P3}) ASSERT_FALSE(d.Put(p));
  EXPECT_EQ(FileHex(), kVersion + Slot(P1, false) + Slot(P2, false) + Slot(P3, false));
  EXPECT_EQ(d.Len(), 3);

  EXPECT_EQ(*d.Get(), P1);
  EXPECT_EQ(*d.Get(), P2);
  EXPECT_EQ(FileHex(), kVersion + Slot(P1, true) + Slot(P2, true) + Slot(P3, false));
  EXPECT_EQ(*d.Get(), P3);
  // The last one too stays in the file, taken: a kill before its block is
  // written leaves it where the quick check looks.
  EXPECT_EQ(FileHex(), kVersion + Slot(P1, true) + Slot(P2, true) + Slot(P3, true));
  EXPECT_FALSE(d.Check());
  {
    DeleteBlockT reopened;
    ASSERT_FALSE(reopened.Open(stem_));
    EXPECT_EQ(reopened.TakenAtOpen(), (std::vector<int64_t>{P1, P2, P3}));
  }
  // The oldest taken slot is reused first.
  ASSERT_FALSE(d.Put(P4));
  EXPECT_EQ(FileHex(), kVersion + Slot(P4, false) + Slot(P2, true) + Slot(P3, true));
}

TEST_F(DeleteBlockTest, TakenSlotIsReusedBeforeTheFileGrows) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  ASSERT_FALSE(d.Put(P1));
  ASSERT_FALSE(d.Put(P2));
  EXPECT_EQ(*d.Get(), P1);
  ASSERT_FALSE(d.Put(P3));
  EXPECT_EQ(FileHex(), kVersion + Slot(P3, false) + Slot(P2, false));
  EXPECT_EQ(*d.Get(), P2);
  EXPECT_EQ(*d.Get(), P3);
}

TEST_F(DeleteBlockTest, ReopenWithoutCloseRebuildsQueueAndFreeSlots) {
  {
    DeleteBlockT d;
    ASSERT_FALSE(d.Open(stem_));
    ASSERT_FALSE(d.Put(P1));
    ASSERT_FALSE(d.Put(P2));
    ASSERT_FALSE(d.Put(P3));
    EXPECT_EQ(*d.Get(), P1);
    EXPECT_EQ(*d.Get(), P2);
    // No Close: as after a crash.
  }
  {
    DeleteBlockT d;
    ASSERT_FALSE(d.Open(stem_));
    EXPECT_EQ(d.Len(), 1);
    // Taken slots are reused in slot order: 8, then 21; P3's slot stays.
    ASSERT_FALSE(d.Put(P4));
    ASSERT_FALSE(d.Put(P1));
    EXPECT_EQ(FileHex(), kVersion + Slot(P4, false) + Slot(P1, false) + Slot(P3, false));
  }
  // After another restart the queue follows the slots, not the order of freeing.
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  EXPECT_EQ(*d.Get(), P4);
  EXPECT_EQ(*d.Get(), P1);
  EXPECT_EQ(*d.Get(), P3);
}

TEST_F(DeleteBlockTest, CloseRewritesLiveItemsCompactly) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  for (int64_t p : {P1, P2, P3, P4}) ASSERT_FALSE(d.Put(p));
  EXPECT_EQ(*d.Get(), P1);
  EXPECT_EQ(*d.Get(), P2);
  ASSERT_FALSE(d.Put(P1));  // into slot 8: the queue is P3, P4, P1
  ASSERT_FALSE(d.Close());
  EXPECT_EQ(FileHex(), kVersion + Slot(P3, false) + Slot(P4, false) + Slot(P1, false));
  EXPECT_FALSE(testing::Exists(file_ + ".tmp"));
  EXPECT_FALSE(d.Close());  // not open: nothing to do
}

TEST_F(DeleteBlockTest, DropLeavesTheFileAndItsTakenMarksAsTheyAre) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  for (int64_t p : {P1, P2}) ASSERT_FALSE(d.Put(p));
  EXPECT_EQ(*d.Get(), P1);
  const std::string before = FileHex();
  EXPECT_EQ(before, kVersion + Slot(P1, true) + Slot(P2, false));
  d.Drop();
  EXPECT_EQ(FileHex(), before);
  EXPECT_FALSE(d.Check());
  ASSERT_FALSE(d.Open(stem_));
  EXPECT_EQ(d.TakenAtOpen(), std::vector<int64_t>{P1});
  EXPECT_EQ(d.Blocks(), std::vector<int64_t>{P2});
}

TEST_F(DeleteBlockTest, FreeingALiveBlockTwiceIsIgnored) {
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  ASSERT_FALSE(d.Put(P1));
  testing::StdoutCapture cap(dir_.path() + "log");
  ASSERT_FALSE(d.Put(P1));
  EXPECT_NE(cap.Stop().find("ERROR"), std::string::npos);
  EXPECT_EQ(d.Len(), 1);
  EXPECT_EQ(FileHex(), kVersion + Slot(P1, false));
  // Handed out, it may be freed again.
  ASSERT_FALSE(d.Put(P2));
  EXPECT_EQ(*d.Get(), P1);
  ASSERT_FALSE(d.Put(P1));
  EXPECT_EQ(d.Len(), 2);
}

TEST_F(DeleteBlockTest, OpenOfDamagedFiles) {
  struct Case {
    const char* name;
    std::string hex;
    const Sentinel* sentinel;  // expected error, or
    const PrjError* prj;       // this one, or none: opens
    int64_t live;
  };
  const Case cases[] = {
      {"two live items for one block", kVersion + Slot(P1, false) + Slot(P2, true) + Slot(P1, false),
       &ErrDelBrokenHash, nullptr, 0},
      {"two taken items for one block", kVersion + Slot(P1, true) + Slot(P1, true) + Slot(P2, false), nullptr,
       nullptr, 1},
      {"item cut after its length", kVersion + Slot(P1, false) + "00000009", &ErrEOF, nullptr, 0},
      {"item cut inside its payload", kVersion + Slot(P1, false) + "00000009 0000", &ErrEOF, nullptr, 0},
      {"fewer than 4 trailing bytes", kVersion + Slot(P1, false) + "000000", nullptr, nullptr, 1},
      {"payload too short", kVersion + "00000008" + testing::Hex64(P1), &ErrDelDecode, nullptr, 0},
      {"length with top bit set", kVersion + "80000009" + testing::Hex64(P1) + "00", nullptr,
       &errs::BaseIndexCorrupted, 0},
      {"length past the end of the file", kVersion + "7ffffff0" + testing::Hex64(P1) + "00", &ErrEOF, nullptr, 0},
      {"shorter than the version word", "0000000003", &ErrEOF, nullptr, 0},
      {"version only", kVersion, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(file_, Unhex(c.hex));
    DeleteBlockT d;
    Error e = d.Open(stem_);
    if (c.sentinel) {
      EXPECT_TRUE(e.Is(*c.sentinel)) << e.Text();
    } else if (c.prj) {
      EXPECT_TRUE(e.Is(*c.prj)) << e.Text();
    } else {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(d.Len(), c.live);
      continue;
    }
    // A failed open leaves the list closed and the file as it was.
    EXPECT_FALSE(d.Close());
    EXPECT_EQ(FileHex(), Hex(Unhex(c.hex)));
  }
}

TEST_F(DeleteBlockTest, OldVersionIsReadAsItIs) {
  WriteBytes(file_, Unhex("0000000000000002" + Slot(P1, false) + Slot(P2, false)));
  DeleteBlockT d;
  testing::StdoutCapture cap(dir_.path() + "log");
  ASSERT_FALSE(d.Open(stem_));
  EXPECT_NE(cap.Stop().find("start convert old format base (del)"), std::string::npos);
  EXPECT_EQ(*d.Get(), P1);
  EXPECT_EQ(*d.Get(), P2);
}

TEST_F(DeleteBlockTest, LongerItemKeepsItsFramingWhenTaken) {
  // A 10-byte payload: taking it changes only its mark, and its slot is too
  // long to be reused by a 13-byte item.
  const std::string longItem = "0000000a" + testing::Hex64(P1) + "00" + "ee";
  WriteBytes(file_, Unhex(kVersion + longItem + Slot(P2, false)));
  DeleteBlockT d;
  ASSERT_FALSE(d.Open(stem_));
  EXPECT_EQ(*d.Get(), P1);
  ASSERT_FALSE(d.Put(P3));
  EXPECT_EQ(FileHex(), kVersion + "0000000a" + testing::Hex64(P1) + "01ee" + Slot(P2, false) + Slot(P3, false));
}

}  // namespace
}  // namespace vel::engine
