/*
 * Keeps one write block per series id, using a map from id to slot number and a vector of slots
 * that also carry an index hint. An id's slot number stays fixed while it is in the table, so
 * Delete empties and queues a slot instead of erasing it, and Store refills queued slots first.
 * Load, GetAll and Len work under mu_, while the two Held look-ups skip it and rely on the
 * caller's own lock to keep changes out.
 */
#include "engine/blocks/write_blocks.h"

#include <algorithm>
#include <cassert>

#include "common/errors.h"

namespace vel::engine {

namespace {
constexpr double kFill = 0.6;

// The count is raised to at least 1, so Init(0) still gets a map with room.
intmap::Map NewMap(int64_t count) { return std::move(intmap::Map::New(std::max<int64_t>(count, 1), kFill).value()); }
}  // namespace

BlockT::BlockT() : m(NewMap(1)) {}

void BlockT::Init(int64_t count) {
  LockGuard lk(mu_);
  m = NewMap(count);
  blockSlice.clear();
  blockSlice.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  freeIndex.clear();
}

void BlockT::Store(int64_t id, RowBlockPtr block) {
  LockGuard lk(mu_);
  assert(!holder_ || holder_());
  if (auto slot = m.Get(id)) {
    // Only the block is replaced: the index hint belongs to the id, which keeps its slot.
    blockSlice[static_cast<size_t>(*slot)].block = std::move(block);
    return;
  }
  int64_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    // Another series' slot before: its index hint goes with it.
    blockSlice[static_cast<size_t>(slot)] = Slot{std::move(block)};
  } else {
    slot = static_cast<int64_t>(blockSlice.size());
    blockSlice.push_back(Slot{std::move(block)});
  }
  m.Put(id, slot);
}

RowBlockPtr BlockT::Load(int64_t id) const {
  LockGuard lk(mu_);
  const auto slot = m.Get(id);
  if (!slot) return nullptr;
  return blockSlice[static_cast<size_t>(*slot)].block;
}

std::vector<RowBlockPtr> BlockT::GetAll() const {
  LockGuard lk(mu_);
  std::vector<RowBlockPtr> out;
  out.reserve(blockSlice.size());
  for (const Slot& s : blockSlice)
    if (s.block) out.push_back(s.block);
  return out;
}

Error BlockT::Delete(int64_t id) {
  LockGuard lk(mu_);
  assert(!holder_ || holder_());
  const auto slot = m.Get(id);
  if (!slot) return errs::IncorrectSeriesNotFound;
  m.Del(id);
  blockSlice[static_cast<size_t>(*slot)] = Slot{};
  freeIndex.push_back(*slot);
  return {};
}

int64_t BlockT::Len() const {
  LockGuard lk(mu_);
  // Counted from the map, since blockSlice includes emptied slots: 4 stores and 2 deletes give 2,
  // not 4.
  return m.Size();
}

void BlockT::RequireHolder(std::function<bool()> holder) {
  LockGuard lk(mu_);
  holder_ = std::move(holder);
}

// Unchecked: the block-file lock guards the table here, which the analysis
// cannot tie to this table's own lock.
RowBlockT* BlockT::Held(int64_t id) const VEL_NO_THREAD_SAFETY_ANALYSIS {
  // Every change comes from a holder of the same lock as the caller's:
  // nothing changes under this look-up.
  const auto slot = m.Get(id);
  return slot ? blockSlice[static_cast<size_t>(*slot)].block.get() : nullptr;
}

RowBlockT* BlockT::Held(int64_t id, const MapIndexBlockT& map, BlockIndexT*& idx) const VEL_NO_THREAD_SAFETY_ANALYSIS {
  const auto slot = m.Get(id);
  if (!slot) return nullptr;
  const Slot& s = blockSlice[static_cast<size_t>(*slot)];
  const uint64_t gen = map.Generation();
  // A null hint is looked up again even at an unchanged generation. When id has no block, the
  // return above leaves idx untouched.
  if (!s.index || s.indexGen != gen) {
    s.index = map.Held(id);
    s.indexGen = gen;
  }
  idx = s.index;
  return s.block.get();
}

}  // namespace vel::engine
