/*
 * Pins the on-disk form of a block: a 50-byte big-endian header followed by 20-byte rows or one
 * chunk of a blob value. Byte constants written by hand serve as the reference, so encoding and
 * decoding are each checked against them and not merely against each other. Decoding goes in two
 * steps, FillBlockInfo for the header and then blockDataFromCache, which relies on the Offset and
 * Class that the header supplied. Further tests cover damaged headers, fresh and freed blocks,
 * snapshots, and a small file written through the file system and compared as raw bytes.
 */
#include "engine/file/block_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file_util.h"
#include "engine/file/file_fs.h"
#include "engine/file/info_block.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Val and Q count upwards from v and q, so a swapped or shifted byte shows up in a comparison.
// Row(1000, 1, 0xA0) has Val 1 to 8 and Q 0xA0 to 0xA3.
RowT Row(int64_t t, uint8_t v, uint8_t q) {
  RowT r;
  r.Time = t;
  for (int i = 0; i < 8; ++i) r.Val[i] = static_cast<uint8_t>(v + i);
  for (int i = 0; i < 4; ++i) r.Q[i] = static_cast<uint8_t>(q + i);
  return r;
}

// Three rows of the system series, written out byte for byte.
const Bytes kHeader3Rows{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // PreviewBlock -1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0xA4,  // NextBlock 8100
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8,  // Min 1000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xB8,  // Max 3000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,  // Offset 3 rows
    0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Id -2^63
    0x00, 0x00,                                      // Delete, Class
};
// Each row takes 20 bytes: the time in 8 big-endian bytes, then Val and Q as they are. The times
// 0x03E8, 0x07D0 and 0x0BB8 are 1000, 2000 and 3000.
const Bytes kRows3{
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xA1, 0xA2, 0xA3,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xD0, 2, 3, 4, 5, 6, 7, 8, 9, 0xB0, 0xB1, 0xB2, 0xB3,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xB8, 3, 4, 5, 6, 7, 8, 9, 10, 0xC0, 0xC1, 0xC2, 0xC3,
};

// The in-memory twin of kHeader3Rows and kRows3; a change to one needs the same change in the
// others. Offset, Min and Max are set by hand because writing into Rows directly does not update
// them.
std::shared_ptr<RowBlockT> ThreeRowBlock() {
  auto b = RowBlockT::NewWriteBlock(INT64_MIN, ClassRows, 200);
  b->PreviewBlock = -1;
  b->NextBlock = 8100;
  b->Rows[0] = Row(1000, 1, 0xA0);
  b->Rows[1] = Row(2000, 2, 0xB0);
  b->Rows[2] = Row(3000, 3, 0xC0);
  b->Offset = 3;
  b->Min = 1000;
  b->Max = 3000;
  return b;
}

TEST(BlockLayout, EncodesHeaderAndRowsToTheFixedBytes) {
  auto b = ThreeRowBlock();
  // 4050 is a whole block of 200 rows, 200 * 20 + 50. The 0x5A filler makes a write past the third
  // row visible.
  Bytes buf(4050, 0x5A);
  b->blockInfoToCache(std::span(buf).first<kHeaderSize>());
  // The function gets the whole block buffer, places the data behind the header and returns the
  // end of the used bytes, header included.
  EXPECT_EQ(b->blockDataToCache(buf), 50 + 60);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 50), kHeader3Rows);
  EXPECT_EQ(Bytes(buf.begin() + 50, buf.begin() + 110), kRows3);
  EXPECT_EQ(buf[110], 0x5A);  // nothing written past the last row
}

TEST(BlockLayout, DecodesAHandBuiltBlock) {
  Bytes buf = kHeader3Rows;
  buf.insert(buf.end(), kRows3.begin(), kRows3.end());
  RowBlockT b;
  // Neither value is in the header; they are set to something recognisable to show that
  // FillBlockInfo leaves them alone.
  b.BlockOffset = 4050;
  b.LastUpdate = 77;
  ASSERT_FALSE(FillBlockInfo(b, buf, 200));
  EXPECT_EQ(b.PreviewBlock, -1);
  EXPECT_EQ(b.NextBlock, 8100);
  EXPECT_EQ(b.Min, 1000);
  EXPECT_EQ(b.Max, 3000);
  EXPECT_EQ(b.Offset, 3);
  EXPECT_EQ(b.Id, INT64_MIN);
  EXPECT_EQ(b.Size, 200);
  EXPECT_EQ(b.BlockOffset, 4050);  // not a header field: left as it was
  EXPECT_EQ(b.LastUpdate, 77);
  // The header alone does not make a block full: DataBytes is already known, 3 * 20, but no rows
  // have been decoded.
  EXPECT_FALSE(b.IsFull);
  EXPECT_EQ(b.DataBytes(), 60);

  ASSERT_FALSE(b.blockDataFromCache(std::span(buf).subspan(50)));
  EXPECT_TRUE(b.IsFull);
  // The row array gets the block's whole capacity and not just the three rows in use, so code must
  // take the count from Offset, not from Rows.size().
  ASSERT_EQ(b.Rows.size(), 200u);
  auto want = ThreeRowBlock();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Rows[i], want->Rows[i]) << i;
}

