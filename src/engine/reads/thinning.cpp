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

bool TimedOut(const Error& e) { return e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled); }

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

// --- thinned range read -------------------------------------------------

Error Reads::rangeThinned(int64_t id, const ReadParams& p, const Deadline& ctx, RecWitchCP& out) {
  const int64_t min = p.min, max = p.max, dpi = p.dpi;
  const Decoder conv = p.conv;
  const bool outer = p.outer;
  if (!conv) {
    out = RecWitchCP{};
    return ErrTypeAny;
  }
  const int64_t w = ThinningWidth(min, max, dpi);
  RecList& rows = *out.Recs;
  // The rows so far with the error; a time-out keeps none.
  auto stop = [&](Error e) {
    if (TimedOut(e)) out = RecWitchCP{};
    return e;
  };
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

  RecList thinned, scratch;
  thinned.reserve(8);
  scratch.reserve(8);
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
        std::lock_guard lk(blocks_.File().blockDBMutex);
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
      while (read.HasContinuation && next) {
        RecWitchCP more;
        if (Error e = fromCP(*next, Page(min, b, toMax, conv), ctx, more)) return stop(e);
        if (!HasRows(more)) {
          read.EndCP = next;
          break;
        }
        thinningCalcNext(*more.Recs, thinned, scratch);
        thinned.swap(scratch);
        next = more.EndCP;
        read = std::move(more);
      }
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
  const int64_t limit = p.limit, dpi = p.dpi;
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
  const Deadline rctx = ReadContext(ctx);
  // A negative dpi would never reach the range's end: read it plain.
  if (dpi <= 0 || static_cast<__int128>(dpi) >= static_cast<__int128>(max) - min)
    return fromCP(std::move(cp), p, rctx, out);
  if (!p.conv) return ErrTypeAny;
  const int64_t w = ThinningWidth(min, max, dpi);
  return direction == toMax ? thinnedUp(std::move(cp), p, w, rctx, out) : thinnedDown(std::move(cp), p, w, rctx, out);
}

Error Reads::thinnedUp(RecordPointerT cp, ReadParams p, int64_t w, const Deadline& ctx, RecWitchCP& out) {
  int64_t& min = p.min;
  const int64_t max = p.max, limit = p.limit;
  const Decoder conv = p.conv;
  out.StartCP = cp;
  RecsPtr rows = NewRecs(100);
  RecList thinned, scratch;
  thinned.reserve(8);
  scratch.reserve(8);
  std::optional<int64_t> scanned;  // the time of the last row an interval scanned
  for (;;) {
    if (Error e = ctx.Err()) {
      out = RecWitchCP{};
      return failed(e, ctx);
    }
    const int64_t a = StepUp(min, w, max);
    RecWitchCP read;
    // The point is the last row of the interval before: each row counts in
    // its own interval only.
    const int64_t from = scanned ? std::max(min, *scanned + 1) : min;
    if (from <= a) {
      if (Error e = fromCP(cp, Page(from, a, toMax, conv), ctx, read)) {
        out = RecWitchCP{};
        return e;
      }
    }
    if (!read.EndCP) {
      if (from <= a || a >= max) break;
      min = a;  // nothing left in this interval: on to the next
      continue;
    }
    cp = *read.EndCP;
    if (read.Recs->size() > 3) {
      thinningCalc(*read.Recs, thinned);
      while (read.HasContinuation && thinned.back().Time < a) {
        RecWitchCP more;
        // The page's last row is the next page's first: start after it.
        if (Error e = fromCP(cp, Page(thinned.back().Time + 1, a, toMax, conv), ctx, more)) {
          if (TimedOut(e)) out = RecWitchCP{};
          return e;  // the result, still without its rows
        }
        if (!HasRows(more)) {
          read.EndCP = cp;
          break;
        }
        cp = *more.EndCP;
        thinningCalcNext(*more.Recs, thinned, scratch);
        thinned.swap(scratch);
        read = std::move(more);
      }
      AppendNew(*rows, thinned.begin(), thinned.end());
    } else {
      AppendNew(*rows, read.Recs->begin(), read.Recs->end());
    }
    out.EndCP = read.EndCP;
    if (HasRows(read)) scanned = read.Recs->back().Time;
    if (a >= max) break;
    min = a;
    if (static_cast<int64_t>(rows->size()) > limit) {
      out.HasContinuation = true;
      break;
    }
  }
  out.Recs = std::move(rows);
  return {};
}

// Intervals from max down to min, each read backward and its pages
// continued before their oldest row; rows gathered newest first, returned
// ascending. An interval after the point, or one without rows before it
// (a gap in the series), gives nothing and the walk goes on below it.
Error Reads::thinnedDown(RecordPointerT cp, ReadParams p, int64_t w, const Deadline& ctx, RecWitchCP& out) {
  int64_t& max = p.max;
  const int64_t min = p.min, limit = p.limit;
  const Decoder conv = p.conv;
  out.StartCP = cp;
  out.EndCP = cp;
  RecsPtr rows = NewRecs(100);
  RecList thinned, scratch;
  thinned.reserve(8);
  scratch.reserve(8);
  std::optional<int64_t> scanned;  // the time of the oldest row an interval scanned
  for (;;) {
    if (Error e = ctx.Err()) {
      out = RecWitchCP{};
      return failed(e, ctx);
    }
    const int64_t a = StepDown(max, w, min);
    RecWitchCP read;
    // The point is the oldest row of the interval after: each row counts in
    // its own interval only.
    const int64_t to = scanned ? std::min(max, *scanned - 1) : max;
    if (cp.Time >= a && a <= to) {
      if (Error e = fromCP(cp, Page(a, to, toMin, conv), ctx, read)) {
        out = RecWitchCP{};
        return e;
      }
    }
    if (read.StartCP) {
      cp = *read.StartCP;
      if (read.Recs->size() > 3) {
        thinningCalc(*read.Recs, thinned);
        while (read.HasContinuation && thinned.front().Time > a) {
          RecWitchCP more;
          if (Error e = fromCP(cp, Page(a, thinned.front().Time - 1, toMin, conv), ctx, more)) {
            if (TimedOut(e)) out = RecWitchCP{};
            return e;  // the result, still without its rows
          }
          if (!HasRows(more)) {
            read.StartCP = cp;
            break;
          }
          cp = *more.StartCP;
          thinningCalcPrev(*more.Recs, thinned, scratch);
          thinned.swap(scratch);
          read = std::move(more);
        }
        AppendNew(*rows, thinned.rbegin(), thinned.rend());
      } else {
        AppendNew(*rows, read.Recs->rbegin(), read.Recs->rend());
      }
      out.StartCP = read.StartCP;
      if (HasRows(read)) scanned = read.Recs->front().Time;
    }
    if (a <= min) break;
    max = a;
    if (static_cast<int64_t>(rows->size()) > limit) {
      out.HasContinuation = true;
      break;
    }
  }
  std::reverse(rows->begin(), rows->end());
  out.Recs = std::move(rows);
  return {};
}

}  // namespace vel::engine
