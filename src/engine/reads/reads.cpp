#include "engine/reads/reads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/endian.h"
#include "common/engine_timeout.h"
#include "common/errors.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/blob.h"
#include "engine/file/rows_in_use.h"
#include "engine/reads/read_failure.h"
#include "engine/reads/read_start.h"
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
  return RecordPointerT{.Id = id, .Offset = off, .RowIndex = row, .Time = time, .cp = {}};
}

// The point of the newest row or value of blk (a rows block without rows:
// row 0 at its Max); blk's lock is held.
RecordPointerT LastPointOf(const RowBlockT& blk, int64_t id) {
  if (blk.Class == ClassBlob) return PointAt(id, blk.BlockOffset, 0, blk.Min);
  const int64_t n = RowsInUse(blk);
  return PointAt(id, blk.BlockOffset, std::max<int64_t>(n - 1, 0),
                 n > 0 ? blk.Rows[static_cast<size_t>(n - 1)].Time : blk.Max);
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

constexpr std::string_view kRead = "read: ";

// One step of a header walk: stop at off, or go on to it.
struct Hop {
  int64_t off;
  bool stop;
};

// Series id's headers from off on, each a live block of the series holding
// rows or a blob value (else BaseBlockDataCorrupt), step(off, header)
// choosing the next; the offset it stops at. At most bound steps (then
// BaseBlockDataCorrupt: a chain that goes round) and bounded by ctx.
template <class Step>
Result<int64_t> WalkHeaders(BlocksT& blocks, int64_t id, int64_t off, int64_t bound, const Deadline& ctx,
                            Step&& step) {
  BlockHeaderView before;
  for (int64_t steps = 0;; ++steps) {
    if (Error e = ctx.Err()) return ContextError(e, ctx, kRead);
    if (steps > bound) return BaseBlockDataCorrupt;
    Result<RowBlockPtr> hb = blocks.GetBlockInfoByOffset(off, id, BlockAccess::Reader);
    if (!hb) return hb.error();
    const BlockHeaderView h = ViewHeader(**hb);
    if (!OfSeries(h, id) || h.Class > ClassBlob || !RowsFollow(before, h)) return BaseBlockDataCorrupt;
    before = h;
    Result<Hop> hop = step(off, h);
    if (!hop) return hop.error();
    if (hop->stop) return hop->off;
    off = hop->off;
  }
}

// --- a page from a point: positioning and reading ---------------------------

// The row of the point's time in b, looked for from its row index (from the
// last row in use when the index lies past them: rows there are stale); -1
// when b holds none.
int64_t RowOfPoint(const RowBlockT& b, const RecordPointerT& cp) {
  BlockReadGuard g(b);
  const int64_t n = RowsInUse(b);
  if (n == 0) return -1;
  const RowT* r = b.Rows.data();
  int64_t k = std::min(cp.RowIndex, n - 1);
  if (r[k].Time < cp.Time) {
    while (k < n && r[k].Time < cp.Time) ++k;
  } else if (r[k].Time > cp.Time) {
    while (k >= 0 && r[k].Time > cp.Time) --k;
  }
  return k >= 0 && k < n && r[k].Time == cp.Time ? k : -1;
}

enum class Seek { None, Found, Passed };

// From row i of b (b's rows read whole) to the first row of [min, max] in
// the walk's direction: Found with i on it; Passed when b's rows all lie
// beyond the range's far end; None when the range lies further on.
Seek SeekInBlock(const RowBlockT& b, int64_t& i, int64_t min, int64_t max, bool up) {
  BlockReadGuard g(b);
  const int64_t n = RowsInUse(b);
  if (n == 0) return Seek::None;
  i = std::clamp<int64_t>(i, 0, n - 1);
  const RowT* rows = b.Rows.data();
  if (up) {
    while (i < n - 1 && rows[i].Time < min) ++i;
    return rows[i].Time >= min ? Seek::Found : Seek::None;
  }
  while (i > 0 && rows[i].Time > max) --i;
  if (rows[i].Time < min) return Seek::Passed;
  return rows[i].Time <= max ? Seek::Found : Seek::None;
}

// What taking a block's rows left.
struct Taken {
  bool empty = false;  // no rows in use: emptied since it was positioned on
  bool moved = false;  // freed, taken by another series or changed since it was reached
  bool stop = false;   // a row beyond the range or the limit ended the page
  bool full = false;   // the limit
  int64_t off = 0;     // the block
  int64_t time = 0;    // the time of the row the page stopped on
  int64_t link = -1;   // the next block in the walk's direction
};

// The rows r[i], r[i+1]... (Up) or r[i], r[i-1]... into rows, up to a row
// beyond [p.min, p.max] or p.limit rows in all; the direction is a constant
// of the loop, which runs once a row.
template <bool Up, class List>
void TakeRun(const RowT* r, int64_t n, int64_t& i, const ReadParams& p, int64_t& count, List& rows, Taken& t) {
  // The page's rows so far bound this block's: a block a chain operation
  // changed after the walk reached it can hold rows from elsewhere.
  int64_t last = rows.empty() ? (Up ? kMinTime : kMaxTime) : rows.back().Time;
  for (; Up ? i < n : i >= 0; Up ? ++i : --i) {
    if (Up ? r[i].Time > p.max : r[i].Time < p.min) {
      t.stop = true;
      return;
    }
    if (Up ? r[i].Time < p.min : r[i].Time > p.max) continue;
    if (Up ? r[i].Time < last : r[i].Time > last) {
      t.moved = true;
      return;
    }
    last = r[i].Time;
    Emit(rows, r[i], p.conv);
    if (++count == p.limit) {
      t.full = t.stop = true;
      return;
    }
  }
}

// A block's rows as a page of stored rows takes them: made present (RowT,
// the time in host order) or as the file holds them (20 bytes a row, the
// time big-endian). Append puts rows from, from+1... up to to (Up) or from,
// from-1... down to to (to not included) onto a page's bytes in that order.
struct PresentRows {
  const RowT* r;
  int64_t Time(int64_t k) const { return r[k].Time; }
  template <bool Up>
  void Append(std::vector<uint8_t>& out, int64_t from, int64_t to) const {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(Up ? to - from : from - to) * kRowSize);
    uint8_t* o = out.data() + at;
    if (Up) return EncodeRows({r + from, static_cast<size_t>(to - from)}, o);
    for (int64_t k = from; k > to; --k, o += kRowSize) EncodeRow(r[k], o);
  }
};
struct FileRows {
  const uint8_t* r;
  int64_t Time(int64_t k) const { return static_cast<int64_t>(LoadBE64(r + k * kRowSize)); }
  template <bool Up>
  void Append(std::vector<uint8_t>& out, int64_t from, int64_t to) const {
    if (Up) {
      out.insert(out.end(), r + from * kRowSize, r + to * kRowSize);
      return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(from - to) * kRowSize);
    uint8_t* o = out.data() + at;
    for (int64_t k = from; k > to; --k, o += kRowSize) std::memcpy(o, r + k * kRowSize, kRowSize);
  }
};

