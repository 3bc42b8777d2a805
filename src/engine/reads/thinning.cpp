#include "engine/reads/thinning.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/compare.h"
#include "common/errors.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/reads/read_failure.h"
#include "engine/reads/reads.h"

namespace vel::engine {
namespace {

struct Extremes {
  const RecT* lo = nullptr;
  const RecT* hi = nullptr;
  size_t loAt = 0, hiAt = 0;  // places in the scan: time order
};

// The first rows holding the smallest and the largest value of a, then b.
Extremes Scan(std::span<const RecT> a, std::span<const RecT> b) {
  Extremes x;
  size_t at = 0;
  auto visit = [&](const RecT& r) {
    if (!x.lo) {
      x.lo = x.hi = &r;
    } else {
      if (Less(r.Value, x.lo->Value)) x.lo = &r, x.loAt = at;
      if (More(r.Value, x.hi->Value)) x.hi = &r, x.hiAt = at;
    }
    ++at;
  };
  for (const RecT& r : a) visit(r);
  for (const RecT& r : b) visit(r);
  return x;
}

// first, the extremes as the rules keep them against the rows `head` and
// `tail` (whose places they would repeat), last.
void Reduce(const RecT& first, const Extremes& x, const RecT& head, const RecT& tail, const RecT& last,
            RecList& out) {
  out.clear();
  out.push_back(first);
  if (x.lo) {
    // The maximum is the earlier when both are one row.
    const bool hiFirst = x.hiAt <= x.loAt;
    const RecT* earlier = hiFirst ? x.hi : x.lo;
    const RecT* later = hiFirst ? x.lo : x.hi;
    if (Equal(earlier->Value, later->Value)) {
      if (earlier != &head && later != &tail) out.push_back(*later);
    } else {
      if (earlier->Time != head.Time) out.push_back(*earlier);
      if (later->Time != tail.Time && later->Time != earlier->Time) out.push_back(*later);
    }
  }
  out.push_back(last);
}

}  // namespace

void thinningCalc(std::span<const RecT> page, RecList& out) {
  if (page.size() < 5) {
    out.assign(page.begin(), page.end());
    return;
  }
  Reduce(page.front(), Scan(page, {}), page.front(), page.back(), page.back(), out);
}

void thinningCalcNext(std::span<const RecT> page, std::span<const RecT> sofar, RecList& out) {
  if (sofar.empty()) return thinningCalc(page, out);
  Reduce(sofar.front(), Scan(sofar.subspan(1), page), page.front(), page.back(), page.back(), out);
}

void thinningCalcPrev(std::span<const RecT> page, std::span<const RecT> sofar, RecList& out) {
  if (sofar.empty()) return thinningCalc(page, out);
  Reduce(page.front(), Scan(page, sofar.first(sofar.size() - 1)), page.front(), sofar.back(), sofar.back(), out);
}

int64_t ThinningWidth(int64_t min, int64_t max, int64_t dpi) {
  const __int128 w = (static_cast<__int128>(max) - min) * 4 / dpi;
  return w > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(w);
}

namespace {

// a + w, but never beyond max (a <= max): the last interval ends at the
// range's end, so no row after it is read.
int64_t StepUp(int64_t a, int64_t w, int64_t max) {
  return static_cast<uint64_t>(max) - static_cast<uint64_t>(a) <= static_cast<uint64_t>(w) ? max : a + w;
}
int64_t StepDown(int64_t a, int64_t w, int64_t min) {
  return static_cast<uint64_t>(a) - static_cast<uint64_t>(min) <= static_cast<uint64_t>(w) ? min : a - w;
}

// One page of an interval's rows.
ReadParams Page(int64_t min, int64_t max, uint8_t direction, Decoder conv) {
  return {.min = min, .max = max, .limit = ThinningPageRows, .direction = direction, .conv = conv};
}

bool HasRows(const RecWitchCP& r) { return r.Recs && !r.Recs->empty(); }

// Appends rows to out, leaving out a first row of the same time as out's
// last: the row an interval's read starts with may be the one the
// interval before ended on.
template <class It>
int64_t AppendNew(RecList& out, It begin, It end) {
  if (begin != end && !out.empty() && begin->Time == out.back().Time) ++begin;
  const auto n = static_cast<int64_t>(end - begin);
  out.insert(out.end(), begin, end);
  return n;
}

}  // namespace

// The thinned rows of an interval so far and the room the next fold
// writes to: a few rows each.
struct Reads::ThinPages {
  RecList thinned, scratch;
  ThinPages() {
    thinned.reserve(8);
    scratch.reserve(8);
  }
};

// --- thinned range read -------------------------------------------------

Error Reads::rangeThinned(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  const int64_t min = p.min, max = p.max, dpi = p.dpi;
  const Decoder conv = p.conv;
  const bool outer = p.outer;
  if (!conv) return FailRead(out, ErrTypeAny);
  const int64_t w = ThinningWidth(min, max, dpi);
  RecList& rows = *out.Recs;
  // The rows so far with the error; a time-out keeps none.
  auto stop = [&](const Error& e) { return FailRead(out, e, KeepRows::UnlessTimedOut); };
  // The neighbour after the range: of two rows from `from`, the first later
  // than max and than the last row taken.
  auto neighbourAfter = [&](const RecordPointerT& from) -> Error {
    RecWitchCP r;
    if (Error e = fromCP(from, {.min = min, .limit = 2, .conv = conv}, ctx, r)) return stop(e);
    if (!HasRows(r)) return {};
    const RecList& rr = *r.Recs;
    for (size_t k = 0; k < rr.size(); ++k) {
      if (rr[k].Time <= max || (!rows.empty() && rr[k].Time <= rows.back().Time)) continue;
      rows.push_back(rr[k]);
      out.EndCP = k == 0 ? r.StartCP : r.EndCP;
      break;
    }
    return {};
  };

  ThinPages pages;
  RecList& thinned = pages.thinned;
  std::optional<RecordPointerT> next;
  std::optional<int64_t> scanned;  // the time of the last row an interval scanned
  int64_t budget = GetRangeLimitSimple - 1;
  bool any = false;  // an interval has given rows
  for (int64_t a = min;;) {
    if (Error e = ctx.Err()) return stop(failed(e, ctx));
    const int64_t b = StepUp(a, w, max);
    const std::optional<RecordPointerT> remembered = next;
    RecWitchCP read;
    if (!any) {
      Error e;
      {
        LockGuard lk(blocks_.FileLock());
        e = rangeWithCP(id, {.min = a, .max = b, .outer = outer, .conv = conv}, ctx, read);
      }
      if (e) return stop(e);
      if (HasRows(read)) {
        any = true;
        out.StartCP = read.StartCP;
        // Every row of the range in this interval: its plain read, as it is.
        if (outer && read.Recs->back().Time > max) {
          out = std::move(read);
          return {};
        }
      }
    } else if (next) {
      // The point is the last row of the interval before: each row counts
      // in its own interval only.
      const int64_t from = scanned ? std::max(min, *scanned + 1) : min;
      if (from <= b) {
        if (Error e = fromCP(*next, Page(from, b, toMax, conv), ctx, read)) return stop(e);
      }
    }

    if (HasRows(read)) {
      thinningCalc(*read.Recs, thinned);
      next = read.EndCP;
      if (Error e = foldPages(read, next, {.min = min, .max = b, .conv = conv}, false, ctx, pages))
        return stop(e);
      out.EndCP = read.EndCP;
      scanned = read.Recs->back().Time;
      budget -= AppendNew(rows, thinned.begin(), thinned.end());
      if (b >= max) {
        if (outer && out.EndCP) return neighbourAfter(*out.EndCP);
        return {};
      }
      if (budget < 0) {
        out.HasContinuation = true;
        return {};
      }
    } else if (b >= max) {
      const std::optional<RecordPointerT>& from = read.EndCP ? read.EndCP : remembered;
      if (outer && from) return neighbourAfter(*from);
      return {};
    }
    a = b;
  }
}

// --- thinned reads from a point ---------------------------------------------

Error Reads::GetRangeFromCP_DPI(RecordPointerT cp, const ReadParams& params, const Deadline& ctx,
                                RecWitchCP& out) {
  ReadParams p = params;
  int64_t &min = p.min, &max = p.max;
  const int64_t limit = p.limit;
  const uint8_t direction = p.direction;
  out = RecWitchCP{};
  if (BlockIndexPtr idx = blocks_.Index().Load(cp.Id)) {
    if (limit <= 0) return errs::DataIncorrectLimit;
    const auto [imin, imax] = idx->Read([](const BlockIndexFields& f) { return std::pair{f.Min, f.Max}; });
    if (min > imax || max < imin) {
      out.Recs = NewRecs(100);
      return {};
    }
    min = std::max(min, imin);
    max = std::min(max, imax);
  }
  if (direction != toMax && direction != toMin) return errs::DataIncorrectDirection;
  return thinnedFromCP(std::move(cp), p, ReadContext(ctx), out);
}

Error Reads::thinnedFromCP(RecordPointerT cp, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  // A negative dpi would never reach the range's end: read it plain.
  if (p.dpi <= 0 || static_cast<__int128>(p.dpi) >= static_cast<__int128>(p.max) - p.min)
    return fromCP(std::move(cp), p, ctx, out);
  if (!p.conv) return ErrTypeAny;
  const int64_t w = ThinningWidth(p.min, p.max, p.dpi);
  RecsPtr rows = NewRecs(100);
  ThinPages pages;
  const Error e = thinnedFrom(std::move(cp), p, w, ctx, pages, *rows, out);
  // A failure leaves the result without its rows.
  if (!e) out.Recs = std::move(rows);
  return e;
}

// Intervals from the point's side of the range to its far side (toMax
// upward, toMin from max down), each read from the point where the one
// before ended and its pages continued past its rows; toMin gathers rows
// newest first and turns them ascending at the end. toMax ends at an
// interval whose read finds nothing; toMin goes on below an interval after
// the point or one without rows before it (a gap in the series).
Error Reads::thinnedFrom(RecordPointerT cp, ReadParams p, int64_t w, const Deadline& ctx, ThinPages& pages,
                         RecList& rows, RecWitchCP& out) {
  const bool up = p.direction == toMax;
  int64_t& near = up ? p.min : p.max;  // the next interval's start
  const int64_t far = up ? p.max : p.min, limit = p.limit;
  const Decoder conv = p.conv;
  out.StartCP = cp;
  if (!up) out.EndCP = cp;
  std::optional<int64_t> scanned;  // the time of the last row (toMin: oldest) an interval scanned
  for (;;) {
    if (Error e = ctx.Err()) return FailRead(out, failed(e, ctx));
    const int64_t a = up ? StepUp(near, w, far) : StepDown(near, w, far);
    // The point is the edge row of the interval before: each row counts in
    // its own interval only.
    const int64_t from = !scanned ? near : up ? std::max(near, *scanned + 1) : std::min(near, *scanned - 1);
    const bool read = up ? from <= a : cp.Time >= a && a <= from;
    RecWitchCP page;
    if (read) {
      if (Error e = fromCP(cp, up ? Page(from, a, toMax, conv) : Page(a, from, toMin, conv), ctx, page))
        return FailRead(out, e);
    }
    std::optional<RecordPointerT>& edge = up ? page.EndCP : page.StartCP;
    if (edge) {
      cp = *edge;
      const ReadParams span =
          up ? ReadParams{.max = a, .conv = conv} : ReadParams{.min = a, .direction = toMin, .conv = conv};
      if (Error e = thinInterval(page, cp, span, ctx, pages, rows)) return FailRead(out, e, KeepRows::UnlessTimedOut);
      (up ? out.EndCP : out.StartCP) = edge;
      if (HasRows(page)) scanned = up ? page.Recs->back().Time : page.Recs->front().Time;
    } else if (up) {
      if (read || a == far) break;
      near = a;  // nothing left in this interval: on to the next
      continue;
    }
    if (a == far) break;
    near = a;
    if (static_cast<int64_t>(rows.size()) > limit) {
      out.HasContinuation = true;
      break;
    }
  }
  if (!up) std::reverse(rows.begin(), rows.end());
  return {};
}

Error Reads::thinInterval(RecWitchCP& read, RecordPointerT& cp, const ReadParams& span, const Deadline& ctx,
                          ThinPages& pages, RecList& rows) {
  const bool up = span.direction == toMax;
  const RecList* taken = &*read.Recs;
  if (read.Recs->size() > 3) {
    thinningCalc(*read.Recs, pages.thinned);
    std::optional<RecordPointerT> at = cp;
    if (Error e = foldPages(read, at, span, true, ctx, pages)) return e;
    cp = *at;
    taken = &pages.thinned;
  }
  if (up) AppendNew(rows, taken->begin(), taken->end());
  else AppendNew(rows, taken->rbegin(), taken->rend());
  return {};
}

Error Reads::foldPages(RecWitchCP& read, std::optional<RecordPointerT>& at, const ReadParams& span, bool after,
                       const Deadline& ctx, ThinPages& pages) {
  RecList &thinned = pages.thinned, &scratch = pages.scratch;
  const bool up = span.direction == toMax;
  // The point a page ends at in the walk's direction.
  auto edge = [up](RecWitchCP& r) -> std::optional<RecordPointerT>& { return up ? r.EndCP : r.StartCP; };
  auto more = [&] {
    if (!after) return true;
    return up ? thinned.back().Time < span.max : thinned.front().Time > span.min;
  };
  while (read.HasContinuation && at && more()) {
    // A page's edge row is the next page's first: with after, start past it.
    const ReadParams page = up ? Page(after ? thinned.back().Time + 1 : span.min, span.max, toMax, span.conv)
                               : Page(span.min, thinned.front().Time - 1, toMin, span.conv);
    RecWitchCP next;
    if (Error e = fromCP(*at, page, ctx, next)) return e;
    if (!HasRows(next)) {
      edge(read) = at;
      break;
    }
    at = edge(next);
    if (up) thinningCalcNext(*next.Recs, thinned, scratch);
    else thinningCalcPrev(*next.Recs, thinned, scratch);
    thinned.swap(scratch);
    read = std::move(next);
  }
  return {};
}

}  // namespace vel::engine
