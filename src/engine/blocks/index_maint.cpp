#include "engine/blocks/index_maint.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/file/info_block.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;

namespace {

// A neighbour's header, read ahead of the index's lock; its error counts
// only where the neighbour is needed. No neighbour (-1) reads as an empty
// header.
struct Side {
  int64_t off = -1;
  Result<BlockHeaderView> h = BlockHeaderView{};
};

Side ReadSide(const BlockHeaderFn& fn, int64_t off, int64_t id, const RowBlockT* held) {
  Side s;
  s.off = off;
  if (off != -1) s.h = ReadHeader(fn, off, id, held);
  return s;
}

// Counts come from the index file and block headers: sums saturate rather
// than overflow.
inline int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxTime : kMinTime;
  return r;
}
inline int64_t Sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxTime : kMinTime;
  return r;
}

// Time span of a block: a blob block spans its value's time alone.
inline int64_t SpanMax(const BlockHeaderView& h) { return h.Class == ClassBlob ? h.Min : h.Max; }

// A rows block that starts or ends a sub-index is that sub-index's,
// whatever its bounds say: its neighbour inside the run gives the new
// bound, so a bound left stale before does not outlive the block. One that
// was a sub-index's only block takes that sub-index with it. `counted` is
// set once a sub-index has given up the block's count.
Error LeaveRowsRuns(BlockIndexFields& f, int64_t off, int64_t blocks, const Side& nx, const Side& pv,
                    bool& counted) {
  for (size_t i = 0; i < f.subIndex.size();) {
    BlockSubIndexT& s = f.subIndex[i];
    if (s.S != off && s.E != off) {
      ++i;
      continue;
    }
    const bool first = !counted;
    counted = true;
    if (s.S == off && s.E == off) {
      if (f.subIndex.size() > 1) {
        f.subIndex.erase(f.subIndex.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      s = BlockSubIndexT{Sub(f.Count, blocks), f.S, f.E, f.Min, f.Max};
      ++i;
      continue;
    }
    if (s.S == off) {
      if (!nx.h) return nx.h.error();
      s.S = nx.off;
      s.Min = nx.h->Offset > 0 ? nx.h->Min : kMaxTime;
      if (nx.h->Offset == 0 && s.E == nx.off) s.Max = kMinTime;  // the empty write block alone
    } else {
      if (!pv.h) return pv.h.error();
      s.E = pv.off;
      s.Max = pv.h->Offset > 0 ? pv.h->Max : kMinTime;
    }
    if (first) s.Count = std::max<int64_t>(Sub(s.Count, blocks), 1);
    ++i;
  }
  return {};
}

}  // namespace

IndexMaint::IndexMaint(Deps deps) : d_(std::move(deps)) {}

Error IndexMaint::RecordSystem(int64_t off) const {
  if (d_.system.fs == nullptr || d_.system.recorded == nullptr || *d_.system.recorded == off) return {};
  return UpdateSystemSeriesOffset(*d_.system.fs, off, *d_.system.recorded);
}

void IndexMaint::SetS(int64_t id, BlockIndexFields& f, int64_t s) const {
  f.S = s;
  if (id != SeriesInfoId) return;
  if (Error e = RecordSystem(s)) VLOG_ERROR(e.Text());
}

void IndexMaint::SetS(BlockIndexT& idx, int64_t s) const {
  auto ed = idx.Change();
  SetS(idx.Id(), *ed, s);
}

void IndexMaint::AddNewIndex(const RowBlockT& block) const {
  const int64_t id = block.Id;
  const int64_t off = block.BlockOffset;
  int64_t lo = 0, hi = 0, rows = 0;
  if (block.Class == ClassRows) {
    lo = block.Min;
    hi = block.Max;
    rows = block.Offset;
  } else if (block.Class == ClassBlob) {
    lo = hi = block.Min;
  }
  if (BlockIndexPtr idx = d_.map->Load(id)) {
    bool head = false;
    {
      auto ed = idx->Change();
      BlockIndexFields& f = *ed;
      head = f.E == -1;
      addToIndex(id, f, off, lo, hi, rows);
    }
    if (head) Persist(id);
    return;
  }
  BlockIndexFields f;
  f.Count = 1;
  f.RowCount = rows;
  f.E = off;
  f.Min = block.Min;
  f.Max = block.Max;
  f.subIndex.push_back(BlockSubIndexT{1, off, off, block.Min, block.Max});
  SetS(id, f, off);  // the system series' first block reaches the info block at once
  auto idx = std::make_shared<BlockIndexT>(id, std::move(f));
  idx->SetLinkSeries(d_.seriesOf ? d_.seriesOf(id) : nullptr);
  const bool first = d_.map->Len() == 0 && !d_.map->Load(SeriesInfoId);
  d_.map->Store(id, idx);
  // The first index of a base is saved whole: blocks without any index
  // make the next open refuse the base.
  if (!first) {
    Persist(id);
  } else if (Error e = d_.map->Save()) {
    VLOG_ERROR("block index save:", e.Text());
    d_.map->DebounceSave();
  }
}

void IndexMaint::addToIndex(int64_t id, BlockIndexFields& f, int64_t off, int64_t lo, int64_t hi,
                            int64_t rows) const {
  if (f.S == -1) SetS(id, f, off);
  f.E = off;
  if (!f.subIndex.empty() && f.subIndex.back().Count < IndexBlockSize) {
    BlockSubIndexT& s = f.subIndex.back();
    if (s.S == -1) s.S = off;
    s.E = off;
    s.Count = Add(s.Count, 1);
  } else {
    f.subIndex.push_back(BlockSubIndexT{1, off, off, lo, hi});
  }
  f.Count = Add(f.Count, 1);
  f.RowCount = Add(f.RowCount, rows);
}

void IndexMaint::Persist(int64_t id) const {
  // A chain that starts after the last save would otherwise lose its index
  // in a kill, and its blocks with it.
  if (Error e = d_.map->SaveNew(id)) {
    VLOG_ERROR("block index save:", e.Text());
    // Saved soon, and before any block holding its rows reaches the file.
    d_.map->MarkUnsaved(id);
    d_.map->DebounceSave();
  }
}

void IndexMaint::MoveHead(int64_t id, int64_t from, int64_t to) const {
  BlockIndexPtr idx = d_.map->Load(id);
  if (!idx) return;
  {
    auto ed = idx->Change();
    BlockIndexFields& f = *ed;
    if (f.S == from) SetS(id, f, to);
    if (f.E == from) f.E = to;
    for (BlockSubIndexT& s : f.subIndex) {
      if (s.S == from) s.S = to;
      if (s.E == from) s.E = to;
    }
  }
  Persist(id);
}

bool IndexMaint::StartsChain(int64_t id) const {
  BlockIndexPtr idx = d_.map->Load(id);
  return !idx || idx->GetE() == -1;
}

Error IndexMaint::DelIndex(const RowBlockT& block, bool force, const RowBlockT* held) const {
  const int64_t id = block.Id;
  const int64_t off = block.BlockOffset;
  const bool blob = block.Class == ClassBlob;
  int64_t blocks = 1;
  int64_t rows = block.Offset;
  int64_t lo = block.Min;
  int64_t hi = block.Max;
  int64_t next = block.NextBlock;
  int64_t prev = block.PreviewBlock;
  if (blob) {
    blocks = BlobChunkCount(BlobStoredLength(block.Offset), ChunkCapacity(std::max<int64_t>(d_.dataSize, 1)));
    rows = 1;
    hi = lo;
    if (blocks > 1) next = block.Max;
    if (BlobChunkNumber(block.Offset) > 1) {
      // A later chunk: the value's neighbours are those of its chunk 1.
      Result<BlockHeaderView> c1 = ReadHeader(d_.header, block.Max, id, held);
      if (!c1.ok()) return c1.error();
      prev = c1->PreviewBlock;
      next = c1->Max;
    }
  }
  BlockIndexPtr idx = d_.map->Load(id);
  if (!idx) return errs::IndexNotFound;
  const Side nx = ReadSide(d_.header, next, id, held);
  const Side pv = ReadSide(d_.header, prev, id, held);
  {
    auto ed = idx->Change();
    BlockIndexFields& f = *ed;
    const bool lastData = blob ? f.Min == f.Max : f.S == f.E;
    // Refused before anything changes, RowCount included.
    if (lastData && !force) return errs::IndexDelSingleBlock;
    f.RowCount = Sub(f.RowCount, rows);
    if (lastData) {
      if (!blob && d_.dropWriteBlock)
        IgnoreError(d_.dropWriteBlock(id), "its only error: the series has no write block to drop");
      f.Max = kMinTime;
      f.Min = kMaxTime;
      SetS(id, f, -1);
      f.E = -1;
      f.Count = Sub(f.Count, blocks);
      f.subIndex.assign(1, BlockSubIndexT{f.Count, -1, -1, kMaxTime, kMinTime});
      return {};
    }
    if (f.S == off) {
      f.S = next;
      if (next != -1) {
        if (!nx.h) return nx.h.error();
        f.Min = nx.h->Min;
      }
      if (id == SeriesInfoId) {
        if (Error e = RecordSystem(next == -1 ? 0 : next)) return e;
      }
    }
    if (f.E == off) {
      f.E = prev;
      if (prev == -1) {
        f.Max = kMinTime;
      } else {
        if (!pv.h) return pv.h.error();
        if (pv.h->PreviewBlock == -1) f.Min = pv.h->Min;
        f.Max = SpanMax(*pv.h);
      }
    } else if (blob && f.Max == lo) {
      // The newest value, while E names the empty write block after it.
      if (prev == -1) {
        f.Max = kMinTime;
      } else {
        if (!pv.h) return pv.h.error();
        f.Max = SpanMax(*pv.h);
      }
    }
    bool counted = false;
    if (!blob) {
      if (Error e = LeaveRowsRuns(f, off, blocks, nx, pv, counted)) return e;
    }
    // Links to the block are mended in every sub-index that reaches its
    // span; its blocks are taken off the first that holds the span only, so
    // a span on a boundary two sub-indexes share is not counted twice.
    for (size_t i = 0; i < f.subIndex.size(); ++i) {
      BlockSubIndexT& s = f.subIndex[i];
      if (s.Max < lo) continue;
      if (s.S == off) s.S = next;
      if (s.E == off) s.E = prev;
      if (counted || !(s.Min <= lo && hi <= s.Max)) continue;
      counted = true;
      if (s.Min == lo) {
        if (next == -1) {
          s.Min = kMaxTime;
        } else {
          if (!nx.h) return nx.h.error();
          s.Min = nx.h->Min;
        }
      }
      if (s.Max == hi) {
        if (prev == -1) {
          s.Max = kMinTime;
        } else {
          if (!pv.h) return pv.h.error();
          s.Max = SpanMax(*pv.h);
        }
      }
      s.Count = Sub(s.Count, blocks);
      if (!blob) {
        // A rows block that neither starts nor ends the run leaves both
        // behind: the run stays, whatever a count from an older file says.
        s.Count = std::max<int64_t>(s.Count, s.S == s.E ? 1 : 2);
        break;
      }
      if (s.Count <= 0) {
        s.Count = 0;
        if (f.subIndex.size() > 1) f.subIndex.erase(f.subIndex.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    f.Count = Sub(f.Count, blocks);
    if (f.Count > 0) return {};
    if (id == SeriesInfoId) {
      if (Error e = d_.map->Delete(id)) VLOG_ERROR(e.Text());
      if (Error e = RecordSystem(0)) return e;
    }
  }
  // A count below the chain's length (left by a power loss) reaches 0
  // more than once: the write block is gone after the first.
  if (d_.dropWriteBlock) IgnoreError(d_.dropWriteBlock(id), "its only error: the series has no write block to drop");
  return {};
}

Error IndexMaint::UpdateBlobIndex(const RowBlockT& block, int64_t blocks, int64_t values,
                                  const RowBlockT* held) const {
  if (block.Class != ClassBlob) return errs::DataClassMissMatch;
  const int64_t id = block.Id;
  BlockIndexPtr idx = d_.map->Load(id);
  if (!idx) return errs::DataInvalidTimeBlockId;
  const int64_t t = block.Min;
  const int64_t off = block.BlockOffset;
  std::optional<std::pair<size_t, BlockSubIndexT>> split;
  {
    auto ed = idx->Change();
    BlockIndexFields& f = *ed;
    const int64_t m = f.Min;
    const int64_t M = f.Max;
    if (t > M) {
      f.Max = t;
      f.E = off;
    }
    if (t < m) {
      f.Min = t;
      SetS(id, f, off);
    }
    f.RowCount = Add(f.RowCount, values);
    f.Count = Add(f.Count, blocks);
    std::vector<BlockSubIndexT>& sub = f.subIndex;
    const BlockSubIndexT fresh{blocks, off, off, t, t};
    // The first value of a series is both the oldest and the newest: it is
    // placed once, as the oldest.
    if (t < m) {
      if (sub.empty()) {
        sub.push_back(fresh);
      } else if (sub.front().Count < IndexBlockSize) {
        BlockSubIndexT& s = sub.front();
        s.Count = Add(s.Count, blocks);
        s.Min = t;
        s.S = off;
        if (s.Max < t) {
          s.Max = t;
          s.E = off;
        }
      } else {
        sub.insert(sub.begin(), fresh);
      }
    } else if (t > M) {
      if (sub.empty() || sub.back().Count > IndexBlockSize) {
        sub.push_back(fresh);
      } else {
        BlockSubIndexT& s = sub.back();
        s.Count = Add(s.Count, blocks);
        s.Max = t;
        if (t < s.Min) {
          s.Min = t;
          s.S = off;
        }
        s.E = off;
      }
    } else {
      for (size_t i = 0; i < sub.size(); ++i) {
        BlockSubIndexT& s = sub[i];
        if (t == s.Min || t == s.Max) break;
        if (s.Min < t && t < s.Max) {
          s.Count = Add(s.Count, blocks);
          if (s.Count >= IndexBlockSize) split.emplace(i, s);
          break;
        }
        if (i + 1 < sub.size() && s.Max < t && t < sub[i + 1].Min) {
          BlockSubIndexT& n = sub[i + 1];
          if (s.Count < IndexBlockSize) {
            s.Count = Add(s.Count, blocks);
            s.Max = t;
            s.E = off;
          } else if (n.Count < IndexBlockSize) {
            n.Count = Add(n.Count, blocks);
            n.Min = t;
            n.S = off;
          } else {
            sub.insert(sub.begin() + static_cast<std::ptrdiff_t>(i) + 1, fresh);
          }
          break;
        }
      }
    }
  }
  if (split) return Split(*idx, split->first, split->second, held);
  return {};
}

int64_t IndexMaint::DropFirst(BlockIndexT& idx, int64_t rows, int64_t blocks, int64_t next, int64_t nextMin) const {
  auto ed = idx.Change();
  BlockIndexFields& f = *ed;
  f.RowCount = Sub(f.RowCount, rows);
  const int64_t dropped = f.S;
  SetS(idx.Id(), f, next);
  f.Min = nextMin;
  if (!f.subIndex.empty()) {
    BlockSubIndexT& s = f.subIndex.front();
    // A first sub-index whose run ended with the dropped block goes; kept
    // it would span from the next block back to the dropped one. A run may
    // end at any chunk of a value of several: one holding no more blocks
    // than the value goes too. Any other run goes on, whatever its count
    // says, so that the first run always starts at the first block.
    const bool ended = s.E == dropped || (blocks > 1 && s.Count <= blocks);
    if (ended && f.subIndex.size() > 1) {
      f.subIndex.erase(f.subIndex.begin());
    } else {
      s.S = next;
      s.Min = nextMin;
      s.Count = std::max<int64_t>(Sub(s.Count, blocks), ended ? 0 : 1);
    }
  }
  f.Count = Sub(f.Count, blocks);
  return f.Count;
}

Result<BlockHeaderView> IndexMaint::ChainBlock(int64_t off, int64_t id, const RowBlockT* held) const {
  Result<BlockHeaderView> h = d_.peek ? d_.peek(off, id, held) : ReadHeader(d_.header, off, id, held);
  if (!h.ok()) return h;
  if (h->Id != id || h->Delete != 0) return BaseBlockDataCorrupt;
  return h;
}

Error IndexMaint::ReCalcSubIndex(BlockIndexT& idx, size_t p, const RowBlockT* held) const {
  const std::optional<BlockSubIndexT> s = idx.Read([p](const BlockIndexFields& f) -> std::optional<BlockSubIndexT> {
    if (p >= f.subIndex.size()) return std::nullopt;
    return f.subIndex[p];
  });
  if (!s) return {};
  return Split(idx, p, *s, held);
}

Error IndexMaint::Split(BlockIndexT& idx, size_t p, const BlockSubIndexT& s, const RowBlockT* held) const {
  const int64_t half = s.Count / 2;
  if (half < 1 || s.S == -1) return {};
  const int64_t id = idx.Id();
  // Headers are read without the index's lock; the result is applied only
  // to the sub-index as it was read.
  int64_t last = s.S;
  Result<BlockHeaderView> h = ChainBlock(last, id, held);
  if (!h.ok()) return h.error();
  for (int64_t i = 1; i < half; ++i) {
    const int64_t next = MakeIndexItem(*h).NextBlock;
    if (last == s.E || next == -1) return {};
    last = next;
    h = ChainBlock(last, id, held);
    if (!h.ok()) return h.error();
  }
  const int64_t after = MakeIndexItem(*h).NextBlock;
  if (last == s.E || after == -1) return {};
  const int64_t firstMax = SpanMax(*h);
  Result<BlockHeaderView> a = ChainBlock(after, id, held);
  if (!a.ok()) return a.error();
  const BlockSubIndexT lower{half, s.S, last, s.Min, firstMax};
  const BlockSubIndexT upper{Sub(s.Count, half), after, s.E, a->Min, s.Max};
  auto ed = idx.Change();
  std::vector<BlockSubIndexT>& sub = ed->subIndex;
  if (p < sub.size() && sub[p] == s) {
    sub[p] = lower;
    sub.insert(sub.begin() + static_cast<std::ptrdiff_t>(p) + 1, upper);
  }
  return {};
}

}  // namespace vel::engine