// The time of a page's last stored row so far.
int64_t LastTime(const std::vector<uint8_t>& rows) {
  return static_cast<int64_t>(LoadBE64(rows.data() + rows.size() - kRowSize));
}

// The same for a page of stored rows, which takes them as they are: the
// checks run over locals, and the rows that pass go over in one copy per
// run (a page is thousands of rows of a few blocks).
template <bool Up, class Rows>
void TakeStored(const Rows& r, int64_t n, int64_t& i, const ReadParams& p, int64_t& count, std::vector<uint8_t>& rows,
                Taken& t) {
  int64_t last = rows.empty() ? (Up ? kMinTime : kMaxTime) : LastTime(rows);
  const int64_t min = p.min, max = p.max, limit = p.limit;
  int64_t k = i, taken = count;
  int64_t from = -1;  // the run's first row
  for (; Up ? k < n : k >= 0; Up ? ++k : --k) {
    const int64_t time = r.Time(k);
    if (Up ? time > max : time < min) {
      t.stop = true;
      break;
    }
    if (Up ? time < min : time > max) {
      if (from >= 0) r.template Append<Up>(rows, from, k);
      from = -1;
      continue;
    }
    if (Up ? time < last : time > last) {
      t.moved = true;
      break;
    }
    last = time;
    if (from < 0) from = k;
    if (++taken == limit) {
      t.full = t.stop = true;
      r.template Append<Up>(rows, from, Up ? k + 1 : k - 1);
      from = -1;
      break;
    }
  }
  if (from >= 0) r.template Append<Up>(rows, from, k);
  i = k;
  count = taken;
}

template <bool Up>
void TakeRun(const RowT* r, int64_t n, int64_t& i, const ReadParams& p, int64_t& count, std::vector<uint8_t>& rows,
             Taken& t) {
  TakeStored<Up>(PresentRows{r}, n, i, p, count, rows, t);
}

// A rows block of a series as a page of stored rows read it from the file,
// not made present: its header and its n rows (n > 0) at rows.
struct FileBlock {
  BlockHeaderView h;
  const uint8_t* rows = nullptr;
  int64_t n = 0;
};

// What a page of stored rows goes on to.
enum class Next { File, End, Present };

// The block at link a page of stored rows goes on to, read from the file
// into whole (BlockSize bytes) and fb when it is neither the write block nor
// cached (File), else Present (for nextRows); End where the chain ends (an
// empty block). Checked as nextRows and a block made present check theirs.
Result<Next> NextFromFile(BlocksT& blocks, int64_t id, int64_t link, int64_t after, bool up, std::span<uint8_t> whole,
                          FileBlock& fb) {
  bool fromFile = false;
  Result<BlockHeaderView> h = blocks.PeekBlock(link, id, nullptr, whole, fromFile);
  if (!h) return h.error();
  if (!fromFile) return Next::Present;
  if (!OfSeries(*h, id) || h->Class != ClassRows) return BaseBlockDataCorrupt;
  const int64_t n = HeaderRows(*h, blocks.GetBlockDataSize());
  if (n == 0) return Next::End;
  const FileRows r{whole.data() + kHeaderSize};
  // In strict time order from the header's Min to its Max, as a block made
  // present must be.
  if (r.Time(0) != h->Min || r.Time(n - 1) != h->Max) return BaseBlockDataCorrupt;
  for (int64_t k = 1, before = h->Min; k < n; ++k) {
    const int64_t time = r.Time(k);
    if (time <= before) return BaseBlockDataCorrupt;
    before = time;
  }
  if (!(up ? r.Time(0) >= after : r.Time(n - 1) <= after)) return BaseBlockDataCorrupt;
  fb = FileBlock{*h, r.r, n};
  return Next::File;
}

