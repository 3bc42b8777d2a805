#include "engine/chains/delete_rows.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/blob.h"
#include "engine/series/series.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;

namespace {

// Steps a chain walk may take: every block the file holds, and a margin.
Result<int64_t> WalkBound(BlocksT& bs, const BlockIndexT& idx) {
  Result<int64_t> st = bs.File().Stat();
  if (!st) return st.error();
  return std::max(*st / std::max<int64_t>(bs.GetBlockSize(), 1), idx.GetCount()) + 2;
}

// The rows cut count even when saving the block then fails.
struct Cut {
  int64_t removed = 0;
  bool later = false;  // rows past t2 stay in the block: the range ends there
  Error err;
};

// Cuts the rows of [t1, t2] out of b's rows (in time order) and sets Min and
// Max from the rest. An emptied block keeps its span unless resetEmpty: the
// index upkeep of its unlink needs it. The caller holds b exclusively.
Cut CutRows(RowBlockT& b, int64_t t1, int64_t t2, bool resetEmpty) {
  const int64_t n = std::clamp<int64_t>(b.Offset, 0, static_cast<int64_t>(b.Rows.size()));
  RowT* rows = b.Rows.data();
  const int64_t i = std::lower_bound(rows, rows + n, t1, [](const RowT& r, int64_t v) { return r.Time < v; }) - rows;
  const int64_t j = std::upper_bound(rows + i, rows + n, t2, [](int64_t v, const RowT& r) { return v < r.Time; }) - rows;
  Cut c;
  c.removed = j - i;
  c.later = j < n;
  if (c.removed == 0) return c;
  std::memmove(rows + i, rows + j, static_cast<size_t>(n - j) * sizeof(RowT));
  b.Offset = n - c.removed;
  if (b.Offset > 0) {
    b.Min = rows[0].Time;
    b.Max = rows[b.Offset - 1].Time;
  } else if (resetEmpty) {
    b.Min = kMaxTime;
    b.Max = kMinTime;
  }
  return c;
}

// One DelRows run over a series; the block-file lock is held throughout.
class Deleter {
 public:
  Deleter(BlocksT& bs, int64_t id, BlockIndexPtr idx, RowBlockPtr wb, int64_t t1, int64_t t2)
      : bs_(bs), id_(id), idx_(std::move(idx)), wb_(std::move(wb)), t1_(t1), t2_(t2) {
    idx_->Read([this](const BlockIndexFields& f) {
      oldMin_ = f.Min;
      oldMax_ = f.Max;
      return 0;
    });
  }

  // The entry point's caller holds the block-file lock of the store this
  // object was made over: said here, since the analysis does not follow
  // the reference member bs_.
  void HoldsFileLock() const VEL_ASSERT_CAPABILITY(bs_.FileLock()) {}

  DelRowsResult Run(RowBlockPtr first) VEL_REQUIRES(bs_.FileLock()) {
    Result<int64_t> bound = WalkBound(bs_, *idx_);
    if (!bound) return {0, bound.error()};
    bound_ = *bound;
    if (ViewHeader(*first).Class == ClassBlob) return Values(std::move(first));
    DelRowsResult r = Rows(std::move(first));
    if (Error e = TightenRows(); e && !r.err) r.err = e;
    return r;
  }

 private:
  // A live block of the series at off.
  Result<RowBlockPtr> Load(int64_t off, BlockHeaderView& h) {
    Result<RowBlockPtr> r = bs_.GetBlockInfoByOffset(off, id_);
    if (!r) return r;
    h = ViewHeader(**r);
    if (h.Id != id_ || h.Delete != 0) return BaseBlockDataCorrupt;
    return r;
  }

