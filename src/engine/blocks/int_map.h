#pragma once
// An open-addressing hash map from signed 64-bit keys to signed 64-bit values:
// linear probing, backward-shift deletion, keys and values inline in one array
// of words (no allocation per entry). The probe sequence and growth points are
// fixed so that the map behaves the same wherever it is used.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace vel::engine::intmap {

// Not safe for concurrent use: the owner serialises every call.
class Map {
 public:
  // A map sized for `size` entries at `fillFactor`: capacity is the smallest
  // power of two not below ceil(size / fillFactor), at least 2; it doubles
  // when an insertion finds the entry count at floor(capacity * fillFactor).
  // Errors (programming errors only): "FillFactor must be in (0, 1)",
  // "Size must be positive" (and "Size too large" past 2^62 pairs).
  static Result<Map> New(int64_t size, double fillFactor);

  // Inline: a row write looks up its write block here.
  std::optional<int64_t> Get(int64_t key) const {
    if (key == kFreeKey) {
      if (!hasFreeKey_) return std::nullopt;
      return freeVal_;
    }
    int64_t p = Home(key);
    for (;;) {
      const int64_t k = data_[static_cast<size_t>(p)];
      if (k == kFreeKey) return std::nullopt;
      if (k == key) return data_[static_cast<size_t>(p + 1)];
      p = (p + 2) & mask2_;
    }
  }
  // Stores or replaces.
  void Put(int64_t key, int64_t value);
  // Removes the key when present.
  void Del(int64_t key);
  // Entries, the key 0 included.
  int64_t Size() const { return size_; }

  // Pair slots (a power of two) and the count at which the next insertion grows.
  int64_t Capacity() const { return mask_ + 1; }
  int64_t Threshold() const { return threshold_; }

 private:
  Map(int64_t capacity, double fillFactor);
  static constexpr int64_t kFreeKey = 0;
  // 2^32 / golden ratio.
  static constexpr uint64_t kGolden = 0x9E3779B9;
  // Word position of the key's home pair.
  int64_t Home(int64_t key) const {
    // A wrapping product (in unsigned arithmetic, where the wrap is defined),
    // then an arithmetic shift of the signed result.
    auto h = static_cast<int64_t>(static_cast<uint64_t>(key) * kGolden);
    h ^= h >> 16;
    return (h & mask_) << 1;
  }
  void Rehash();
  void ShiftKeys(int64_t pos);

  std::vector<int64_t> data_;  // pairs (key, value); key 0 marks an empty pair
  double fillFactor_ = 0;
  int64_t threshold_ = 0;
  int64_t size_ = 0;
  int64_t mask_ = 0;   // capacity - 1
  int64_t mask2_ = 0;  // 2 * capacity - 1, for word positions
  bool hasFreeKey_ = false;  // key 0 lives here, not in data_
  int64_t freeVal_ = 0;
};

}  // namespace vel::engine::intmap
