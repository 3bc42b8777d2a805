#include "engine/reads/reads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/config.h"
#include "common/engine_timeout.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/blob.h"
#include "engine/file/rows_in_use.h"
#include "engine/series/series.h"

namespace vel::engine {

using errs::BaseBlockDataCorrupt;
using errs::DataIncorrectCP;

namespace {

// Room of a result list that holds no page.
constexpr size_t kSmallRoom = 100;

// Rows in use as a rows block's header gives them.
int64_t HeaderRows(const BlockHeaderView& h, int64_t dataSize) {
  return h.Class == ClassRows ? std::clamp<int64_t>(h.Offset, 0, dataSize) : 0;
}

void Emit(RecList& out, const RowT& r, Decoder conv) {
  RecT& x = out.emplace_back();
  x.Time = r.Time;
  x.Value = conv ? conv(r.Val.data(), r.Val.size()) : Value::Raw(r.Val);
  std::memcpy(x.Q.data(), r.Q.data(), x.Q.size());
}

RecT Record(const RowT& r, Decoder conv) {
  RecT x;
  x.Time = r.Time;
  x.Value = conv ? conv(r.Val.data(), r.Val.size()) : Value::Raw(r.Val);
  std::memcpy(x.Q.data(), r.Q.data(), x.Q.size());
  return x;
}

// The bytes a blob value holds in a page.
int64_t ValueBytes(const Value& v) {
  if (const Bytes* b = v.If<Bytes>()) return static_cast<int64_t>(b->size());
  if (const std::string* s = v.If<std::string>()) return static_cast<int64_t>(s->size());
  return 8;
}

void AddValue(RecList& out, BlobValue&& v) {
  RecT& x = out.emplace_back();
  x.Time = v.Time;
  x.Value = std::move(v.Val);
  x.Q = v.Q;
}

// A block met on a walk must be a live block of the walk's series.
bool OfSeries(const BlockHeaderView& h, int64_t id) { return h.Id == id && h.Delete == 0; }

struct Span {
  int64_t min, max;
  // Narrows [lo, hi] to the span; false when they do not meet.
  bool Clamp(int64_t& lo, int64_t& hi) const {
    if (lo > max || hi < min) return false;
    lo = std::max(lo, min);
    hi = std::min(hi, max);
    return true;
  }
};

// The block that holds a series' newest row or value: blk itself, or when
// blk is the empty block that ends the chain (a fresh write block), the
// block before it, which for a blob is its value's chunk 1.
Result<RowBlockPtr> BackPastEmpty(BlocksT& blocks, RowBlockPtr blk, int64_t id) {
  int64_t prev;
  {
    BlockReadGuard g(*blk);
    const bool empty = blk->Class == ClassRows ? RowsInUse(*blk) == 0 : blk->Class == ClassBlob && blk->Offset == 0;
    if (!empty) return blk;
    prev = blk->PreviewBlock;
  }
  if (prev == -1) return blk;
  Result<RowBlockPtr> pb = blocks.GetBlockFullData(prev, id, BlockAccess::Reader);
  if (!pb) return pb;
  int64_t chunk1 = -1;
  {
    BlockReadGuard g(**pb);
    if ((*pb)->Class == ClassBlob && BlobChunkNumber((*pb)->Offset) > 1) chunk1 = (*pb)->Max;
  }
  if (chunk1 == -1) return pb;
  return blocks.GetBlockFullData(chunk1, id, BlockAccess::Reader);
}

Span SpanOf(const BlockIndexT& idx) {
  return idx.Read([](const BlockIndexFields& f) { return Span{f.Min, f.Max}; });
}

RecordPointerT PointAt(int64_t id, int64_t off, int64_t row, int64_t time) {
  RecordPointerT p;
  p.Id = id;
  p.Offset = off;
  p.RowIndex = row;
  p.Time = time;
  return p;
}

// The points of a read from cp that stopped at stop: toMax from the point to
// the stop, toMin from the stop to the point with its rows reversed into
// ascending order.
void SetEnds(RecWitchCP& out, RecordPointerT cp, RecordPointerT stop, bool up) {
  if (up) {
    out.StartCP = std::move(cp);
    out.EndCP = std::move(stop);
  } else {
    out.StartCP = std::move(stop);
    out.EndCP = std::move(cp);
    std::reverse(out.Recs->begin(), out.Recs->end());
  }
}

RecWitchCP EmptyResult(size_t room = kSmallRoom) {
  RecWitchCP r;
  r.Recs = NewRecs(room);
  return r;
}

}  // namespace

Reads::Reads(ReadSource src) : src_(std::move(src)), blocks_(*src_.blocks) {}

Deadline Reads::ReadContext(const Deadline& caller) const {
  if (!src_.timeout) return caller.Within(EngineTimeout());
  const int64_t ns = src_.timeout();
  return caller.Within(ns > 0 ? std::chrono::nanoseconds(ns) : kDefaultEngineTimeout);
}

Error Reads::failed(const Error& e, const Deadline& ctx) const {
  if (!e.Is(errs::DataTimeout) && !e.Is(ErrDeadlineExceeded) && !e.Is(ErrCanceled)) return e;
  Error c = ctx.Err();
  if (!c) c = e.Is(ErrCanceled) ? Error(ErrCanceled) : Error(ErrDeadlineExceeded);
  VLOG_DEBUG("read: ", c.Text());
  return c;
}

// --- reads from a continuation point ----------------------------------------

Error Reads::GetRangeFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (p.dpi != 0) return GetRangeFromCP_DPI(std::move(cp), p, ctx, out);
  return fromCP(std::move(cp), p, ReadContext(ctx), out);
}

