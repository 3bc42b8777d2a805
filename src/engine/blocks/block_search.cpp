#include "engine/blocks/block_search.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "common/errors.h"
#include "common/logger.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;
using errs::DataInvalidTimeBlockId;
using errs::DataTimeout;

namespace {

inline void CopyHeader(const RowBlockT& b, BlockHeaderView& h) {
  h.Id = b.Id;
  h.BlockOffset = b.BlockOffset;
  h.NextBlock = b.NextBlock;
  h.PreviewBlock = b.PreviewBlock;
  h.Min = b.Min;
  h.Max = b.Max;
  h.Offset = b.Offset;
  h.Delete = b.Delete;
  h.Class = b.Class;
}

inline IndexItemT ItemOf(int64_t id, int64_t off, int64_t next, int64_t min, int64_t max, uint8_t cls) {
  if (cls == ClassBlob) return IndexItemT{id, off, next == -1 ? -1 : max, min, min};
  return IndexItemT{id, off, next, min, max};
}

// What the sub-indexes say about t, decided under the index's lock.
struct Plan {
  enum Kind : uint8_t { Result, AtMax, Walk } kind;
  int64_t off;             // the result, the sub-index's E, or the walk's start
  int64_t low = kMinTime;  // of a walk: not below its start block's Min
};

// The Part's rule for sub-index i, in its order of tests; nullopt when i
// does not take t.
// A sub-index spanning nothing takes no time: one left by an older upkeep
// over removed blocks may name a freed block. The gap before a sub-index
// is then the one after the last sub-index before it that spans rows.
inline std::optional<Plan> Classify(std::span<const BlockSubIndexT> sub, size_t i, int64_t t) {
  const BlockSubIndexT& s = sub[i];
  if (s.Min > s.Max) return std::nullopt;
  if (t == s.Min) return Plan{Plan::Result, s.S};
  if (t == s.Max) return Plan{Plan::AtMax, s.E};
  if (s.Min < t && t < s.Max) return Plan{Plan::Walk, s.S, s.Min};
  size_t p = i;
  while (p > 0 && sub[p - 1].Min > sub[p - 1].Max) --p;
  if (p > 0 && sub[p - 1].Max < t && t < s.Min) return Plan{Plan::Walk, sub[p - 1].E, sub[p - 1].Max};
  return std::nullopt;
}

// The first sub-index that takes t, as a scan in list order finds it. The
// first `ordered` entries are strictly ordered, so there the only candidate
// is the first whose Max is not below t: every earlier one lies wholly below
// t, and when that candidate is the first entry and t is below its Min, no
// later ordered entry can take t either.
inline std::optional<Plan> FindSub(std::span<const BlockSubIndexT> sub, size_t ordered, int64_t t) {
  size_t from = 0;
  if (ordered > 0) {
    const auto it = std::partition_point(sub.begin(), sub.begin() + static_cast<std::ptrdiff_t>(ordered),
                                         [t](const BlockSubIndexT& s) { return s.Max < t; });
    const auto i = static_cast<size_t>(it - sub.begin());
    if (i < ordered) {
      if (auto p = Classify(sub, i, t)) return p;
    }
    from = ordered;
  }
  for (size_t i = from; i < sub.size(); ++i) {
    if (auto p = Classify(sub, i, t)) return p;
  }
  return std::nullopt;
}

inline Plan MakePlan(const BlockIndexFields& f, size_t ordered, int64_t t) {
  if (t < f.Min) return Plan{Plan::Result, f.S};
  if (t > f.Max) return Plan{Plan::Result, f.E};
  if (auto p = FindSub(f.subIndex, ordered, t)) return *p;
  // Inside the index's span but taken by no sub-index (sub-indexes missing
  // or drifted): start low enough that the walk cannot pass the block.
  for (size_t i = f.subIndex.size(); i-- > 0;) {
    const BlockSubIndexT& s = f.subIndex[i];
    if (s.Min <= s.Max && s.Max < t && s.E != -1) return Plan{Plan::Walk, s.E, s.Max};
  }
  return Plan{Plan::Walk, f.S, f.Min};
}

}  // namespace

BlockHeaderView ViewHeader(const RowBlockT& b, const RowBlockT* held) {
  BlockHeaderView h;
  if (&b == held) {
    CopyHeader(b, h);
  } else {
    SharedLockGuard lk(b.Mu);
    CopyHeader(b, h);
  }
  return h;
}

IndexItemT MakeIndexItem(const BlockHeaderView& h) {
  return ItemOf(h.Id, h.BlockOffset, h.NextBlock, h.Min, h.Max, h.Class);
}

IndexItemT MakeIndexItem(const RowBlockT& b) {
  return ItemOf(b.Id, b.BlockOffset, b.NextBlock, b.Min, b.Max, b.Class);
}

