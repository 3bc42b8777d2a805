/*
 * Keeps the slot bookkeeping of a least-recently-used cache: a map from key to slot number and a
 * doubly linked list threaded through the slots, newest use at start_ and next victim at end_.
 * Insert, Up and Remove keep the map and list in step, with -1 meaning no slot. Resize may
 * renumber slots and reports the old numbers to its caller.
 */
#include "engine/blocks/uni_cache.h"

#include <algorithm>

#include "common/errors.h"

namespace vel::engine {

namespace {

constexpr int64_t kDefaultSize = 10;
constexpr double kKeyFill = 0.6;

int64_t SlotCount(int64_t size) { return size <= 0 ? kDefaultSize : std::min(size, kMaxCacheSlots); }

intmap::Map NewKeyMap(int64_t size) {
  // Constant, valid arguments: New cannot fail here.
  return std::move(intmap::Map::New(size, kKeyFill).value());
}

}  // namespace

UniCacheSlots::UniCacheSlots(int64_t size)
    : links_(static_cast<size_t>(SlotCount(size))), keys_(NewKeyMap(SlotCount(size))), size_(SlotCount(size)) {}

int64_t UniCacheSlots::Find(int64_t key) const {
  auto slot = keys_.Get(key);
  return slot ? *slot : -1;
}

void UniCacheSlots::Unlink(int64_t slot) {
  Link& l = links_[static_cast<size_t>(slot)];
  if (l.up >= 0) links_[static_cast<size_t>(l.up)].down = l.down;
  if (l.down >= 0) links_[static_cast<size_t>(l.down)].up = l.up;
  if (start_ == slot) start_ = l.down;
  if (end_ == slot) end_ = l.up;
  l.up = -1;
  l.down = -1;
}

void UniCacheSlots::PushFront(int64_t slot) {
  Link& l = links_[static_cast<size_t>(slot)];
  l.up = -1;
  l.down = start_;
  if (start_ >= 0) links_[static_cast<size_t>(start_)].up = slot;
  start_ = slot;
  if (end_ < 0) end_ = slot;
}

void UniCacheSlots::Up(int64_t slot) {
  // An out-of-range slot is an internal "invalid index", which callers ignore.
  if (!Valid(slot) || slot == start_) return;
  Unlink(slot);
  PushFront(slot);
}

// The key must not be present yet, or two slots would carry it.
int64_t UniCacheSlots::Insert(int64_t key) {
  int64_t slot;
  if (keys_.Size() < size_) {
    if (!deleteIndex_.empty()) {
      slot = deleteIndex_.back();
      deleteIndex_.pop_back();
    } else {
      // Freed slots are reused first, so with none left the occupied ones are exactly 0 to Size()
      // - 1 and Size() is the next unused.
      slot = keys_.Size();
    }
    links_[static_cast<size_t>(slot)].key = key;
    PushFront(slot);
  } else {
    // The victim's slot takes the new key in place and moves to the front.
    slot = end_;
    keys_.Del(links_[static_cast<size_t>(slot)].key);
    links_[static_cast<size_t>(slot)].key = key;
    Up(slot);
  }
  keys_.Put(key, slot);
  return slot;
}

int64_t UniCacheSlots::Remove(int64_t key) {
  const int64_t slot = Find(key);
  if (slot < 0) return -1;
  deleteIndex_.push_back(slot);
  Unlink(slot);
  links_[static_cast<size_t>(slot)].key = 0;
  keys_.Del(key);
  return slot;
}

Error UniCacheSlots::Resize(int64_t capacity, std::vector<int64_t>& kept) {
  // The default of 10 is itself refused, so 11 is the smallest size accepted.
  if (capacity <= kDefaultSize || capacity > kMaxCacheSlots) return errs::BaseIncorrectIndexCacheSize;
  if (capacity == size_) return {};
  // Growing keeps all slot numbers and leaves `kept` untouched.
  if (capacity > size_) {
    links_.resize(static_cast<size_t>(capacity));
    size_ = capacity;
    return {};
  }
  kept.clear();
  for (int64_t s = start_; s >= 0 && static_cast<int64_t>(kept.size()) < capacity;
       s = links_[static_cast<size_t>(s)].down) {
    kept.push_back(s);
  }
  std::vector<Link> next(static_cast<size_t>(capacity));
  intmap::Map keys = NewKeyMap(capacity);
  const auto n = static_cast<int64_t>(kept.size());
  // Renumbers by recency: if the list runs 7, 3, 9, those become slots 0, 1, 2, and kept[i] tells
  // where slot i was before.
  for (int64_t i = 0; i < n; ++i) {
    Link& l = next[static_cast<size_t>(i)];
    l.key = links_[static_cast<size_t>(kept[static_cast<size_t>(i)])].key;
    l.up = i - 1;
    l.down = i + 1 < n ? i + 1 : -1;
    keys.Put(l.key, i);
  }
  links_.swap(next);
  keys_ = std::move(keys);
  // The kept slots now fill 0 to n - 1 without gaps, so old freed numbers would be wrong here.
  deleteIndex_.clear();
  size_ = capacity;
  start_ = n > 0 ? 0 : -1;
  end_ = n > 0 ? n - 1 : -1;
  return {};
}

}  // namespace vel::engine
