#pragma once
// Bytes of a block file and the in-memory form of a block.
//
// A block file is an array of BlockSize-byte blocks (BlockSize = DataSize * 20
// + 50). Block 0 is the info block (info_block.h); every other block starts
// with a 50-byte header and holds up to DataSize rows of 20 bytes (a rows
// block, class 0) or one chunk of a blob value (class 1). A block is named by
// its byte offset; -1 in a link field means no block. Every integer is
// big-endian two's complement; the value and quality bytes of a row are
// stored exactly as handed in.
//
// Header (offsets in the block):
//   0 PreviewBlock  8 NextBlock  16 Min  24 Max  32 Offset  40 Id  (8 bytes each)
//   48 Delete (1 byte)  49 Class (1 byte)
// Row i at 50 + 20 * i: time (8, big-endian), value (8), quality (4).
// Blob chunk k (from 1) of a stored value of L bytes (4 quality bytes, then
// the value): Offset = L * 2^32 + k; the chunk holds stored bytes
// (k - 1) * P up to min(L, k * P) - 1 from byte 50, P = DataSize * 20.
// Bytes beyond the last row or the chunk are undefined.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/file/client_constants.h"

namespace vel::engine {

class FS;

inline constexpr int64_t kRowSize = 20;
inline constexpr int64_t kHeaderSize = 50;
inline constexpr int64_t kDefaultDataSize = 200;
// Largest DataSize the codecs accept (1.3 GiB blocks); far above any real
// base, it keeps every size computed from a DataSize well inside 64 bits.
inline constexpr int64_t kMaxDataSize = int64_t{1} << 26;

inline constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Positions of the header fields patched in place with 8-byte writes.
inline constexpr int64_t kPreviewBlockPos = 0;
inline constexpr int64_t kNextBlockPos = 8;
inline constexpr int64_t kMaxPos = 24;  // of blob chunk 1: the block after the value

// The kHeaderSize header bytes at p into h's fields of the same names, and
// back: one layout for every record of a block header.
template <class H>
void LoadHeaderFields(const uint8_t* p, H& h) {
  h.PreviewBlock = static_cast<int64_t>(LoadBE64(p));
  h.NextBlock = static_cast<int64_t>(LoadBE64(p + 8));
  h.Min = static_cast<int64_t>(LoadBE64(p + 16));
  h.Max = static_cast<int64_t>(LoadBE64(p + 24));
  h.Offset = static_cast<int64_t>(LoadBE64(p + 32));
  h.Id = static_cast<int64_t>(LoadBE64(p + 40));
  h.Delete = p[48];
  h.Class = p[49];
}
template <class H>
void StoreHeaderFields(const H& h, uint8_t* p) {
  StoreBE64(p, static_cast<uint64_t>(h.PreviewBlock));
  StoreBE64(p + 8, static_cast<uint64_t>(h.NextBlock));
  StoreBE64(p + 16, static_cast<uint64_t>(h.Min));
  StoreBE64(p + 24, static_cast<uint64_t>(h.Max));
  StoreBE64(p + 32, static_cast<uint64_t>(h.Offset));
  StoreBE64(p + 40, static_cast<uint64_t>(h.Id));
  p[48] = h.Delete;
  p[49] = h.Class;
}

// Bytes per block for DataSize rows: DataSize * 20 + 50 (4050 for 200).
// dataSize in 1..kMaxDataSize.
constexpr int64_t BlockSizeOf(int64_t dataSize) { return dataSize * kRowSize + kHeaderSize; }
// Bytes of a blob value one block holds: DataSize * 20.
constexpr int64_t ChunkCapacity(int64_t dataSize) { return dataSize * kRowSize; }

// Header Offset of chunk k of a stored blob value of `stored` bytes.
constexpr int64_t BlobOffset(uint32_t stored, uint32_t k) {
  return static_cast<int64_t>(uint64_t{stored} << 32 | k);
}
constexpr uint32_t BlobStoredLength(int64_t offset) {
  return static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
}
constexpr uint32_t BlobChunkNumber(int64_t offset) { return static_cast<uint32_t>(offset); }
// Blocks a stored value of `stored` bytes occupies with chunk capacity p (> 0).
constexpr int64_t BlobChunkCount(int64_t stored, int64_t p) { return stored <= 0 ? 0 : (stored - 1) / p + 1; }
// Bytes held by the blob block whose header Offset is `offset`, chunk capacity
// p (> 0): 0 for an empty block (Offset 0), P when L >= k * P, else L mod P;
// -1 when k is 0 or names no chunk of L (the header is corrupt).
constexpr int64_t BlobChunkBytes(int64_t offset, int64_t p) {
  if (offset == 0) return 0;
  const int64_t stored = BlobStoredLength(offset);
  const int64_t k = BlobChunkNumber(offset);
  if (k == 0 || stored == 0 || k - 1 > (stored - 1) / p) return -1;
  const int64_t before = (k - 1) * p;
  return stored - before < p ? stored - before : p;
}

// One row in memory. Packed to its 20 file bytes, so a write block costs
// DataSize * 20 bytes of rows; its fields are read and written by value
// (no reference or pointer binds to Time).
struct [[gnu::packed]] RowT {
  int64_t Time = 0;
  std::array<uint8_t, 8> Val{};
  std::array<uint8_t, 4> Q{};

