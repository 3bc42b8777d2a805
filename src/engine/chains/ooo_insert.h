#pragma once
// Out-of-order row inserts: a row of a rows series that is older than the
// newest row of the block before the series' write block is put in time
// order further back in the chain: into a block with room, by splitting a
// full block in two, as a new one-row block between two full blocks or
// before the first block, or, while the base cannot grow, by pushing the
// oldest row out of the series' first block. The series' block index (first
// block, span, block count, sub-indexes) follows every change; a sub-index
// that comes to hold IndexBlockSize blocks is split in two.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "common/deadline.h"
#include "common/error.h"
#include "engine/blocks/blocks.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// The walk reached the end of the chain without a place for the row.
inline constexpr Sentinel ErrInvalidTimeIndex{"invalid time index"};

struct InsertResult {
  // The block that took the row (a new block between two others, or the
  // series' new first block when a disk-full rewrite recycled the old one);
  // the old first block when a new one-row block went before it. Callers
  // only hand it back to the row write.
  RowBlockPtr block;
  // 0: the series has one row more (the caller adds it to the index's
  // RowCount); 1: as many as before (a row of the same time took the new
  // value and quality, or the oldest row gave way to the new one).
  int mode = 0;
};

// Where the last insert of a few series landed, so that the next one near
// it (a back-fill in time order) starts there instead of searching the
// block index, whose sub-indexes may make the search walk hundreds of
// headers. A hint is only a start: it is used when that block's header
// shows the row belongs there or right after it. One per open base; thread
// safe; bounded (a series may lose its hint to another).
class InsertHints {
 public:
  std::optional<int64_t> Get(int64_t id) const;
  void Put(int64_t id, int64_t off);

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    int64_t id = 0;
    int64_t off = -1;
  };
  static size_t SlotOf(int64_t id);

  mutable std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
};

// Puts row (its time, its 8 value bytes as converted and its 4 quality
// bytes) into the chain of rows series id.
//
// from: the series' write block (or null), and the walk along the chain
// starts at the block a hint names (below), else at the nearer of the
// block the base's chain directory lists for the row's time and the one
// the block index and its sub-indexes name; the walk reads headers only,
// lists the blocks it passes in the directory, and is bounded by ctx
// (DataTimeout when ctx ends first, tested before each step) and by the
// number of blocks. Any other block of the series (a block an earlier
// insert handed back) is where the walk starts, unless the row is older
// than it and it is not the first block. hints may be null; they are read
// before the search and given the block that took the row.
//
// The caller holds the base's block-file lock (FileLock()), and
// may hold its write block through a BlockGuard; it keeps the index's
// RowCount (mode above) and never feeds the retention queue from here.
//
// Changed blocks are marked changed in the block cache when it holds them,
// written at once otherwise; a new block is written whole and linked both
// ways before anything else names it. Its offset is allocated before any
// link is set: when that allocation recycles a block of this series (the
// base at its size limit), the place is looked for again, so a new block
// never links to a freed one. A split writes the new block before it
// shortens the full one; when that write or a link fails, the chain is put
// back as it was (the new block freed) and the error returned, so no row is
// lost. A sub-index split that fails is logged and the insert stands.
//
// "The base cannot grow": no freed block is waiting and the block file is
// at its size limit (or has met a full disk). A row older than the series'
// first row is then refused with DataInsertDataOutDiapason and nothing
// changes; a row inside a full first block's span drops that block's oldest
// row (mode 1).
//
// Errors: DataTimeout (the walk); DataInvalidTimeBlockId for a block of
// another series on the way (logged) and for a series without an index;
// DataClassMissMatch for a blob block; BaseBlockDataCorrupt for a freed
// block on the way or a walk longer than the chain can be;
// DataInsertDataOutDiapason (above); ErrInvalidTimeIndex; the errors of
// header and row reads, allocation and block writes as they are.
Result<InsertResult> InsertOutOfOrder(BlocksT& s, const RowBlockPtr& from, int64_t id, const RowT& row,
                                      const Deadline& ctx, InsertHints* hints = nullptr)
    VEL_REQUIRES(s.FileLock());

struct RunInsertResult {
  size_t placed = 0;  // rows of the run placed, from its first on
  int64_t added = 0;  // of them, rows the series did not hold (mode 0)
  RowBlockPtr block;  // the block handed back for the last placed row
  Error err;          // the error of the row at `placed`, when one failed
};

// InsertOutOfOrder for the rows of a run in their order, with the same
// blocks, links, index and per-row results as one call per row: rows that
// one after another go into the same block with room (a back-fill in time
// order) are put in under one hold of that block and saved once; every
// other row (a split, a new block, the first block, a row not newer than
// the one before it) takes the single-row insert. Stops at the first row
// that fails, with every row before it placed. Locks and errors as
// InsertOutOfOrder; the caller adds `added` to the index's RowCount.
RunInsertResult InsertRunOutOfOrder(BlocksT& s, const RowBlockPtr& from, int64_t id, std::span<const RowT> rows,
                                    const Deadline& ctx, InsertHints* hints = nullptr) VEL_REQUIRES(s.FileLock());

}  // namespace vel::engine
