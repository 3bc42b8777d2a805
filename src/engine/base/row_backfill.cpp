// Back-filled runs of the row write: rows of one series that arrive in
// time order but belong before its write block (a buffer forwarded after an
// outage) go into the chain a block at a time instead of row by row.

#include <algorithm>
#include <functional>
#include <vector>

#include "common/logger.h"
#include "engine/base/quillbase.h"
#include "engine/chains/ooo_insert.h"

namespace vel::engine {

Error Quillbase::addBackRun(const RowBlockPtr& w, int64_t id, const std::function<RowT(size_t)>& row, size_t from,
                             size_t n, size_t& placed) {
  placed = 0;
  // A lone row, and rows the debug log lists one by one, go the usual way.
  if (n - from < 2 || logger::DebugLevel.load(std::memory_order_relaxed) > 2) return {};
  const BlockIndexPtr idx = blocks_.Index().Load(id);
  if (!idx) return {};
  BlockGuard g(*w);
  // addInWriteBlock's tests, row after row: not newer than the series, older
  // than the write block, not newer than the block before it. A full write
  // block rolls over first; a blob series has its own way.
  if (w->Class != ClassRows || w->PreviewBlock == -1 || (w->NextBlock == -1 && w->Offset >= w->Size)) return {};
  const int64_t max = idx->Read([](const BlockIndexFields& f) { return f.Max; });
  if (max == kMinTime) return {};
  const int64_t bound = std::min(max, w->Min);
  // The run's rows, as far as they go back.
  thread_local std::vector<RowT> rows;
  rows.clear();
  for (size_t i = from; i < n && rows.size() < 2; ++i) {
    rows.push_back(row(i));
    if (rows.back().Time > bound) return {};
  }
  Result<RowBlockPtr> prev = blocks_.GetBlockInfoByOffset(w->PreviewBlock, id);
  if (!prev) return {};
  int64_t prevMax;
  {
    BlockReadGuard pg(**prev);
    prevMax = (*prev)->Max;
  }
  auto back = [&](const RowT& r) { return r.Time <= prevMax && r.Time <= max && r.Time < w->Min; };
  if (!back(rows[0]) || !back(rows[1])) return {};
  for (size_t i = from + 2; i < n; ++i) {
    RowT r = row(i);
    if (!back(r)) break;
    rows.push_back(r);
  }
  const size_t m = rows.size();
  // Each row may take a new block; where none may be recycled meanwhile,
  // the chain around the write block, and with it these tests, stays.
  const int64_t need = static_cast<int64_t>(m) + 1;
  if (blocks_.Freed().Len() < need) {
    if (blocks_.IsFreeSizeEnd()) return {};
    Result<int64_t> st = blocks_.File().Stat();
    if (!st || *st + need * blocks_.GetBlockSize() >= blocks_.SizeLimit()) return {};
  }
  const RunInsertResult r = InsertRunOutOfOrder(blocks_, w, id, rows, SearchDeadline(), &insertHints_);
  if (r.added) {
    auto ed = idx->Change();
    ed->RowCount += r.added;
  }
  placed = r.placed;
  return r.err;
}

}  // namespace vel::engine
