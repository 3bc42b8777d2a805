#include "engine/chains/ooo_insert.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/file/rows_in_use.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;
using errs::DataInvalidTimeBlockId;

namespace {

// Index of the first of the n rows (in time order) later than t.
int64_t FirstLater(const RowT* rows, int64_t n, int64_t t) {
  return std::upper_bound(rows, rows + n, t, [](int64_t v, const RowT& r) { return v < r.Time; }) - rows;
}

// Index of the first of the n rows not earlier than t.
int64_t FirstNotEarlier(const RowT* rows, int64_t n, int64_t t) {
  return std::lower_bound(rows, rows + n, t, [](const RowT& r, int64_t v) { return r.Time < v; }) - rows;
}

int64_t OffsetOf(const RowBlockT& b) {
  BlockReadGuard g(b);
  return b.BlockOffset;
}

// An index that lost its sub-indexes (a quick check can leave one so) gets
// one covering the whole chain, so that the first sub-index always exists.
void EnsureSub(BlockIndexFields& f) {
  if (f.subIndex.empty()) f.subIndex.push_back(BlockSubIndexT{f.Count, f.S, f.E, f.Min, f.Max});
}

// Rows put into block off beyond its span: a sub-index that starts or ends
// there takes them into its bounds (a block inside a run lies inside its
// span).
void WidenAt(BlockIndexFields& f, int64_t off, int64_t min, int64_t max) {
  for (BlockSubIndexT& s : f.subIndex) {
    if (s.S == off) s.Min = std::min(s.Min, min);
    if (s.E == off) s.Max = std::max(s.Max, max);
  }
}

// The sub-index that block b starts or ends.
std::optional<size_t> EdgeOf(const std::vector<BlockSubIndexT>& sub, int64_t b) {
  for (size_t p = 0; p < sub.size(); ++p)
    if (sub[p].E == b || sub[p].S == b) return p;
  return std::nullopt;
}

// The sub-index whose run holds block b of span [min, max]: the one b
// starts or ends, else the one whose span holds b's (runs span disjoint
// times), else the last that starts before it.
size_t RunOf(const std::vector<BlockSubIndexT>& sub, int64_t b, int64_t min, int64_t max) {
  if (const std::optional<size_t> p = EdgeOf(sub, b)) return *p;
  size_t at = 0;
  for (size_t p = 0; p < sub.size(); ++p) {
    if (sub[p].Min <= min && max <= sub[p].Max) return p;
    if (sub[p].Min <= sub[p].Max && sub[p].Min <= min) at = p;
  }
  return at;
}

enum class Step : uint8_t {
  InBlock,   // into b: room, a same-time row, or a split
  FirstLow,  // into the first block b, which has room, before its oldest row
  NewFirst,  // a one-row block before the full first block b
  Reorder,   // into the first block b in place (room, or its oldest row gives way)
  Between,   // a one-row block between the full blocks b and n
};

struct Plan {
  Step step;
  RowBlockPtr b;
  RowBlockPtr n;
};

// One insert. Holds the offset of a new block between its allocation and
// its write, and gives it back when the row found a place without it.
class Inserter {
 public:
  Inserter(BlocksT& s, int64_t id, const RowT& row, const Deadline& ctx, InsertHints* hints)
      : s_(s),
        id_(id),
        row_(row),
        t_(row.Time),
        ctx_(ctx),
        hints_(hints),
        ds_(s.GetBlockDataSize()),
        bs_(s.GetBlockSize()) {
    wb_ = s_.WriteBlocks().Load(id);
    if (wb_ && HeldExclusively(*wb_)) held_ = wb_.get();
  }
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;
  // The entry point's caller holds the block-file lock of the store this
  // object was made over: said here, since the analysis does not follow
  // the reference member s_.
  void HoldsFileLock() const VEL_ASSERT_CAPABILITY(s_.FileLock()) {}

  Result<InsertResult> Run(const RowBlockPtr& from) VEL_REQUIRES(s_.FileLock()) {
    idx_ = s_.Index().Load(id_);
    if (!idx_) return DataInvalidTimeBlockId;
    Result<InsertResult> r = BaseBlockDataCorrupt;
    RowBlockPtr start = from;
    // A second pass only after an allocation that recycled a block of this
    // series; the offset is then in hand, so there is no third.
    for (int pass = 0; pass < 2; ++pass) {
      again_ = false;
      Result<Plan> p = Locate(start);
      if (!p) {
        r = p.error();
        break;
      }
      r = Apply(*p);
      if (!again_) break;
      start = nullptr;
    }
    if (again_) r = BaseBlockDataCorrupt;
    Release();
    if (r && hints_ && r->block) hints_->Put(id_, OffsetOf(*r->block));
    return r;
  }

 private:
  BlockHeaderView View(const RowBlockT& b) const { return ViewHeader(b, held_); }

  Error Check(const BlockHeaderView& h) const {
    if (h.Id != id_) {
      VLOG_ERROR(DataInvalidTimeBlockId, "series", id_, "block", h.BlockOffset, "belongs to series", h.Id);
      return DataInvalidTimeBlockId;
    }
    if (h.Delete != 0) return BaseBlockDataCorrupt;
    if (h.Class != ClassRows) return errs::DataClassMissMatch;
    return {};
  }

