// Block cache: a hit must cost a lock, a map look-up and two reference
// counts (0 allocs/iter); a Put that evicts pays for its new holder and,
// when the victim was changed, one whole-block encode into the cache's own
// buffer.

#include <vector>

#include "alloc_counter.h"
#include "engine/blocks/block_cache.h"

namespace {

using namespace vel::engine;

constexpr int64_t kRows = kDefaultDataSize;
constexpr int64_t kBlock = BlockSizeOf(kRows);

RowBlockPtr Block(int64_t n, bool changed) {
  auto b = RowBlockT::NewWriteBlock(42, ClassRows, kRows);
  b->BlockOffset = n * kBlock;
  b->Offset = kRows;
  for (int64_t i = 0; i < kRows; ++i) b->Rows[static_cast<size_t>(i)].Time = n * 1'000'000 + i;
  b->NeedUpdate = changed;
  return b;
}

// Hits over a full cache of 100 blocks, in a stride that keeps moving items
// to the front.
void BM_CacheGetHit(benchmark::State& state) {
  CacheT c(0);
  for (int64_t n = 1; n <= c.Size(); ++n) (void)c.Put(CacheT::GetNewCacheBlockT(Block(n, false)), n * kBlock);
  int64_t n = 1;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    CacheHit hit = c.Get(n * kBlock);
    benchmark::DoNotOptimize(hit.block.get());
    n = (n + 6) % c.Size() + 1;
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetHit);

// Each Put brings a new offset into a full cache and evicts the least
// recently used block; arg 1 makes every victim a changed block written
// back (to a writer that drops the bytes).
void BM_CachePutEvict(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  int64_t written = 0;
  CacheT c(0, [&written](std::span<const uint8_t> bytes, int64_t) -> vel::Error {
    written += static_cast<int64_t>(bytes.size());
    return {};
  });
  // A ring of blocks made up front, so the loop measures the cache, not the
  // making of blocks; only the holder is new per Put.
  std::vector<RowBlockPtr> blocks;
  for (int64_t n = 1; n <= 2 * c.Size() + 1; ++n) blocks.push_back(Block(n, changed));
  size_t i = 0;
  int64_t next = 1;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    RowBlockPtr& b = blocks[i];
    b->NeedUpdate = changed;
    if (c.Put(CacheT::GetNewCacheBlockT(b), next * kBlock)) state.SkipWithError("put failed");
    ++next;
    i = (i + 1) % blocks.size();
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(written);
}
BENCHMARK(BM_CachePutEvict)->Arg(0)->Arg(1);

}  // namespace
