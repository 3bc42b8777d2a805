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
// wire; the engine stores it by the series' own class. The rows go to the
// engine through its write batch (engine/base/write_batch.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "engine/base/engine.h"  // ClassRows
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

}  // namespace vel::tcp