  Result<BlockHeaderView> Peek(int64_t off) const { return s_.PeekHeader(off, id_, held_); }
  // The header of a block the walk is likely to stop at: read whole when it
  // comes from the file, so that taking it costs no second read.
  Result<BlockHeaderView> PeekStart(int64_t off) {
    bool fromFile = false;
    Result<BlockHeaderView> h = s_.PeekBlock(off, id_, held_, Whole(), fromFile);
    wholeAt_ = h && fromFile ? off : -1;
    return h;
  }

  // A header a walk may start at or pass through for the directory: a live
  // rows block of the series, not the last of the chain, not empty.
  bool Listable(const BlockHeaderView& h) const {
    return h.Id == id_ && h.Delete == 0 && h.Class == ClassRows && h.NextBlock != -1 && h.Min <= h.Max;
  }

  // The header the walk starts at: the given block's when it is inside the
  // chain and the row not older than it (or it is the first block), the
  // hinted one, else the nearer of the directory's block for the row's time
  // and the one the block index names.
  Result<BlockHeaderView> Start(const RowBlockPtr& from) {
    if (from) {
      const BlockHeaderView h = View(*from);
      if (h.NextBlock != -1 && (h.PreviewBlock == -1 || t_ >= h.Min)) return PeekStart(h.BlockOffset);
    }
    if (std::optional<BlockHeaderView> h = Hinted()) return *h;
    Result<BlockSearch::Start> plan = s_.IndexWalkStart(id_, t_, held_);
    if (!plan) return plan.error();
    if (plan->off == -1) return ErrInvalidTimeIndex;
    if (plan->walk) {
      if (std::optional<BlockHeaderView> h = Listed(); h && h->Min >= plan->low) return *h;
    }
    return PeekStart(plan->off);
  }

  // The hinted block when the row belongs in it or right after it, inside
  // the chain.
  std::optional<BlockHeaderView> Hinted() {
    const std::optional<int64_t> off = hints_ ? hints_->Get(id_) : std::nullopt;
    if (!off) return std::nullopt;
    Result<BlockHeaderView> h = PeekStart(*off);
    if (!h || h->Id != id_ || h->Delete != 0 || h->Class != ClassRows || h->NextBlock == -1) return std::nullopt;
    if (t_ < h->Min && h->PreviewBlock != -1) return std::nullopt;
    if (t_ <= h->Max) return *h;
    // Past it: the directory tells without a read whether the row is far
    // on, and when it lists no block between, the walk from here is short.
    if (const std::optional<ChainDirectory::Entry> e = s_.Directory().Floor(id_, t_); e && e->min >= h->Min)
      return e->off == h->BlockOffset ? std::optional<BlockHeaderView>(*h) : std::nullopt;
    Result<BlockHeaderView> n = Peek(h->NextBlock);
    if (!n) return std::nullopt;
    if (n->Id == id_ && n->Delete == 0 && t_ <= n->Max) return *h;
    return std::nullopt;
  }

  // The directory's block for the row's time when its header confirms it:
  // a live block of the chain not newer than the row (or the first block).
  // Entries found stale are dropped or corrected on the way.
  std::optional<BlockHeaderView> Listed() {
    ChainDirectory& d = s_.Directory();
    for (int tries = 0; tries < 4; ++tries) {
      const std::optional<ChainDirectory::Entry> e = d.Floor(id_, t_);
      if (!e) return std::nullopt;
      Result<BlockHeaderView> h = PeekStart(e->off);
      if (!h || !Listable(*h)) {
        d.Drop(id_, e->min, e->off);
        continue;
      }
      if (h->Min != e->min) {
        d.Drop(id_, e->min, e->off);
        d.Add(id_, h->Min, e->off);
      }
      if (h->Min <= t_ || h->PreviewBlock == -1) return *h;
      // The row is older than every listed block, or the entry's min was
      // stale and its block is newer than the row: look again once fixed.
      if (h->Min == e->min) return std::nullopt;
    }
    return std::nullopt;
  }

  // Lists a block the walk passed, so that a later insert near it starts
  // there.
  void Note(const BlockHeaderView& h) {
    if (Listable(h)) s_.Directory().Add(id_, h.Min, h.BlockOffset);
  }

  Result<RowBlockPtr> Fetch(const BlockHeaderView& h) VEL_REQUIRES(s_.FileLock()) {
    if (h.BlockOffset == wholeAt_) return s_.AdoptBlock(h.BlockOffset, id_, Whole());
    return s_.GetBlockInfoByOffset(h.BlockOffset, id_);
  }

  Result<bool> CanGrow() {
    if (reserved_ > 0 || s_.Freed().Check()) return true;
    if (s_.IsFreeSizeEnd()) return false;
    Result<int64_t> st = s_.File().Stat();
    if (!st) return st.error();
    return *st + bs_ < s_.SizeLimit();
  }

