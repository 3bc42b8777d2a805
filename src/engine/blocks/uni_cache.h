#pragma once
// A fixed-capacity least-recently-used cache of values keyed by a 64-bit
// integer: the engine's index cache of block-header summaries. The slot array
// is allocated once; hits, replacements and evictions relink slots in place.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/blocks/int_map.h"
#include "engine/file/client_constants.h"  // kMaxCacheSlots

namespace vel::engine {

// The recency list, key map and freed-slot stack of a UniCacheT, without the
// values and without a lock (the cache holds its lock around every call).
class UniCacheSlots {
 public:
  // size 0 means 10; above kMaxCacheSlots, kMaxCacheSlots.
  explicit UniCacheSlots(int64_t size);

  // Capacity, cached keys, most and least recently used slot (-1 when empty).
  int64_t Size() const { return size_; }
  int64_t Len() const { return keys_.Size(); }
  int64_t Start() const { return start_; }
  int64_t End() const { return end_; }

  // Slot of the key, or -1.
  int64_t Find(int64_t key) const;
  // Makes the slot the most recently used.
  void Up(int64_t slot);
  // Places a key that is not cached as the most recently used item and
  // returns its slot: a freed slot (last freed first), the next unused one, or
  // the least recently used item's slot, whose key then leaves the cache.
  int64_t Insert(int64_t key);
  // Drops the key; its slot (returned, -1 when absent) becomes free.
  int64_t Remove(int64_t key);
  // Changes the capacity; see UniCacheT::Resize. When the capacity shrinks,
  // `kept` receives the old slots of the kept items in their new slot order.
  Error Resize(int64_t capacity, std::vector<int64_t>& kept);

 private:
  struct Link {
    int64_t down = -1;  // next less recently used
    int64_t up = -1;    // next more recently used
    int64_t key = 0;
  };
  bool Valid(int64_t slot) const { return slot >= 0 && slot < static_cast<int64_t>(links_.size()); }
  void Unlink(int64_t slot);
  void PushFront(int64_t slot);

  std::vector<Link> links_;
  intmap::Map keys_;                  // key -> slot
  std::vector<int64_t> deleteIndex_;  // freed slots, reused last-freed-first
  int64_t size_ = 0;
  int64_t start_ = -1;
  int64_t end_ = -1;
};

// Thread safe: Get, Put, Remove, Refresh and Resize take the cache's lock.
// V is copied out on a hit; it must be default-constructible and copyable.
template <class V>
class UniCacheT {
 public:
  // A cache of `size` slots (0 means 10), switched on.
  explicit UniCacheT(int64_t size) : slots_(size), items_(static_cast<size_t>(slots_.Size())) {}
  UniCacheT(const UniCacheT&) = delete;
  UniCacheT& operator=(const UniCacheT&) = delete;

  // The cache is switched off: Get always misses. Read and written without
  // the lock.
  std::atomic<bool> SkipUse{false};

  // The value, which becomes the most recently used; nullopt when absent or
  // when SkipUse is set.
  std::optional<V> Get(int64_t key) {
    if (SkipUse.load(std::memory_order_relaxed)) return std::nullopt;
    LockGuard lk(mu_);
    const int64_t slot = slots_.Find(key);
    if (slot < 0) return std::nullopt;
    slots_.Up(slot);
    return items_[static_cast<size_t>(slot)];
  }

  // Stores the value as the most recently used item, evicting the least
  // recently used one when the cache is full. Always true.
  bool Put(int64_t key, V value) {
    LockGuard lk(mu_);
    int64_t slot = slots_.Find(key);
    if (slot >= 0) {
      slots_.Up(slot);
    } else {
      slot = slots_.Insert(key);
    }
    items_[static_cast<size_t>(slot)] = std::move(value);
    return true;
  }

  // Replaces the value of a cached key as Put would, whether or not SkipUse
  // is set; false (and nothing stored) when the key is not cached. This is
  // the way to keep entries current: a presence test through Get would miss
  // while the cache is off and leave stale entries behind.
  bool Refresh(int64_t key, V value) {
    LockGuard lk(mu_);
    const int64_t slot = slots_.Find(key);
    if (slot < 0) return false;
    slots_.Up(slot);
    items_[static_cast<size_t>(slot)] = std::move(value);
    return true;
  }

  // Drops the key's item and frees its slot, whether or not SkipUse is set;
  // false when absent.
  bool Remove(int64_t key) {
    LockGuard lk(mu_);
    const int64_t slot = slots_.Remove(key);
    if (slot < 0) return false;
    items_[static_cast<size_t>(slot)] = V{};
    return true;
  }

  // Changes the capacity. BaseIncorrectIndexCacheSize for 10 or less (the
  // cache stays as it was); the same capacity changes nothing. Growing keeps
  // everything; shrinking keeps the most recently used items, at most the new
  // capacity, in slots 0, 1, ... in recency order.
  Error Resize(int64_t capacity) {
    LockGuard lk(mu_);
    std::vector<int64_t> kept;
    const int64_t before = slots_.Size();
    if (Error e = slots_.Resize(capacity, kept)) return e;
    if (slots_.Size() == before) return {};
    if (slots_.Size() < before) {
      std::vector<V> next(static_cast<size_t>(slots_.Size()));
      for (size_t i = 0; i < kept.size(); ++i) next[i] = std::move(items_[static_cast<size_t>(kept[i])]);
      items_.swap(next);
    } else {
      items_.resize(static_cast<size_t>(slots_.Size()));
    }
    return {};
  }

  // Figures for statistics and tests, each taken under the lock.
  int64_t Size() const { return Locked(&UniCacheSlots::Size); }
  int64_t Len() const { return Locked(&UniCacheSlots::Len); }
  int64_t Start() const { return Locked(&UniCacheSlots::Start); }
  int64_t End() const { return Locked(&UniCacheSlots::End); }
  // The key's slot, or -1; does not change the recency.
  int64_t SlotOf(int64_t key) const {
    LockGuard lk(mu_);
    return slots_.Find(key);
  }

 private:
  int64_t Locked(int64_t (UniCacheSlots::*f)() const) const {
    LockGuard lk(mu_);
    return (slots_.*f)();
  }

  mutable Mutex mu_;
  UniCacheSlots slots_ VEL_GUARDED_BY(mu_);
  std::vector<V> items_ VEL_GUARDED_BY(mu_);  // by slot
};

}  // namespace vel::engine
