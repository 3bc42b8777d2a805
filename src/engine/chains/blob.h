#pragma once
// Blob values: texts and byte lists of any allowed length, one value per
// time, in the chain of a blob series (class 1). A value is stored as its 4
// quality bytes followed by its bytes (L = 4 + length stored bytes), split
// into n = ceil(L / P) chunks of P = DataSize * 20 bytes, one chunk per
// block. Chunk k has Offset = L * 2^32 + k and Min = the value's time; chunk
// 1's Max names the block after the value's last chunk (the next value's
// chunk 1, or the series' empty write block), a later chunk's Max names
// chunk 1. The chains of a series follow each other in time order and end
// with one empty block, the write block, which takes the next appended value.
//
// The layer works over the block store and takes no lock of its own. Writers
// run under the base's block-file lock (the engine's Add holds it, and the
// series table's writes hold it through its storage) and hold the series'
// write block through a BlockGuard for the whole call; readers run under the
// locks of the reads that call them and read a write block as BlockAccess
// says.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/convert.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/value.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/engine_deps.h"
#include "engine/file/block_layout.h"
#include "engine/series/rec.h"

namespace vel::engine {

inline constexpr int64_t kBlobQualityBytes = 4;
// The stored length sits in the upper half of the signed 64-bit Offset, so it
// stays below 2^31: the longest value is 2^31 - 5 bytes.
inline constexpr int64_t kMaxBlobStored = (int64_t{1} << 31) - 1;
inline constexpr int64_t kMaxBlobValue = kMaxBlobStored - kBlobQualityBytes;

// The stored length L of a value of len bytes; IncorrectParamValueType when
// the value is longer than kMaxBlobValue.
Result<uint32_t> BlobStoredLengthOf(size_t len);

// The bytes of a value a blob series takes, a text or a byte list (a view of
// v, valid while v lives); IncorrectParamValueType for any other kind and for
// a value longer than kMaxBlobValue.
Result<std::span<const uint8_t>> BlobValueBytes(const Value& v);

// The stored bytes of a value: the quality, then the value. out is replaced.
// IncorrectParamValueType for a value longer than kMaxBlobValue (out left).
Error EncodeBlobStored(const Quality& q, std::span<const uint8_t> value, std::vector<uint8_t>& out);

// Stored bytes split into the quality and a view of the value bytes;
// DataBadBlobFormat for fewer than 4 bytes.
struct BlobStoredView {
  Quality Q{};
  std::span<const uint8_t> Value;
};
Result<BlobStoredView> DecodeBlobStored(std::span<const uint8_t> stored);

// What a blob write did.
struct BlobWrite {
  // The series' new empty write block after an append; null after an insert
  // or a rewrite of a value already in the chain.
  RowBlockPtr block;
  // The series' index, to be put into the retention queue once the
  // block-file lock and the write block's lock are released; null when
  // nothing was appended.
  BlockIndexPtr retention;
};

// Writes the value of time t into blob series id whose write block is wb
// (the block of the write-block table, not a copy). Appends when t is newer
// than every value; otherwise places it in time order further back (a value
// of an existing time is rewritten in place, one between two values is
// linked in between), which searches the starting block within `search`.
// The caller holds the block-file lock; wb's lock is held through a
// BlockGuard for the whole call. A write block still holding a value (never
// the case after a clean open) is rolled over before anything is appended,
// so an append never overwrites a stored value.
//
// Errors, nothing written unless said:
//   - DataInvalidTimeBlockId: the series has no block index, or no place was
//     found for the value (a damaged chain);
//   - IncorrectParamValueType: a value that is neither text nor bytes, or
//     longer than kMaxBlobValue;
//   - BrokenChainError: wb is not the series' write block;
//   - DataTimeout: the starting-block search outlasted `search`;
//   - IncorrectParamTime: a chain link of 0 met while looking for the place;
//   - BaseBlockDataCorrupt: a link that leaves the series, a freed block, a
//     chunk out of order, or a walk longer than the index's block count;
//   - DataBadBlobFormat: a block that is not a blob block;
//   - DataInsertDataOutDiapason: a new block could only be had by recycling
//     a block the insert links to (a base at its size limit);
//   - allocation (ErrNoFreeSpace ...), read and write errors. A failed append
//     frees the chunks it wrote and leaves the write block empty at its old
//     offset; a failed insert frees the chunks that nothing links to yet.
//     Blocks written in a step that fails half-way stay, for the repair.
// The index (blocks and values counted, sub-indexes) follows every change.
Result<BlobWrite> AddInBlockBlob(BlocksT& blocks, const RowBlockPtr& wb, int64_t id, int64_t t, const Value& v,
                                 const Quality& q, const Deadline& search)
    VEL_REQUIRES(blocks.FileLock());
// The same with the value's bytes.
Result<BlobWrite> AddInBlockBlob(BlocksT& blocks, const RowBlockPtr& wb, int64_t id, int64_t t,
                                 std::span<const uint8_t> value, const Quality& q, const Deadline& search)
    VEL_REQUIRES(blocks.FileLock());

// A series record of the series table: value as the blob of time r in the
// system series (or any blob series s), quality 0. Takes the block-file lock
// (re-entrant, so the series table may hold it already), gets the write
// block with GetLastBlockById(s, true) and writes as AddInBlockBlob does.
// DataClassMissMatch for a series whose write block is not a blob block;
// otherwise AddInBlockBlob's errors.
Result<BlobWrite> AddBlobFromSeries(BlocksT& blocks, int64_t s, int64_t r, std::span<const uint8_t> value,
                                    const Deadline& search);

// Removes the value of time t from blob series id with all its chunks (the
// deletion of the rows [t, t] of a blob series, which is how the series
// table drops a record): true when there was one. The starting-block search
// is bounded by `search`. The caller holds the block-file lock. Errors:
// SeriesIndexNotFound without an index; the search's, the walk's (as
// AddInBlockBlob) and the unlink's (BlocksT::DelSelectBlock with force).
Result<bool> DeleteBlobValue(BlocksT& blocks, int64_t id, int64_t t, const Deadline& search)
    VEL_REQUIRES(blocks.FileLock());

// After the unlink of a value whose previous link was prev: the unlink's
// index upkeep leaves the index's end (and a sub-index's) at prev, which is
// the last chunk of the previous value when that has several; searches and
// reads expect a chunk 1 there, so such ends move to that value's chunk 1.
// The header read's error.
Error RepointBlobEnds(BlocksT& blocks, BlockIndexT& idx, int64_t prev) VEL_REQUIRES(blocks.FileLock());

// The chunk 1 of the value that the block at off of series id belongs to: the
// block itself for a chunk 1, else the block its Max names. DataBadBlobFormat
// for a block that is not a blob block or an empty block; BaseBlockDataCorrupt
// for a block of another series, a freed block, or a Max that names no
// chunk 1 of the value; read errors.
Result<RowBlockPtr> GetBlobPreviewBlock(BlocksT& blocks, int64_t off, int64_t id,
                                        BlockAccess a = BlockAccess::Reader);

// A value read back.
struct BlobValue {
  int64_t Time = 0;
  vel::Value Val;  // dec's result, else the bytes (Kind::Bytes)
  Quality Q{};
  // The next value's chunk 1 (chunk 1's Max): the empty write block after
  // the newest value; -1 when the value has no block after it.
  int64_t Next = -1;
};

// Reads the value whose chunk 1 is first (a block of the store, header only
// or loaded), following its chunks by their next links; a chunk's bytes are
// loaded once and kept in the block. dec, when given, turns the value bytes
// into the typed value. Errors: DataBadBlobFormat for a block that is not a
// blob chunk 1 or holds fewer than 4 bytes; BaseBlockDataCorrupt for a chunk
// that is missing, of another series, freed, out of order, of another
// length, or a value longer than the block file; read errors.
Result<BlobValue> GetBlobValue(BlocksT& blocks, const RowBlockPtr& first, Decoder dec = nullptr,
                               BlockAccess a = BlockAccess::Reader);

// Converts the chains of blob series id from the version-2 layout (chunk
// headers without the length and chunk number, and without the links in
// Max) to the current one. Run by the store's open before the write blocks
// are loaded. A value already in the current layout (from a conversion cut
// short) is left as it is, and so is an empty block. Errors: header reads
// and writes; BaseBlockDataCorrupt for a block of another series, a freed
// block, a length that does not fit the current layout, or a cycle.
Error BlobToV3(BlocksT& blocks, int64_t id);

// The store's conversion hooks (BlocksT::Hooks) running BlobToV3.
BlobHooks BlobConversionHooks();

}  // namespace vel::engine