  friend bool operator==(const RowT&, const RowT&) = default;
};
static_assert(sizeof(RowT) == kRowSize);

// Row to and from its 20 file bytes.
inline void EncodeRow(const RowT& r, uint8_t* out) {
  StoreBE64(out, static_cast<uint64_t>(r.Time));
  std::memcpy(out + 8, r.Val.data(), 8);
  std::memcpy(out + 16, r.Q.data(), 4);
}
inline void DecodeRow(const uint8_t* in, RowT& r) {
  r.Time = static_cast<int64_t>(LoadBE64(in));
  std::memcpy(r.Val.data(), in + 8, 8);
  std::memcpy(r.Q.data(), in + 16, 4);
}
// rows.size() rows to or from rows.size() * 20 bytes.
void EncodeRows(std::span<const RowT> rows, uint8_t* out);
void DecodeRows(const uint8_t* in, std::span<RowT> rows);

// One block in memory. Blocks are shared (RowBlockPtr) by the block store's
// write-block table, the block cache and readers.
//
// Sharing contract: every field is read under Mu (shared) and written under
// Mu (exclusive), except by the sole owner of a block not yet shared. No
// holder empties a block another may read: a cache that lets a block go
// drops its pointer, it never clears the rows or the blob. The only way to
// give back a block's data is DropData, which clears Rows, Blob and IsFull
// together under the exclusive lock. Readers that must not hold the lock
// while they work take a Snapshot.
//
// The codec members take no lock: the caller holds Mu (shared for the
// encoders, exclusive for the decoders) or owns the block alone.
//
// The fields an appended row reads and changes come first, side by side, so
// the row touches as few cache lines of the block as it can.
struct RowBlockT {
  mutable SharedMutex Mu;
  int64_t Offset = 0;        // rows in use, or a blob chunk's L * 2^32 + k; 0 when empty
  int64_t Size = 0;          // rows per block (DataSize)
  int64_t Min = kMaxTime;
  int64_t Max = kMinTime;
  std::vector<RowT> Rows;    // rows block: Size rows, the first Offset valid
  uint8_t Class = ClassRows;
  bool NeedUpdate = false;   // changed in memory, not yet written
  bool IsFull = false;       // rows or chunk bytes present (not a header only)
  uint8_t Delete = 0;
  int64_t BlockOffset = -1;  // offset in the block file; -1 while not allocated
  int64_t LastUpdate = 0;    // Unix seconds of the last appended row or cached change (auto-save)
  int64_t NextBlock = -1;
  int64_t PreviewBlock = -1;  // the previous block of the chain, not a preview
  int64_t Id = 0;            // series id
  std::vector<uint8_t> Blob; // blob block: the chunk's stored bytes

  RowBlockT() = default;
  RowBlockT(const RowBlockT&) = delete;
  RowBlockT& operator=(const RowBlockT&) = delete;

  // A new write block of series id and class cls: links and BlockOffset -1,
  // Min the largest and Max the smallest time, Offset 0, IsFull true, and for
  // class 0 DataSize zeroed rows (dataSize 1..kMaxDataSize).
  static std::shared_ptr<RowBlockT> NewWriteBlock(int64_t id, uint8_t cls, int64_t dataSize);

  // A copy of every field but the lock, taken under Mu shared.
  std::shared_ptr<RowBlockT> Snapshot() const;
  // Copies every field but the lock from src. The caller holds this block's
  // Mu exclusively (or owns it alone) and src's at least shared.
  void CopyFrom(const RowBlockT& src);
  // Gives back the rows and blob bytes, leaving the header; takes Mu.
  void DropData();

  // The 50 header bytes.
  void blockInfoToCache(std::span<uint8_t, kHeaderSize> out) const;
  // Encodes the block for a write, not for a cache.
  // The data from byte 50 of a block buffer: class 0 the first Offset rows,
  // else the Blob bytes, as many as fit in buf and as the block holds.
  // Returns the bytes of buf in use (50 + data bytes).
  int64_t blockDataToCache(std::span<uint8_t> buf) const;
  // Bytes of data after the header the block's Offset names: Offset * 20 for
  // class 0, the chunk's bytes for a blob; -1 when Offset cannot be right
  // (a row count outside 0..Size, or a chunk that does not fit).
  int64_t DataBytes() const;
  // Decodes the data bytes (data starts at byte 50 of the block) named by
  // Offset into Rows (sized to Size when shorter) or Blob, and sets IsFull.
  // BaseBlockDataCorrupt, nothing changed, when DataBytes is -1 or data is
  // shorter than it.
  Error blockDataFromCache(std::span<const uint8_t> data);
};

using RowBlockPtr = std::shared_ptr<RowBlockT>;

// Decodes the 50 header bytes into PreviewBlock, NextBlock, Min, Max, Offset,
// Id, Delete and Class and sets Size to dataSize; other fields stay. The
// caller holds b.Mu exclusively or owns b alone. BaseBlockDataCorrupt when
// buf is shorter than 50 bytes (nothing set) or when Offset cannot be right
// for the class (fields set all the same, for the repair to look at).
Error FillBlockInfo(RowBlockT& b, std::span<const uint8_t> buf, int64_t dataSize);

// Writes the 8 big-endian bytes of value at pos of the block file: a link
// patch (block offset + kPreviewBlockPos, kNextBlockPos, kMaxPos) or an info
// block field. No allocation.
Error WriteField64(FS& fs, int64_t pos, int64_t value);

}  // namespace vel::engine