// TakeRows over a block read from the file. Its rows are in strict time
// order (NextFromFile checked them), so the rows a page takes are one run
// found by two short searches, and only its first row can lie behind the
// page's rows so far.
Taken TakeFileRows(const FileBlock& b, int64_t& i, const ReadParams& p, int64_t& count, std::vector<uint8_t>& rows) {
  Taken t;
  const bool up = p.direction == toMax;
  const FileRows r{b.rows};
  const int64_t n = b.n, min = p.min, max = p.max, room = p.limit - count;
  int64_t k = std::clamp<int64_t>(i, 0, n - 1);
  t.off = b.h.BlockOffset;
  t.link = up ? b.h.NextBlock : b.h.PreviewBlock;
  if (up) {
    while (k < n && r.Time(k) < min) ++k;
    if (k < n && r.Time(k) > max) {
      t.stop = true;
    } else if (k < n && !rows.empty() && r.Time(k) < LastTime(rows)) {
      t.moved = true;
    } else if (k < n) {
      const int64_t end = std::min(n, k + room);
      // Rows up to the header's Max: all of them when the range takes it.
      int64_t e = b.h.Max <= max ? end : k + 1;
      while (e < end && r.Time(e) <= max) ++e;
      r.Append<true>(rows, k, e);
      count += e - k;
      if (count == p.limit) {
        t.full = t.stop = true;
        k = e - 1;
      } else {
        t.stop = e < n;
        k = e;
      }
    }
    if (!t.stop) k = n - 1;
  } else {
    while (k >= 0 && r.Time(k) > max) --k;
    if (k >= 0 && r.Time(k) < min) {
      t.stop = true;
    } else if (k >= 0 && !rows.empty() && r.Time(k) > LastTime(rows)) {
      t.moved = true;
    } else if (k >= 0) {
      const int64_t end = std::max<int64_t>(-1, k - room);
      int64_t e = b.h.Min >= min ? end : k - 1;
      while (e > end && r.Time(e) >= min) --e;
      r.Append<false>(rows, k, e);
      count += k - e;
      if (count == p.limit) {
        t.full = t.stop = true;
        k = e + 1;
      } else {
        t.stop = e >= 0;
        k = e;
      }
    }
    if (!t.stop) k = 0;
  }
  i = k;
  t.time = r.Time(k);
  return t;
}

// The largest block a page of stored rows reads from the file: one of a
// page's rows at most, so that a thread keeps no more for it than for the
// page itself. Larger blocks go through the block cache.
constexpr int64_t kMaxWholeBlock = BlockSizeOf(GetRangeLimitSimple);

// The bytes of one block for a thread's pages of stored rows; empty for a
// block over kMaxWholeBlock.
std::span<uint8_t> WholeBlock(int64_t blockSize) {
  if (blockSize > kMaxWholeBlock) return {};
  thread_local std::vector<uint8_t> buf;
  if (buf.size() < static_cast<size_t>(blockSize)) buf.resize(static_cast<size_t>(blockSize));
  return std::span(buf).first(static_cast<size_t>(blockSize));
}

// A page's stored rows, gathered toMin from its newest, into ascending time.
void ReverseRows(std::vector<uint8_t>& rows) {
  const size_t n = rows.size() / kRowSize;
  uint8_t tmp[kRowSize];
  for (size_t a = 0, b = n; a + 1 < b; ++a, --b) {
    uint8_t* x = rows.data() + a * kRowSize;
    uint8_t* y = rows.data() + (b - 1) * kRowSize;
    std::memcpy(tmp, x, kRowSize);
    std::memcpy(x, y, kRowSize);
    std::memcpy(y, tmp, kRowSize);
  }
}

// The rows of b from row i on in the walk's direction up to a row beyond
// [p.min, p.max] or p.limit rows in all (count: the page's rows so far);
// i ends on the row the page stopped on, else on b's last row that way.
template <class List>
Taken TakeRows(const RowBlockT& b, int64_t id, int64_t& i, const ReadParams& p, int64_t& count, List& rows) {
  Taken t;
  BlockReadGuard g(b);
  // Checked where the rows are read: the block may have been freed and
  // taken again since its header was.
  if (b.Id != id || b.Delete != 0 || b.Class != ClassRows) {
    t.moved = true;
    return t;
  }
  const int64_t n = RowsInUse(b);
  if (n == 0) {
    t.empty = true;
    return t;
  }
  const bool up = p.direction == toMax;
  const RowT* r = b.Rows.data();
  i = std::clamp<int64_t>(i, 0, n - 1);
  if (up) TakeRun<true>(r, n, i, p, count, rows, t);
  else TakeRun<false>(r, n, i, p, count, rows, t);
  if (!t.stop) i = up ? n - 1 : 0;
  t.off = b.BlockOffset;
  t.time = r[i].Time;
  t.link = up ? b.NextBlock : b.PreviewBlock;
  return t;
}

}  // namespace

