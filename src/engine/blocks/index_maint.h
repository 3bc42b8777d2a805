#pragma once
// Upkeep of a series' block index as its chain changes: a block appended at
// the end (AddNewIndex), a block or a whole blob value unlinked anywhere
// (DelIndex), a blob value entered into a blob chain (UpdateBlobIndex), the
// oldest block or value dropped by retention (DropFirst), a sub-index split
// in two (ReCalcSubIndex); and SetS, which moves an index's first block and
// keeps the info block's record of the system series' first block in step.
//
// Every operation changes an index under its own lock (BlockIndexT::Change,
// which marks the block-index map changed) and looks the index up through
// the map before taking it. Neighbouring headers are read before the index's
// lock is taken or after it is released, never under it: a header read may
// need a write block's lock, which comes before an index's lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

class FS;

// Where a base records its system series' first block: the info block's
// field at byte 56, written through fs, and the base record's copy of it
// (SystemSeriesOffset). Both change only under the system series index's
// lock. Unset (null) when the index knows no base: nothing is written then.
struct SystemSeriesSlot {
  FS* fs = nullptr;
  int64_t* recorded = nullptr;
};

class IndexMaint {
 public:
  struct Deps {
    MapIndexBlockT* map = nullptr;  // required; outlives the upkeep
    // GetBlockInfoByOffset: neighbours of unlinked blocks.
    BlockHeaderFn header;
    int64_t dataSize = kDefaultDataSize;  // rows per block
    SystemSeriesSlot system;
    // Removes a series' write block from the write-block table (BlockT
    // Delete) where the index empties; its error (no write block left) is
    // not DelIndex's.
    // Called under the index's lock: it takes no lock but the table's.
    // Empty: there is nothing to drop.
    std::function<Error(int64_t id)> dropWriteBlock;
    // The series record for a new index (none when the table does not know
    // the series); empty: none.
    std::function<SeriesT*(int64_t id)> seriesOf;
    // PeekHeader (nothing enters the block cache), for the long walk of a
    // sub-index split, which would otherwise push every changed block out
    // of the cache; empty: header.
    std::function<Result<BlockHeaderView>(int64_t off, int64_t id, const RowBlockT* held)> peek{};
  };

  explicit IndexMaint(Deps deps);

  // Sets idx's first block S to s; for the system series, when s differs
  // from the base's recorded first block, writes s into the info block. A
  // failed write goes to the ERROR logger and changes nothing else. Takes
  // idx's lock.
  void SetS(BlockIndexT& idx, int64_t s) const;
  // The same, for a caller inside idx.Change() (f is idx's fields, id its
  // id).
  void SetS(int64_t id, BlockIndexFields& f, int64_t s) const;

  // Registers block, just written as the new last block of its series'
  // chain. An existing index takes it as its E (and S when it has none),
  // counts it and its rows (a rows block's Offset; a blob block has none),
  // and its last sub-index takes it while that holds fewer than
  // IndexBlockSize blocks, else a new sub-index of the block's span (rows:
  // Min..Max; blob: Min..Min) is appended. Without an index a new one is
  // made around the block and stored. A block that starts the chain (the
  // series had no index, or one without blocks) is named in ".bmi" at once
  // (SaveNew; the base's first index by a whole save), so the caller adds
  // such a block before writing it: a kill then never leaves it off the
  // chains the quick check follows. The caller holds block.Mu or owns the
  // block, holds no index lock and serialises the additions to one series
  // (the block-file lock does).
  void AddNewIndex(const RowBlockT& block) const;
  // The series has no block yet: its next block starts its chain.
  bool StartsChain(int64_t id) const;
  // The chain's only block, entered at `from` before its write, was written
  // at `to` (a full disk moved it): the index names `to`, in ".bmi" too.
  void MoveHead(int64_t id, int64_t from, int64_t to) const;