Error Reads::fromCP(RecordPointerT cp, ReadParams p, const Deadline& ctx, RecWitchCP& out) {
  int64_t &min = p.min, &max = p.max, &limit = p.limit;
  const uint8_t direction = p.direction;
  const Decoder conv = p.conv;
  out = RecWitchCP{};
  if (limit < 1) return errs::DataIncorrectLimit;
  const int64_t id = cp.Id;
  if (BlockIndexPtr idx = blocks_.Index().Load(id)) {
    if (!SpanOf(*idx).Clamp(min, max)) {
      out = EmptyResult();
      return {};
    }
  }
  if (direction != toMax && direction != toMin) return errs::DataIncorrectDirection;
  if (Error e = ctx.Err()) return failed(e, ctx);
  const int64_t dataSize = blocks_.GetBlockDataSize();
  if (cp.RowIndex < 0 || cp.RowIndex >= dataSize) return DataIncorrectCP;
  Result<RowBlockPtr> head = blocks_.GetBlockInfoByOffset(cp.Offset, id, BlockAccess::Reader);
  if (!head) return head.error();
  limit = std::min(limit, GetRangeLimitSimple);
  out.Recs = NewRecs(static_cast<size_t>(limit));
  // A point names its series: a block of another series, or one freed and
  // perhaps reused since, is never read as this series' rows.
  const BlockHeaderView fh = ViewHeader(**head);
  if (!OfSeries(fh, id) || fh.Class > ClassBlob) return DataIncorrectCP;
  Result<RowBlockPtr> first = blocks_.GetBlockFullData(cp.Offset, id, BlockAccess::Reader);
  if (!first) {
    out = RecWitchCP{};
    return first.error();
  }
  RowBlockPtr b = *first;
  if (!OfSeries(ViewHeader(*b), id)) return DataIncorrectCP;
  if (fh.Class == ClassBlob) return blobFromCP(std::move(cp), b, p, ctx, out);

  // The row of the point's time, looked for from its row index (from the
  // last row in use when the index lies past them: rows there are stale).
  int64_t i = -1;
  {
    BlockReadGuard g(*b);
    const int64_t n = RowsInUse(*b);
    if (n > 0) {
      int64_t k = std::min(cp.RowIndex, n - 1);
      const int64_t t = b->Rows[static_cast<size_t>(k)].Time;
      if (t < cp.Time) {
        while (k < n && b->Rows[static_cast<size_t>(k)].Time < cp.Time) ++k;
      } else if (t > cp.Time) {
        while (k >= 0 && b->Rows[static_cast<size_t>(k)].Time > cp.Time) --k;
      }
      if (k >= 0 && k < n && b->Rows[static_cast<size_t>(k)].Time == cp.Time) i = k;
    }
  }
  if (i < 0) return DataIncorrectCP;
  cp.RowIndex = i;
  // A page goes on from its point's time: rows an insert or a deletion
  // shifts past the row index before the page is read are never taken.
  if (direction == toMax) min = std::max(min, cp.Time);
  else max = std::min(max, cp.Time);

  const bool up = direction == toMax;
  const int64_t bs = blocks_.GetBlockSize();
  auto validLink = [bs](int64_t off) { return off == -1 || (off > 0 && off % bs == 0); };

  // Positioning: header by header to the first block that holds rows of
  // the range, then to its first row in the range.
  for (;;) {
    if (Error e = ctx.Err()) {
      out = RecWitchCP{};
      return failed(e, ctx);
    }
    const BlockHeaderView h = ViewHeader(*b);
    bool found = false, passed = false;  // passed: the block's rows all lie beyond the range's far end
    if (up ? h.Min > max : h.Max < min) {
      // The range lies behind the walk: toMax keeps the point as both ends.
      if (up) out.StartCP = out.EndCP = cp;
      return {};
    }
    if (up ? h.Max >= min : h.Min <= max) {
      Result<RowBlockPtr> full = blocks_.GetBlockFullData(h.BlockOffset, id, BlockAccess::Reader);
      if (!full) return full.error();
      b = *full;
      BlockReadGuard g(*b);
      const int64_t n = RowsInUse(*b);
      if (n > 0) {
        i = std::clamp<int64_t>(i, 0, n - 1);
        const RowT* rows = b->Rows.data();
        if (up) {
          while (i < n - 1 && rows[i].Time < min) ++i;
          found = rows[i].Time >= min;
        } else {
          while (i > 0 && rows[i].Time > max) --i;
          passed = rows[i].Time < min;
          found = !passed && rows[i].Time <= max;
        }
      }
    }
    if (found) break;
    if (passed) return {};
    const int64_t link = up ? h.NextBlock : h.PreviewBlock;
    if (link == -1) return {};
    Result<RowBlockPtr> nb = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
    if (!nb) return nb.error();
    const BlockHeaderView nh = ViewHeader(**nb);
    if (!OfSeries(nh, id) || nh.Class != ClassRows || (up && !validLink(nh.NextBlock))) return BaseBlockDataCorrupt;
    b = *nb;
    i = up ? 0 : HeaderRows(nh, dataSize) - 1;
  }

  // Reading: block by block, row by row, until the range's far end, the
  // limit or the chain's end.
  RecList& rows = *out.Recs;
  int64_t count = 0, stopOff = 0, stopTime = 0;
  Error err;  // ends the read with the rows so far
  for (;;) {
    if (Error e = ctx.Err()) {
      out = RecWitchCP{};
      return failed(e, ctx);
    }
    bool stop = false;
    int64_t link;
    {
      BlockReadGuard g(*b);
      const int64_t n = RowsInUse(*b);
      if (n == 0) {
        // Emptied since it was positioned on: nothing from here.
        out.StartCP = out.EndCP = cp;
        return {};
      }
      const RowT* r = b->Rows.data();
      i = std::clamp<int64_t>(i, 0, n - 1);
      if (up) {
        for (; i < n; ++i) {
          if (r[i].Time > max) {
            stop = true;
            break;
          }
          if (r[i].Time < min) continue;
          Emit(rows, r[i], conv);
          if (++count == limit) {
            out.HasContinuation = stop = true;
            break;
          }
        }
        if (!stop) i = n - 1;
      } else {
        for (; i >= 0; --i) {
          if (r[i].Time < min) {
            stop = true;
            break;
          }
          if (r[i].Time > max) continue;
          Emit(rows, r[i], conv);
          if (++count == limit) {
            out.HasContinuation = stop = true;
            break;
          }
        }
        if (!stop) i = 0;
      }
      stopOff = b->BlockOffset;
      stopTime = r[i].Time;
      link = up ? b->NextBlock : b->PreviewBlock;
    }
    if (stop || link == -1) break;
    Result<RowBlockPtr> nh = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
    if (!nh) {
      err = nh.error();
      break;
    }
    const BlockHeaderView h = ViewHeader(**nh);
    if (!OfSeries(h, id) || h.Class != ClassRows) {
      err = BaseBlockDataCorrupt;
      break;
    }
    if (HeaderRows(h, dataSize) == 0) break;  // an empty write block ends the chain
    Result<RowBlockPtr> nb = blocks_.GetBlockFullData(link, id, BlockAccess::Reader);
    if (!nb) {
      err = nb.error();
      break;
    }
    bool onward;
    {
      BlockReadGuard g(**nb);
      const int64_t n = RowsInUse(**nb);
      if (n == 0) break;
      // A block reached by a link that a chain operation has just changed
      // may lie elsewhere in the chain: never emitted out of order.
      const RowT* r = (*nb)->Rows.data();
      onward = up ? r[0].Time >= stopTime : r[n - 1].Time <= stopTime;
    }
    if (!onward) {
      err = BaseBlockDataCorrupt;
      break;
    }
    b = *nb;
    i = up ? 0 : kMaxTime;  // clamped to the last row in use
  }

  SetEnds(out, std::move(cp), PointAt(id, stopOff, std::clamp<int64_t>(i, 0, dataSize - 1), stopTime), up);
  return err;
}