  DelRowsResult Rows(RowBlockPtr b) VEL_REQUIRES(bs_.FileLock()) {
    if (!wb_) return {0, errs::DataRecNotFound};
    BlockHeaderView h = ViewHeader(*b);
    if (h.Id != id_ || h.Delete != 0) return {0, BaseBlockDataCorrupt};
    // The search gives the block whose Min is the time, but a row of that
    // time may end the block before it.
    for (int64_t steps = 0; h.PreviewBlock != -1; ++steps) {
      if (steps >= bound_) return {0, BaseBlockDataCorrupt};
      BlockHeaderView ph;
      Result<RowBlockPtr> p = Load(h.PreviewBlock, ph);
      if (!p) return {0, p.error()};
      if (ph.Offset == 0 || ph.Max < t1_) break;
      b = std::move(*p);
      h = ph;
    }
    int64_t count = 0;
    for (int64_t steps = 0;; ++steps) {
      if (steps >= bound_) return {count, BaseBlockDataCorrupt};
      if (h.Class != ClassRows) return {count, errs::IncorrectInvalidSeriesClass};
      const int64_t next = h.NextBlock;
      if (h.Offset > 0 && h.Min > t2_) break;  // later blocks hold later rows only
      if (h.Offset > 0 && h.Max >= t1_) {
        const bool isW = b == wb_;
        if (!isW && next != -1 && t1_ <= h.Min && h.Max <= t2_) {
          if (Result<int64_t> d = bs_.DelSelectBlock(b, false); !d) return {-1, d.error()};
          count += h.Offset;
        } else {
          const Cut c = isW ? CutWriteBlock() : CutBlock(b);
          count += c.removed;
          if (c.err) return {count, c.err};
          if (c.later) break;
        }
      }
      if (next == -1) break;
      Result<RowBlockPtr> r = Load(next, h);
      if (!r) return {count, r.error()};
      b = std::move(*r);
    }
    return {count, {}};
  }

  // The write block's rows are in memory: cut there, written back later.
  Cut CutWriteBlock() {
    Cut c;
    {
      BlockGuard g(*wb_);
      c = CutRows(*wb_, t1_, t2_, true);
      if (c.removed > 0) wb_->NeedUpdate = true;
      if (c.removed > 0 && wb_->Offset > 0) cut_.push_back({wb_->BlockOffset, wb_->Min, wb_->Max});
    }
    LowerRowCount(c.removed);
    return c;
  }

  Cut CutBlock(const RowBlockPtr& b) VEL_REQUIRES(bs_.FileLock()) {
    Cut c;
    if (Error e = bs_.GetBlockData(b)) {
      c.err = e;
      return c;
    }
    int64_t left, off;
    IndexItemT item;
    {
      BlockGuard g(*b);
      c = CutRows(*b, t1_, t2_, false);
      left = b->Offset;
      off = b->BlockOffset;
      item = MakeIndexItem(*b);
    }
    if (c.removed == 0) return c;
    LowerRowCount(c.removed);
    bs_.FirstBlocks().Forget(id_);
    if (left > 0) {
      cut_.push_back({off, item.Min, item.Max});
      c.err = Save(b, off, item);
      return c;
    }
    if (Result<int64_t> d = bs_.DelSelectBlock(b, true); !d) {
      c.err = d.error();
      return c;
    }
    {
      BlockGuard g(*b);
      b->Min = kMaxTime;
      b->Max = kMinTime;
    }
    c.err = bs_.WriteBlockInfo(b);
    return c;
  }

  // Written at once, cached or not: rows written later at the times it gave
  // up go to later blocks, which a sync could make durable before this
  // block's write-back; a power loss would then keep both, and the full
  // repair drop the newer.
  Error Save(const RowBlockPtr& b, int64_t off, const IndexItemT& item) {
    bs_.IndexCache().Refresh(off, item);
    return bs_.UpdateBlock(b);
  }

  void LowerRowCount(int64_t n) {
    if (n == 0) return;
    auto ed = idx_->Change();
    ed->RowCount -= n;
  }

  // The index's Max follows the newest row left (the write block's, else
  // that of the block before it), its Min the oldest (its first block's);
  // so do the last sub-index's Max and the first one's Min. Only bounds the
  // range reached are looked at, and they only ever narrow.
  Error TightenRows() {
    TightenSubIndexes();
    const bool maxHit = t1_ <= oldMax_ && oldMax_ <= t2_;
    const bool minHit = t1_ <= oldMin_ && oldMin_ <= t2_;
    if (!maxHit && !minHit) return {};
    int64_t newest = kMinTime, oldest = kMaxTime, prev = -1, woff, wmin;
    bool wEmpty;
    {
      BlockReadGuard g(*wb_);
      woff = wb_->BlockOffset;
      wEmpty = wb_->Offset == 0;
      wmin = wb_->Offset > 0 ? wb_->Min : kMaxTime;
      if (wb_->Offset > 0) newest = wb_->Max;
      else prev = wb_->PreviewBlock;
    }
    BlockHeaderView h;
    if (maxHit && prev != -1) {
      if (Result<RowBlockPtr> p = Load(prev, h); !p) return p.error();
      newest = h.Offset > 0 ? h.Max : kMinTime;
    }
    if (const int64_t s = idx_->GetS(); minHit && s != -1) {
      if (s == woff) {
        oldest = wmin;
      } else {
        if (Result<RowBlockPtr> p = Load(s, h); !p) return p.error();
        oldest = h.Offset > 0 ? h.Min : kMaxTime;
      }
    }
    auto ed = idx_->Change();
    BlockIndexFields& f = *ed;
    if (maxHit) {
      f.Max = std::min(f.Max, newest);
      if (!f.subIndex.empty()) {
        // A last sub-index of the emptied write block alone spans nothing.
        BlockSubIndexT& last = f.subIndex.back();
        if (wEmpty && last.S == woff) {
          last.Min = kMaxTime;
          last.Max = kMinTime;
        } else {
          last.Max = std::min(last.Max, newest);
        }
      }
    }
    if (minHit) {
      f.Min = std::max(f.Min, oldest);
      if (!f.subIndex.empty()) f.subIndex.front().Min = std::max(f.subIndex.front().Min, oldest);
    }
    return {};
  }