  // The walk reads headers only (nothing enters the block cache on the
  // way); the one or two blocks the plan names are fetched at the end.
  Result<Plan> Locate(const RowBlockPtr& from) VEL_REQUIRES(s_.FileLock()) {
    Result<BlockHeaderView> start = Start(from);
    if (!start) return start.error();
    BlockHeaderView h = *start;
    // A damaged chain may loop: no more steps than the index has blocks,
    // then than the file has.
    int64_t limit = idx_->GetCount() + 1;
    bool fileLimit = false;
    // The walk goes forward only: a start newer than the row (a sub-index
    // whose Min outlived the rows cut from its first block, in a file
    // written so) steps back first, to the block the row follows.
    for (int64_t back = 0; t_ < h.Min && h.PreviewBlock != -1; ++back) {
      if (back > limit || ctx_.Done()) return back > limit ? BaseBlockDataCorrupt : errs::DataTimeout;
      Result<BlockHeaderView> p = Peek(h.PreviewBlock);
      if (!p) return p.error();
      if (Error e = Check(*p)) return e;
      h = *p;
    }
    for (int64_t steps = 0;; ++steps) {
      if (Error e = Check(h)) return e;
      Note(h);
      const bool room = h.Offset < ds_;
      if (h.PreviewBlock == -1) {
        if (t_ < h.Min) {
          Result<bool> grow = CanGrow();
          if (!grow) return grow.error();
          if (!*grow) return errs::DataInsertDataOutDiapason;
          return Planned(room ? Step::FirstLow : Step::NewFirst, h);
        }
        if (t_ < h.Max) {
          if (room) return Planned(Step::Reorder, h);
          Result<bool> grow = CanGrow();
          if (!grow) return grow.error();
          if (!*grow) return Planned(Step::Reorder, h);
        }
      }
      if (h.NextBlock == -1) return ErrInvalidTimeIndex;
      // Inside the block's span: its next block has no say.
      if (t_ >= h.Min && t_ <= h.Max) return Planned(Step::InBlock, h);
      if (steps > limit) {
        if (!fileLimit) {
          Result<int64_t> st = s_.File().Stat();
          if (!st) return st.error();
          limit = std::max(limit, *st / bs_ + 1);
          fileLimit = true;
        }
        if (steps > limit) {
          VLOG_ERROR(BaseBlockDataCorrupt, "block chain of series", id_, "loops at", h.BlockOffset);
          return BaseBlockDataCorrupt;
        }
      }
      // The walk does the search's work: bounded by its time.
      if (ctx_.Done()) return errs::DataTimeout;
      Result<BlockHeaderView> n = Peek(h.NextBlock);
      if (!n) return n.error();
      const BlockHeaderView& hn = *n;
      if (Error e = Check(hn)) return e;
      if (h.Max < t_ && t_ < hn.Min) {
        if (room) return Planned(Step::InBlock, h);
        if (hn.Offset < ds_) return Planned(Step::InBlock, hn);
        return Planned(Step::Between, h, &hn);
      }
      h = hn;
    }
  }

  Result<Plan> Planned(Step step, const BlockHeaderView& b, const BlockHeaderView* n = nullptr)
      VEL_REQUIRES(s_.FileLock()) {
    Result<RowBlockPtr> rb = Fetch(b);
    if (!rb) return rb.error();
    Plan p{step, std::move(*rb), nullptr};
    if (n) {
      Result<RowBlockPtr> rn = Fetch(*n);
      if (!rn) return rn.error();
      p.n = std::move(*rn);
    }
    return p;
  }

  Result<InsertResult> Apply(const Plan& p) VEL_REQUIRES(s_.FileLock()) {
    switch (p.step) {
      case Step::InBlock: return InsertInBlock(p.b, false);
      case Step::FirstLow: return InsertInBlock(p.b, true);
      case Step::NewFirst: return InsertFirstBlock(p.b);
      case Step::Reorder: return ReorderFirstBlock(p.b);
      case Step::Between: return InsertBetweenBlock(p.b, p.n);
    }
    return BaseBlockDataCorrupt;
  }

  bool InsertRow(RowBlockT& b) const {
    return InsertVal(b, t_, std::span<const uint8_t, 8>(row_.Val), std::span<const uint8_t, 4>(row_.Q));
  }

  // --- changes in place ------------------------------------------------------

  // A block the cache holds at b's offset for another series means b was
  // freed and its offset reused since it was read.
  Error Stale(const RowBlockPtr& b) {
    if (CacheHit hit = s_.Cache().Get(OffsetOf(*b)); hit && hit.block != b) {
      BlockReadGuard g(*hit.block);
      if (hit.block->Id != id_) return DataInvalidTimeBlockId;
    }
    return {};
  }

  // Marked changed in the block cache when it holds this very block, else
  // written at once.
  Error Save(const RowBlockPtr& b) {
    IndexItemT item;
    {
      BlockReadGuard g(*b);
      item = MakeIndexItem(*b);
    }
    if (CacheHit hit = s_.Cache().Get(item.BlockOffset); hit && hit.holder->SetUpdate(b)) {
      s_.IndexCache().Refresh(item.BlockOffset, item);
      return {};
    }
    return s_.UpdateBlock(b);
  }