TEST(BlockLayout, BlobChunksSplitTheStoredValue) {
  constexpr int64_t P = 4000;  // 200 rows
  // A 10-byte value is stored as 14 bytes in one chunk.
  EXPECT_EQ(BlobOffset(14, 1), 0x0000000E00000001);
  // The packed Offset holds the stored length in its upper 32 bits and the chunk number, counted
  // from 1, in its lower 32.
  EXPECT_EQ(BlobChunkBytes(BlobOffset(14, 1), P), 14);
  struct Case {
    int64_t stored;
    uint32_t k;
    int64_t bytes;
  };
  // With P at 4000, a length of 8000 fills chunks 1 and 2 exactly and has no third, while 8001
  // leaves one byte for chunk 3. The largest 32-bit length, 4294967295, ends in chunk 1073742 with
  // 3295 bytes. A result of -1 marks a chunk that cannot exist.
  for (const Case& c : std::vector<Case>{
           {2 * P, 1, P}, {2 * P, 2, P}, {2 * P, 3, -1},
           {2 * P + 1, 2, P}, {2 * P + 1, 3, 1}, {2 * P + 1, 4, -1},
           {14, 0, -1}, {0, 1, -1}, {0xFFFFFFFF, 1'073'742, 0xFFFFFFFF % P}}) {
    SCOPED_TRACE(std::to_string(c.stored) + " chunk " + std::to_string(c.k));
    EXPECT_EQ(BlobChunkBytes(BlobOffset(static_cast<uint32_t>(c.stored), c.k), P), c.bytes);
  }
  // An Offset of plain 0, as a new block has it, means no data and gives 0 bytes, unlike length 0
  // with chunk 1 above, which is refused.
  EXPECT_EQ(BlobChunkBytes(0, P), 0);
  EXPECT_EQ(BlobChunkCount(2 * P, P), 2);
  EXPECT_EQ(BlobChunkCount(2 * P + 1, P), 3);
  EXPECT_EQ(BlobChunkCount(0, P), 0);

  RowBlockT b;
  b.Class = ClassBlob;
  b.Size = 200;
  // The last chunk of 8001 bytes holds one byte, so only the first of the 4000 bytes handed in may
  // be kept.
  b.Offset = BlobOffset(2 * P + 1, 3);
  Bytes data(P, 0x11);
  ASSERT_FALSE(b.blockDataFromCache(data));
  EXPECT_EQ(b.Blob, Bytes{0x11});
  Bytes buf(4050, 0);
  EXPECT_EQ(b.blockDataToCache(buf), 51);
  EXPECT_EQ(buf[50], 0x11);
}

// Lengths come from the file: a header that names more rows than a block
// holds, or a chunk that cannot exist, must never reach the row array.
TEST(BlockLayout, RefusesHeadersWhoseOffsetCannotBeRight) {
  struct Case {
    const char* what;
    uint8_t cls;
    int64_t offset;
  };
  // Each case breaks one limit: 201 rows against a capacity of 200, a count below zero, a second
  // chunk of a 14-byte value that fits in one, and a chunk number below the first.
  for (const Case& c : std::vector<Case>{{"rows above DataSize", ClassRows, 201},
                                         {"negative rows", ClassRows, -1},
                                         {"chunk past the value", ClassBlob, BlobOffset(14, 2)},
                                         {"chunk 0", ClassBlob, BlobOffset(14, 0)}}) {
    SCOPED_TRACE(c.what);
    Bytes buf = kHeader3Rows;
    // Filled up to a whole block, so that FillBlockInfo has no short buffer to complain about and
    // must refuse the header for its Offset.
    buf.resize(4050, 0);
    StoreBE64(buf.data() + 32, static_cast<uint64_t>(c.offset));
    buf[49] = c.cls;
    RowBlockT b;
    EXPECT_TRUE(FillBlockInfo(b, buf, 200).Is(errs::BaseBlockDataCorrupt));
    EXPECT_EQ(b.Offset, c.offset);  // fields are set for the repair to see
    EXPECT_EQ(b.DataBytes(), -1);
    // The data step checks again by itself, so a caller that goes on after the header error still
    // gets no rows or blob.
    EXPECT_TRUE(b.blockDataFromCache(std::span(buf).subspan(50)).Is(errs::BaseBlockDataCorrupt));
    EXPECT_FALSE(b.IsFull);
    EXPECT_TRUE(b.Rows.empty());
    EXPECT_TRUE(b.Blob.empty());
  }

  // A header one byte short is refused, and the same bytes with the fiftieth added are accepted.
  RowBlockT b;
  EXPECT_TRUE(FillBlockInfo(b, std::span(kHeader3Rows).first(49), 200).Is(errs::BaseBlockDataCorrupt));
  ASSERT_FALSE(FillBlockInfo(b, kHeader3Rows, 200));
  // Data shorter than the rows the header names (a short read).
  EXPECT_TRUE(b.blockDataFromCache(std::span(kRows3).first(59)).Is(errs::BaseBlockDataCorrupt));
  EXPECT_FALSE(b.IsFull);
}

