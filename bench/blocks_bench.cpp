// The block store: appends of full blocks (rows into the write block, the
// roll-over writing the full block and starting the next), and block reads
// through the store, from the block cache (no copy of the rows, no
// allocation) and past it (a header and a data read from the file per block).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/file/info_block.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRows = kDefaultDataSize;
constexpr int64_t kId = 1;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("blocks-bench");
  return f;
}

struct Base : vel::bench::BenchBase {
  explicit Base(std::string name) : BenchBase(Dir().root, std::move(name)) {}
};

using Table = vel::bench::OneSeries;

// A new base with an empty block file but for its info block, and a store
// over it with a block cache of cacheSize blocks.
struct Store {
  Base base;
  Table series;
  std::unique_ptr<BlocksT> blocks;

  Store(const std::string& name, int64_t cacheSize) : base(name) {
    vel::bench::NewBlockFile(Dir().root, name, kRows);
    BlocksOptions opt;
    opt.readCacheSize = cacheSize;
    blocks = std::make_unique<BlocksT>(opt);
    blocks->SetBlockSize(kRows);
    blocks->SetSizeLimit(int64_t{1} << 40);
    if (Error e = blocks->Open(base, series)) blocks.reset();
  }
};

// One block's worth of rows appended to the write block, then the roll-over.
Error AppendBlock(BlocksT& s, int64_t& t) {
  const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8}, q[4] = {0, 0, 0, 192};
  for (int64_t i = 0; i < kRows; ++i, ++t) {
    Result<RowBlockPtr> wb = s.GetLastBlockById(kId, true);
    if (!wb) return wb.error();
    BlockGuard g(**wb);
    InsertVal(**wb, t, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q));
    (*wb)->NeedUpdate = true;
  }
  return {};
}

void BM_AppendFullBlocks(benchmark::State& state) {
  Store st("append", 0);
  if (!st.blocks) return state.SkipWithError("open failed");
  int64_t t = 1;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    if (Error e = AppendBlock(*st.blocks, t)) return state.SkipWithError(e.Text().c_str());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * BlockSizeOf(kRows));
}
BENCHMARK(BM_AppendFullBlocks)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A chain of n full blocks of series 1 (the write block after them).
std::vector<int64_t> Chain(BlocksT& s, int64_t n) {
  int64_t t = 1;
  for (int64_t i = 0; i < n; ++i)
    if (AppendBlock(s, t)) return {};
  (void)AppendBlock(s, t);  // rolls the last full block over
  std::vector<int64_t> offs;
  for (int64_t k = 1; k <= n; ++k) offs.push_back(k * BlockSizeOf(kRows));
  return offs;
}

void ReadBlocks(benchmark::State& state, int64_t cacheSize, int64_t chain) {
  Store st(cacheSize > 1 ? "cached" : "uncached", cacheSize);
  if (!st.blocks) return state.SkipWithError("open failed");
  const std::vector<int64_t> offs = Chain(*st.blocks, chain);
  if (offs.empty()) return state.SkipWithError("append failed");
  for (int64_t off : offs) (void)st.blocks->GetBlockFullData(off, kId);  // warm
  size_t i = 0;
  int64_t rows = 0;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    Result<RowBlockPtr> b = st.blocks->GetBlockFullData(offs[i], kId);
    if (!b) return state.SkipWithError(b.error().Text().c_str());
    rows += (*b)->Offset;
    benchmark::DoNotOptimize((*b)->Rows.data());
    if (++i == offs.size()) i = 0;
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(rows);
}

// 50 blocks in a cache of 100: every read is a hit that hands out the block.
void BM_ReadBlockCached(benchmark::State& state) { ReadBlocks(state, 100, 50); }
BENCHMARK(BM_ReadBlockCached);

// 50 blocks through a cache of one: every read goes to the file.
void BM_ReadBlockUncached(benchmark::State& state) { ReadBlocks(state, 1, 50); }
BENCHMARK(BM_ReadBlockUncached);

}  // namespace
