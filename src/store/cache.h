#pragma once
// Fixed-capacity least-recently-used cache with text keys, used by the store
// for documents and for the name lists of collection folders.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::store {

// Slots live in an array made once; a hash map names the slot of each key and
// a doubly linked recency list runs through the slots from `start` (most
// recent) to `end` (least recent). Freed slots are reused last freed first.
//
// Thread safe: every operation holds the cache's own mutex and takes no other
// lock. Values are handed out by copy, never by reference into a slot (a slot
// is reused as soon as the lock is released), so V should be cheap to copy
// (shared pointers to immutable data).
template <class V>
class CacheT {
 public:
  // size must be at least 1.
  explicit CacheT(int size) : size_(size < 1 ? 1 : size), items_(static_cast<size_t>(size_)) {
    map_.reserve(static_cast<size_t>(size_));
  }
  CacheT(const CacheT&) = delete;
  CacheT& operator=(const CacheT&) = delete;

  // The value held under key, marked most recently used; nullopt when absent.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    up(it->second);
    return items_[static_cast<size_t>(it->second)].item;
  }

  // Stores value under key as the most recent entry, evicting the least
  // recently used entry when full. Always true.
  bool Put(std::string_view key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      items_[static_cast<size_t>(it->second)].item = std::move(value);
      up(it->second);
      return true;
    }
    if (static_cast<int>(map_.size()) < size_) {
      int i;
      if (!deleteIndex_.empty()) {
        i = deleteIndex_.back();
        deleteIndex_.pop_back();
      } else {
        i = static_cast<int>(map_.size());
      }
      Item& e = items_[static_cast<size_t>(i)];
      e.down = start_;
      e.up = -1;
      e.key.assign(key);
      e.item = std::move(value);
      map_.emplace(e.key, i);
      if (start_ != -1) items_[static_cast<size_t>(start_)].up = i;
      if (end_ == -1) end_ = i;
      start_ = i;
      return true;
    }
    // Full: the least recent slot takes the new entry; its map node is
    // re-keyed rather than freed and allocated again.
    const int i = end_;
    Item& e = items_[static_cast<size_t>(i)];
    auto node = map_.extract(std::string_view(e.key));
    e.key.assign(key);
    e.item = std::move(value);
    node.key() = e.key;
    map_.insert(std::move(node));
    up(i);
    return true;
  }

  // Drops the entry under key; false when there was none.
  bool Remove(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    const int i = it->second;
    map_.erase(it);
    deleteIndex_.push_back(i);
    remove(i);
    return true;
  }

  // Drops every entry whose key begins with prefix (plain bytes); returns how
  // many. Walks every key: meant for removals of whole folders only.
  int RemoveAllIn(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (std::string_view(it->first).starts_with(prefix)) {
        const int i = it->second;
        it = map_.erase(it);
        deleteIndex_.push_back(i);
        remove(i);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  int Size() const { return size_; }
  int Count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(map_.size());
  }
  // Keys from most to least recently used (for tests and diagnostics).
  std::vector<std::string> KeysByRecency() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (int i = start_; i != -1; i = items_[static_cast<size_t>(i)].down)
      out.push_back(items_[static_cast<size_t>(i)].key);
    return out;
  }

 private:
  struct Item {
    int down = -1;  // next less recent slot
    int up = -1;    // next more recent slot
    std::string key;
    V item{};
  };
  bool valid(int i) const { return i >= 0 && i < size_; }

  // Moves slot i to the most recent end. Lock held.
  bool up(int i) {
    if (!valid(i)) return false;
    Item& e = items_[static_cast<size_t>(i)];
    if (e.up == -1) return true;
    items_[static_cast<size_t>(e.up)].down = e.down;
    if (e.down != -1) items_[static_cast<size_t>(e.down)].up = e.up;
    if (i == end_) end_ = e.up;
    e.up = -1;
    e.down = start_;
    items_[static_cast<size_t>(start_)].up = i;
    start_ = i;
    return true;
  }

  // Takes slot i off the recency list and clears its value. Lock held.
  bool remove(int i) {
    if (!valid(i)) return false;
    Item& e = items_[static_cast<size_t>(i)];
    e.item = V{};
    e.key.clear();
    if (e.up != -1) items_[static_cast<size_t>(e.up)].down = e.down;
    if (e.down != -1) items_[static_cast<size_t>(e.down)].up = e.up;
    if (i == start_) start_ = e.down;
    if (i == end_) end_ = e.up;
    e.up = -1;
    e.down = -1;
    return true;
  }

  std::mutex mu_;
  const int size_;
  std::vector<Item> items_;
  // Keys are views into the slots' own key texts, so a lookup never
  // allocates and each key is stored once.
  std::unordered_map<std::string_view, int> map_;
  std::vector<int> deleteIndex_;  // freed slots, reused last freed first
  int start_ = -1;
  int end_ = -1;
};

}  // namespace vel::store