  Result<InsertResult> InsertInBlock(const RowBlockPtr& b, bool firstLow) VEL_REQUIRES(s_.FileLock()) {
    if (Error e = s_.GetBlockData(b)) return e;
    if (Error e = Stale(b)) return e;
    bool replaced, split, first, outside;
    int64_t bo;
    {
      BlockGuard g(*b);
      const bool full = RowsInUse(*b) >= static_cast<int64_t>(b->Rows.size());
      outside = t_ < b->Min || t_ > b->Max;
      bo = b->BlockOffset;
      replaced = InsertRow(*b);
      split = !replaced && full;
      first = b->PreviewBlock == -1;
    }
    if (split) return Split(b);
    if (Error e = Save(b)) return e;
    if (first) s_.FirstBlocks().Forget(id_);
    if (firstLow) {
      auto ed = idx_->Change();
      EnsureSub(*ed);
      ed->Min = std::min(ed->Min, t_);
      ed->subIndex.front().Min = std::min(ed->subIndex.front().Min, t_);
    } else if (outside) {
      // Into the gap at the block's end or its start: where b ends or
      // starts a sub-index, so does the row.
      auto ed = idx_->Change();
      WidenAt(*ed, bo, t_, t_);
    }
    return InsertResult{b, replaced ? 1 : 0};
  }

  Result<InsertResult> ReorderFirstBlock(const RowBlockPtr& b) {
    if (Error e = s_.GetBlockData(b)) return e;
    if (Error e = Stale(b)) return e;
    int mode = 0;
    bool older = false;
    int64_t min = 0, max = 0;
    {
      BlockGuard g(*b);
      RowT* rows = b->Rows.data();
      const int64_t n = RowsInUse(*b);
      // What a row may go into: a block without its rows or room for none
      // cannot take it.
      const int64_t cap = b->IsFull ? std::min<int64_t>(b->Size, static_cast<int64_t>(b->Rows.size())) : 0;
      if (cap <= 0) return BaseBlockDataCorrupt;
      const int64_t i = FirstNotEarlier(rows, n, t_);
      if (i < n && rows[i].Time == t_) {
        rows[i].Val = row_.Val;
        rows[i].Q = row_.Q;
        mode = 1;
      } else if (n < cap) {
        std::memmove(rows + i + 1, rows + i, static_cast<size_t>(n - i) * sizeof(RowT));
        rows[i] = row_;
        b->Offset = n + 1;
      } else if (i == 0) {
        older = true;  // a header whose Min is not its oldest row
      } else {
        // Full: the oldest row gives way.
        std::memmove(rows, rows + 1, static_cast<size_t>(i - 1) * sizeof(RowT));
        rows[i - 1] = row_;
        mode = 1;
      }
      if (const int64_t m = RowsInUse(*b); !older && m > 0) {
        b->Min = rows[0].Time;
        b->Max = rows[m - 1].Time;
      }
      min = b->Min;
      max = b->Max;
    }
    if (older) return errs::DataInsertDataOutDiapason;
    if (Error e = Save(b)) return e;
    s_.FirstBlocks().Forget(id_);
    {
      auto ed = idx_->Change();
      BlockIndexFields& f = *ed;
      EnsureSub(f);
      if (min != f.Min) f.Min = f.subIndex.front().Min = min;
      if (max > f.Max) f.Max = f.subIndex.front().Max = max;
    }
    return InsertResult{b, mode};
  }

  // --- new blocks --------------------------------------------------------------

  // Allocates the new block's offset before any link is set. When the
  // allocation recycled a block of this series, the chain changed: again_
  // is set, and the place must be looked for again.
  Error Reserve() VEL_REQUIRES(s_.FileLock()) {
    if (reserved_ > 0) return {};
    const int64_t s0 = idx_->GetS();
    Result<int64_t> off = s_.NextBlockForWrite(id_);
    if (!off) return off.error();
    if (*off <= 0) return errs::CoreInvalidDataPointer;
    reserved_ = *off;
    again_ = idx_->GetS() != s0;
    return {};
  }

  // Writes x and links its neighbours to it; on failure takes it out of the
  // chain again, gives it back to the pool and returns the error.
  Error Place(RowBlockPtr& x, const RowBlockPtr& prev, int64_t next) VEL_REQUIRES(s_.FileLock()) {
    Error e = s_.InsertBlock(x, id_);
    if (e) {
      Unlink(x, prev, next);
      s_.RowBlocks().Give(std::move(x));
    }
    return e;
  }

  // A pooled block at the reserved offset, private to this insert until it
  // is written.
  RowBlockPtr NewBlock(int64_t prev, int64_t next) {
    RowBlockPtr x = s_.RowBlocks().Take();
    x->Id = id_;
    x->Class = ClassRows;
    x->Size = ds_;
    x->Delete = 0;
    x->BlockOffset = reserved_;
    x->PreviewBlock = prev;
    x->NextBlock = next;
    x->Offset = 0;
    x->Min = kMaxTime;
    x->Max = kMinTime;
    x->IsFull = true;
    x->NeedUpdate = false;
    x->LastUpdate = 0;
    if (x->Rows.size() < static_cast<size_t>(ds_)) x->Rows.resize(static_cast<size_t>(ds_));
    x->Blob.clear();
    reserved_ = -1;
    return x;
  }

  RowBlockPtr OneRowBlock(int64_t prev, int64_t next) {
    RowBlockPtr x = NewBlock(prev, next);
    x->Rows[0] = row_;
    x->Offset = 1;
    x->Min = x->Max = t_;
    return x;
  }

  // An unused reserved offset goes to the freed-block list as a freed block.
  void Release() VEL_REQUIRES(s_.FileLock()) {
    if (reserved_ <= 0) return;
    RowBlockPtr x = NewBlock(-1, -1);
    if (Error e = s_.MarkAsDelBlock(x)) VLOG_ERROR(e.Text());
    s_.RowBlocks().Give(std::move(x));
  }