Result<RecordPointerT> Reads::firstPoint(int64_t id, int64_t min) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  RecordPointerT p;
  p.Id = id;
  idx->Read([&](const BlockIndexFields& f) {
    p.Offset = f.S;
    p.Time = f.Min;
    if (min > f.Min) {
      for (const BlockSubIndexT& s : f.subIndex) {
        if (s.Min <= min && min <= s.Max) {
          p.Offset = s.S;
          p.Time = s.Min;
          break;
        }
      }
    }
    return 0;
  });
  // The block's own first row, so that a drifted index span never makes
  // the point miss its row.
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(p.Offset, id, BlockAccess::Reader);
  if (!b) return b.error();
  BlockReadGuard g(**b);
  if ((*b)->Class == ClassBlob) p.Time = (*b)->Min;
  else if (RowsInUse(**b) > 0) p.Time = (*b)->Rows[0].Time;
  return p;
}

Result<RecordPointerT> Reads::lastPoint(int64_t id) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(idx->GetE(), id, BlockAccess::Reader);
  if (!b) return b.error();
  Result<RowBlockPtr> newest = BackPastEmpty(blocks_, *b, id);
  if (!newest) return newest.error();
  const RowBlockPtr blk = *newest;
  BlockReadGuard g(*blk);
  RecordPointerT p;
  p.Id = id;
  p.Offset = blk->BlockOffset;
  if (blk->Class == ClassBlob) {
    p.Time = blk->Min;
    return p;
  }
  const int64_t n = RowsInUse(*blk);
  p.RowIndex = std::max<int64_t>(n - 1, 0);
  p.Time = n > 0 ? blk->Rows[static_cast<size_t>(n - 1)].Time : blk->Max;
  return p;
}

