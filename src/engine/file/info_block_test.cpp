/*
 * Checks the info block's byte layout, its size and version checks, and its updates in place.
 * Blocks are built by GenerateInfoBlock or by hand, written to a MemoryFS from Mem, and read back
 * through GetInfoBlock or as raw bytes. ShortFS takes the place of MemoryFS where a test needs a
 * short read without an error, or a write that fails.
 */
#include "engine/file/info_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "engine/file/block_layout.h"
#include "engine/file/memory_fs.h"

namespace vel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::unique_ptr<MemoryFS> Mem(const std::string& folder, int64_t size = 1 << 20) {
  BaseInterface bi;
  bi.Path = "/info/" + folder;
  bi.Name = "b";
  bi.Size = size;
  auto fs = std::make_unique<MemoryFS>();
  // An Error converts to true when it carries a failure, so EXPECT_FALSE and ASSERT_FALSE on one
  // mean that the call succeeded.
  EXPECT_FALSE(fs->Init(bi));
  return fs;
}
#pragma GCC diagnostic pop

TEST(InfoBlock, ANewBaseOf200RowsHasTheFixedFields) {
  const Bytes b = GenerateInfoBlock(200);
  ASSERT_EQ(b.size(), 4050u);
  const Bytes head{0, 0, 0, 0, 0, 0, 0, 3,    0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 200,  0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 8,    0, 0, 0, 0, 0, 0, 0, 8,
                   0, 0, 0, 0, 0, 0, 0, 4,    0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 64), head);
  EXPECT_EQ(Bytes(b.begin() + 64, b.end()), Bytes(4050 - 64, 0));

  const InfoBlockT ib = DecodeInfoBlock(b);
  EXPECT_EQ(ib.version, 3u);
  EXPECT_EQ(ib.units, 200u);
  EXPECT_EQ(ib.timeSize, 8u);
  EXPECT_EQ(ib.valSize, 8u);
  EXPECT_EQ(ib.qSize, 4u);
  EXPECT_EQ(ib.size, 4050u);
  // One byte under the 64 needed: the version's own bytes are there, yet nothing is decoded and it
  // stays 0 rather than 3.
  EXPECT_EQ(DecodeInfoBlock(std::span(b).first(63)).version, 0u);
}

// Offsets 0, 8, 16 and 56 of a hand-built block reach the record; versions 1
// and 2 are left to the open to convert.
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(InfoBlock, ReadsTheRecordFieldsAndChecksTheVersion) {
  struct Case {
    uint64_t version;
    bool known;
  };
  // Both edges of the accepted range 1..3 and their outside neighbours. All ones becomes -1 as a
  // signed value, so the lower bound refuses it, while 4 fails the upper one.
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {2, true}, {3, true}, {4, false},
                                         {~uint64_t{0}, false}}) {
    SCOPED_TRACE(c.version);
    Bytes b(4050, 0);
    StoreBE64(b.data() + 0, c.version);
    b[15] = 1;                  // typ 1
    // The low two bytes of the big-endian field at 16: 0x012C is 300. It differs from the 200
    // passed to GetInfoBlock below, which proves that BlockDataSize comes from the stored block
    // and not from the argument.
    b[22] = 0x01, b[23] = 0x2C;  // units 300
    // 0x0FD2 is 4050, in the last two bytes of the field at 56.
    b[62] = 0x0F, b[63] = 0xD2;  // seriesOffset 4050
    auto fs = Mem("v" + std::to_string(c.version));
    ASSERT_FALSE(fs->WriteAt(b, 0).err);
    InfoFields rec;
    Error err = GetInfoBlock(*fs, 200, rec);
    EXPECT_EQ(err.Is(errs::BaseUnknownFormat), !c.known) << err.Text();
    EXPECT_EQ(err.ok(), c.known);
    // Checked for refused versions too, since the record is set before the version check.
    EXPECT_EQ(rec.Version, static_cast<int64_t>(c.version));
    EXPECT_EQ(rec.Type, 1);
    EXPECT_EQ(rec.BlockDataSize, 300);
    EXPECT_EQ(rec.SystemSeriesOffset, 4050);
  }
}
#pragma GCC diagnostic pop

TEST(InfoBlock, AFileShorterThanOneBlockIsRefusedWithItsReadError) {
  auto fs = Mem("short");
  const Bytes b = GenerateInfoBlock(200);
  // All but the last byte of the 4050-byte block. The 64 used bytes are there, so it is the
  // one-byte read at offset 4049 that has to notice the short file.
  ASSERT_FALSE(fs->WriteAt(std::span(b).first(4049), 0).err);
  InfoFields rec;
  rec.Version = 9;
  EXPECT_TRUE(GetInfoBlock(*fs, 200, rec).Is(ErrOutOfMemory));
  EXPECT_EQ(rec.Version, 9);  // nothing set
  EXPECT_TRUE(GetInfoBlock(*fs, 0, rec).Is(errs::BaseIncorrectSize));
  EXPECT_TRUE(GenerateInfoBlock(0).empty());
}

// A storage that gives fewer bytes without saying why.
class ShortFS final : public FS {
 public:
  Error Close() override { return {}; }
  Error Init(const BaseInterface&) override { return {}; }
  // Asked for 64 bytes it reports 63 and no error, so GetInfoBlock has only the count to go by.
  IoResult ReadAt(std::span<uint8_t> p, int64_t) override { return {static_cast<int64_t>(p.size()) - 1, {}}; }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Result<int64_t> Stat() override { return int64_t{0}; }
  Error Truncate(int64_t) override { return {}; }
  IoResult WriteAt(std::span<const uint8_t>, int64_t) override { return {0, ErrOutOfRange}; }
  Error Sync() override { return {}; }
};

TEST(InfoBlock, ShortReadWithoutErrorIsACorruptBase) {
  ShortFS fs;
  InfoFields rec;
  EXPECT_TRUE(GetInfoBlock(fs, 200, rec).Is(errs::BaseCorrupted));
  int64_t seriesOffset = 8100;
  EXPECT_TRUE(UpdateSystemSeriesOffset(fs, 4050, seriesOffset).Is(ErrOutOfRange));
  EXPECT_EQ(seriesOffset, 8100);  // kept after a failed write
}

TEST(InfoBlock, PatchesVersionAndSeriesOffsetInPlace) {
  auto fs = Mem("patch");
  Bytes b = GenerateInfoBlock(200);
  // A new block already holds version 3, so 1 is stored first to make the later update visible.
  StoreBE64(b.data(), 1);
  ASSERT_FALSE(fs->WriteAt(b, 0).err);
  int64_t seriesOffset = 0;
  ASSERT_FALSE(UpdateVersion(*fs, 3));
  // Eight different bytes, so a wrong byte order or a shifted position would show in the
  // comparison below.
  ASSERT_FALSE(UpdateSystemSeriesOffset(*fs, 0x0102030405060708, seriesOffset));
  EXPECT_EQ(seriesOffset, 0x0102030405060708);
  Bytes got(64);
  ASSERT_FALSE(fs->ReadAt(got, 0).err);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(Bytes(got.begin() + 56, got.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The 48 bytes between the two patched fields must be as they were, which shows that each update
  // writes its own 8 bytes and no more.
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 56), Bytes(b.begin() + 8, b.begin() + 56));
}

}  // namespace
}  // namespace vel::engine
