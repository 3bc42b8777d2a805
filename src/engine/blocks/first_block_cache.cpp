/*
 * Keeps the records in a vector of slots, with a map from series id to slot and a queue of freed
 * slots. Store fills a slot, Load copies it out, and Delete and Forget both empty it through
 * Remove. Under the lock a slot is either mapped by one id or queued as free, so the vector grows
 * only when the queue is empty and never shrinks.
 */
#include "engine/blocks/first_block_cache.h"

#include <tuple>

#include "common/errors.h"
#include "engine/blocks/block_index.h"

namespace vel::engine {

namespace {

constexpr int64_t kExpectedSeries = 1000;
constexpr double kMapFill = 0.6;

}  // namespace

// Constant, valid arguments: New cannot fail here.
FirstBlockCacheT::FirstBlockCacheT() : m_(std::move(intmap::Map::New(kExpectedSeries, kMapFill).value())) {}

std::optional<FirstBlockInfoT> FirstBlockCacheT::Load(int64_t id) const {
  LockGuard lk(mu_);
  const auto slot = m_.Get(id);
  if (!slot) return std::nullopt;
  return blockSlice_[static_cast<size_t>(*slot)];
}

std::optional<FirstBlockInfoT> FirstBlockCacheT::LoadTrusted(int64_t id, int64_t indexMin, int64_t s,
                                                             int64_t e) const {
  auto rec = Load(id);
  // Checked on the copy, after Load has let go of the lock; a rejected record stays cached until
  // it is replaced or removed.
  if (rec && !Trusted(*rec, indexMin, s, e)) return std::nullopt;
  return rec;
}

std::optional<FirstBlockInfoT> FirstBlockCacheT::LoadTrusted(int64_t id, const BlockIndexT& idx) const {
  const auto [min, s, e] = idx.Read([](const BlockIndexFields& f) { return std::tuple{f.Min, f.S, f.E}; });
  return LoadTrusted(id, min, s, e);
}

void FirstBlockCacheT::Store(int64_t id, const FirstBlockInfoT& rec) {
  LockGuard lk(mu_);
  // A known id keeps its slot: a second one would leave the first neither mapped nor free.
  if (const auto slot = m_.Get(id)) {
    blockSlice_[static_cast<size_t>(*slot)] = rec;
    return;
  }
  int64_t slot;
  if (!freeIndex_.empty()) {
    slot = freeIndex_.front();
    freeIndex_.pop_front();
    blockSlice_[static_cast<size_t>(slot)] = rec;
  } else {
    slot = static_cast<int64_t>(blockSlice_.size());
    blockSlice_.push_back(rec);
  }
  m_.Put(id, slot);
}

Error FirstBlockCacheT::Delete(int64_t id) {
  LockGuard lk(mu_);
  if (!Remove(id)) return errs::IncorrectSeriesNotFound;
  return {};
}

bool FirstBlockCacheT::Forget(int64_t id) {
  LockGuard lk(mu_);
  return Remove(id);
}

bool FirstBlockCacheT::Remove(int64_t id) {
  const auto slot = m_.Get(id);
  if (!slot) return false;
  m_.Del(id);
  blockSlice_[static_cast<size_t>(*slot)] = FirstBlockInfoT{};
  freeIndex_.push_back(*slot);
  return true;
}

int64_t FirstBlockCacheT::Len() const {
  LockGuard lk(mu_);
  // The vector's size would count freed slots too.
  return m_.Size();
}

int64_t FirstBlockCacheT::SlotOf(int64_t id) const {
  LockGuard lk(mu_);
  const auto slot = m_.Get(id);
  return slot ? *slot : -1;
}

}  // namespace vel::engine
