// Row writes of Quillbase: one row into its series, appended to the write
// block when newer than every row, put in time order into it when not older
// than the block before it, else handed to the out-of-order insert.

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "common/convert.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/quillbase.h"
#include "engine/chains/blob.h"
#include "engine/chains/ooo_insert.h"

namespace vel::engine {

namespace {

// The 8 value bytes of a row; a kind the rows cannot hold is the caller's
// error, never a silent write of stale bytes.
Error RowValue(const ConvertT& c, const Value& v, std::array<uint8_t, 8>& out) {
  Error e = c.ValToBinaryAs(v, out);
  if (e && e.Is(karo::UnknownConvert)) return errs::IncorrectParamValueType;
  return e;
}

// The bytes as the text value of Add's callers, one per thread reused row
// after row, for the rows of a run that take the general way.
const Value& TextValue(std::span<const uint8_t> bytes) {
  thread_local Value v = Value::Str({});
  v.If<std::string>()->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return v;
}

std::string QualityList(const Quality& q) {
  std::string s = "[";
  for (size_t i = 0; i < q.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(q[i]);
  }
  return s + "]";
}

}  // namespace

Result<RowBlockPtr> Quillbase::Add(int64_t id, int64_t t, const Value& v, const Quality& q) {
  BlockIndexPtr queued;
  Result<RowBlockPtr> r = [&]() -> Result<RowBlockPtr> {
    WriteLock lk(*this);
    // Close marks the store closed under this lock: a write ends before the
    // close writes back, or it is refused.
    if (blocks_.IsClose()) return errs::BaseNotOpened;
    RowBlockPtr w = blocks_.WriteBlocks().Load(id);
    if (!w) {
      Result<RowBlockPtr> made = writeBlockFor(id);
      if (!made) return made.error();
      w = std::move(*made);
    }
    return addInWriteBlock(std::move(w), id, t, v, q, queued);
  }();
  // The locks are released: the worker may need them once it has the entry.
  if (queued) putRetention(queued);
  return r;
}

Error Quillbase::AddRun(int64_t id, std::span<const RunRow> rows, size_t& stored) {
  auto row = [&](size_t i) {
    const RunRow& r = rows[i];
    RowT out;
    out.Time = r.t;
    // The bytes as the text value converts to them: the first 8, zero-padded.
    if (!r.value.empty()) std::memcpy(out.Val.data(), r.value.data(), std::min(r.value.size(), out.Val.size()));
    out.Q = r.q;
    return out;
  };
  auto value = [&](size_t i) -> const Value& {
    return TextValue(std::span(rows[i].value.data(), rows[i].value.size()));
  };
  return addRun(id, rows.size(), row, value, stored);
}

Error Quillbase::AddFixedRun(int64_t id, std::span<const RowT> rows, size_t& stored) {
  auto row = [&](size_t i) -> const RowT& { return rows[i]; };
  auto value = [&](size_t i) -> const Value& { return TextValue(rows[i].Val); };
  return addRun(id, rows.size(), row, value, stored);
}

Error Quillbase::AddFixedRow(int64_t id, const RowT& row) {
  bool due = false, done = false;
  {
    // Quiet: the common row changes the write block and the index in memory
    // alone, so readers of the file need not look again.
    WriteLock lk(*this, WriteLock::Quiet{});
    if (blocks_.IsClose()) return errs::BaseNotOpened;
    done = appendOne(id, row, due);
  }
  if (done) {
    // The reference is taken only for the queue, once the locks are released.
    if (due)
      if (BlockIndexPtr idx = blocks_.Index().Load(id)) putRetention(idx);
    return {};
  }
  // A roll-over, a row further back, a blob series, a series without its
  // write block yet: the general way, which looks at everything again.
  size_t stored = 0;
  return AddFixedRun(id, std::span(&row, 1), stored);
}

bool Quillbase::appendOne(int64_t id, const RowT& row, bool& due) {
  BlockIndexT* idx = nullptr;
  RowBlockT* w = blocks_.WriteBlocks().Held(id, blocks_.Index(), idx);
  if (!w || !idx) return false;
  const int64_t t = row.Time;
  IndexSpan span;
  {
    BriefBlockHold g(*w);
    const int64_t k = w->Offset;
    if (w->Class != ClassRows || k < 0 || k >= w->Size || static_cast<int64_t>(w->Rows.size()) < w->Size) return false;
    if (!(w->Max < t || k == 0)) return false;
    auto ed = idx->Change();
    BlockIndexFields& f = *ed;
    if (f.Max != kMinTime && t <= f.Max) return false;
    w->Rows[static_cast<size_t>(k)] = row;
    w->Offset = k + 1;
    w->Min = std::min(w->Min, t);
    w->Max = std::max(w->Max, t);
    w->NeedUpdate = true;
    if (autoSave_) w->LastUpdate = UnixNow();
    IndexMaint::NoteRows(f, w->BlockOffset, t, t, 1);
    span = IndexSpan{f.Min, f.Max, f.S, f.E};
  }
  due = retentionDue(*idx, span);
  return true;
}

template <class RowAt, class ValueAt>
Error Quillbase::addRun(int64_t id, size_t n, const RowAt& row, const ValueAt& value, size_t& stored) {
  stored = 0;
  BlockIndexPtr queued;
  int64_t due = 0;
  Error err = [&]() -> Error {
    WriteLock lk(*this);
    if (blocks_.IsClose()) return errs::BaseNotOpened;
    // The common run, every row on the end of the write block: no lock
    // but the block's and its index's, and no reference taken, for the
    // table and the index map change only under the lock held here.
    BlockIndexT* heldIdx = nullptr;
    if (RowBlockT* held = blocks_.WriteBlocks().Held(id, blocks_.Index(), heldIdx)) {
      if (heldIdx) {
        stored = appendNewer(*held, *heldIdx, row, 0, n, due);
        if (due > 0) queued = blocks_.Index().Load(id);
        if (stored == n) return {};
      }
    }
    RowBlockPtr w = blocks_.WriteBlocks().Load(id);
    BlockIndexPtr idx;
    // Made only for a row that goes back into the chain: a row on the end
    // of its write block needs none.
    std::optional<std::function<RowT(size_t)>> rowAt;
    while (stored < n) {
      if (!w) {
        Result<RowBlockPtr> made = writeBlockFor(id);
        if (!made) return made.error();
        w = std::move(*made);
      }
      if (!idx) idx = blocks_.Index().Load(id);
      if (idx) {
        const int64_t dueBefore = due;
        if (const size_t took = appendNewer(*w, *idx, row, stored, n, due)) {
          stored += took;
          if (due > dueBefore) queued = idx;
          continue;
        }
      }
      // Rows going back into the chain one after another go in together.
      size_t back = 0;
      if (!rowAt) rowAt.emplace([&row](size_t i) { return RowT(row(i)); });
      Error be = addBackRun(w, id, *rowAt, stored, n, back);
      stored += back;
      if (be) return be;
      if (back > 0) {
        w = blocks_.WriteBlocks().Load(id);
        continue;
      }
      // The row that cannot go on the end of the write block: a roll-over,
      // a row further back, a blob value.
      const RowT r = row(stored);
      BlockIndexPtr dueNow;
      Result<RowBlockPtr> took = addInWriteBlock(w, id, r.Time, value(stored), r.Q, dueNow, &r.Val);
      if (!took) return took.error();
      ++stored;
      if (dueNow) {
        queued = std::move(dueNow);
        ++due;
      }
      // A roll-over, a blob write or an insert further back may leave
      // another block in the table, and an added series its first index.
      if (*took != w) w = blocks_.WriteBlocks().Load(id);
      if (!idx) idx = blocks_.Index().Load(id);
    }
    return {};
  }();
  if (queued && due > 0) putRetention(queued, due);
  return err;
}

template <class RowAt>
size_t Quillbase::appendNewer(RowBlockT& w, BlockIndexT& idx, const RowAt& row, size_t from, size_t n,
                              int64_t& due) {
  size_t i = from;
  IndexSpan span;
  {
    BlockGuard g(w);
    const int64_t size = w.Size;
    if (w.Class != ClassRows || w.Offset < 0 || w.Offset >= size || static_cast<int64_t>(w.Rows.size()) < size)
      return 0;
    // Only a row newer than the series' newest goes on the end without a
    // look further back; the first one that is not takes the general way.
    const int64_t first = row(from).Time;
    if (!(w.Max < first || w.Offset == 0)) return 0;
    auto ed = idx.Change();
    BlockIndexFields& f = *ed;
    const int64_t newest = f.Max;
    int64_t k = w.Offset;
    int64_t wMin = w.Min, wMax = w.Max;
    // Each row is newer than the one before it (wMax follows them), so
    // newer than the series' newest once the first one is.
    for (; i < n && k < size; ++i) {
      const RowT& r = row(i);
      const int64_t t = r.Time;
      if ((newest != kMinTime && t <= newest) || !(wMax < t || k == 0)) break;
      w.Rows[static_cast<size_t>(k)] = r;
      ++k;
      wMin = std::min(wMin, t);
      wMax = std::max(wMax, t);
    }
    if (i == from) return 0;
    w.Offset = k;
    w.Min = wMin;
    w.Max = wMax;
    w.NeedUpdate = true;
    if (autoSave_) w.LastUpdate = UnixNow();
    // Rising times: the stretch widens the index as its rows one by one would.
    IndexMaint::NoteRows(f, w.BlockOffset, first, row(i - 1).Time, static_cast<int64_t>(i - from));
    span = IndexSpan{f.Min, f.Max, f.S, f.E};
  }
  // In-order rows only widen the span: due after the last row when due
  // after any of them.
  if (retentionDue(idx, span)) due += static_cast<int64_t>(i - from);
  return i - from;
}

Result<RowBlockPtr> Quillbase::writeBlockFor(int64_t id) {
  if (autoAddSeries_ && !series_.Known(id)) {
    if (Error e = series_.Store(id, ClassRows)) return e;
  }
  return blocks_.GetLastBlockById(id, true);
}

Result<RowBlockPtr> Quillbase::addInWriteBlock(RowBlockPtr w, int64_t id, int64_t t, const Value& v,
                                               const Quality& q, BlockIndexPtr& queued,
                                               const std::array<uint8_t, 8>* raw) {
  std::optional<BlockGuard> g(std::in_place, *w);
  if (w->Class == ClassBlob) {
    Result<BlobWrite> bw = engine::AddInBlockBlob(blocks_, w, id, t, v, q, SearchDeadline());
    if (!bw) return bw.error();
    if (bw->retention && retentionDue(*bw->retention, SpanOf(*bw->retention))) queued = std::move(bw->retention);
    return std::move(bw->block);
  }
  if (w->Class != ClassRows) return errs::DataClassMissMatch;

  // Converted first, so that a value the rows cannot take changes nothing,
  // not even by a roll-over.
  RowT row;
  row.Time = t;
  row.Q = q;
  if (raw) row.Val = *raw;
  else if (Error e = RowValue(db_.Converter, v, row.Val)) return e;

  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return errs::BaseBlockDataCorrupt;

  // A full write block rolls over, unless the row has the time of its
  // newest row, which it replaces where it is.
  if (w->NextBlock == -1 && w->Offset >= w->Size && !(w->Offset > 0 && t == w->Max)) {
    Result<RowBlockPtr> next = blocks_.GetLastBlockById(id, true);
    if (!next) return next.error();
    if (*next != w) {
      g.reset();
      w = std::move(*next);
      g.emplace(*w);
    }
  }

  // The row itself and the series' index, both under the index's lock.
  IndexSpan span;
  auto append = [&](BlockIndexFields& f) -> Error {
    const int64_t n = w->Offset;
    // A full block takes only the replacement of its newest row.
    const bool full = n >= w->Size;
    if (n < 0 || n > w->Size || static_cast<int64_t>(w->Rows.size()) < n || (full && (n == 0 || t != w->Max)))
      return errs::BaseBlockDataCorrupt;
    bool added = true;
    if (!full && (w->Max < t || n == 0)) {
      w->Rows[static_cast<size_t>(n)] = row;
      w->Offset = n + 1;
      w->Min = std::min(w->Min, t);
      w->Max = std::max(w->Max, t);
    } else {
      added = !InsertVal(*w, t, row.Val, row.Q);
    }
    w->NeedUpdate = true;
    if (autoSave_) w->LastUpdate = UnixNow();
    IndexMaint::NoteRows(f, w->BlockOffset, t, t, added ? 1 : 0);
    span = IndexSpan{f.Min, f.Max, f.S, f.E};
    return {};
  };

  // Only a row older than the write block's oldest may belong further back;
  // every other row is placed under the same hold of the index that tells.
  bool older, back;
  {
    auto ed = idx->Change();
    older = ed->Max != kMinTime && t <= ed->Max;
    back = older && t < w->Min && w->PreviewBlock != -1;
    if (!back) {
      if (Error e = append(*ed)) return e;
    }
  }
  if (older && logger::DebugLevel.load(std::memory_order_relaxed) > 2) {
    VLOG_DEBUG("insert:", id, t, v, QualityList(q));
  }
  if (back) {
    Result<RowBlockPtr> prev = blocks_.GetBlockInfoByOffset(w->PreviewBlock, id);
    if (!prev) return prev.error();
    int64_t prevMax;
    {
      BlockReadGuard pg(**prev);
      prevMax = (*prev)->Max;
    }
    // A row of the previous block's newest time replaces that row there:
    // the front of w would hold the time twice.
    if (t <= prevMax) {
      Result<InsertResult> ins = InsertOutOfOrder(blocks_, w, id, row, SearchDeadline(), &insertHints_);
      if (!ins) return ins.error();
      if (ins->mode == 0) {
        auto ed = idx->Change();
        ++ed->RowCount;
      }
      return ins->block;
    }
    // Not older than the previous block's newest row: the front of w.
    auto ed = idx->Change();
    if (Error e = append(*ed)) return e;
  }
  if (retentionDue(*idx, span)) queued = idx;
  return w;
}

Error Quillbase::AddBlobFromSeries(int64_t s, int64_t r, std::span<const uint8_t> value) {
  Op op(*this);
  if (!op) return errs::BaseNotOpened;
  BlockIndexPtr queued;
  {
    WriteLock lk(*this);
    Result<BlobWrite> bw = engine::AddBlobFromSeries(blocks_, s, r, value, SearchDeadline());
    if (!bw) return bw.error();
    queued = std::move(bw->retention);
  }
  if (queued) QueueRetention(queued);
  return {};
}

}  // namespace vel::engine