Result<RecordPointerT> Reads::pointAtOrBefore(int64_t id, int64_t t, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  Result<int64_t> start = blocks_.GetIndexBlockByTime(id, t, ctx);
  if (!start) return failed(start.error(), ctx);
  // The search gives a lower bound: on over the headers to the last block
  // (blob: value) that starts at or before t.
  const int64_t dataSize = blocks_.GetBlockDataSize();
  const int64_t bound = idx->GetCount() + 1;
  int64_t off = *start;
  for (int64_t steps = 0;; ++steps) {
    if (Error e = ctx.Err()) return failed(e, ctx);
    if (steps > bound) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> hb = blocks_.GetBlockInfoByOffset(off, id, BlockAccess::Reader);
    if (!hb) return hb.error();
    const BlockHeaderView h = ViewHeader(**hb);
    if (!OfSeries(h, id) || h.Class > ClassBlob) return BaseBlockDataCorrupt;
    const int64_t link = h.Class == ClassRows ? h.NextBlock : h.Max;
    if (link <= 0) break;
    Result<RowBlockPtr> nb = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
    if (!nb) return nb.error();
    const BlockHeaderView nh = ViewHeader(**nb);
    if (!OfSeries(nh, id)) return BaseBlockDataCorrupt;
    const bool empty = nh.Class == ClassRows ? HeaderRows(nh, dataSize) == 0 : nh.Offset == 0;
    if (empty || nh.Min > t) break;
    off = link;
  }
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(off, id, BlockAccess::Reader);
  if (!b) return b.error();
  RecordPointerT p;
  p.Id = id;
  p.Offset = off;
  {
    BlockReadGuard g(**b);
    if ((*b)->Class == ClassBlob && (*b)->Offset != 0) {
      p.Time = (*b)->Min;
      return p;
    }
    if (const int64_t n = RowsInUse(**b); n > 0) {
      p.RowIndex = n - 1;
      p.Time = (*b)->Rows[static_cast<size_t>(n - 1)].Time;
      return p;
    }
  }
  return lastPoint(id);
}

Error Reads::GetRangeDirection(int64_t id, const ReadParams& params, const Deadline& ctx, RecWitchCP& out) {
  ReadParams p = params;
  int64_t &min = p.min, &max = p.max, &limit = p.limit;
  const uint8_t direction = p.direction;
  out = RecWitchCP{};
  if (direction != toMax && direction != toMin) return errs::DataIncorrectDirection;
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  if (limit <= 0) return errs::DataIncorrectLimit;
  const Deadline rctx = ReadContext(ctx);
  const Span s = SpanOf(*idx);
  if (!s.Clamp(min, max)) {
    out = EmptyResult();
    return {};
  }
  limit = std::min(limit, GetRangeLimitSimple);

  std::optional<RecordPointerT> last;  // the toMin read's EndCP: the series' last row
  Result<RecordPointerT> start = errs::SeriesIndexNotFound;
  if (direction == toMax) {
    start = firstPoint(id, min);
  } else {
    Result<RecordPointerT> lp = lastPoint(id);
    if (!lp) return lp.error();
    last = *lp;
    // A range that ends before the series' end starts where the time search
    // puts its end, not after a walk back from the series' end.
    start = max < s.max && lp->Time > max ? pointAtOrBefore(id, max, rctx) : std::move(lp);
  }
  if (!start) return start.error();
  Error err = p.dpi == 0 ? fromCP(*start, p, rctx, out) : GetRangeFromCP_DPI(*start, p, rctx, out);
  if (last && out.EndCP) out.EndCP = std::move(*last);
  return err;
}