TEST(BlockLayout, ANewWriteBlockIsEmptyAndUnallocated) {
  auto rows = RowBlockT::NewWriteBlock(5, ClassRows, 200);
  EXPECT_EQ(rows->BlockOffset, -1);
  EXPECT_EQ(rows->PreviewBlock, -1);
  EXPECT_EQ(rows->NextBlock, -1);
  // Min and Max start at opposite extremes, so the first time compared with them replaces both.
  EXPECT_EQ(rows->Min, INT64_MAX);
  EXPECT_EQ(rows->Max, INT64_MIN);
  EXPECT_EQ(rows->Offset, 0);
  EXPECT_EQ(rows->Size, 200);
  EXPECT_EQ(rows->Id, 5);
  // IsFull says that the block's data is in memory, not that its space is used up: this block has
  // no rows yet and is still full.
  EXPECT_TRUE(rows->IsFull);
  EXPECT_FALSE(rows->NeedUpdate);
  EXPECT_EQ(rows->Rows.size(), 200u);
  EXPECT_EQ(rows->Rows[199], RowT{});
  Bytes hdr(50);
  rows->blockInfoToCache(std::span(hdr).first<kHeaderSize>());
  EXPECT_EQ(Bytes(hdr.begin() + 16, hdr.begin() + 32),
            (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}));

  auto blob = RowBlockT::NewWriteBlock(6, ClassBlob, 200);
  EXPECT_EQ(blob->Class, ClassBlob);
  EXPECT_TRUE(blob->Rows.empty());
}

// A reader's snapshot stays whole while the block is changed or its data
// given back.
TEST(BlockLayout, SnapshotsAreIndependentOfTheSharedBlock) {
  auto b = ThreeRowBlock();
  auto snap = b->Snapshot();
  {
    // The change is made under the block's lock, and the inner scope releases it before DropData
    // is called.
    std::unique_lock lk(b->Mu);
    b->Rows[0].Time = 1;
    b->Offset = 1;
  }
  b->DropData();
  EXPECT_FALSE(b->IsFull);
  EXPECT_TRUE(b->Rows.empty());
  EXPECT_EQ(snap->Offset, 3);
  EXPECT_TRUE(snap->IsFull);
  // Still 1000 although the shared row was set to 1, so the snapshot has rows of its own.
  EXPECT_EQ(snap->Rows[0].Time, 1000);
  EXPECT_EQ(snap->NextBlock, 8100);
}

