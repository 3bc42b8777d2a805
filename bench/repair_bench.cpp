// Full repair (RepairBase) of a healthy base of 10 000 000 rows in 50 000
// blocks of 200 rows, the blocks of its series interleaved in the file as
// concurrent writers leave them: with 100 and with 10 000 series. Reports
// rows, blocks and bytes per second and the peak of heap memory the run
// holds, which must follow the block and series counts (49 bytes per block
// for the summaries), not the size of the file.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/endian.h"
#include "engine/base/base.h"
#include "engine/blocks/block_index.h"
#include "engine/file/info_block.h"
#include "engine/repair/check_base.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Track(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Heap bytes in use, counted by the allocator's own block sizes.
__attribute__((noinline)) void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  Track(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kDataSize = kDefaultDataSize;
constexpr int64_t kBlocks = kRows / kDataSize;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("repair-bench");
  return f;
}

// Writes the base: block k (from 1) belongs to series (k - 1) % series and
// is its ((k - 1) / series)-th block; rows of series s at times 0, 1, ...
// Its ".bmi" is the index the engine would have saved.
void MakeBase(const std::string& name, int64_t series) {
  const std::string stem = Dir().root + name;
  if (!vel::bench::NewBlockFile(Dir().root, name, kDataSize)) std::abort();
  BaseInterface bi;
  bi.BlockSize = BlockSizeOf(kDataSize);
  bi.Path = Dir().root;
  bi.Name = name;
  bi.FsType = "fs";
  bi.Size = int64_t{1} << 40;
  Result<std::shared_ptr<FS>> fs = bi.OpenFile();
  if (!fs) std::abort();
  const int64_t bs = bi.BlockSize;
  const int64_t per = (int64_t{4} << 20) / bs;
  std::vector<uint8_t> buf(static_cast<size_t>(per * bs));
  const int64_t perSeries = kBlocks / series;
  for (int64_t k0 = 1; k0 <= kBlocks; k0 += per) {
    const int64_t n = std::min(per, kBlocks - k0 + 1);
    for (int64_t j = 0; j < n; ++j) {
      const int64_t k = k0 + j;
      const int64_t i = (k - 1) / series;
      uint8_t* p = buf.data() + j * bs;
      const int64_t t0 = i * kDataSize;
      StoreBE64(p, static_cast<uint64_t>(i == 0 ? -1 : (k - series) * bs));
      StoreBE64(p + 8, static_cast<uint64_t>(i + 1 == perSeries ? -1 : (k + series) * bs));
      StoreBE64(p + 16, static_cast<uint64_t>(t0));
      StoreBE64(p + 24, static_cast<uint64_t>(t0 + kDataSize - 1));
      StoreBE64(p + 32, static_cast<uint64_t>(kDataSize));
      StoreBE64(p + 40, static_cast<uint64_t>((k - 1) % series + 1));
      p[48] = p[49] = 0;
      for (int64_t r = 0; r < kDataSize; ++r) {
        uint8_t* row = p + kHeaderSize + r * kRowSize;
        StoreBE64(row, static_cast<uint64_t>(t0 + r));
        StoreBE64(row + 8, static_cast<uint64_t>(t0 + r));
        std::fill(row + 16, row + kRowSize, uint8_t{0});
      }
    }
    if ((*fs)->WriteAt(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n * bs)), k0 * bs).err) std::abort();
  }
  (void)(*fs)->Close();

  MapIndexBlockT m;
  if (m.Open(stem)) std::abort();
  for (int64_t s = 1; s <= series; ++s) {
    BlockIndexFields f;
    f.Count = perSeries;
    f.RowCount = perSeries * kDataSize;
    f.S = s * bs;
    f.E = (s + (perSeries - 1) * series) * bs;
    f.Min = 0;
    f.Max = perSeries * kDataSize - 1;
    for (int64_t i = 0; i < perSeries; i += IndexBlockSize) {
      const int64_t last = std::min(perSeries, i + IndexBlockSize) - 1;
      f.subIndex.push_back(BlockSubIndexT{last - i + 1, (s + i * series) * bs, (s + last * series) * bs,
                                          i * kDataSize, last * kDataSize + kDataSize - 1});
    }
    m.Store(s, std::make_shared<BlockIndexT>(s, std::move(f)));
  }
  if (m.Close()) std::abort();
}

void BM_FullRepair(benchmark::State& state) {
  const int64_t series = state.range(0);
  std::string name = "r";  // appended: GCC 12 reports a false -Wrestrict for "r" + text
  name += std::to_string(series);
  MakeBase(name, series);
  BasePropsT p;
  p.Name = name;
  p.Path = Dir().root;
  p.FsType = "fs";
  p.DataSize = kDataSize;
  BaseT base(p);
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    if (Error e = RepairBase(base)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kBlocks * BlockSizeOf(kDataSize));
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlocks),
                                                  benchmark::Counter::kIsRate);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["heap_B/block"] = static_cast<double>(peak) / kBlocks;
}
BENCHMARK(BM_FullRepair)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