  // Sets a link of the block at off, in the store's copy and on disk; with
  // `from`, only when the link names it.
  Error Relink(int64_t off, int64_t pos, int64_t value, std::optional<int64_t> from = std::nullopt)
      VEL_REQUIRES(s_.FileLock()) {
    // Without a condition nothing needs the block's bytes: copies held in
    // memory change with the file.
    if (!from) return s_.PatchLink(off, id_, pos, value);
    Result<RowBlockPtr> r = s_.GetBlockInfoByOffset(off, id_);
    if (!r) return r.error();
    {
      BlockGuard g(**r);
      int64_t& link = pos == kPreviewBlockPos ? (*r)->PreviewBlock : (*r)->NextBlock;
      if (from && link != *from) return {};
      link = value;
    }
    if (pos != kPreviewBlockPos) s_.IndexCache().Remove(off);
    FS* fs = s_.File().fs();
    if (!fs) return errs::BaseNotOpened;
    return WriteField64(*fs, off + pos, value);
  }

  // Takes a new block that could not be placed out of the chain again: the
  // links around it back as they were, then the block freed. A link that
  // cannot be put back leaves the block in the chain (its rows are also in
  // the blocks around it, so nothing is lost).
  void Unlink(const RowBlockPtr& x, const RowBlockPtr& prev, int64_t next) VEL_REQUIRES(s_.FileLock()) {
    const int64_t xo = OffsetOf(*x);
    const int64_t po = prev ? OffsetOf(*prev) : -1;
    Error failed;
    if (next != -1) failed = Relink(next, kPreviewBlockPos, po, xo);
    if (prev && !failed) failed = Relink(po, kNextBlockPos, next, xo);
    if (prev) {
      // The caller's copy, when the store hands out another.
      BlockGuard g(*prev);
      if (prev->NextBlock == xo) prev->NextBlock = next;
    }
    if (failed) {
      VLOG_ERROR("series", id_, "block", xo, "stays linked after a failed insert:", failed.Text());
      return;
    }
    if (Error e = s_.MarkAsDelBlock(x)) VLOG_ERROR(e.Text());
  }

  // A disk-full rewrite of x recycled the series' first block, x's own
  // neighbour, and x took its offset: x links to itself. x becomes the
  // series' first block in front of the index's new first block.
  static bool Redone(const RowBlockT& x) {
    BlockReadGuard g(x);
    return x.BlockOffset == x.PreviewBlock || x.BlockOffset == x.NextBlock;
  }

  Result<InsertResult> Settle(const RowBlockPtr& x, bool hasRow) VEL_REQUIRES(s_.FileLock()) {
    const int64_t next = idx_->GetS();
    int64_t xo, rows, min;
    {
      BlockGuard g(*x);
      xo = x->BlockOffset;
      x->PreviewBlock = -1;
      x->NextBlock = next;
      if (!hasRow) InsertRow(*x);
      rows = x->Offset;
      min = x->Min;
    }
    if (next != -1) {
      if (Error e = Relink(next, kPreviewBlockPos, xo)) return e;
    }
    if (Error e = s_.UpdateBlock(x)) return e;
    bool full;
    {
      auto ed = idx_->Change();
      BlockIndexFields& f = *ed;
      EnsureSub(f);
      s_.Maint().SetS(id_, f, xo);
      f.Min = std::min(f.Min, min);
      f.Count += 1;
      f.RowCount += rows - 1;  // the new row is the caller's to count
      BlockSubIndexT& s0 = f.subIndex.front();
      s0.S = xo;
      s0.Min = std::min(s0.Min, min);
      full = ++s0.Count >= IndexBlockSize;
    }
    if (full) SplitSub(0);
    s_.FirstBlocks().Forget(id_);
    // The chain was rebuilt around a recycled block.
    s_.Directory().Forget(id_);
    return InsertResult{x, 0};
  }

  void SplitSub(size_t p) {
    if (Error e = s_.Maint().ReCalcSubIndex(*idx_, p, held_)) {
      VLOG_ERROR("series", id_, "sub-index", p, "stays whole:", e.Text());
    }
  }

