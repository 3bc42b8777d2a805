#pragma once
// The first-block cache of one open base: per series, the time span and
// offset of the series' first block as last read, so that the retention
// check after every write need not read that block's header each time.
// Never written to disk.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/int_map.h"

namespace vel::engine {

class BlockIndexT;

// One record: the first block's time span and offset.
struct FirstBlockInfoT {
  int64_t min = 0;
  int64_t max = 0;
  int64_t blockOffset = -1;
  bool operator==(const FirstBlockInfoT&) const = default;
};

// Thread safe: every operation takes the cache's lock, after which no other
// lock is taken, so it may be called under any other lock of the base.
class FirstBlockCacheT {
 public:
  FirstBlockCacheT();
  FirstBlockCacheT(const FirstBlockCacheT&) = delete;
  FirstBlockCacheT& operator=(const FirstBlockCacheT&) = delete;

  // A copy of the series' record, or nullopt.
  std::optional<FirstBlockInfoT> Load(int64_t id) const;

  // The series' record when it still describes the index's first block:
  // taken at the index's first block (blockOffset == s), that block sealed
  // (s != e: appends no longer raise its newest time) and min equal to the
  // index's Min. Otherwise nullopt, and the caller reads the first block.
  std::optional<FirstBlockInfoT> LoadTrusted(int64_t id, int64_t indexMin, int64_t s, int64_t e) const;
  // The same with Min, S and E read together under the index's lock.
  std::optional<FirstBlockInfoT> LoadTrusted(int64_t id, const BlockIndexT& idx) const;
  static bool Trusted(const FirstBlockInfoT& rec, int64_t indexMin, int64_t s, int64_t e) {
    return rec.blockOffset == s && s != e && rec.min == indexMin;
  }

  // Enters or replaces the series' record; a new series takes the oldest
  // freed slot, else a new one.
  void Store(int64_t id, const FirstBlockInfoT& rec);
  // Removes the series' record; IncorrectSeriesNotFound when absent.
  Error Delete(int64_t id);
  // Removes the series' record when present: for a row inserted into the
  // series' first block, whose span the record may no longer match. True
  // when a record was dropped.
  bool Forget(int64_t id);

  // Records held, and the slot of a series (-1 when absent), for tests.
  int64_t Len() const;
  int64_t SlotOf(int64_t id) const;

 private:
  // True when a record was removed.
  bool Remove(int64_t id) VEL_REQUIRES(mu_);

  mutable Mutex mu_;
  intmap::Map m_ VEL_GUARDED_BY(mu_);                            // series id -> slot
  std::vector<FirstBlockInfoT> blockSlice_ VEL_GUARDED_BY(mu_);  // by slot
  std::deque<int64_t> freeIndex_ VEL_GUARDED_BY(mu_);            // freed slots, oldest first
};

}  // namespace vel::engine
