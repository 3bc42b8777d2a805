#pragma once
// The table of write blocks of one open base: the newest block of each
// series, kept in memory and written back when it fills, on auto-save and at
// close.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/int_map.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// The write-block table, not a block.
// Thread safe: every operation holds the table's lock, and no other lock is
// taken under it. Blocks are shared: the table hands out its pointers, and a
// block that leaves the table stays valid for whoever still holds it. Once
// the engine names the lock its writers hold for every change of the table
// (RequireHolder), a holder of that lock may look up without the table's
// lock (Held): a row write then takes no lock for the lookup.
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

  // From now on Store and Delete are called only by a thread for which
  // holder() is true (checked in debug builds).
  void RequireHolder(std::function<bool()> holder);
  // The write block of id for a thread that holds what RequireHolder named:
  // no lock, no reference taken. Valid while that thread holds it and
  // changes nothing in the table itself; null when the table has none.
  RowBlockT* Held(int64_t id) const;
  // Held, and in idx the index of id in map (MapIndexBlockT::Held) for the
  // same thread: kept beside the block from the last call while the map's
  // generation stays, so the common row looks up one table, not two.
  RowBlockT* Held(int64_t id, const MapIndexBlockT& map, BlockIndexT*& idx) const;

 private:
  struct Slot {
    RowBlockPtr block;  // null in an emptied slot
    // The index hint of Held, used and changed by holders alone, outside mu_.
    mutable BlockIndexT* index = nullptr;
    mutable uint64_t indexGen = 0;  // the map's generation when index was taken
  };
  mutable Mutex mu_;
  intmap::Map m VEL_GUARDED_BY(mu_);                // series id -> slot
  std::vector<Slot> blockSlice VEL_GUARDED_BY(mu_);
  std::deque<int64_t> freeIndex VEL_GUARDED_BY(mu_);        // emptied slots, oldest first
  std::function<bool()> holder_ VEL_GUARDED_BY(mu_);  // set before the table is shared
};

}  // namespace vel::engine