  // b is full and has no row at the row's time: the rows after the row's
  // place move to a new block right after b, which then takes the row at its
  // end. The writes keep the file consistent after each one, for a crash
  // between them: the new block first, linked by nobody (and synced when
  // rows moved to it); then b shortened, written whole with its link to the
  // new block; then the next block's back link.
  Result<InsertResult> Split(const RowBlockPtr& b) VEL_REQUIRES(s_.FileLock()) {
    if (Error e = Reserve()) return e;
    if (again_) return InsertResult{};
    RowBlockPtr x = NewBlock(-1, -1);
    int64_t bo, next, prev, n, k, min, max;
    bool rowInX, dirty = false;
    {
      BlockGuard g(*b);
      bo = b->BlockOffset;
      next = b->NextBlock;
      prev = b->PreviewBlock;
      min = b->Min;
      max = b->Max;
      n = RowsInUse(*b);
      k = FirstLater(b->Rows.data(), n, t_);
      // Past every row only when the header's Max is not its newest row.
      rowInX = k >= n;
      if (rowInX) {
        x->Rows[0] = row_;
        x->Offset = 1;
      } else {
        std::memcpy(x->Rows.data(), b->Rows.data() + k, static_cast<size_t>(n - k) * sizeof(RowT));
        x->Offset = n - k;
      }
      x->Min = x->Rows[0].Time;
      x->Max = x->Rows[static_cast<size_t>(x->Offset - 1)].Time;
    }
    x->PreviewBlock = bo;
    x->NextBlock = next;
    const int64_t given = x->BlockOffset;
    if (Result<int64_t> w = s_.WriteUnlinkedBlock(x); !w) {
      Unlink(x, b, next);
      s_.RowBlocks().Give(std::move(x));
      return w.error();
    }
    if (Redone(*x)) {
      if (next != -1) {
        if (Error e = Relink(next, kPreviewBlockPos, OffsetOf(*x))) return e;
      }
      return Settle(x, rowInX);
    }
    const int64_t xo = OffsetOf(*x);
    if (xo != given) {
      // The rewrite may have recycled b's previous block behind this copy.
      if (Result<RowBlockPtr> cur = s_.GetBlockInfoByOffset(bo, id_); cur && *cur != b) {
        const int64_t p = View(**cur).PreviewBlock;
        BlockGuard g(*b);
        b->PreviewBlock = prev = p;
      }
    }
    // The moved rows may be on the disk only in b: the new block holding
    // them must be there before b's rewrite drops them, or a power loss
    // could keep the rewrite alone. Nothing moves when the row goes alone.
    if (!rowInX) {
      if (Error e = s_.File().SyncAppends()) {
        Unlink(x, b, next);
        s_.RowBlocks().Give(std::move(x));
        return e;
      }
    }
    {
      BlockGuard g(*b);
      if (!rowInX) {
        b->Offset = k;
        if (k > 0) {
          b->Max = b->Rows[static_cast<size_t>(k - 1)].Time;
        } else {
          b->Min = kMaxTime;
          b->Max = kMinTime;
        }
        InsertRow(*b);
      }
      b->NextBlock = xo;
      // Written whole below: the cache has nothing left to write back for
      // it (a change after this marks it again). Never the write block.
      if (next != -1) {
        dirty = b->NeedUpdate;
        b->NeedUpdate = false;
      }
    }
    Error e = s_.UpdateBlock(b);
    if (!e && next != -1) e = Relink(next, kPreviewBlockPos, xo);
    if (e) {
      // b as it was, on disk too (the failed write may have reached part of
      // it), then the new block out again.
      {
        BlockGuard g(*b);
        b->NeedUpdate = b->NeedUpdate || dirty;
        if (!rowInX) {
          std::memcpy(b->Rows.data() + k, x->Rows.data(), static_cast<size_t>(n - k) * sizeof(RowT));
          b->Offset = n;
          b->Min = min;
          b->Max = max;
        }
        b->NextBlock = next;
      }
      if (Error e2 = s_.UpdateBlock(b)) {
        VLOG_ERROR("series", id_, "block", xo, "stays linked after a failed insert:", e2.Text());
      } else {
        Unlink(x, b, next);
      }
      s_.RowBlocks().Give(std::move(x));
      return e;
    }
    std::optional<size_t> full;
    {
      // The new block follows b inside b's run: the run counts it, and
      // where b ended the run, the new block does now.
      auto ed = idx_->Change();
      EnsureSub(*ed);
      ed->Count += 1;
      std::vector<BlockSubIndexT>& sub = ed->subIndex;
      const size_t p = RunOf(sub, bo, min, max);
      if (sub[p].E == bo) sub[p].E = xo;
      if (++sub[p].Count >= IndexBlockSize) full = p;
    }
    if (full) SplitSub(*full);
    if (prev == -1) s_.FirstBlocks().Forget(id_);
    s_.Directory().Add(id_, rowInX ? t_ : x->Rows[0].Time, xo);
    // The next row of a back-fill goes into the new block: cached as
    // written, it is not read back. Never over a holder still there.
    if (s_.Cache().Get(xo) || s_.Cache().Put(CacheT::GetNewCacheBlockT(x), xo)) s_.RowBlocks().Give(std::move(x));
    return InsertResult{b, 0};
  }

  Result<InsertResult> InsertBetweenBlock(const RowBlockPtr& b, const RowBlockPtr& n) VEL_REQUIRES(s_.FileLock()) {
    if (Error e = Reserve()) return e;
    if (again_) return InsertResult{};
    const int64_t no = OffsetOf(*n);
    RowBlockPtr x = OneRowBlock(OffsetOf(*b), no);
    if (Error e = Place(x, b, no)) return e;
    if (Redone(*x)) return Settle(x, true);
    const int64_t xo = OffsetOf(*x);
    const int64_t bo = OffsetOf(*b);
    std::optional<size_t> full;
    {
      // Where b ends a sub-index the new block goes between two (as a
      // sub-index of its own), where it starts one into it: the links
      // decide, as a file may hold bounds left stale. Else the bounds do.
      auto ed = idx_->Change();
      EnsureSub(*ed);
      std::vector<BlockSubIndexT>& sub = ed->subIndex;
      if (const std::optional<size_t> p = EdgeOf(sub, bo); p && sub[*p].E == bo && *p + 1 < sub.size()) {
        sub.insert(sub.begin() + static_cast<std::ptrdiff_t>(*p) + 1, BlockSubIndexT{1, xo, xo, t_, t_});
      } else if (p) {
        BlockSubIndexT& s = sub[*p];
        if (s.E == bo) s.E = xo;
        s.Min = std::min(s.Min, t_);
        s.Max = std::max(s.Max, t_);
        if (++s.Count >= IndexBlockSize) full = p;
      } else {
        for (size_t i = 0; i < sub.size(); ++i) {
          if (sub[i].Min < t_ && t_ < sub[i].Max) {
            if (++sub[i].Count >= IndexBlockSize) full = i;
            break;
          }
          if (i + 1 < sub.size() && sub[i].Max < t_ && t_ < sub[i + 1].Min) {
            sub.insert(sub.begin() + static_cast<std::ptrdiff_t>(i) + 1, BlockSubIndexT{1, xo, xo, t_, t_});
            break;
          }
        }
      }
      ed->Count += 1;
    }
    if (full) SplitSub(*full);
    s_.Directory().Add(id_, t_, xo);
    return InsertResult{x, 0};  // handed out, so not pooled
  }

