/*
 * Gathers rows as fixed-size copies or as byte views, by value size, and hands the rest of the run
 * to the matching engine call.
 */
#include "engine/base/write_batch.h"

#include <cstring>

#include "engine/base/quillbase.h"
#include "engine/series/series.h"

namespace vel::engine {

void WriteBatch::Push(int64_t id, int64_t time, std::span<const uint8_t> value, const Quality& q) {
  id_ = id;
  if (value.size() == 8) {
    RowT& r = fixed_.emplace_back();
    r.Time = time;
    std::memcpy(r.Val.data(), value.data(), 8);
    r.Q = q;
    return;
  }
  general_.push_back(RunRow{time, value, q});
}

Error WriteBatch::store(Quillbase& db, size_t from, size_t& stored) {
  stored = 0;
  // Comes before any write, so a refused run leaves stored at 0.
  if (IsReservedId(id_)) return CheckClientSeriesId(id_);
  if (fixed_.size() == from + 1) {
    if (Error e = db.AddFixedRow(id_, fixed_[from])) return e;
    stored = 1;
    return {};
  }
  // Joins keeps the two kinds apart, so at most one list is filled.
  if (!fixed_.empty()) return db.AddFixedRun(id_, std::span<const RowT>(fixed_).subspan(from), stored);
  return db.AddRun(id_, std::span<const RunRow>(general_).subspan(from), stored);
}

}  // namespace vel::engine
