#include "engine/reads/read_start.h"

#include <optional>

#include "common/errors.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"

namespace vel::engine {

namespace {

// A block a walk may start at: a live rows block of the series with rows,
// not the last of its chain.
bool Startable(const BlockHeaderView& h, int64_t id) {
  return h.Id == id && h.Delete == 0 && h.Class == ClassRows && h.NextBlock != -1 && h.Offset > 0 &&
         h.Min <= h.Max;
}

// The directory's block for t when its header confirms it starts before t;
// stale entries found are dropped or corrected.
std::optional<BlockHeaderView> Listed(BlocksT& blocks, int64_t id, int64_t t, int64_t low) {
  ChainDirectory& d = blocks.Directory();
  for (int tries = 0; tries < 4; ++tries) {
    const std::optional<ChainDirectory::Entry> e = d.Floor(id, t - 1);
    if (!e || e->min < low || e->min >= t) return std::nullopt;
    Result<BlockHeaderView> h = blocks.PeekHeader(e->off, id);
    if (!h || !Startable(*h, id)) {
      d.Drop(id, e->min, e->off);
      continue;
    }
    if (h->Min == e->min) return *h;
    d.Drop(id, e->min, e->off);
    d.Add(id, h->Min, e->off);
  }
  return std::nullopt;
}

// Where sub-indexes meet, a bound left by deleted rows can name a start
// past a block put in before it that holds rows at or after t: the start
// moves back over such blocks (and empty ones between), so that no row at
// or after t lies before it.
Result<int64_t> BackOver(BlocksT& blocks, int64_t id, int64_t t, int64_t off, int64_t bound, const Deadline& ctx) {
  Result<BlockHeaderView> h = blocks.PeekHeader(off, id);
  if (!h || h->Id != id || h->Class != ClassRows) return off;
  int64_t prev = h->PreviewBlock;
  for (int64_t steps = 0; prev > 0; ++steps) {
    if (ctx.Done()) return errs::DataTimeout;
    if (steps > bound) return errs::BaseBlockDataCorrupt;
    Result<BlockHeaderView> p = blocks.PeekHeader(prev, id);
    if (!p || p->Id != id || p->Delete != 0 || p->Class != ClassRows) return off;
    if (p->Offset > 0 && p->Max < t) return off;
    if (p->Offset > 0) off = prev;
    prev = p->PreviewBlock;
  }
  return off;
}

// A start, and whether its header showed rows older than t: nothing at or
// after t can lie before such a block, as the chain is in time order.
struct Ahead {
  int64_t off = -1;
  bool older = false;
};

Result<Ahead> StartAhead(BlocksT& blocks, int64_t id, int64_t t, const Deadline& ctx);

}  // namespace

Result<int64_t> ReadStart(BlocksT& blocks, int64_t id, int64_t t, const Deadline& ctx) {
  Result<Ahead> a = StartAhead(blocks, id, t, ctx);
  if (!a) return a.error();
  if (a->older || t == kMinTime) return a->off;
  const BlockIndexPtr idx = blocks.Index().Load(id);
  if (!idx) return a->off;
  return BackOver(blocks, id, t, a->off, idx->GetCount() + 1, ctx);
}

namespace {

Result<Ahead> StartAhead(BlocksT& blocks, int64_t id, int64_t t, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks.Index().Load(id);
  const RowBlockPtr wb = blocks.WriteBlocks().Load(id);
  Result<BlockSearch::Start> plan = blocks.IndexWalkStart(id, t);
  if (!idx || !wb || ViewHeader(*wb).Class != ClassRows || !plan || !plan->walk || t == kMinTime) {
    Result<int64_t> off = blocks.GetIndexBlockByTime(id, t, ctx);
    if (!off) return off.error();
    return Ahead{*off, false};
  }
  BlockHeaderView h;
  if (std::optional<BlockHeaderView> l = Listed(blocks, id, t, plan->low)) {
    h = *l;
  } else {
    // A start at t or after it (an index bound left behind by deleted
    // rows) is the search's own answer.
    Result<BlockHeaderView> first = blocks.PeekHeader(plan->off, id);
    if (!first || !Startable(*first, id) || first->Min >= t) return Ahead{plan->off, false};
    h = *first;
    blocks.Directory().Add(id, h.Min, h.BlockOffset);
  }
  const int64_t bound = idx->GetCount() + 1;
  for (int64_t steps = 0;; ++steps) {
    if (ctx.Done()) return errs::DataTimeout;
    if (steps > bound) return errs::BaseBlockDataCorrupt;
    Result<BlockHeaderView> n = blocks.PeekHeader(h.NextBlock, id);
    if (!n) return n.error();
    if (n->Id != id || n->Delete != 0 || n->Class != ClassRows) return errs::BaseBlockDataCorrupt;
    if (!Startable(*n, id) || n->Min >= t) return Ahead{h.BlockOffset, true};
    blocks.Directory().Add(id, n->Min, n->BlockOffset);
    h = *n;
  }
}

}  // namespace

}  // namespace vel::engine