  Result<InsertResult> InsertFirstBlock(const RowBlockPtr& b) VEL_REQUIRES(s_.FileLock()) {
    if (Error e = Reserve()) return e;
    if (again_) return InsertResult{};
    const int64_t bo = OffsetOf(*b);
    RowBlockPtr x = OneRowBlock(-1, bo);
    if (Error e = Place(x, nullptr, bo)) return e;
    if (Redone(*x)) return Settle(x, true);
    const int64_t xo = OffsetOf(*x);
    bool full;
    {
      auto ed = idx_->Change();
      BlockIndexFields& f = *ed;
      EnsureSub(f);
      f.Min = std::min(f.Min, t_);
      f.Max = std::max(f.Max, t_);
      s_.Maint().SetS(id_, f, xo);
      BlockSubIndexT& s0 = f.subIndex.front();
      s0.Min = std::min(s0.Min, t_);
      s0.Max = std::max(s0.Max, t_);
      s0.S = xo;
      full = ++s0.Count >= IndexBlockSize;
      f.Count += 1;
    }
    if (full) SplitSub(0);
    s_.FirstBlocks().Forget(id_);
    s_.Directory().Add(id_, t_, xo);
    s_.RowBlocks().Give(std::move(x));
    return InsertResult{b, 0};
  }

  BlocksT& s_;
  const int64_t id_;
  const RowT row_;
  const int64_t t_;
  const Deadline& ctx_;
  InsertHints* const hints_;
  const int64_t ds_, bs_;
  BlockIndexPtr idx_;
  RowBlockPtr wb_;
  const RowBlockT* held_ = nullptr;
  // The bytes of the block at wholeAt_, read whole: one buffer per thread,
  // as inserts never nest.
  std::span<uint8_t> Whole() const {
    thread_local std::vector<uint8_t> buf;
    if (buf.size() < static_cast<size_t>(bs_)) buf.resize(static_cast<size_t>(bs_));
    return buf;
  }
  int64_t wholeAt_ = -1;
  int64_t reserved_ = -1;  // allocated for a new block, not yet written
  bool again_ = false;     // the allocation changed the chain: look again
};

}  // namespace

size_t InsertHints::SlotOf(int64_t id) {
  static_assert(kSlots == 64);
  return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 58);
}

std::optional<int64_t> InsertHints::Get(int64_t id) const {
  std::lock_guard lk(mu_);
  const Slot& s = slots_[SlotOf(id)];
  if (s.off > 0 && s.id == id) return s.off;
  return std::nullopt;
}

void InsertHints::Put(int64_t id, int64_t off) {
  std::lock_guard lk(mu_);
  slots_[SlotOf(id)] = Slot{id, off};
}

Result<InsertResult> InsertOutOfOrder(BlocksT& s, const RowBlockPtr& from, int64_t id, const RowT& row,
                                      const Deadline& ctx, InsertHints* hints) {
  Inserter ins(s, id, row, ctx, hints);
  ins.HoldsFileLock();
  return ins.Run(from);
}

