#pragma once
// Row blocks: the payload of the block writes (code 32, and the cached
// writes). A block is the handle (int) followed by rows back to back up to
// its end, with no count. A row is
//
//   series id (int), class (byte), time (int), value, quality (raw 4)
//
// where the value is 8 raw bytes for class 0, a 4-byte big-endian length
// (bit 31 clear) and that many bytes for class 1, and absent for any other
// class: 29, 25 + L or 21 bytes. The class only frames the value on the
// wire; the engine stores it by the series' own class.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "engine/base/quillbase.h"
#include "engine/file/block_layout.h"
#include "engine/series/rec.h"
#include "engine/series/series.h"

namespace vel::tcp {

// One row of a block; the value views the block's bytes.
struct RowView {
  int64_t id = 0;
  uint8_t cls = engine::ClassRows;  // wire framing only
  int64_t time = 0;
  std::span<const uint8_t> value;
  engine::Quality q{};
};

// Walks the rows of one block in place: nothing is copied or allocated.
// Every length is checked against the block before it is used, so no input
// reads past its end. The block must stay alive and unchanged while read.
class RowBlockReader {
 public:
  // Bytes that must remain before a row: 25 for code 32, 26 for cached
  // blocks (fewer make the block broken, even before a complete short row).
  static constexpr size_t kMinRowLeft = 25;
  static constexpr size_t kMinCachedRowLeft = 26;

  RowBlockReader(std::span<const uint8_t> block, size_t minLeft = kMinRowLeft) : b_(block), min_(minLeft) {}

  // The handle in the first 8 bytes; nullopt for a block shorter than that,
  // which cannot be resolved and counts as broken.
  std::optional<int64_t> Handle() const;

  enum class Step { Row, End, Broken };
  // The next row into row (Row); End once the block is used up; Broken for
  // fewer than the minimum bytes before a row, a blob length with bit 31
  // set, or a value or quality past the end. After End or Broken it stays
  // there. Rows before a broken one were complete and may be stored.
  Step Next(RowView& row);

  // Offset of the next row.
  size_t Offset() const { return off_; }

 private:
  std::span<const uint8_t> b_;
  size_t min_;
  size_t off_ = 8;
  bool broken_ = false;
};

// Stores rows through an engine with Add. The value bytes travel as a text
// value reused from row to row, so steady-state writes allocate nothing
// here; the engine keeps what it needs: a class-0 series takes the first 8
// bytes, fewer given are zero-padded (never read past), a blob series takes
// them all. Not thread safe: one writer per task.
class RowWriter {
 public:
  RowWriter() : v_(Value::Str({})) {}
  // SeriesInvalidId for a reserved id (the system series is the series
  // table's own); otherwise Add's error, nothing stored.
  Error Store(engine::Quillbase& db, const RowView& row);

 private:
  Value v_;
};

// Consecutive rows of one series gathered into a run, stored with one
// engine call (one hold of the base's write lock) instead of one per row.
// Rows of 8 wire value bytes go as fixed-size rows, decoded here straight
// into the engine's row form; rows of any other framing as byte views into
// the block, which must stay alive until the run is stored. Results row by
// row are those of storing each row alone (8 bytes are stored alike by
// either way, for a rows series and a blob series). Not thread safe: one per task.
class RunWriter {
 public:
  // Rows of one run at most: the write lock is held for a run, and the
  // run's list stays small however large the block.
  static constexpr size_t kMaxRunRows = 4096;

  // True when row can join the pending run (none pending: false).
  bool Joins(const RowView& row) const {
    const size_t n = fixed_.size() + general_.size();
    return n > 0 && n < kMaxRunRows && row.id == id_ && Fixed(row) == !fixed_.empty();
  }
  // Adds row to the pending run, which must be empty or joined by it.
  void Push(const RowView& row);
  bool Empty() const { return fixed_.empty() && general_.empty(); }

  // Stores the pending run through db in order and empties it. A refused
  // row (reserved id, or the engine's error) goes to refused(e): when that
  // returns true the rows after it are stored still, else Flush returns e
  // with every row before it stored and none after.
  template <class Refused>
  Error Flush(engine::Quillbase& db, Refused&& refused);

 private:
  static bool Fixed(const RowView& row) { return row.value.size() == 8; }
  // Rows [from, end) of the pending run; stored counts those written.
  Error store(engine::Quillbase& db, size_t from, size_t& stored);
  void clear() {
    fixed_.clear();
    general_.clear();
  }

  int64_t id_ = 0;
  std::vector<engine::RowT> fixed_;
  std::vector<engine::Quillbase::RunRow> general_;
};

template <class Refused>
Error RunWriter::Flush(engine::Quillbase& db, Refused&& refused) {
  const size_t n = fixed_.size() + general_.size();
  for (size_t from = 0; from < n;) {
    size_t stored = 0;
    Error e = store(db, from, stored);
    if (!e) break;
    from += stored + 1;
    if (!refused(e)) {
      clear();
      return e;
    }
  }
  clear();
  return {};
}

}  // namespace vel::tcp
