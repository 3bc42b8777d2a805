// The reads: a full read of a 1 000 000-row series page by page (10 000
// rows a page, each row decoded into a record), toward later and toward
// earlier times, from the block cache and past it (every block from the
// file); the value at a time near the start of the series, found through
// the time search; and a thinned read of the whole series.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/convert.h"
#include "common/error.h"
#include "engine/blocks/blocks.h"
#include "engine/file/info_block.h"
#include "engine/reads/reads.h"
#include "engine/testing/reads_testing.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRows = kDefaultDataSize;
constexpr int64_t kId = 1;
constexpr int64_t kSeriesRows = 1'000'000;
const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("read-bench");
  return f;
}

struct Base : vel::bench::BenchBase {
  explicit Base(std::string name) : BenchBase(Dir().root, std::move(name)) {}
};

using Table = vel::bench::OneSeries;

// A base whose series 1 holds rows 1..1 000 000 (5000 blocks), with a block
// cache of cacheSize blocks and the index cache on or off.
struct Fixture {
  Base base;
  Table series;
  std::unique_ptr<BlocksT> blocks;
  std::unique_ptr<Reads> reads;

  Fixture(const std::string& name, int64_t cacheSize, bool indexCache) : base(name) {
    if (!vel::bench::NewBlockFile(Dir().root, name, kRows)) return;
    BlocksOptions opt;
    opt.readCacheSize = cacheSize;
    opt.useIndexCache = indexCache;
    blocks = std::make_unique<BlocksT>(opt);
    blocks->SetBlockSize(kRows);
    blocks->SetSizeLimit(int64_t{1} << 40);
    if (blocks->Open(base, series) || testing::AppendRows(*blocks, kId, 1, kSeriesRows)) {
      blocks.reset();
      return;
    }
    reads = std::make_unique<Reads>(ReadSource{blocks.get(), {}});
  }
};

// One fixture per kind, made once: appending a million rows is not what is
// measured.
Fixture& Cached() {
  static Fixture f("cached", 6000, true);
  return f;
}
Fixture& Uncached() {
  static Fixture f("uncached", 100, false);
  return f;
}

// Pages of 10 000 rows over the whole series; returns the rows read.
int64_t ReadAll(Reads& r, uint8_t dir, benchmark::State& state) {
  RecWitchCP page;
  if (Error e = r.GetRangeDirection(kId, {.limit = GetRangeLimitSimple, .direction = dir, .conv = kI64}, {}, page)) {
    state.SkipWithError(e.Text().c_str());
    return 0;
  }
  int64_t rows = static_cast<int64_t>(page.Recs->size());
  while (page.HasContinuation) {
    const RecordPointerT from = dir == toMax ? *page.EndCP : *page.StartCP;
    if (Error e = r.GetRangeFromCP(from, {.limit = GetRangeLimitSimple, .direction = dir, .conv = kI64}, {}, page)) {
      state.SkipWithError(e.Text().c_str());
      return rows;
    }
    rows += static_cast<int64_t>(page.Recs->size());
  }
  return rows;
}

void FullRead(benchmark::State& state, Fixture& f, uint8_t dir) {
  if (!f.reads) return state.SkipWithError("setup failed");
  (void)ReadAll(*f.reads, dir, state);  // warm the caches and the pool
  int64_t rows = 0;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) rows += ReadAll(*f.reads, dir, state);
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(rows);
}

void BM_FullReadCachedToMax(benchmark::State& s) { FullRead(s, Cached(), toMax); }
void BM_FullReadCachedToMin(benchmark::State& s) { FullRead(s, Cached(), toMin); }
void BM_FullReadFromFileToMax(benchmark::State& s) { FullRead(s, Uncached(), toMax); }
void BM_FullReadFromFileToMin(benchmark::State& s) { FullRead(s, Uncached(), toMin); }
BENCHMARK(BM_FullReadCachedToMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullReadCachedToMin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullReadFromFileToMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullReadFromFileToMin)->Unit(benchmark::kMillisecond);

// The value at or before (and at or after) a time in the series' first
// block, with the index cache off: the search gives the first block of the
// time's sub-index, and the read walks forward from there, never back from
// the series' end.
void ValueNearStart(benchmark::State& state, bool toRight) {
  Fixture& f = Uncached();
  if (!f.reads) return state.SkipWithError("setup failed");
  int64_t t = 1;
  for (auto _ : state) {
    Result<RecT> v = f.reads->GetValueAtTime(kId, 150 + t, kI64, toRight);
    if (!v) return state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v->Time);
    t = (t + 7) % 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ValueAtTimeNearStartBefore(benchmark::State& s) { ValueNearStart(s, false); }
void BM_ValueAtTimeNearStartAfter(benchmark::State& s) { ValueNearStart(s, true); }
BENCHMARK(BM_ValueAtTimeNearStartBefore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValueAtTimeNearStartAfter)->Unit(benchmark::kMicrosecond);

// The whole series thinned to 2000 points (500 intervals of 2000 rows, read
// in pages of 1000): rows decoded per second.
void BM_ThinnedReadCached(benchmark::State& state) {
  Fixture& f = Cached();
  if (!f.reads) return state.SkipWithError("setup failed");
  RecWitchCP out;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    if (Error e = f.reads->GetRange(kId, {.min = 1, .max = kSeriesRows, .dpi = 2000, .conv = kI64}, {}, out))
      return state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(out.Recs->data());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
  state.counters["points"] = static_cast<double>(out.Recs->size());
}
BENCHMARK(BM_ThinnedReadCached)->Unit(benchmark::kMillisecond);

}  // namespace