Result<BlockHeaderView> ReadHeader(const BlockHeaderFn& fn, int64_t off, int64_t id, const RowBlockT* held) {
  Result<RowBlockPtr> b = fn(off, id);
  if (!b.ok()) return b.error();
  if (!*b) return BaseBlockDataCorrupt;
  BlockHeaderView h = ViewHeader(**b, held);
  h.BlockOffset = off;
  return h;
}

BlockSearch::BlockSearch(BlockHeaderFn header, IndexCacheT* cache, int64_t blockSize)
    : header_(std::move(header)), cache_(cache), blockSize_(blockSize) {}

Result<int64_t> BlockSearch::GetIndexBlockByTime(const BlockIndexT* idx, int64_t t, const Deadline& ctx,
                                                 const RowBlockT* held) const {
  if (idx == nullptr) return DataInvalidTimeBlockId;
  const int64_t id = idx->Id();
  int64_t count = 0;
  const Plan plan = idx->ReadOrdered([&](const BlockIndexFields& f, size_t ordered) {
    count = f.Count;
    return MakePlan(f, ordered, t);
  });
  switch (plan.kind) {
    case Plan::Result:
      return plan.off;
    case Plan::AtMax:
      return AtSubMax(id, plan.off, held);
    case Plan::Walk:
      break;
  }
  if (cache_ == nullptr || cache_->SkipUse.load(std::memory_order_relaxed)) return plan.off;
  // Count comes from the index file: kept from overflowing.
  const int64_t bound = count <= 0 ? 1 : count < kMaxTime ? count + 1 : count;
  return Walk(id, t, plan.off, bound, ctx, held);
}

Result<BlockSearch::Start> BlockSearch::WalkStart(const BlockIndexT* idx, int64_t t, const RowBlockT* held) const {
  if (idx == nullptr) return DataInvalidTimeBlockId;
  const Plan plan = idx->ReadOrdered([&](const BlockIndexFields& f, size_t ordered) { return MakePlan(f, ordered, t); });
  if (plan.kind == Plan::AtMax) {
    Result<int64_t> off = AtSubMax(idx->Id(), plan.off, held);
    if (!off) return off.error();
    return Start{*off};
  }
  return Start{plan.off, plan.kind == Plan::Walk, plan.low};
}

Result<BlockHeaderView> BlockSearch::SeriesBlock(int64_t off, int64_t id, const RowBlockT* held) const {
  Result<BlockHeaderView> h = ReadHeader(header_, off, id, held);
  if (!h.ok()) return h;
  if (h->Id != id) {
    VLOG_ERROR(DataInvalidTimeBlockId, "series", id, "block", off, "belongs to series", h->Id);
    return DataInvalidTimeBlockId;
  }
  if (h->Delete != 0) return BaseBlockDataCorrupt;
  return h;
}

// t equals a sub-index's Max: its last block E, unless E is still empty
// (a fresh write block), when the row belongs to the block before it.
Result<int64_t> BlockSearch::AtSubMax(int64_t id, int64_t e, const RowBlockT* held) const {
  Result<BlockHeaderView> h = SeriesBlock(e, id, held);
  if (!h.ok()) return h.error();
  if (h->Offset != 0 || h->PreviewBlock == -1) return e;
  if (h->Class != ClassBlob) return h->PreviewBlock;
  Result<BlockHeaderView> prev = SeriesBlock(h->PreviewBlock, id, held);
  if (!prev.ok()) return prev.error();
  return BlobChunkNumber(prev->Offset) == 1 ? h->PreviewBlock : prev->Max;
}

Result<int64_t> BlockSearch::Walk(int64_t id, int64_t t, int64_t start, int64_t bound, const Deadline& ctx,
                                  const RowBlockT* held) const {
  Result<BlockHeaderView> first = SeriesBlock(start, id, held);
  if (!first.ok()) return first.error();
  int64_t cursor = start;
  int64_t next = MakeIndexItem(*first).NextBlock;
  if (next == -1) return cursor;
  for (int64_t steps = 1;; ++steps) {
    if (ctx.Done()) return DataTimeout;
    if (next <= 0 || next % blockSize_ != 0) return BaseBlockDataCorrupt;
    if (steps > bound) {
      VLOG_ERROR(BaseBlockDataCorrupt, "block chain of series", id, "runs past its block count at", next);
      return BaseBlockDataCorrupt;
    }
    std::optional<IndexItemT> e = cache_->Get(next);
    // An entry that names another block or series is stale: the header decides.
    if (e && (e->Id != id || e->BlockOffset != next)) {
      cache_->Remove(next);
      e.reset();
    }
    if (!e) {
      Result<BlockHeaderView> h = SeriesBlock(next, id, held);
      if (!h.ok()) return h.error();
      e = MakeIndexItem(*h);
      cache_->Put(next, *e);
    }
    if (e->NextBlock == -1) return cursor;
    if (t == e->Min) return next;
    if (t < e->Min) return cursor;
    cursor = next;
    next = e->NextBlock;
  }
}

}  // namespace vel::engine
