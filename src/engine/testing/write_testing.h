#pragma once
// Test and benchmark support: rows put into a series' write block the way
// the engine's row write puts them (the block rolled over when full, the
// block index kept by IndexMaint::NoteRows), without the engine above the
// block store.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/index_maint.h"
#include "engine/file/block_layout.h"

namespace vel::engine::testing {

// Puts the row (t, v, q) into series id's write block, a new one when it
// is full: after its rows when newer, else in time order, taking the place
// of a row of the same time. The caller holds the block-file lock or has
// the store to itself. Errors: the write block's (GetLastBlockById).
inline Error PutRow(BlocksT& s, int64_t id, int64_t t, std::span<const uint8_t, 8> v,
                    std::span<const uint8_t, 4> q) {
  Result<RowBlockPtr> wb = s.GetLastBlockById(id, true);
  if (!wb) return wb.error();
  BlockGuard g(**wb);
  const bool replaced = InsertVal(**wb, t, v, q);
  (*wb)->NeedUpdate = true;
  if (BlockIndexPtr idx = s.Index().Load(id)) {
    auto e = idx->Change();
    IndexMaint::NoteRows(*e, (*wb)->BlockOffset, t, t, replaced ? 0 : 1);
  }
  return {};
}

}  // namespace vel::engine::testing