Reads::Reads(ReadSource src) : src_(std::move(src)), blocks_(*src_.blocks) {}

Deadline Reads::ReadContext(const Deadline& caller) const {
  if (!src_.timeout) return caller.Within(EngineTimeout());
  const int64_t ns = src_.timeout();
  return caller.Within(ns > 0 ? std::chrono::nanoseconds(ns) : kDefaultEngineTimeout);
}

Error Reads::failed(const Error& e, const Deadline& ctx) const { return ContextError(e, ctx, kRead); }

// --- reads from a continuation point ----------------------------------------

Error Reads::GetRangeFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  if (p.stored) p.stored->clear();
  if (p.dpi != 0) return GetRangeFromCP_DPI(std::move(cp), p, ctx, out);
  return fromCP(std::move(cp), p, ReadContext(ctx), out);
}

Error Reads::fromCP(RecordPointerT cp, ReadParams p, const Deadline& ctx, RecWitchCP& out) {
  out = RecWitchCP{};
  if (p.stored) p.stored->clear();
  Result<Opened> o = openPoint(cp, p, ctx, out);
  if (!o) return o.error();
  if (!o->b) return {};
  if (o->blob) return blobFromCP(std::move(cp), o->b, p, ctx, out);
  const int64_t i = RowOfPoint(*o->b, cp);
  if (i < 0) return DataIncorrectCP;
  cp.RowIndex = i;
  // A page goes on from its point's time: rows an insert or a deletion
  // shifts past the row index before the page is read are never taken.
  if (p.direction == toMax) p.min = std::max(p.min, cp.Time);
  else p.max = std::min(p.max, cp.Time);
  Cursor c{o->b, i};
  Result<bool> found = seekRows(cp, p, c, ctx, out);
  if (!found) return found.error();
  if (!*found) return {};
  return readRows(std::move(cp), p, std::move(c), ctx, out);
}

Result<Reads::Opened> Reads::openPoint(const RecordPointerT& cp, ReadParams& p, const Deadline& ctx,
                                       RecWitchCP& out) {
  if (p.limit < 1) return errs::DataIncorrectLimit;
  const int64_t id = cp.Id;
  if (BlockIndexPtr idx = blocks_.Index().Load(id)) {
    if (!SpanOf(*idx).Clamp(p.min, p.max)) {
      out = EmptyResult();
      return Opened{};
    }
  }
  if (p.direction != toMax && p.direction != toMin) return errs::DataIncorrectDirection;
  if (Error e = ctx.Err()) return failed(e, ctx);
  if (cp.RowIndex < 0 || cp.RowIndex >= blocks_.GetBlockDataSize()) return DataIncorrectCP;
  Result<RowBlockPtr> head = blocks_.GetBlockInfoByOffset(cp.Offset, id, BlockAccess::Reader);
  if (!head) return head.error();
  p.limit = std::min(p.limit, GetRangeLimitSimple);
  const BlockHeaderView fh = ViewHeader(**head);
  // Stored rows leave the list empty: it needs no room for the page.
  const bool stored = p.stored && !p.conv && fh.Class == ClassRows;
  out.Recs = NewRecs(stored ? kSmallRoom : static_cast<size_t>(p.limit));
  if (stored) p.stored->reserve(static_cast<size_t>(p.limit * kRowSize));
  // A point names its series: a block of another series, or one freed and
  // perhaps reused since, is never read as this series' rows.
  if (!OfSeries(fh, id) || fh.Class > ClassBlob) return DataIncorrectCP;
  Result<RowBlockPtr> first = blocks_.GetBlockFullData(cp.Offset, id, BlockAccess::Reader);
  if (!first) return FailRead(out, first.error());
  if (!OfSeries(ViewHeader(**first), id)) return DataIncorrectCP;
  return Opened{*first, fh.Class == ClassBlob};
}

