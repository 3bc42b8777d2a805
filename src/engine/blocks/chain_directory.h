#pragma once
// Where the blocks of a few long rows series begin in time: for each, the
// offsets of blocks of its chain ordered by their oldest row, so that an
// out-of-order insert at an old time can start at the right block instead of
// walking hundreds of headers from the start of a sub-index. Entries are
// only hints: the caller checks the block's header before it trusts one, and
// drops or corrects what it finds stale; an entry left behind by a freed or
// reused block costs a check, never a wrong place. Memory is bounded: at most
// kMaxEntries entries over all series, the least recently used series' list
// leaving first. Thread safe; its lock is innermost (nothing is called under
// it).

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vel::engine {

class ChainDirectory {
 public:
  struct Entry {
    int64_t min = 0;  // the block's oldest row time when it was listed
    int64_t off = 0;  // the block's offset
    bool operator==(const Entry&) const = default;
  };

  static constexpr size_t kMaxEntries = size_t{1} << 20;  // 16 MiB

  explicit ChainDirectory(size_t maxEntries = kMaxEntries) : max_(maxEntries) {}
  ChainDirectory(const ChainDirectory&) = delete;
  ChainDirectory& operator=(const ChainDirectory&) = delete;

  // The listed block of series id with the greatest min not above t (the
  // lowest one when t is below all); nullopt when nothing is listed.
  std::optional<Entry> Floor(int64_t id, int64_t t);
  // Lists the block at off under min unless it is listed so already. An
  // older entry of the same offset stays until Drop removes it; the checks
  // make it harmless meanwhile.
  void Add(int64_t id, int64_t min, int64_t off);
  // Removes the entry of min and off, if listed.
  void Drop(int64_t id, int64_t min, int64_t off);
  // Forgets every entry of series id.
  void Forget(int64_t id);
  // Entries listed, over all series.
  size_t Len() const;
  // Grows with every change of the entries listed.
  uint64_t Changes() const;

  struct SeriesEntries {
    int64_t id = 0;
    std::vector<Entry> entries;  // in time order
  };
  // Every series' entries, the least recently used series first, so that
  // adding them back in this order keeps the recency.
  std::vector<SeriesEntries> Lists() const;

 private:
  // A series' entries in buckets of at most kBucket, each sorted and every
  // bucket's entries below the next bucket's, so that an insert moves one
  // bucket's entries only.
  static constexpr size_t kBucket = 512;
  struct List {
    std::vector<std::vector<Entry>> buckets;
    size_t len = 0;
    std::list<int64_t>::iterator used;  // its place in recency_
  };

  List* Find(int64_t id);
  // The bucket where t belongs: the last whose first min is not above t.
  static size_t BucketOf(const List& l, int64_t t);
  // The bucket and the position in it of the entry of min and off; false
  // when not listed.
  static bool Locate(const List& l, int64_t min, int64_t off, size_t& bucket, size_t& pos);
  void Evict(int64_t keep);
  void Erase(std::unordered_map<int64_t, List>::iterator it);

  mutable std::mutex mu_;
  std::unordered_map<int64_t, List> lists_;
  size_t len_ = 0;
  uint64_t changes_ = 0;
  size_t max_;
  std::list<int64_t> recency_;  // series ids, the most recently used first
};

}  // namespace vel::engine