namespace {

// The rows from the front of `rows` that block off, where the row before
// them went, takes the way single inserts would put them there: rows in
// its span (a row of the same time takes the new value and quality) and,
// while it has room, rows in the gap before its next block. A block that is
// the first, the write block, or whose header and rows disagree takes none,
// nor does it take a row that would split it: those go the single way.
// Returns how many it took (their rows new to the series in added, the
// block in into), or the error of saving them, with the block as it was.
// When the first row belongs to the next block or further on, onward is
// the next block's offset.
Result<size_t> IntoSameBlock(BlocksT& s, int64_t off, int64_t id, std::span<const RowT> rows, const Deadline& ctx,
                             const RowBlockT* held, int64_t& added, RowBlockPtr& into, int64_t& onward) {
  Result<BlockHeaderView> h = s.PeekHeader(off, id, held);
  if (!h || h->Id != id || h->Delete != 0 || h->Class != 0 || h->NextBlock == -1 || h->PreviewBlock == -1 ||
      h->Min > h->Max || rows.front().Time < h->Min)
    return size_t{0};
  // The next block's oldest time bounds the gap rows; read only when a row
  // is past this block's span, and a next block the single insert would
  // refuse (or a search out of time) lets no row into the gap. Read before
  // the block's lock is taken: the cache's locks come before a block's.
  std::optional<int64_t> nextMin;
  for (const RowT& r : rows) {
    if (r.Time <= h->Max) continue;
    nextMin = kMinTime;
    if (ctx.Done()) break;
    Result<BlockHeaderView> n = s.PeekHeader(h->NextBlock, id, held);
    if (n && n->Id == id && n->Delete == 0 && n->Class == 0) nextMin = n->Min;
    break;
  }
  auto gapEnd = [&]() -> int64_t { return nextMin.value_or(kMinTime); };

  Result<RowBlockPtr> got = s.GetBlockInfoByOffset(off, id);
  if (!got) return size_t{0};
  const RowBlockPtr& b = *got;
  if (s.GetBlockData(b)) return size_t{0};
  if (CacheHit hit = s.Cache().Get(off); hit && hit.block != b) return size_t{0};

  // The block as it was, should its save fail.
  thread_local std::vector<RowT> before;
  size_t m = 0;
  int64_t n0 = 0, max0 = 0;
  {
    BlockGuard g(*b);
    const int64_t n = RowsInUse(*b);
    const int64_t cap = static_cast<int64_t>(b->Rows.size());
    RowT* r = b->Rows.data();
    if (b->Id != id || b->Delete != 0 || b->NextBlock == -1 || b->PreviewBlock == -1 || n == 0 || n != b->Offset ||
        r[0].Time != b->Min || r[n - 1].Time != b->Max)
      return size_t{0};
    n0 = n;
    max0 = b->Max;
    // What the single inserts would do, row after row: a same-time row
    // takes its place, a new one needs room.
    int64_t adds = 0, j = 0;
    for (; m < rows.size(); ++m) {
      const int64_t t = rows[m].Time;
      if (m > 0 && t <= rows[m - 1].Time) break;
      j = FirstNotEarlier(r + j, n - j, t) + j;
      if (j < n && r[j].Time == t) continue;
      if (t > max0 && t >= gapEnd()) break;
      if (n + adds >= cap) break;
      ++adds;
    }
    if (m == 0) {
      const int64_t t = rows.front().Time;
      if (t > max0 && nextMin && *nextMin != kMinTime && t >= *nextMin) onward = b->NextBlock;
      return size_t{0};
    }
    before.assign(r, r + n);
    // Merged from the back: the new rows between the old ones, the
    // same-time rows into theirs.
    int64_t w = n + adds, i = n - 1, k = static_cast<int64_t>(m) - 1;
    while (k >= 0) {
      const RowT& x = rows[static_cast<size_t>(k)];
      if (i >= 0 && r[i].Time > x.Time) {
        r[--w] = r[i--];
      } else if (i >= 0 && r[i].Time == x.Time) {
        r[i].Val = x.Val;
        r[i].Q = x.Q;
        r[--w] = r[i--];
        --k;
      } else {
        r[--w] = x;
        --k;
      }
    }
    b->Offset = n + adds;
    b->Max = r[n + adds - 1].Time;
    added = adds;
  }
  IndexItemT item;
  {
    BlockReadGuard g(*b);
    item = MakeIndexItem(*b);
  }
  Error e;
  if (CacheHit hit = s.Cache().Get(off); hit && hit.holder->SetUpdate(b)) {
    s.IndexCache().Refresh(off, item);
  } else {
    e = s.UpdateBlock(b);
  }
  if (e) {
    BlockGuard g(*b);
    std::copy(before.begin(), before.end(), b->Rows.begin());
    b->Offset = n0;
    b->Max = max0;
    added = 0;
    return e;
  }
  if (item.Max > max0) {
    // Rows into the gap after the block: where it ends a sub-index, so do
    // they.
    if (BlockIndexPtr idx = s.Index().Load(id)) {
      auto ed = idx->Change();
      WidenAt(*ed, off, item.Min, item.Max);
    }
  }
  into = b;
  return m;
}

}  // namespace

RunInsertResult InsertRunOutOfOrder(BlocksT& s, const RowBlockPtr& from, int64_t id, std::span<const RowT> rows,
                                    const Deadline& ctx, InsertHints* hints) {
  RunInsertResult out;
  const RowBlockT* held = from && HeldExclusively(*from) ? from.get() : nullptr;
  int64_t last = -1;  // the block the row before went into
  while (out.placed < rows.size()) {
    const std::span<const RowT> rest = rows.subspan(out.placed);
    // The block the row before went into, else the one after it when the
    // row is past it (a walk of one step).
    bool took = false;
    for (int hop = 0; hop < 2 && last > 0 && !took; ++hop) {
      int64_t added = 0, onward = -1;
      RowBlockPtr into;
      Result<size_t> n = IntoSameBlock(s, last, id, rest, ctx, held, added, into, onward);
      if (!n) {
        out.err = n.error();
        return out;
      }
      if (*n > 0) {
        out.placed += *n;
        out.added += added;
        out.block = std::move(into);
        if (hints) hints->Put(id, last);
        took = true;
      } else {
        last = onward;
      }
    }
    if (took) continue;
    Result<InsertResult> one = InsertOutOfOrder(s, from, id, rest.front(), ctx, hints);
    if (!one) {
      out.err = one.error();
      return out;
    }
    out.placed += 1;
    if (one->mode == 0) out.added += 1;
    out.block = one->block;
    last = out.block ? OffsetOf(*out.block) : -1;
  }
  return out;
}

}  // namespace vel::engine