Result<bool> Reads::seekRows(const RecordPointerT& cp, const ReadParams& p, Cursor& c, const Deadline& ctx,
                             RecWitchCP& out) {
  const int64_t id = cp.Id, min = p.min, max = p.max;
  const bool up = p.direction == toMax;
  const int64_t bs = blocks_.GetBlockSize();
  auto validLink = [bs](int64_t off) { return off == -1 || (off > 0 && off % bs == 0); };
  for (;;) {
    if (Error e = ctx.Err()) return FailRead(out, failed(e, ctx));
    const BlockHeaderView h = ViewHeader(*c.b);
    if (!RowsFollow({}, h)) return BaseBlockDataCorrupt;
    if (up ? h.Min > max : h.Max < min) {
      // The range lies behind the walk: toMax keeps the point as both ends.
      if (up) out.StartCP = out.EndCP = cp;
      return false;
    }
    if (up ? h.Max >= min : h.Min <= max) {
      Result<RowBlockPtr> full = blocks_.GetBlockFullData(h.BlockOffset, id, BlockAccess::Reader);
      if (!full) return full.error();
      c.b = *full;
      const Seek s = SeekInBlock(*c.b, c.i, min, max, up);
      if (s == Seek::Found) return true;
      if (s == Seek::Passed) return false;
    }
    const int64_t link = up ? h.NextBlock : h.PreviewBlock;
    if (link == -1) return false;
    Result<RowBlockPtr> nb = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
    if (!nb) return nb.error();
    const BlockHeaderView nh = ViewHeader(**nb);
    if (!OfSeries(nh, id) || nh.Class != ClassRows || (up && !validLink(nh.NextBlock))) return BaseBlockDataCorrupt;
    if (up ? !RowsFollow(h, nh) : !RowsFollow(nh, h)) return BaseBlockDataCorrupt;
    c.b = *nb;
    c.i = up ? 0 : HeaderRows(nh, blocks_.GetBlockDataSize()) - 1;
  }
}

Error Reads::readRows(RecordPointerT cp, const ReadParams& p, Cursor c, const Deadline& ctx, RecWitchCP& out) {
  const int64_t id = cp.Id;
  const bool up = p.direction == toMax;
  std::vector<uint8_t>* const stored = p.conv ? nullptr : p.stored;
  // Stored rows take the blocks after the first from the file as they are
  // where they can: fb then holds the block in place of c.b.
  const std::span<uint8_t> whole = stored ? WholeBlock(blocks_.GetBlockSize()) : std::span<uint8_t>{};
  FileBlock fb;
  int64_t count = 0;
  Taken t;
  Error err;  // ends the read with the rows so far
  for (;;) {
    if (Error e = ctx.Err()) return FailRead(out, failed(e, ctx));
    if (fb.n > 0) t = TakeFileRows(fb, c.i, p, count, *stored);
    else t = stored ? TakeRows(*c.b, id, c.i, p, count, *stored) : TakeRows(*c.b, id, c.i, p, count, *out.Recs);
    // The retry under the block-file lock reads it whole.
    if (t.moved) return FailRead(out, BaseBlockDataCorrupt);
    if (t.empty) {
      out.StartCP = out.EndCP = cp;
      return {};
    }
    if (t.full) out.HasContinuation = true;
    if (t.stop || t.link == -1) break;
    fb.n = 0;
    if (!whole.empty()) {
      Result<Next> next = NextFromFile(blocks_, id, t.link, t.time, up, whole, fb);
      if (!next) {
        err = next.error();
        break;
      }
      if (*next == Next::End) break;
      if (*next == Next::File) {
        c.i = up ? 0 : kMaxTime;  // clamped to the last row
        continue;
      }
    }
    Result<RowBlockPtr> nb = nextRows(id, t.link, t.time, up);
    if (!nb) {
      err = nb.error();
      break;
    }
    if (!*nb) break;
    c.b = *nb;
    c.i = up ? 0 : kMaxTime;  // clamped to the last row in use
  }
  const int64_t row = std::clamp<int64_t>(c.i, 0, blocks_.GetBlockDataSize() - 1);
  SetEnds(out, std::move(cp), PointAt(id, t.off, row, t.time), up);
  if (stored && !up) ReverseRows(*stored);
  return err;
}

Result<RowBlockPtr> Reads::nextRows(int64_t id, int64_t link, int64_t after, bool up) {
  Result<RowBlockPtr> nh = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
  if (!nh) return nh.error();
  const BlockHeaderView h = ViewHeader(**nh);
  if (!OfSeries(h, id) || h.Class != ClassRows) return BaseBlockDataCorrupt;
  if (HeaderRows(h, blocks_.GetBlockDataSize()) == 0) return RowBlockPtr{};  // an empty write block ends the chain
  Result<RowBlockPtr> nb = blocks_.GetBlockFullData(link, id, BlockAccess::Reader);
  if (!nb) return nb.error();
  BlockReadGuard g(**nb);
  const int64_t n = RowsInUse(**nb);
  if (n == 0) return RowBlockPtr{};
  // A block reached by a link that a chain operation has just changed may
  // lie elsewhere in the chain: never emitted out of order.
  const RowT* r = (*nb)->Rows.data();
  if (!(up ? r[0].Time >= after : r[n - 1].Time <= after)) return BaseBlockDataCorrupt;
  return nb;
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

Result<RowBlockPtr> Reads::newestBlock(int64_t id, int64_t off) {
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(off, id, BlockAccess::Reader);
  if (!b) return b.error();
  return BackPastEmpty(blocks_, *b, id);
}

Result<RecordPointerT> Reads::lastPoint(int64_t id) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  Result<RowBlockPtr> newest = newestBlock(id, idx->GetE());
  if (!newest) return newest.error();
  BlockReadGuard g(**newest);
  return LastPointOf(**newest, id);
}