  // A sub-index that starts or ends at a block whose rows were cut takes
  // that block's new bounds: a stale Min would send a later search (and an
  // insert's walk) past the place of a row in the gap left. Blocks removed
  // whole are the unlink's index upkeep.
  void TightenSubIndexes() {
    if (cut_.empty()) return;
    auto ed = idx_->Change();
    for (BlockSubIndexT& s : ed->subIndex) {
      for (const CutEdge& c : cut_) {
        if (s.S == c.off) s.Min = c.min;
        if (s.E == c.off) s.Max = c.max;
      }
    }
  }

  // Blob values are in time order, one chunk 1 each; the walk steps from
  // value to value and ends at the empty write block.
  DelRowsResult Values(RowBlockPtr b) VEL_REQUIRES(bs_.FileLock()) {
    BlockHeaderView h = ViewHeader(*b);
    int64_t count = 0;
    for (int64_t steps = 0;; ++steps) {
      if (steps >= bound_ || h.Id != id_ || h.Delete != 0) return {count, BaseBlockDataCorrupt};
      if (h.Class != ClassBlob) return {count, errs::IncorrectInvalidSeriesClass};
      if (h.Offset == 0) break;
      int64_t next;
      if (BlobChunkNumber(h.Offset) != 1) {
        // A search may land on a later chunk (an index end left there): its
        // Max names its value's chunk 1.
        if (steps > 0) return {count, BaseBlockDataCorrupt};
        next = h.Max;
      } else if (h.Min > t2_) {
        break;
      } else if (h.Min >= t1_) {
        Result<int64_t> d = bs_.DelSelectBlock(b, true);
        if (!d) return {count, d.error()};
        ++count;
        if (Error e = RepointBlobEnds(bs_, *idx_, h.PreviewBlock)) return {count, e};
        next = *d;
      } else {
        next = h.Max != -1 ? h.Max : h.NextBlock;
      }
      if (next == -1) break;
      Result<RowBlockPtr> r = Load(next, h);
      if (!r) return {count, r.error()};
      b = std::move(*r);
    }
    KeepWriteBlockIndexed();
    return {count, {}};
  }

  // The unlink of a series' last value empties its index (S = E = -1) while
  // the empty write block stays in the chain; unnamed by the index it would
  // not be found again at the next open. A new series' index names it.
  void KeepWriteBlockIndexed() {
    if (!wb_) return;
    int64_t w;
    {
      BlockReadGuard g(*wb_);
      if (wb_->Delete != 0 || wb_->BlockOffset <= 0) return;
      w = wb_->BlockOffset;
    }
    auto ed = idx_->Change();
    BlockIndexFields& f = *ed;
    if (f.S != -1 || f.E != -1) return;
    bs_.Maint().SetS(id_, f, w);
    f.E = w;
    if (f.subIndex.empty()) f.subIndex.push_back(BlockSubIndexT{f.Count, w, w, kMaxTime, kMinTime});
    for (BlockSubIndexT& s : f.subIndex) {
      if (s.S == -1) s.S = w;
      if (s.E == -1) s.E = w;
    }
  }

