#pragma once
// The write batch: consecutive rows of one series gathered into a run that
// the engine stores with one call (Quillbase::Write, one hold of the base's
// write lock) instead of one per row. Rows of 8 value bytes go as fixed-size
// rows, copied here straight into the engine's row form; rows of any other
// size as byte views, which must stay alive until the run is stored. Results
// row by row are those of storing each row alone (8 bytes are stored alike
// by either way, for a rows series and a blob series), and a reserved id is
// refused here (SeriesInvalidId): the system series is the series table's
// own. The lists are kept between runs, so steady-state writes allocate
// nothing. Not thread safe: one batch per task.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/file/block_layout.h"
#include "engine/series/rec.h"

namespace vel::engine {

class Quillbase;

// One row of a run of any value size: its value's bytes as a client sent
// them (a rows series takes the first 8, fewer zero-padded; a blob series
// takes them all).
struct RunRow {
  int64_t t = 0;
  std::span<const uint8_t> value;
  Quality q{};
};

class WriteBatch {
 public:
  // Rows of one run at most: the write lock is held for a run, and the
  // run's list stays small however large the client's block.
  static constexpr size_t kMaxRunRows = 4096;

  // True when a row of series id with `size` value bytes can join the
  // pending run (none pending: false).
  bool Joins(int64_t id, size_t size) const {
    const size_t n = fixed_.size() + general_.size();
    return n > 0 && n < kMaxRunRows && id == id_ && (size == 8) == !fixed_.empty();
  }
  // Adds a row to the pending run, which must be empty or joined by it.
  void Push(int64_t id, int64_t time, std::span<const uint8_t> value, const Quality& q);
  bool Empty() const { return fixed_.empty() && general_.empty(); }

 private:
  friend class Quillbase;
  size_t size() const { return fixed_.size() + general_.size(); }
  // Rows [from, end) of the pending run; stored counts those written.
  Error store(Quillbase& db, size_t from, size_t& stored);
  void clear() {
    fixed_.clear();
    general_.clear();
  }

  int64_t id_ = 0;
  std::vector<RowT> fixed_;
  std::vector<RunRow> general_;
};

}  // namespace vel::engine