  // The index side of rows of times min..max just put into the write block
  // of a rows series at offset off, `added` of them new (the others took
  // the place of rows of the same times): RowCount counts them, the
  // series' span and that of its last sub-index widen to them, and the last
  // sub-index ends at off. The upkeep of every row write (a row, or a
  // stretch of rising times at once) and of a write block's write-back
  // (added 0). The caller holds the index's lock: f is its fields inside
  // BlockIndexT::Change.
  // Inline: every single-row write runs it.
  static void NoteRows(BlockIndexFields& f, int64_t off, int64_t min, int64_t max, int64_t added) {
    // Counts come from the index file and block headers: the sum saturates.
    if (__builtin_add_overflow(f.RowCount, added, &f.RowCount)) f.RowCount = added > 0 ? kMaxTime : kMinTime;
    f.Min = std::min(f.Min, min);
    f.Max = std::max(f.Max, max);
    BlockSubIndexT& last = LastSubIndex(f);
    last.Min = std::min(last.Min, min);
    last.Max = std::max(last.Max, max);
    last.E = off;
  }
  // The last sub-index of f; an index that has none (a quick check can
  // leave one so) first gets one covering its whole chain.
  static BlockSubIndexT& LastSubIndex(BlockIndexFields& f) {
    if (f.subIndex.empty()) [[unlikely]]
      f.subIndex.push_back(BlockSubIndexT{f.Count, f.S, f.E, f.Min, f.Max});
    return f.subIndex.back();
  }

  // Updates the index of block's series before block (a rows block, or a
  // blob value's chunk: the whole value goes) is unlinked from its chain.
  // Errors:
  //   - the header errors of the value's chunk 1 (a later chunk given) and
  //     of the neighbours wherever their Min or Max is needed;
  //   - IndexNotFound without an index;
  //   - IndexDelSingleBlock, nothing changed, for the series' last data (a
  //     rows series with S = E, a blob series with Min = Max) without force;
  //     with force the index is left empty (S = E = -1, one empty
  //     sub-index) and a rows series' write block dropped;
  //   - the info-block write when the system series' first block moves;
  //   - the write-block drop's result when the index's Count reaches 0 (the
  //     system series' index then also leaves the map).
  // Changes made before a failure stay. block is read without locking: the
  // caller holds block.Mu or owns it. held: as BlockSearch.
  Error DelIndex(const RowBlockT& block, bool force, const RowBlockT* held = nullptr) const;

  // Enters a blob value whose chunk 1 is block (time T = its Min), written
  // with `blocks` more blocks and `values` more values: widens the index's
  // span and puts the value into the sub-index its time falls in (a new
  // oldest value into the first while that holds fewer than IndexBlockSize
  // blocks, a new newest into the last while that holds no more than
  // IndexBlockSize, one between two into the first with room, else the
  // second, else a new sub-index between them; one inside a sub-index that
  // then reaches IndexBlockSize splits it). DataClassMissMatch for a block
  // that is not a blob block, DataInvalidTimeBlockId without an index, the
  // split's errors. The caller holds block.Mu or owns it.
  Error UpdateBlobIndex(const RowBlockT& block, int64_t blocks, int64_t values,
                        const RowBlockT* held = nullptr) const;

  // The index side of retention, after the oldest block (rows) or the
  // oldest value's `blocks` chunks (blob) were freed: RowCount falls by
  // rows, the first block becomes next (SetS) with Min nextMin; the first
  // sub-index is dropped when its run ended with the dropped block (or, for
  // a value of several chunks, it held no more than `blocks` blocks) and
  // others follow, else its S and Min follow next and its Count falls by
  // `blocks` (not below 1 while its run goes on); Count falls by `blocks`.
  // Returns the new Count: at 0 or below the write block must leave the
  // table.
  int64_t DropFirst(BlockIndexT& idx, int64_t rows, int64_t blocks, int64_t next, int64_t nextMin) const;

  // Splits idx's sub-index p in two halves by walking Count / 2 blocks from
  // its S (rows: by NextBlock, time Max; blob: value by value, time Min).
  // Nothing happens when p is out of range, when the walk meets the
  // sub-index's E or the chain's end first (its Count overstates it), or
  // when the sub-index changed while the headers were read. Errors: the
  // header reads'; BaseBlockDataCorrupt for a block of another series or a
  // freed block. Takes idx's lock only to read and to replace: not to be
  // called under it.
  Error ReCalcSubIndex(BlockIndexT& idx, size_t p, const RowBlockT* held = nullptr) const;

 private:
  Error RecordSystem(int64_t off) const;
  Error Split(BlockIndexT& idx, size_t p, const BlockSubIndexT& s, const RowBlockT* held) const;
  Result<BlockHeaderView> ChainBlock(int64_t off, int64_t id, const RowBlockT* held) const;
  // AddNewIndex's change of an index that exists.
  void addToIndex(int64_t id, BlockIndexFields& f, int64_t off, int64_t lo, int64_t hi, int64_t rows) const;
  // Names the index in ".bmi" now (SaveNew), or soon when that fails.
  void Persist(int64_t id) const;

  Deps d_;
};

}  // namespace vel::engine