Result<RecordPointerT> Reads::pointAtOrBefore(int64_t id, int64_t t, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  Result<int64_t> start = ReadStart(blocks_, id, t, ctx);
  if (!start) return failed(start.error(), ctx);
  // The search gives a lower bound: on over the headers to the last block
  // (blob: value) that starts at or before t.
  const int64_t dataSize = blocks_.GetBlockDataSize();
  Result<int64_t> off = WalkHeaders(blocks_, id, *start, idx->GetCount() + 1, ctx,
                                    [&](int64_t at, const BlockHeaderView& h) -> Result<Hop> {
                                      const int64_t link = h.Class == ClassRows ? h.NextBlock : h.Max;
                                      if (link <= 0) return Hop{at, true};
                                      Result<RowBlockPtr> nb = blocks_.GetBlockInfoByOffset(link, id, BlockAccess::Reader);
                                      if (!nb) return nb.error();
                                      const BlockHeaderView nh = ViewHeader(**nb);
                                      if (!OfSeries(nh, id) || !RowsFollow(h, nh)) return BaseBlockDataCorrupt;
                                      const bool empty = nh.Class == ClassRows ? HeaderRows(nh, dataSize) == 0 : nh.Offset == 0;
                                      if (empty || nh.Min > t) return Hop{at, true};
                                      return Hop{link, false};
                                    });
  if (!off) return off.error();
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(*off, id, BlockAccess::Reader);
  if (!b) return b.error();
  {
    const RowBlockT& blk = **b;
    BlockReadGuard g(blk);
    if (blk.Class == ClassBlob && blk.Offset != 0) return PointAt(id, *off, 0, blk.Min);
    if (const int64_t n = RowsInUse(blk); n > 0) return PointAt(id, *off, n - 1, blk.Rows[static_cast<size_t>(n - 1)].Time);
  }
  return lastPoint(id);
}

Error Reads::GetRangeDirection(int64_t id, const ReadParams& params, const Deadline& ctx, RecWitchCP& out) {
  ReadParams p = params;
  int64_t &min = p.min, &max = p.max, &limit = p.limit;
  const uint8_t direction = p.direction;
  out = RecWitchCP{};
  if (direction != toMax && direction != toMin) return errs::DataIncorrectDirection;
  if (p.stored) p.stored->clear();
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
  // p is checked and fitted: the read goes on under this read's time-out.
  Error err = p.dpi == 0 ? fromCP(*start, p, rctx, out) : thinnedFromCP(*start, p, rctx, out);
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
  LockGuard lk(blocks_.FileLock());
  return rangeWithCP(id, p, rctx, out);
}

Error Reads::GetRangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  const Deadline rctx = ReadContext(ctx);
  LockGuard lk(blocks_.FileLock());
  return rangeWithCP(id, p, rctx, out);
}

namespace {

struct RowPos {
  int64_t off = 0, index = 0;
};

// The walk of the unthinned range read over the blocks, under the
// block-file lock: the rows (blob: values) of [p.min, p.max] into out, with
// the row after the range when p.outer; a page ends at the end of the block
// in which its budget ran out (blob: with the value that used it up).
class RangeWalk {
 public:
  // out holds the rows so far (the neighbour before the range, its StartCP
  // that row's point).
  RangeWalk(BlocksT& blocks, int64_t id, const ReadParams& p, int64_t pageBytes, RecWitchCP& out)
      : blocks_(blocks), id_(id), p_(p), pageBytesMax_(pageBytes), out_(out), rows_(*out.Recs) {
    if (out.StartCP) last_ = {out.StartCP->Offset, out.StartCP->RowIndex};
  }

  // From the block at off to the range's end or the page's. The error it
  // returns takes the rows; one that keeps them comes from Finish.
  Error Run(int64_t off, const Deadline& ctx) {
    for (bool first = true; off != -1; first = false) {
      if (Error e = ctx.Err()) return ContextError(e, ctx, kRead);
      Result<RowBlockPtr> hb = blocks_.GetBlockInfoByOffset(off, id_, BlockAccess::Writer);
      if (!hb) return hb.error();
      const BlockHeaderView h = ViewHeader(**hb);
      if (h.Id != id_) return BaseBlockDataCorrupt;
      if (h.Delete == 1) {
        // Freed blocks have no links: the chain is broken here, and under the
        // block-file lock no chain operation is under way.
        if (h.NextBlock == -1) return BaseBlockDataCorrupt;
        off = h.NextBlock;
      } else if (first && h.Class == ClassBlob && h.Offset != 0 && BlobChunkNumber(h.Offset) != 1 && h.Max > 0) {
        off = h.Max;  // a start at a later chunk: its value begins at the chunk 1 its Max names
      } else if (h.Class == ClassBlob) {
        if (Error e = value(off, h)) return e;
      } else if (h.Class != ClassRows || !RowsFollow(before_, h)) {
        return BaseBlockDataCorrupt;
      } else {
        before_ = h;
        rows(off, h);
      }
    }
    return {};
  }

  // The page's end: a first row repeated by the neighbour before dropped,
  // EndCP set; the error that ended the walk with the rows so far.
  Error Finish() {
    if (rows_.size() >= 2 && rows_[0].Time == rows_[1].Time) rows_.erase(rows_.begin());
    if (!rows_.empty()) {
      const RowPos p = endedBeyond_ ? beyond_ : last_;
      out_.EndCP = PointAt(id_, p.off, p.index, rows_.back().Time);
    }
    return err_;
  }

