#pragma once
// Never read past the rows in use: how many rows of a block a read, an
// aggregate or an insert may touch, whatever its header says.

#include <algorithm>
#include <cstdint>

#include "engine/file/block_layout.h"

namespace vel::engine {

// Rows in use of a rows block whose rows are present (0 for a blob chunk or
// a header only): its Offset, but never more than the block holds. The
// caller holds b's lock.
inline int64_t RowsInUse(const RowBlockT& b) {
  if (b.Class != ClassRows || !b.IsFull) return 0;
  const int64_t held = std::min(b.Size, static_cast<int64_t>(b.Rows.size()));
  return std::clamp<int64_t>(b.Offset, 0, std::max<int64_t>(held, 0));
}

}  // namespace vel::engine
