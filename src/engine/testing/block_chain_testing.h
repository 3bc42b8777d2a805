#pragma once
// Test support: block chains held in memory, with the header function the
// block store would give the search and the index upkeep.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/file/block_layout.h"

namespace vel::engine::testing {

inline constexpr Sentinel ErrInvalidOffset{"invalid offset"};

class FakeChain {
 public:
  explicit FakeChain(int64_t dataSize = kDefaultDataSize) : dataSize_(dataSize), bs_(BlockSizeOf(dataSize)) {}

  int64_t BlockSize() const { return bs_; }
  int64_t DataSize() const { return dataSize_; }
  // Offset of block number k (from 1).
  int64_t Off(int64_t k) const { return k * bs_; }

  // A header placed at Off(k).
  RowBlockPtr Put(int64_t k, int64_t id, int64_t min, int64_t max, int64_t offset, uint8_t cls = ClassRows) {
    auto b = std::make_shared<RowBlockT>();
    b->BlockOffset = Off(k);
    b->Id = id;
    b->Min = min;
    b->Max = max;
    b->Offset = offset;
    b->Class = cls;
    b->Size = dataSize_;
    blocks_[b->BlockOffset] = b;
    return b;
  }
  RowBlockPtr At(int64_t off) const {
    auto it = blocks_.find(off);
    return it == blocks_.end() ? nullptr : it->second;
  }
  // Links blocks ks[0] -> ks[1] -> ... both ways; the ends get -1.
  void Link(const std::vector<int64_t>& ks) {
    for (size_t i = 0; i < ks.size(); ++i) {
      RowBlockT& b = *At(Off(ks[i]));
      b.PreviewBlock = i == 0 ? -1 : Off(ks[i - 1]);
      b.NextBlock = i + 1 == ks.size() ? -1 : Off(ks[i + 1]);
    }
  }

  // Rows series id of blocks 1..n, block k holding times 100k..100k+50.
  void Rows(int64_t id, int64_t n, int64_t rows = 10) {
    std::vector<int64_t> ks;
    for (int64_t k = 1; k <= n; ++k) {
      Put(k, id, 100 * k, 100 * k + 50, rows);
      ks.push_back(k);
    }
    Link(ks);
  }

  // The index of a chain of blocks ks (in chain order), with sub-indexes of
  // `per` blocks each, spans taken from the blocks (a blob block spans its Min).
  BlockIndexFields IndexOf(const std::vector<int64_t>& ks, int64_t per) const {
    BlockIndexFields f;
    for (size_t i = 0; i < ks.size(); ++i) {
      const RowBlockT& b = *At(Off(ks[i]));
      const int64_t hi = b.Class == ClassBlob ? b.Min : b.Max;
      if (i % static_cast<size_t>(per) == 0) f.subIndex.push_back(BlockSubIndexT{0, b.BlockOffset, -1, kMaxTime, kMinTime});
      BlockSubIndexT& s = f.subIndex.back();
      ++s.Count;
      s.E = b.BlockOffset;
      if (b.Min <= hi) {
        s.Min = std::min(s.Min, b.Min);
        s.Max = std::max(s.Max, hi);
        f.Min = std::min(f.Min, b.Min);
        f.Max = std::max(f.Max, hi);
      }
      f.RowCount += b.Class == ClassBlob ? 0 : b.Offset;
    }
    f.Count = static_cast<int64_t>(ks.size());
    f.S = ks.empty() ? -1 : Off(ks.front());
    f.E = ks.empty() ? -1 : Off(ks.back());
    return f;
  }
  BlockIndexFields IndexOf(int64_t n, int64_t per) const {
    std::vector<int64_t> ks;
    for (int64_t k = 1; k <= n; ++k) ks.push_back(k);
    return IndexOf(ks, per);
  }

  // GetBlockInfoByOffset over the chain; counts its calls in reads.
  BlockHeaderFn Fn() {
    return [this](int64_t off, int64_t) -> Result<RowBlockPtr> {
      ++reads;
      if (off < bs_ || off % bs_ != 0) return ErrInvalidOffset;
      RowBlockPtr b = At(off);
      if (!b) return ErrEOF;
      return b;
    };
  }

  int64_t reads = 0;

 private:
  int64_t dataSize_;
  int64_t bs_;
  std::map<int64_t, RowBlockPtr> blocks_;
};

}  // namespace vel::engine::testing
