#pragma once
// The table of write blocks of one open base: the newest block of each
// series, kept in memory and written back when it fills, on auto-save and at
// close.

#include <cstdint>
#include <deque>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/int_map.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// The write-block table, not a block.
// Thread safe: every operation holds the table's lock, and no other lock is
// taken under it. Blocks are shared: the table hands out its pointers, and a
// block that leaves the table stays valid for whoever still holds it.
class BlockT {
 public:
  BlockT();
  BlockT(const BlockT&) = delete;
  BlockT& operator=(const BlockT&) = delete;

  // Empties the table and makes room for count blocks.
  void Init(int64_t count);
  // Enters the block under id: in the slot id already has, else in the
  // oldest emptied slot, else in a new slot at the end.
  void Store(int64_t id, RowBlockPtr block);
  // The write block of id; null when the table has none.
  RowBlockPtr Load(int64_t id) const;
  // Every write block in the table at the time of the call, in slot order.
  std::vector<RowBlockPtr> GetAll() const;
  // Forgets id and empties its slot; IncorrectSeriesNotFound for an id the
  // table does not hold.
  Error Delete(int64_t id);
  // Series with a write block.
  int64_t Len() const;

 private:
  mutable Mutex mu_;
  intmap::Map m VEL_GUARDED_BY(mu_);                       // series id -> slot
  std::vector<RowBlockPtr> blockSlice VEL_GUARDED_BY(mu_);  // an emptied slot holds null
  std::deque<int64_t> freeIndex VEL_GUARDED_BY(mu_);        // emptied slots, oldest first
};

}  // namespace vel::engine
