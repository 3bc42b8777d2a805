/*
 * Keeps time-sorted buckets of block offsets for each series id and finds the listed block that
 * starts at or before a given time. Each public method locks mu_ once and the private helpers rely
 * on that lock, since std::mutex cannot be taken again by its holder. Find moves the list it finds
 * to the front of recency_, and Evict takes lists from the back while len_ exceeds max_. No bucket
 * stays empty between calls, because BucketOf reads the front of each.
 */
#include "engine/blocks/chain_directory.h"

#include <algorithm>

namespace vel::engine {

namespace {

bool MinLess(int64_t t, const ChainDirectory::Entry& e) { return t < e.min; }

}  // namespace

ChainDirectory::List* ChainDirectory::Find(int64_t id) {
  auto it = lists_.find(id);
  if (it == lists_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator kept in used stays valid.
  recency_.splice(recency_.begin(), recency_, it->second.used);
  return &it->second;
}

size_t ChainDirectory::BucketOf(const List& l, int64_t t) {
  // The last bucket whose first entry is not above t, else the first.
  auto it = std::upper_bound(l.buckets.begin(), l.buckets.end(), t,
                             [](int64_t v, const std::vector<Entry>& b) { return v < b.front().min; });
  // With buckets starting at 10, 50 and 90, t = 60 stops at index 2 and gives 1; t = 5 stops at
  // the beginning and gives 0.
  return it == l.buckets.begin() ? 0 : static_cast<size_t>(it - l.buckets.begin()) - 1;
}

std::optional<ChainDirectory::Entry> ChainDirectory::Floor(int64_t id, int64_t t) {
  std::lock_guard lk(mu_);
  List* l = Find(id);
  if (!l || l->buckets.empty()) return std::nullopt;
  const std::vector<Entry>& b = l->buckets[BucketOf(*l, t)];
  auto it = std::upper_bound(b.begin(), b.end(), t, MinLess);
  return it == b.begin() ? b.front() : *(it - 1);
}

void ChainDirectory::Add(int64_t id, int64_t min, int64_t off) {
  std::lock_guard lk(mu_);
  List* l = Find(id);
  if (!l) {
    if (max_ == 0) return;
    l = &lists_[id];
    recency_.push_front(id);
    l->used = recency_.begin();
  }
  size_t k, pos;
  // A list already holding max_ entries takes no more, so evicting the other series is enough to
  // get back within the bound.
  if (l->len >= max_ || Locate(*l, min, off, k, pos)) return;
  if (l->buckets.empty()) l->buckets.emplace_back().reserve(kBucket);
  const size_t bi = BucketOf(*l, min);
  std::vector<Entry>& b = l->buckets[bi];
  b.insert(std::upper_bound(b.begin(), b.end(), min, MinLess), Entry{min, off});
  ++l->len;
  ++len_;
  ++changes_;
  // At 1024 entries the upper 512 move to a new bucket right after this one. That insert may
  // reallocate buckets, so b must not be used afterwards.
  if (b.size() >= 2 * kBucket) {
    std::vector<Entry> upper(b.begin() + kBucket, b.end());
    b.resize(kBucket);
    l->buckets.insert(l->buckets.begin() + static_cast<std::ptrdiff_t>(bi) + 1, std::move(upper));
  }
  if (len_ > max_) Evict(id);
}

bool ChainDirectory::Locate(const List& l, int64_t min, int64_t off, size_t& bucket, size_t& pos) {
  if (l.buckets.empty()) return false;
  // Equal mins may straddle a bucket boundary: look in the one before too.
  const size_t bi = BucketOf(l, min);
  // For bi = 3 this visits buckets 3 and 2; for bi = 0 the k-- > 0 test ends it before the
  // unsigned k wraps.
  for (size_t k = bi + 1; k-- > 0 && k + 2 > bi;) {
    const std::vector<Entry>& b = l.buckets[k];
    auto it = std::lower_bound(b.begin(), b.end(), min, [](const Entry& e, int64_t v) { return e.min < v; });
    for (; it != b.end() && it->min == min; ++it) {
      if (it->off != off) continue;
      bucket = k;
      pos = static_cast<size_t>(it - b.begin());
      return true;
    }
  }
  return false;
}

void ChainDirectory::Drop(int64_t id, int64_t min, int64_t off) {
  std::lock_guard lk(mu_);
  List* l = Find(id);
  size_t k, pos;
  if (!l || !Locate(*l, min, off, k, pos)) return;
  std::vector<Entry>& b = l->buckets[k];
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
  --l->len;
  --len_;
  ++changes_;
  if (b.empty()) l->buckets.erase(l->buckets.begin() + static_cast<std::ptrdiff_t>(k));
  if (l->buckets.empty()) Erase(lists_.find(id));
}

void ChainDirectory::Forget(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = lists_.find(id);
  if (it == lists_.end()) return;
  // Erase leaves len_ alone, so the count is taken off while the list still exists.
  len_ -= it->second.len;
  Erase(it);
}

void ChainDirectory::Erase(std::unordered_map<int64_t, List>::iterator it) {
  ++changes_;
  // The recency node goes first, as its iterator lives in the map entry erased next.
  recency_.erase(it->second.used);
  lists_.erase(it);
}

size_t ChainDirectory::Len() const {
  std::lock_guard lk(mu_);
  return len_;
}

uint64_t ChainDirectory::Changes() const {
  std::lock_guard lk(mu_);
  return changes_;
}

std::vector<ChainDirectory::SeriesEntries> ChainDirectory::Lists() const {
  std::lock_guard lk(mu_);
  std::vector<SeriesEntries> out;
  out.reserve(lists_.size());
  for (auto id = recency_.rbegin(); id != recency_.rend(); ++id) {
    const List& l = lists_.at(*id);
    SeriesEntries& s = out.emplace_back();
    s.id = *id;
    s.entries.reserve(l.len);
    for (const std::vector<Entry>& b : l.buckets) s.entries.insert(s.entries.end(), b.begin(), b.end());
  }
  return out;
}

void ChainDirectory::Evict(int64_t keep) {
  while (len_ > max_ && !recency_.empty()) {
    int64_t victim = recency_.back();
    if (victim == keep) {
      if (recency_.size() == 1) return;
      victim = *std::next(recency_.rbegin());
    }
    auto it = lists_.find(victim);
    len_ -= it->second.len;
    Erase(it);
  }
}

}  // namespace vel::engine