 private:
  // The blob value whose chunk is at off; off becomes the next one to look
  // at, -1 at the walk's end.
  Error value(int64_t& off, const BlockHeaderView& h) {
    // Values are in time order: none after this one is in the range.
    if (h.Min > p_.max) {
      off = -1;
      return {};
    }
    // The empty write block, and a value before min: on to the next value
    // (a first chunk names the next value's first chunk by its Max).
    if (h.Offset == 0 || BlobChunkNumber(h.Offset) != 1) {
      off = h.NextBlock;
      return {};
    }
    if (h.Min < p_.min) {
      off = h.Max > 0 ? h.Max : -1;
      return {};
    }
    Result<RowBlockPtr> fb = blocks_.GetBlockFullData(off, id_, BlockAccess::Writer);
    if (!fb) return end(fb.error(), off);
    Result<BlobValue> v = GetBlobValue(blocks_, *fb, p_.conv, BlockAccess::Writer);
    if (!v) return v.error();
    pageBytes_ += ValueBytes(v->Val);
    AddValue(rows_, std::move(*v));
    if (!out_.StartCP) out_.StartCP = PointAt(id_, off, 0, h.Min);
    last_ = {off, 0};
    if (--budget_ < 0 || (pageBytes_ >= pageBytesMax_ && rows_.size() >= 2)) {
      out_.HasContinuation = true;
      off = -1;
      return {};
    }
    off = v->Next;
    return {};
  }

  // The rows of the block at off; off as in value.
  void rows(int64_t& off, const BlockHeaderView& h) {
    if (h.Min > p_.max && !p_.outer) {
      off = -1;
      return;
    }
    if (h.Max < p_.min) {
      off = h.NextBlock;
      return;
    }
    Result<RowBlockPtr> fb = blocks_.GetBlockFullData(off, id_, BlockAccess::Writer);
    if (!fb) {
      IgnoreError(end(fb.error(), off), "end keeps the error for the reply and gives none");
      return;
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
        if (t > p_.max) {
          if (p_.outer) {
            Emit(rows_, r[i], p_.conv);
            last_ = {off, i};
          } else {
            beyond_ = {off, i};
            endedBeyond_ = true;
          }
          ended = true;
          break;
        }
        if (t < p_.min) continue;
        Emit(rows_, r[i], p_.conv);
        if (!out_.StartCP) out_.StartCP = PointAt(id_, off, i, t);
        last_ = {off, i};
        --budget_;
        ++gave;
      }
      next = b.NextBlock;
    }
    if (budget_ < 0 && !ended) out_.HasContinuation = true;
    off = ended || budget_ < 0 || gave == 0 ? -1 : next;
  }

  // Ends the walk with the rows so far and e.
  Error end(const Error& e, int64_t& off) {
    err_ = e;
    off = -1;
    return {};
  }

  BlocksT& blocks_;
  const int64_t id_;
  const ReadParams& p_;
  const int64_t pageBytesMax_;
  RecWitchCP& out_;
  RecList& rows_;
  RowPos last_, beyond_;
  BlockHeaderView before_;  // the rows block walked last
  bool endedBeyond_ = false;
  int64_t budget_ = GetRangeLimitSimple - 1;
  int64_t pageBytes_ = 0;  // blob value bytes taken
  Error err_;
};

}  // namespace

Error Reads::rangeWithCP(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  out = RecWitchCP{};
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  out.Recs = NewRecs(static_cast<size_t>(GetRangeLimitSimple));
  const Span s = SpanOf(*idx);
  if (s.min > p.max || s.max < p.min) return {};
  Result<int64_t> start = ReadStart(blocks_, id, p.min, ctx);
  if (!start) return FailRead(out, failed(start.error(), ctx));
  if (p.outer) {
    if (Error e = neighbourBefore(id, p, ctx, out)) return FailRead(out, e);
  }
  RangeWalk walk(blocks_, id, p, src_.pageBytes, out);
  if (Error e = walk.Run(*start, ctx)) return FailRead(out, e);
  return walk.Finish();
}

Error Reads::neighbourBefore(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  // Of the two rows that end at the point for min, the newer one before min.
  Result<RecordPointerT> at = cpAt(id, p.min, ctx);
  if (!at) return at.error();
  RecWitchCP before;
  if (Error e = fromCP(*at, {.limit = 2, .direction = toMin, .conv = p.conv}, ctx, before)) return e;
  if (!before.Recs) return {};
  RecList& br = *before.Recs;
  for (size_t k = br.size(); k-- > 0;) {
    if (br[k].Time >= p.min) continue;
    out.Recs->push_back(std::move(br[k]));
    out.StartCP = k == 1 ? before.EndCP : before.StartCP;
    break;
  }
  return {};
}

Result<RecordPointerT> Reads::GetCP(int64_t id, int64_t t, const Deadline& ctx) {
  return cpAt(id, t, ReadContext(ctx));
}