// --- range and point reads --------------------------------------------------

Error Reads::GetRange(int64_t id, const ReadParams& params, const Deadline& ctx, RecWitchCP& out) {
  ReadParams p = params;
  int64_t &min = p.min, &max = p.max;
  bool& outer = p.outer;
  const Deadline rctx = ReadContext(ctx);
  out = EmptyResult();
  if (BlockIndexPtr idx = blocks_.Index().Load(id)) {
    const Span s = SpanOf(*idx);
    const bool misses = max < s.min || s.max < min;
    if (misses && !outer) return {};
    if (s.max < min && outer) {
      // After the series' end: its last row is the neighbour.
      min = s.max;
      outer = false;
    }
    min = std::max(min, s.min);
    max = std::min(max, s.max);
  }
  // A negative dpi would never reach the range's end: read it plain.
  if (p.dpi > 0 && static_cast<__int128>(p.dpi) < static_cast<__int128>(max) - min)
    return rangeThinned(id, p, rctx, out);
  std::lock_guard lk(blocks_.File().blockDBMutex);
  return rangeWithCP(id, p, rctx, out);
}

Error Reads::GetRangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  const Deadline rctx = ReadContext(ctx);
  std::lock_guard lk(blocks_.File().blockDBMutex);
  return rangeWithCP(id, p, rctx, out);
}

namespace {

struct RowPos {
  int64_t off = 0, index = 0;
};

}  // namespace

Error Reads::rangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  const int64_t min = p.min, max = p.max;
  const Decoder conv = p.conv;
  const bool outer = p.outer;
  out = RecWitchCP{};
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  out.Recs = NewRecs(static_cast<size_t>(GetRangeLimitSimple));
  const Span s = SpanOf(*idx);
  if (s.min > max || s.max < min) return {};
  Result<int64_t> start = blocks_.GetIndexBlockByTime(id, min, ctx);
  if (!start) {
    out = RecWitchCP{};
    return failed(start.error(), ctx);
  }
  RecList& rows = *out.Recs;
  RowPos last, beyond;
  bool endedBeyond = false;

  if (outer) {
    // The neighbour before the range: of the two rows that end at the
    // point for min, the newer one before min.
    Result<RecordPointerT> at = cpAt(id, min, ctx);
    if (!at) {
      out = RecWitchCP{};
      return at.error();
    }
    RecWitchCP before;
    if (Error e = fromCP(*at, {.limit = 2, .direction = toMin, .conv = conv}, ctx, before)) {
      out = RecWitchCP{};
      return e;
    }
    if (before.Recs) {
      RecList& br = *before.Recs;
      for (size_t k = br.size(); k-- > 0;) {
        if (br[k].Time >= min) continue;
        rows.push_back(std::move(br[k]));
        out.StartCP = k == 1 ? before.EndCP : before.StartCP;
        if (out.StartCP) last = {out.StartCP->Offset, out.StartCP->RowIndex};
        break;
      }
    }
  }

  int64_t budget = GetRangeLimitSimple - 1;
  int64_t pageBytes = 0;  // blob value bytes taken
  Error err;  // ends the walk with the rows so far
  int64_t off = *start;
  while (off != -1) {
    if (Error e = ctx.Err()) {
      out = RecWitchCP{};
      return failed(e, ctx);
    }
    Result<RowBlockPtr> hb = blocks_.GetBlockInfoByOffset(off, id, BlockAccess::Writer);
    if (!hb) {
      out = RecWitchCP{};
      return hb.error();
    }
    const BlockHeaderView h = ViewHeader(**hb);
    if (h.Id != id) {
      out = RecWitchCP{};
      return BaseBlockDataCorrupt;
    }
    if (h.Delete == 1) {
      off = h.NextBlock;
      continue;
    }
    if (h.Class == ClassBlob) {
      // Values are in time order: none after this one is in the range.
      if (h.Min > max) break;
      // The empty write block, and a value before min: on to the next value
      // (a first chunk names the next value's first chunk by its Max).
      if (h.Offset == 0 || BlobChunkNumber(h.Offset) != 1) {
        off = h.NextBlock;
        continue;
      }
      if (h.Min < min) {
        off = h.Max > 0 ? h.Max : -1;
        continue;
      }
      Result<RowBlockPtr> fb = blocks_.GetBlockFullData(off, id, BlockAccess::Writer);
      if (!fb) {
        err = fb.error();
        break;
      }
      Result<BlobValue> v = GetBlobValue(blocks_, *fb, conv, BlockAccess::Writer);
      if (!v) {
        out = RecWitchCP{};
        return v.error();
      }
      pageBytes += ValueBytes(v->Val);
      AddValue(rows, std::move(*v));
      if (!out.StartCP) out.StartCP = PointAt(id, off, 0, h.Min);
      last = {off, 0};
      if (--budget < 0 || (pageBytes >= src_.pageBytes && rows.size() >= 2)) {
        out.HasContinuation = true;
        break;
      }
      off = v->Next;
      continue;
    }
    if (h.Class != ClassRows) {
      out = RecWitchCP{};
      return BaseBlockDataCorrupt;
    }
    if (h.Min > max && !outer) break;
    if (h.Max < min) {
      off = h.NextBlock;
      continue;
    }
    Result<RowBlockPtr> fb = blocks_.GetBlockFullData(off, id, BlockAccess::Writer);
    if (!fb) {
      err = fb.error();
      break;
    }
    int64_t gave = 0, next;
    bool ended = false;
    {
      BlockReadGuard g(**fb);
      const RowBlockT& b = **fb;
      const int64_t n = RowsInUse(b);
      const RowT* r = b.Rows.data();
      for (int64_t i = 0; i < n; ++i) {
        const int64_t t = r[i].Time;
        if (t > max) {
          if (outer) {
            Emit(rows, r[i], conv);
            last = {off, i};
          } else {
            beyond = {off, i};
            endedBeyond = true;
          }
          ended = true;
          break;
        }
        if (t < min) continue;
        Emit(rows, r[i], conv);
        if (!out.StartCP) out.StartCP = PointAt(id, off, i, t);
        last = {off, i};
        --budget;
        ++gave;
      }
      next = b.NextBlock;
    }
    if (ended) break;
    if (budget < 0) {
      out.HasContinuation = true;
      break;
    }
    if (gave == 0) break;
    off = next;
  }

  if (rows.size() >= 2 && rows[0].Time == rows[1].Time) rows.erase(rows.begin());
  if (!rows.empty()) {
    const RowPos p = endedBeyond ? beyond : last;
    out.EndCP = PointAt(id, p.off, p.index, rows.back().Time);
  }
  return err;
}

