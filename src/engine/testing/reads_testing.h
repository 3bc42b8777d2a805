#pragma once
// Test and benchmark support for the reads: rows appended to a series the
// way the engine's row write keeps them (the write block rolled over when
// full, the block index and its last sub-index widened), without the engine.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "common/endian.h"
#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/file/block_layout.h"
#include "engine/testing/write_testing.h"

namespace vel::engine::testing {

// The value bytes of a row: v as 8 big-endian bytes (ByteToInt64 of a
// big-endian converter gives v back).
inline std::array<uint8_t, 8> ValueBytes(int64_t v) {
  std::array<uint8_t, 8> b;
  StoreBE64(b.data(), static_cast<uint64_t>(v));
  return b;
}

// Appends n rows of times t0, t0 + step, ... to series id under the
// block-file lock; row i gets the value value(t) (default: t) and quality
// i mod 256 in its last byte. A time not after the write block's rows is
// put in time order into the write block, as the row write does.
inline Error AppendRows(BlocksT& s, int64_t id, int64_t t0, int64_t n, int64_t step = 1,
                        const std::function<int64_t(int64_t)>& value = {}) {
  LockGuard lk(s.FileLock());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t t = t0 + i * step;
    const std::array<uint8_t, 8> v = ValueBytes(value ? value(t) : t);
    const uint8_t q[4] = {0, 0, 0, static_cast<uint8_t>(i)};
    if (Error e = PutRow(s, id, t, v, q)) return e;
  }
  return {};
}

}  // namespace vel::engine::testing
