#include "engine/blocks/write_blocks.h"

#include <algorithm>
#include <cassert>

#include "common/errors.h"

namespace vel::engine {

namespace {
constexpr double kFill = 0.6;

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
    blockSlice[static_cast<size_t>(*slot)] = std::move(block);
    return;
  }
  int64_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[static_cast<size_t>(slot)] = std::move(block);
  } else {
    slot = static_cast<int64_t>(blockSlice.size());
    blockSlice.push_back(std::move(block));
  }
  m.Put(id, slot);
}

RowBlockPtr BlockT::Load(int64_t id) const {
  LockGuard lk(mu_);
  const auto slot = m.Get(id);
  if (!slot) return nullptr;
  return blockSlice[static_cast<size_t>(*slot)];
}

std::vector<RowBlockPtr> BlockT::GetAll() const {
  LockGuard lk(mu_);
  std::vector<RowBlockPtr> out;
  out.reserve(blockSlice.size());
  for (const RowBlockPtr& b : blockSlice)
    if (b) out.push_back(b);
  return out;
}

Error BlockT::Delete(int64_t id) {
  LockGuard lk(mu_);
  assert(!holder_ || holder_());
  const auto slot = m.Get(id);
  if (!slot) return errs::IncorrectSeriesNotFound;
  m.Del(id);
  blockSlice[static_cast<size_t>(*slot)].reset();
  freeIndex.push_back(*slot);
  return {};
}

int64_t BlockT::Len() const {
  LockGuard lk(mu_);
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
  return slot ? blockSlice[static_cast<size_t>(*slot)].get() : nullptr;
}

}  // namespace vel::engine