Result<RecordPointerT> Reads::GetCP(int64_t id, int64_t t) { return cpAt(id, t, ReadContext(Deadline())); }

Result<Boundary> Reads::GetBoundary(int64_t id) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::IncorrectSeriesEmptyData;
  Boundary r;
  int64_t first = 0;
  idx->Read([&](const BlockIndexFields& f) {
    r.Min = f.Min;
    r.Max = f.Max;
    r.Rows = f.RowCount;
    first = f.S;
    return 0;
  });
  Result<RecordPointerT> end = GetCP(id, r.Max);
  if (!end) return end.error();
  r.Start = PointAt(id, first, 0, r.Min);
  r.End = std::move(*end);
  return r;
}

Result<RecordPointerT> Reads::cpAt(int64_t id, int64_t t, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  if (idx->GetRowCount() == 0) return errs::DataEmptyData;
  const RowBlockPtr wb = blocks_.WriteBlocks().Load(id);
  if (!wb) return errs::DataEmptyData;
  RecordPointerT p;
  p.Id = id;

  // The write block (or the block before it while it is empty) answers
  // for times at or after its first row.
  int64_t woff;
  uint8_t wcls;
  {
    BlockReadGuard g(*wb);
    woff = wb->BlockOffset;
    wcls = wb->Class;
  }
  if (wcls == ClassRows && woff > 0) {
    Result<RowBlockPtr> b = blocks_.GetBlockFullData(woff, id, BlockAccess::Reader);
    if (!b) return b.error();
    Result<RowBlockPtr> newest = BackPastEmpty(blocks_, *b, id);
    if (!newest) return newest.error();
    const RowBlockPtr blk = *newest;
    BlockReadGuard g(*blk);
    const int64_t n = RowsInUse(*blk);
    if (n > 0 && blk->Class == ClassRows) {
      const RowT* r = blk->Rows.data();
      p.Offset = blk->BlockOffset;
      if (blk->PreviewBlock == -1 && t < r[0].Time) {
        p.Time = r[0].Time;
        return p;
      }
      if (t >= r[n - 1].Time) {
        p.RowIndex = n - 1;
        p.Time = r[n - 1].Time;
        return p;
      }
      if (t >= r[0].Time) {
        int64_t i = 0;
        while (r[i].Time < t) ++i;  // ends: the last row is >= t
        p.RowIndex = i;
        p.Time = r[i].Time;
        return p;
      }
    }
  }
  if (wcls == ClassBlob) {
    // For a time at or after the newest value, that value; the walk below
    // would end on the empty block after it.
    Result<RecordPointerT> lp = lastPoint(id);
    if (!lp) return lp;
    if (t >= lp->Time) return lp;
  }

  // Further back: from the block the time search gives, over the headers.
  Result<int64_t> start = blocks_.GetIndexBlockByTime(id, t, ctx);
  if (!start) return failed(start.error(), ctx);
  const int64_t bound = idx->GetCount() + 1;
  int64_t off = *start, remembered = -1, reached = -1;
  for (int64_t steps = 0; reached == -1; ++steps) {
    if (Error e = ctx.Err()) return failed(e, ctx);
    if (steps > bound) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> hb = blocks_.GetBlockInfoByOffset(off, id, BlockAccess::Reader);
    if (!hb) return hb.error();
    const BlockHeaderView h = ViewHeader(**hb);
    if (!OfSeries(h, id) || h.Class > ClassBlob) return BaseBlockDataCorrupt;
    if (h.Class == ClassRows ? (h.Min <= t && t <= h.Max) : h.Min == t) {
      reached = off;
    } else if (t < h.Min) {
      reached = remembered != -1 ? remembered : off;
    } else {
      remembered = off;
      // A blob value's first chunk names the next value's by its Max.
      const int64_t link = h.Class == ClassRows ? h.NextBlock : h.Max;
      if (link <= 0) reached = off;
      else off = link;
    }
  }
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(reached, id, BlockAccess::Reader);
  if (!b) return b.error();
  BlockReadGuard g(**b);
  const RowBlockT& blk = **b;
  p.Offset = reached;
  if (blk.Class == ClassBlob) {
    p.Time = blk.Min;
    return p;
  }
  const int64_t n = RowsInUse(blk);
  const RowT* r = blk.Rows.data();
  if (n == 0) return errs::SeriesIndexNotFound;
  if (t > r[n - 1].Time) {
    p.RowIndex = n - 1;
    p.Time = r[n - 1].Time;
    return p;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (r[i].Time >= t) {
      p.RowIndex = i;
      p.Time = r[i].Time;
      return p;
    }
  }
  return errs::SeriesIndexNotFound;
}

