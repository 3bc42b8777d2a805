/*
 * Decodes a block in place, one row per call, moving an offset from row to row and latching the
 * first failure. Handle reads the leading 8 bytes without touching that offset, so it may be
 * called at any point of the walk.
 */
#include "tcp/commands/row_block.h"

#include <cstring>

#include "common/endian.h"
#include "engine/series/series.h"

namespace vel::tcp {

std::optional<int64_t> RowBlockReader::Handle() const {
  if (b_.size() < 8) return std::nullopt;
  return static_cast<int64_t>(LoadBE64(b_.data()));
}

RowBlockReader::Step RowBlockReader::Next(RowView& row) {
  if (broken_ || b_.size() < 8) {
    broken_ = true;
    return Step::Broken;
  }
  const size_t n = b_.size();
  if (off_ >= n) return Step::End;
  // The second test matters when the caller's minimum is below 17: the id, class and time are read
  // unchecked after it.
  if (n - off_ < min_ || n - off_ < 17) {
    broken_ = true;
    return Step::Broken;
  }
  const uint8_t* p = b_.data() + off_;
  row.id = static_cast<int64_t>(LoadBE64(p));
  row.cls = p[8];
  row.time = static_cast<int64_t>(LoadBE64(p + 9));
  size_t pos = off_ + 17;
  size_t len = 0;
  if (row.cls == engine::ClassRows) {
    len = 8;
  } else if (row.cls == engine::ClassBlob) {
    if (n - pos < 4) {
      broken_ = true;
      return Step::Broken;
    }
    const uint32_t l = LoadBE32(b_.data() + pos);
    if (l & 0x80000000u) {
      broken_ = true;
      return Step::Broken;
    }
    len = l;
    pos += 4;
  }
  // Compares by subtraction so that no sum can wrap; the first test must hold before len is taken
  // off as well.
  if (n - pos < len || n - pos - len < 4) {
    broken_ = true;
    return Step::Broken;
  }
  row.value = b_.subspan(pos, len);
  pos += len;
  std::memcpy(row.q.data(), b_.data() + pos, 4);
  // Moves only past a complete row, so after Broken the offset still marks where the bad row
  // starts.
  off_ = pos + 4;
  return Step::Row;
}

}  // namespace vel::tcp
