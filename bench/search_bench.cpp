// Search of a block by time in a series of 1 000 000 blocks (1000 sub-indexes
// of 1000 blocks), over an in-memory chain behind the header function:
//   - SubIndexOnly: index cache off: the sub-indexes alone (binary search);
//   - ColdWalk: the default index cache of 10 entries, so nearly every link
//     of the walk inside a sub-index is a header read;
//   - WarmWalk: an index cache that holds the stretch searched: a search
//     reads its start header only, the rest is one cache lookup per link;
//   - Repeat: one time deep inside a sub-index, again and again, with the
//     default cache: a walk longer than the cache reads every link again.
// No allocation per search.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "engine/blocks/block_search.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kBlocks = 1'000'000;
constexpr int64_t kId = 42;
constexpr int64_t kBs = BlockSizeOf(kDefaultDataSize);

// Block k (0-based) at (k + 1) * kBs holds times 1000k .. 1000k + 999.
struct Series {
  std::vector<RowBlockPtr> blocks;
  std::unique_ptr<BlockIndexT> idx;
  int64_t reads = 0;

  Series() {
    blocks.reserve(kBlocks);
    BlockIndexFields f;
    for (int64_t k = 0; k < kBlocks; ++k) {
      auto b = std::make_shared<RowBlockT>();
      b->Id = kId;
      b->BlockOffset = (k + 1) * kBs;
      b->PreviewBlock = k == 0 ? -1 : k * kBs;
      b->NextBlock = k + 1 == kBlocks ? -1 : (k + 2) * kBs;
      b->Min = 1000 * k;
      b->Max = 1000 * k + 999;
      b->Offset = kDefaultDataSize;
      if (k % IndexBlockSize == 0) f.subIndex.push_back({0, b->BlockOffset, -1, b->Min, b->Max});
      BlockSubIndexT& s = f.subIndex.back();
      ++s.Count;
      s.E = b->BlockOffset;
      s.Max = b->Max;
      blocks.push_back(std::move(b));
    }
    f.Count = kBlocks;
    f.RowCount = kBlocks * kDefaultDataSize;
    f.S = kBs;
    f.E = kBlocks * kBs;
    f.Min = 0;
    f.Max = 1000 * kBlocks - 1;
    idx = std::make_unique<BlockIndexT>(kId, std::move(f));
  }

  BlockHeaderFn Fn() {
    return [this](int64_t off, int64_t) -> Result<RowBlockPtr> {
      ++reads;
      if (off < kBs || off % kBs != 0 || off / kBs > kBlocks) return ErrEOF;
      return blocks[static_cast<size_t>(off / kBs - 1)];
    };
  }
};

Series& S() {
  static Series s;
  return s;
}

// Times spread over the first `span` blocks, in a fixed order.
std::vector<int64_t> Times(int64_t span) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> ts(4096);
  for (int64_t& t : ts) t = static_cast<int64_t>(rng() % static_cast<uint64_t>(span * 1000));
  return ts;
}

void Run(benchmark::State& state, IndexCacheT& cache, const std::vector<int64_t>& ts) {
  Series& s = S();
  BlockSearch search(s.Fn(), &cache, kBs);
  const Deadline ctx = Deadline::After(std::chrono::hours(1));
  size_t i = 0;
  for (int64_t t : ts) benchmark::DoNotOptimize(search.GetIndexBlockByTime(s.idx.get(), t, ctx));  // warm
  s.reads = 0;
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    Result<int64_t> r = search.GetIndexBlockByTime(s.idx.get(), ts[i++ % ts.size()], ctx);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench::ReportAllocs(state, start);
  state.counters["headers/search"] =
      benchmark::Counter(static_cast<double>(s.reads), benchmark::Counter::kAvgIterations);
}

void BM_SubIndexOnly(benchmark::State& state) {
  IndexCacheT cache(0);
  cache.SkipUse = true;
  Run(state, cache, Times(kBlocks));
}
BENCHMARK(BM_SubIndexOnly);

void BM_ColdWalk(benchmark::State& state) {
  IndexCacheT cache(0);
  Run(state, cache, Times(kBlocks));
}
BENCHMARK(BM_ColdWalk);

void BM_WarmWalk(benchmark::State& state) {
  // 50 sub-indexes' worth of links, all held by the cache.
  IndexCacheT cache(65536);
  Run(state, cache, Times(50 * IndexBlockSize));
}
BENCHMARK(BM_WarmWalk);

void BM_Repeat(benchmark::State& state) {
  IndexCacheT cache(0);
  Run(state, cache, std::vector<int64_t>{500'998'500});
}
BENCHMARK(BM_Repeat);

}  // namespace