  BlocksT& bs_;
  const int64_t id_;
  const BlockIndexPtr idx_;
  const RowBlockPtr wb_;
  const int64_t t1_, t2_;
  int64_t oldMin_ = kMaxTime, oldMax_ = kMinTime;
  int64_t bound_ = 0;
  // Blocks whose rows were cut and that still hold rows: their new span.
  struct CutEdge {
    int64_t off, min, max;
  };
  std::vector<CutEdge> cut_;
};

// Frees the chain of id from its first block: rows blocks one by one, blob
// values with all their chunks, empty blob blocks as they are (unlinked as a
// value they would count a value and no block).
Error FreeChain(BlocksT& bs, int64_t id, const BlockIndexT& idx) VEL_REQUIRES(bs.FileLock()) {
  Result<int64_t> bound = WalkBound(bs, idx);
  if (!bound) return bound.error();
  int64_t off = idx.GetS();
  for (int64_t steps = 0; off != -1; ++steps) {
    Result<RowBlockPtr> r = bs.GetBlockInfoByOffset(off, id);
    if (!r) return r.error();
    const BlockHeaderView h = ViewHeader(**r);
    const bool laterChunk = h.Class == ClassBlob && h.Offset != 0 && BlobChunkNumber(h.Offset) != 1;
    if (steps >= *bound || h.Id != id || h.Delete != 0 || laterChunk) {
      VLOG_ERROR("series " + std::to_string(id) + " removal: chain broken at block " + std::to_string(off) +
                 ", the blocks after it are left to the repair");
      return {};
    }
    if (h.Class == ClassBlob && h.Offset == 0) {
      if (Error e = bs.MarkAsDelBlock(*r)) return e;
      off = h.NextBlock;
      continue;
    }
    Result<int64_t> d = bs.DelSelectBlock(*r, true);
    if (!d) return d.error();
    off = h.Class == ClassBlob ? *d : h.NextBlock;
  }
  return {};
}

// The series' write block leaves the table, freed unless the walk freed it.
Error DropWriteBlock(BlocksT& bs, int64_t id) VEL_REQUIRES(bs.FileLock()) {
  RowBlockPtr wb = bs.WriteBlocks().Load(id);
  if (!wb) return {};
  bool live;
  {
    BlockReadGuard g(*wb);
    live = wb->Delete == 0 && wb->BlockOffset > 0 && wb->Id == id;
  }
  if (live) {
    if (Error e = bs.MarkAsDelBlock(wb)) return e;
  }
  (void)bs.WriteBlocks().Delete(id);
  return {};
}

}  // namespace

DelRowsResult DelRows(BlocksT& bs, int64_t id, int64_t t1, int64_t t2, const Deadline& ctx, DelCaller who) {
  if (who == DelCaller::Client) {
    if (Error e = CheckClientSeriesId(id)) return {0, e};
  }
  LockGuard lk(bs.FileLock());
  RowBlockPtr wb = bs.WriteBlocks().Load(id);
  if (!wb && id != SeriesInfoId) return {0, errs::DataRecNotFound};
  BlockIndexPtr idx = bs.Index().Load(id);
  if (!idx) return {0, errs::SeriesIndexNotFound};
  Result<int64_t> start = bs.GetIndexBlockByTime(id, t1, ctx);
  if (!start) return {0, start.error()};
  if (*start == -1) return {0, errs::DataRecNotFound};
  if (t1 > t2) return {0, {}};
  Result<RowBlockPtr> first = bs.GetBlockInfoByOffset(*start, id);
  if (!first) return {0, first.error()};
  Deleter del(bs, id, std::move(idx), std::move(wb), t1, t2);
  del.HoldsFileLock();
  return del.Run(std::move(*first));
}

Error DelSeries(BlocksT& bs, int64_t id, const DropSeriesRecord& dropRecord) {
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  // ".bmi" forgets the chain before any of its blocks is freed: a kill
  // during or after the frees would leave it naming freed blocks, or blocks
  // of other chains, and the quick check would refuse the base. A kill
  // before the frees end leaves their blocks to no chain, the lesser harm.
  if (bs.Index().Load(id)) {
    if (Error e = bs.Index().SaveWithout(id)) return e;
  }
  LockGuard lk(bs.FileLock());
  if (BlockIndexPtr idx = bs.Index().Load(id)) {
    if (Error e = FreeChain(bs, id, *idx)) {
      bs.Index().Readmit(id);
      return e;
    }
    if (Error e = DropWriteBlock(bs, id)) {
      bs.Index().Readmit(id);
      return e;
    }
    if (Error e = bs.Index().Delete(id)) return e;
  } else if (Error e = DropWriteBlock(bs, id)) {
    return e;
  }
  if (Error e = bs.FirstBlocks().Delete(id); e && !e.Is(errs::IncorrectSeriesNotFound)) return e;
  Error err = dropRecord ? dropRecord(id) : Error{};
  // The index map changed: written one to two seconds after the last removal.
  bs.Index().DebounceSave();
  return err;
}

}  // namespace vel::engine