Result<RecT> Reads::GetValueAtTime(int64_t id, int64_t t, Decoder conv, bool toRight) {
  const Deadline ctx = ReadContext(Deadline());
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  const Span s = SpanOf(*idx);
  if (toRight ? t > s.max : t < s.min) return ErrNoValue;
  RecWitchCP r;
  if (toRight) {
    const int64_t lo = std::max(t, s.min);
    Result<RecordPointerT> p = errs::SeriesIndexNotFound;
    Result<int64_t> start = blocks_.GetIndexBlockByTime(id, lo, ctx);
    if (!start) return failed(start.error(), ctx);
    {
      Result<RowBlockPtr> b = blocks_.GetBlockFullData(*start, id, BlockAccess::Reader);
      if (!b) return b.error();
      BlockReadGuard g(**b);
      if ((*b)->Class == ClassRows && RowsInUse(**b) > 0) p = PointAt(id, *start, 0, (*b)->Rows[0].Time);
    }
    if (!p) p = firstPoint(id, lo);
    if (!p) return p.error();
    if (Error e = fromCP(*p, {.min = lo, .limit = 2, .conv = conv}, ctx, r)) return e;
  } else {
    const int64_t hi = std::min(t, s.max);
    Result<RecordPointerT> p = pointAtOrBefore(id, hi, ctx);
    if (!p) return p.error();
    if (Error e = fromCP(*p, {.max = hi, .limit = 2, .direction = toMin, .conv = conv}, ctx, r)) return e;
  }
  if (!r.Recs || r.Recs->empty()) return ErrNoValue;
  RecT v = std::move(toRight ? r.Recs->front() : r.Recs->back());
  return v;
}

Result<RecT> Reads::GetLastValue(int64_t id, Decoder conv) {
  const RowBlockPtr wb = blocks_.WriteBlocks().Load(id);
  if (!wb) return errs::SeriesIndexNotFound;
  int64_t prev, off;
  bool blobValue = false;
  {
    BlockReadGuard g(*wb);
    if (wb->Class == ClassBlob) {
      blobValue = wb->Offset != 0;
    } else if (const int64_t n = RowsInUse(*wb); n > 0) {
      return Record(wb->Rows[static_cast<size_t>(n - 1)], conv);
    }
    prev = wb->PreviewBlock;
    off = wb->BlockOffset;
  }
  if (blobValue) return blobValueAt(off, id, conv);
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(prev, id, BlockAccess::Reader);
  if (!b) return b.error();
  {
    BlockReadGuard g(**b);
    if ((*b)->Class == ClassRows) {
      const int64_t n = RowsInUse(**b);
      if (n == 0) return errs::SeriesIndexNotFound;
      return Record((*b)->Rows[static_cast<size_t>(n - 1)], conv);
    }
  }
  return blobValueAt(prev, id, conv);
}

// --- blob values ------------------------------------------------------------

