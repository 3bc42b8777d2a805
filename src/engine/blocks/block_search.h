#pragma once
// Search for the block of a series that holds a given time. The series'
// block index and its sub-indexes, which live in memory, narrow the search;
// then, when the index cache is on, the chain is walked header by header to
// the exact block, and every link read is kept in the index cache as an
// IndexItemT, so that a later search over the same stretch reads no header
// beyond its start block's.

#include <cstdint>
#include <functional>

#include "common/deadline.h"
#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/uni_cache.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// One entry of the index cache, keyed by the offset of the block it
// describes. For a blob block NextBlock is -1 when its next link is -1, else
// its Max (for chunk 1 the first block of the next value), and Max is its
// Min (the value's time), so that a walk steps from value to value.
struct IndexItemT {
  int64_t Id = 0;
  int64_t BlockOffset = -1;
  int64_t NextBlock = -1;
  int64_t Min = 0;
  int64_t Max = 0;
  bool operator==(const IndexItemT&) const = default;
};

using IndexCacheT = UniCacheT<IndexItemT>;

// The header fields of a block, copied at one moment.
struct BlockHeaderView {
  int64_t Id = 0;
  int64_t BlockOffset = -1;
  int64_t NextBlock = -1;
  int64_t PreviewBlock = -1;
  int64_t Min = kMaxTime;
  int64_t Max = kMinTime;
  int64_t Offset = 0;
  uint8_t Delete = 0;
  uint8_t Class = ClassRows;
};

// Copies b's header under b.Mu (shared), or without locking when b is
// `held`, a block whose Mu the calling thread holds (a writer's own write
// block); null held means none.
BlockHeaderView ViewHeader(const RowBlockT& b, const RowBlockT* held = nullptr);

// The index-cache entry of a block (the rule above); also the refresh rule
// for a rewritten block. The RowBlockT form reads without locking: the
// caller holds b.Mu or owns b alone.
IndexItemT MakeIndexItem(const BlockHeaderView& h);
IndexItemT MakeIndexItem(const RowBlockT& b);

// "The header of the block at offset off of series id": the block store's
// GetBlockInfoByOffset (write block, block cache, then the file). Errors as
// that gives them ("invalid offset" ...). Must be safe to call from any
// thread that calls the search or the index upkeep.
using BlockHeaderFn = std::function<Result<RowBlockPtr>(int64_t off, int64_t id)>;

// The header at off through fn, copied as ViewHeader does; BlockOffset is
// off. fn's error as it is; BaseBlockDataCorrupt when fn gives no block.
Result<BlockHeaderView> ReadHeader(const BlockHeaderFn& fn, int64_t off, int64_t id,
                                   const RowBlockT* held = nullptr);

// GetIndexBlockByTime of the block store. Holds the header function, the
// index cache and the block size; takes no lock of its own (the index, the
// cache and the header reads guard themselves). Thread safe.
class BlockSearch {
 public:
  // cache may be null (as if its SkipUse were set); blockSize > 0. The cache
  // must outlive the search.
  BlockSearch(BlockHeaderFn header, IndexCacheT* cache, int64_t blockSize);

  // The block of idx's series in which a row of time t is or would be
  // placed; the chain's last block is never reached by the walk, so the
  // result is a lower bound that callers walk on from:
  //   - t below the index's Min: its first block S; above its Max: its last
  //     block E (no header read; -1 for an empty index);
  //   - t equal to a sub-index's Min: its S; equal to its Max: its E, or the
  //     block before E when E holds nothing (for a blob series that block's
  //     value's chunk 1);
  //   - t inside a sub-index or in the gap after the one before: with the
  //     index cache off, the sub-index's S (or the one before's E); with it
  //     on, the block with the greatest Min not above t, found by walking
  //     from there;
  //   - t inside the index's span but in no sub-index: the walk starts at
  //     the E of the last sub-index below t, else at the index's S.
  // Errors, always with no offset: DataInvalidTimeBlockId for a null idx
  // and for a header read that gives a block of another series (logged);
  // DataTimeout when ctx ends during the walk (tested before every step);
  // BaseBlockDataCorrupt for a link of 0, negative or not a multiple of the
  // block size, a freed block read, or a walk longer than the index's
  // Count + 1 steps (a cycle); the header function's errors as they are.
  //
  // held: a block whose Mu the calling thread holds (its write block), read
  // without locking if the header function hands it out; null for none.
  Result<int64_t> GetIndexBlockByTime(const BlockIndexT* idx, int64_t t, const Deadline& ctx,
                                      const RowBlockT* held = nullptr) const;
  // The same search with the index cache off, for a caller that walks on
  // by itself: off is the result (errors as above, no walk and no cache
  // use); when the search would walk from it, walk is set and low is a
  // time not below that block's oldest row as the index knows it.
  struct Start {
    int64_t off = -1;
    bool walk = false;
    int64_t low = kMinTime;
  };
  Result<Start> WalkStart(const BlockIndexT* idx, int64_t t, const RowBlockT* held = nullptr) const;

 private:
  // The header at off, which must be a live block of series id.
  Result<BlockHeaderView> SeriesBlock(int64_t off, int64_t id, const RowBlockT* held) const;
  Result<int64_t> AtSubMax(int64_t id, int64_t e, const RowBlockT* held) const;
  Result<int64_t> Walk(int64_t id, int64_t t, int64_t start, int64_t bound, const Deadline& ctx,
                       const RowBlockT* held) const;

  BlockHeaderFn header_;
  IndexCacheT* cache_;
  int64_t blockSize_;
};

}  // namespace vel::engine
