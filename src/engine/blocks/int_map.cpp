/*
 * Creates, fills, empties and grows the map, whose pairs lie in one array of words. Put and Del
 * step two words at a time from a key's home until they meet the key or an empty pair, so no hole
 * may open inside a run of occupied pairs. Put therefore calls Rehash before the array can stay
 * full, and Del closes each hole through ShiftKeys.
 */
#include "engine/blocks/int_map.h"

#include <cmath>

namespace vel::engine::intmap {

namespace {

// x must not exceed 2^62, or the shift would overflow; New checks this first.
int64_t NextPowerOf2(int64_t x) {
  int64_t p = 1;
  while (p < x) p <<= 1;
  return p;
}

}  // namespace

Result<Map> Map::New(int64_t size, double fillFactor) {
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(fillFactor > 0 && fillFactor < 1)) return Error::Text("FillFactor must be in (0, 1)");
  if (size <= 0) return Error::Text("Size must be positive");
  const double want = std::ceil(static_cast<double>(size) / fillFactor);
  // Beyond 2^62 pairs no array could be made anyway.
  if (!(want <= static_cast<double>(int64_t{1} << 62))) return Error::Text("Size too large");
  int64_t cap = NextPowerOf2(static_cast<int64_t>(want));
  if (cap < 2) cap = 2;
  return Map(cap, fillFactor);
}

// Capacity must be a power of two for the masks to work; the zero fill marks all pairs as empty.
Map::Map(int64_t capacity, double fillFactor)
    : data_(static_cast<size_t>(capacity) * 2, 0),
      fillFactor_(fillFactor),
      threshold_(static_cast<int64_t>(std::floor(static_cast<double>(capacity) * fillFactor))),
      mask_(capacity - 1),
      mask2_(capacity * 2 - 1) {}

void Map::Put(int64_t key, int64_t value) {
  if (key == kFreeKey) {
    if (!hasFreeKey_) ++size_;
    hasFreeKey_ = true;
    freeVal_ = value;
    return;
  }
  int64_t p = Home(key);
  for (;;) {
    int64_t& k = data_[static_cast<size_t>(p)];
    if (k == key) {
      data_[static_cast<size_t>(p + 1)] = value;
      return;
    }
    if (k == kFreeKey) {
      k = key;
      data_[static_cast<size_t>(p + 1)] = value;
      // Rehash recounts all entries, the new one included, so only the other branch adds one.
      if (size_ >= threshold_) {
        Rehash();
      } else {
        ++size_;
      }
      return;
    }
    p = (p + 2) & mask2_;
  }
}

void Map::Rehash() {
  // The old length in words equals the new capacity in pairs: 2048 pairs are 4096 words and become
  // 4096 pairs.
  const int64_t cap = static_cast<int64_t>(data_.size());
  std::vector<int64_t> old(static_cast<size_t>(cap) * 2, 0);
  old.swap(data_);
  threshold_ = static_cast<int64_t>(std::floor(static_cast<double>(cap) * fillFactor_));
  mask_ = cap - 1;
  mask2_ = cap * 2 - 1;
  size_ = hasFreeKey_ ? 1 : 0;
  for (size_t i = 0; i < old.size(); i += 2) {
    if (old[i] != kFreeKey) Put(old[i], old[i + 1]);
  }
}

void Map::Del(int64_t key) {
  if (key == kFreeKey) {
    if (hasFreeKey_) --size_;
    hasFreeKey_ = false;
    return;
  }
  int64_t p = Home(key);
  for (;;) {
    const int64_t k = data_[static_cast<size_t>(p)];
    if (k == kFreeKey) return;
    if (k == key) {
      ShiftKeys(p);
      --size_;
      return;
    }
    p = (p + 2) & mask2_;
  }
}

void Map::ShiftKeys(int64_t pos) {
  for (;;) {
    const int64_t last = pos;
    pos = (last + 2) & mask2_;
    int64_t k;
    for (;;) {
      k = data_[static_cast<size_t>(pos)];
      if (k == kFreeKey) {
        data_[static_cast<size_t>(last)] = kFreeKey;
        return;
      }
      // A key may fill the hole only when its home does not lie between the
      // hole and its position (cyclically), or a later Get would stop early.
      const int64_t s = Home(k);
      // The second form is for a wrapped position. With the hole at word 14 of 16 and a key at
      // word 0, a key with home 14 moves and one with home 0 stays.
      if (last <= pos ? (last >= s || s > pos) : (last >= s && s > pos)) break;
      pos = (pos + 2) & mask2_;
    }
    data_[static_cast<size_t>(last)] = k;
    data_[static_cast<size_t>(last + 1)] = data_[static_cast<size_t>(pos + 1)];
  }
}

}  // namespace vel::engine::intmap