Result<RecT> Reads::blobValueAt(int64_t off, int64_t id, Decoder conv) {
  Result<RowBlockPtr> first = GetBlobPreviewBlock(blocks_, off, id, BlockAccess::Reader);
  if (!first) return first.error();
  Result<BlobValue> v = GetBlobValue(blocks_, *first, conv, BlockAccess::Reader);
  if (!v) return v.error();
  RecT rec;
  rec.Time = v->Time;
  rec.Value = std::move(v->Val);
  rec.Q = v->Q;
  return rec;
}

Error Reads::blobFromCP(RecordPointerT cp, RowBlockPtr b, const ReadParams& p, const Deadline& ctx,
                        RecWitchCP& out) {
  const int64_t min = p.min, max = p.max, limit = p.limit;
  const uint8_t direction = p.direction;
  const Decoder conv = p.conv;
  const int64_t id = cp.Id;
  {
    const BlockHeaderView h = ViewHeader(*b);
    if (h.Min == kMaxTime && h.Max == kMinTime && h.Offset == 0) {
      out.StartCP = out.EndCP = cp;  // a block never written
      return {};
    }
    if (h.Min != cp.Time) return DataIncorrectCP;
  }
  auto fail = [&](const Error& e) {
    out = RecWitchCP{};
    return failed(e, ctx);
  };
  auto header = [&](int64_t off) -> Result<RowBlockPtr> {
    Result<RowBlockPtr> r = blocks_.GetBlockInfoByOffset(off, id, BlockAccess::Reader);
    if (r && !OfSeries(ViewHeader(**r), id)) return BaseBlockDataCorrupt;
    return r;
  };
  auto firstChunk = [&](int64_t off) { return GetBlobPreviewBlock(blocks_, off, id, BlockAccess::Reader); };
  const bool up = direction == toMax;

  // Positioning: from chunk to chunk (toMax) or value to value (toMin) to
  // the first value in the range.
  for (;;) {
    if (Error e = ctx.Err()) return fail(e);
    const BlockHeaderView h = ViewHeader(*b);
    if (min <= h.Min && h.Min <= max) {
      Result<RowBlockPtr> f = firstChunk(h.BlockOffset);
      if (!f) return fail(f.error());
      b = *f;
      break;
    }
    if (up) {
      if (h.Min > max) return fail(ErrEmptyData);
      if (h.NextBlock == -1) return fail(ErrOutOfRange);
      Result<RowBlockPtr> nb = header(h.NextBlock);
      if (!nb) return fail(nb.error());
      b = *nb;
    } else {
      if (h.Min < min) return fail(ErrEmptyData);
      // Through the previous link of the value's first chunk.
      Result<RowBlockPtr> f = firstChunk(h.BlockOffset);
      if (!f) return fail(f.error());
      const BlockHeaderView fh = ViewHeader(**f);
      if (fh.PreviewBlock == -1) return fail(ErrOutOfRange);
      Result<RowBlockPtr> pf = firstChunk(fh.PreviewBlock);
      if (!pf) return fail(pf.error());
      b = *pf;
    }
  }

  // Reading: one value per pass.
  RecList& rows = *out.Recs;
  int64_t count = 0, pageBytes = 0;
  Error err;
  for (;;) {
    if (Error e = ctx.Err()) return fail(e);
    const BlockHeaderView h = ViewHeader(*b);
    if (up ? h.Min > max : h.Min < min) break;
    Result<BlobValue> v = GetBlobValue(blocks_, b, conv, BlockAccess::Reader);
    if (!v) {
      err = v.error();
      break;
    }
    const int64_t after = v->Next;
    pageBytes += ValueBytes(v->Val);
    AddValue(rows, std::move(*v));
    if (++count == limit || (pageBytes >= src_.pageBytes && count >= 2)) {
      out.HasContinuation = true;
      break;
    }
    if (!up) {
      if (h.PreviewBlock == -1) break;
      Result<RowBlockPtr> pf = firstChunk(h.PreviewBlock);
      if (!pf) return fail(pf.error());
      b = *pf;
      continue;
    }
    if (h.Offset == 0 || after == -1) break;
    Result<RowBlockPtr> nh = header(after);
    if (!nh) {
      err = DataIncorrectCP;
      break;
    }
    if (ViewHeader(**nh).Offset == 0) break;
    Result<RowBlockPtr> nb = blocks_.GetBlockFullData(after, id, BlockAccess::Reader);
    if (!nb) {
      err = nb.error();
      break;
    }
    b = *nb;
  }

  const BlockHeaderView h = ViewHeader(*b);
  SetEnds(out, std::move(cp), PointAt(id, h.BlockOffset, 0, h.Min), up);
  return err;
}

}  // namespace vel::engine