Result<Boundary> Reads::GetBoundary(int64_t id, Error whenEmpty, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::IncorrectSeriesEmptyData;
  Boundary r;
  int64_t first = 0;
  idx->Read([&](const BlockIndexFields& f) {
    r.Min = f.Min;
    r.Max = f.Max;
    r.Rows = f.RowCount;
    r.Blocks = f.Count;
    first = f.S;
    return 0;
  });
  if (whenEmpty && r.Min == kMaxTime && r.Max == kMinTime) return whenEmpty;
  Result<RecordPointerT> end = GetCP(id, r.Max, ctx);
  if (!end) return end.error();
  r.Start = PointAt(id, first, 0, r.Min);
  r.End = std::move(*end);
  return r;
}

namespace {

// The point of the first row of blk at or after t, or of its last row when
// t is after them all; blk holds rows and its lock is held.
RecordPointerT RowPointFor(const RowBlockT& blk, int64_t id, int64_t off, int64_t t) {
  const int64_t n = RowsInUse(blk);
  const RowT* r = blk.Rows.data();
  int64_t i = 0;
  while (i < n - 1 && r[i].Time < t) ++i;
  return PointAt(id, off, i, r[i].Time);
}

}  // namespace

Result<RecordPointerT> Reads::cpAt(int64_t id, int64_t t, const Deadline& ctx) {
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  if (idx->GetRowCount() == 0) return errs::DataEmptyData;
  const RowBlockPtr wb = blocks_.WriteBlocks().Load(id);
  if (!wb) return errs::DataEmptyData;
  int64_t woff;
  uint8_t wcls;
  {
    BlockReadGuard g(*wb);
    woff = wb->BlockOffset;
    wcls = wb->Class;
  }
  if (wcls == ClassRows && woff > 0) {
    if (std::optional<Result<RecordPointerT>> p = cpInNewest(id, woff, t)) return std::move(*p);
  }
  if (wcls == ClassBlob) {
    // For a time at or after the newest value, that value; the walk below
    // would end on the empty block after it.
    Result<RecordPointerT> lp = lastPoint(id);
    if (!lp) return lp;
    if (t >= lp->Time) return lp;
  }

  // Further back: from the block the time search gives, over the headers.
  Result<int64_t> start = ReadStart(blocks_, id, t, ctx);
  if (!start) return failed(start.error(), ctx);
  int64_t remembered = -1;
  Result<int64_t> reached = WalkHeaders(blocks_, id, *start, idx->GetCount() + 1, ctx,
                                        [&](int64_t off, const BlockHeaderView& h) -> Result<Hop> {
                                          if (h.Class == ClassRows ? (h.Min <= t && t <= h.Max) : h.Min == t) return Hop{off, true};
                                          if (t < h.Min) return Hop{remembered != -1 ? remembered : off, true};
                                          remembered = off;
                                          // A blob value's first chunk names the next value's by its Max.
                                          const int64_t link = h.Class == ClassRows ? h.NextBlock : h.Max;
                                          return link <= 0 ? Hop{off, true} : Hop{link, false};
                                        });
  if (!reached) return reached.error();
  Result<RowBlockPtr> b = blocks_.GetBlockFullData(*reached, id, BlockAccess::Reader);
  if (!b) return b.error();
  const RowBlockT& blk = **b;
  BlockReadGuard g(blk);
  if (blk.Class == ClassBlob) return PointAt(id, *reached, 0, blk.Min);
  if (RowsInUse(blk) == 0) return errs::SeriesIndexNotFound;
  return RowPointFor(blk, id, *reached, t);
}

std::optional<Result<RecordPointerT>> Reads::cpInNewest(int64_t id, int64_t woff, int64_t t) {
  // The write block (or the block before it while it is empty) answers for
  // times at or after its first row, and before it when it is the first.
  Result<RowBlockPtr> newest = newestBlock(id, woff);
  if (!newest) return newest.error();
  const RowBlockT& blk = **newest;
  BlockReadGuard g(blk);
  const int64_t n = RowsInUse(blk);
  if (n == 0 || blk.Class != ClassRows) return std::nullopt;
  const int64_t first = blk.Rows[0].Time;
  if (blk.PreviewBlock == -1 && t < first) return PointAt(id, blk.BlockOffset, 0, first);
  if (t < first) return std::nullopt;
  return RowPointFor(blk, id, blk.BlockOffset, t);
}

Result<RecT> Reads::GetValueAtTime(int64_t id, int64_t t, Decoder conv, bool toRight, const Deadline& caller) {
  const Deadline ctx = ReadContext(caller);
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::SeriesIndexNotFound;
  const Span s = SpanOf(*idx);
  if (toRight ? t > s.max : t < s.min) return ErrNoValue;
  RecWitchCP r;
  if (toRight) {
    const int64_t lo = std::max(t, s.min);
    Result<RecordPointerT> p = errs::SeriesIndexNotFound;
    Result<int64_t> start = ReadStart(blocks_, id, lo, ctx);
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
    if ((*b)->Id != id || (*b)->Delete != 0) return BaseBlockDataCorrupt;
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
  auto fail = [&](const Error& e) { return FailRead(out, failed(e, ctx)); };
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