// A block file of three blocks with DataSize 4 (130-byte blocks), written by
// the code through "fs" and read back as raw bytes.
TEST(BlockLayout, WritesAThreeBlockFileByteForByte) {
  testing::ScratchDir dir;
  BaseInterface bi;
  // Four rows make 4 * 20 + 50 = 130 bytes, which puts the info block at 0, the row block at 130
  // and the blob block at 260.
  bi.BlockSize = BlockSizeOf(4);
  bi.Path = dir.path();
  bi.Name = "three";
  bi.FsType = "fs";
  auto opened = bi.OpenFile();
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  FS& fs = **opened;
  ASSERT_EQ(bi.BlockSize, 130);

  ASSERT_FALSE(fs.WriteAt(GenerateInfoBlock(4), 0).err);

  auto rows = RowBlockT::NewWriteBlock(7, ClassRows, 4);
  rows->BlockOffset = 130;
  rows->Rows[0] = Row(1000, 1, 0xA0);
  rows->Rows[1] = Row(2000, 2, 0xB0);
  rows->Offset = 2;
  rows->Min = 1000;
  rows->Max = 2000;

  auto blob = RowBlockT::NewWriteBlock(8, ClassBlob, 4);
  blob->BlockOffset = 260;
  // The 14 stored bytes are a 4-byte prefix and the 10 characters of the text, well within the 80
  // data bytes of a block.
  blob->Offset = BlobOffset(14, 1);
  blob->Min = 5000;
  blob->Max = -1;
  blob->Blob = {0, 0, 0, 192, 'h', 'e', 'l', 'l', 'o', ' ', 'b', 'l', 'o', 'b'};

  for (auto* b : {rows.get(), blob.get()}) {
    // Zeroed and written at full length, so the unused tail is zero on disk and the file comes to
    // exactly 3 * 130 = 390 bytes.
    Bytes buf(130, 0);
    b->blockInfoToCache(std::span(buf).first<kHeaderSize>());
    b->blockDataToCache(buf);
    ASSERT_FALSE(fs.WriteAt(buf, b->BlockOffset).err);
  }
  // Both blocks went out with links of -1. Linking them rewrites just the 8-byte field in each
  // header and leaves the rest of the block untouched.
  ASSERT_FALSE(WriteField64(fs, 130 + kNextBlockPos, 260));
  ASSERT_FALSE(WriteField64(fs, 260 + kPreviewBlockPos, 130));
  ASSERT_FALSE(fs.Close());

  auto file = ReadWholeFile(dir.path() + "three.db");
  ASSERT_TRUE(file.ok());
  const Bytes raw(file->begin(), file->end());
  ASSERT_EQ(raw.size(), 390u);
  auto at = [&](size_t from, size_t n) { return Bytes(raw.begin() + from, raw.begin() + from + n); };

  EXPECT_EQ(at(0, 64), (Bytes{0, 0, 0, 0, 0, 0, 0, 3,  0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 4,  0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 8,  0, 0, 0, 0, 0, 0, 0, 8,
                              0, 0, 0, 0, 0, 0, 0, 4,  0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(at(64, 66), Bytes(66, 0));

  EXPECT_EQ(at(130, 50), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 0, 0, 0, 0x01, 0x04,  // NextBlock 260, patched
                                0, 0, 0, 0, 0, 0, 0x03, 0xE8,
                                0, 0, 0, 0, 0, 0, 0x07, 0xD0,
                                0, 0, 0, 0, 0, 0, 0, 2,
                                0, 0, 0, 0, 0, 0, 0, 7,
                                0, 0}));
  // Data starts 50 bytes into the block, at 130 + 50, and two rows take 40 bytes.
  EXPECT_EQ(at(180, 40), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xA1, 0xA2, 0xA3,
                                0, 0, 0, 0, 0, 0, 0x07, 0xD0, 2, 3, 4, 5, 6, 7, 8, 9, 0xB0, 0xB1, 0xB2, 0xB3}));

  EXPECT_EQ(at(260, 50), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x82,  // PreviewBlock 130, patched
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 0, 0, 0, 0x13, 0x88,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // no next value yet
                                0, 0, 0, 0x0E, 0, 0, 0, 1,
                                0, 0, 0, 0, 0, 0, 0, 8,
                                0, 1}));
  EXPECT_EQ(at(310, 14), (Bytes{0, 0, 0, 192, 'h', 'e', 'l', 'l', 'o', ' ', 'b', 'l', 'o', 'b'}));
}

// Freeing is imitated by setting both links to -1 and the Delete byte at 48. Such a header must
// still decode without an error.
TEST(BlockLayout, AFreedBlockReadsBackDeletedWithoutLinks) {
  Bytes buf = kHeader3Rows;
  StoreBE64(buf.data() + 0, static_cast<uint64_t>(-1));
  StoreBE64(buf.data() + 8, static_cast<uint64_t>(-1));
  buf[48] = 1;
  RowBlockT b;
  ASSERT_FALSE(FillBlockInfo(b, buf, 200));
  EXPECT_EQ(b.Delete, 1);
  EXPECT_EQ(b.PreviewBlock, -1);
  EXPECT_EQ(b.NextBlock, -1);
  EXPECT_EQ(b.Id, INT64_MIN);  // the rest keeps what it held
  EXPECT_EQ(b.Offset, 3);
}

}  // namespace
}  // namespace vel::engine
