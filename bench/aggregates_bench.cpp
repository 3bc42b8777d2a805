// Aggregates over a 1 000 000-row series, every bit (minimum, maximum,
// integral, work time and histogram) in one pass: a signal with few distinct
// values from the block cache and past it (every block from the file), a
// boolean signal, and the worst case of a value per row, whose histogram
// has a million items; and the four calculators without the histogram.

#include <memory>
#include <string>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/convert.h"
#include "common/error.h"
#include "engine/blocks/blocks.h"
#include "engine/reads/aggregates.h"
#include "engine/testing/reads_testing.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kId = vel::bench::kBenchSeries;
constexpr int64_t kSeriesRows = 1'000'000;
constexpr int64_t kAllBits = MathMin | MathMax | MathIntegral | MathWork | MathHistogram;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("aggregates-bench");
  return f;
}

struct Base : vel::bench::BenchBase {
  explicit Base(std::string name) : BenchBase(Dir().root, std::move(name)) {}
};

// A base whose series holds rows 1..1 000 000 (5000 blocks) of value(t).
struct Fixture {
  Base base;
  vel::bench::OneSeries series;
  std::unique_ptr<BlocksT> blocks;

  Fixture(const std::string& name, int64_t cacheSize, int64_t (*value)(int64_t)) : base(name) {
    if (!vel::bench::NewBlockFile(Dir().root, name, kDefaultDataSize)) return;
    BlocksOptions opt;
    opt.readCacheSize = cacheSize;
    blocks = std::make_unique<BlocksT>(opt);
    blocks->SetBlockSize(kDefaultDataSize);
    blocks->SetSizeLimit(int64_t{1} << 40);
    if (blocks->Open(base, series) || testing::AppendRows(*blocks, kId, 1, kSeriesRows, 1, value)) blocks.reset();
  }
};

int64_t Distinct(int64_t t) { return t; }
int64_t Steps(int64_t t) { return (t / 1000) % 16; }
int64_t OnOff(int64_t t) { return (t / 500) % 2; }

// Made once each: appending a million rows is not what is measured.
Fixture& DistinctCached() {
  static Fixture f("distinct", 6000, Distinct);
  return f;
}
Fixture& StepsCached() {
  static Fixture f("steps", 6000, Steps);
  return f;
}
Fixture& StepsFromFile() {
  static Fixture f("steps-file", 100, Steps);
  return f;
}
Fixture& OnOffCached() {
  static Fixture f("onoff", 6000, OnOff);
  return f;
}

void Aggregate(benchmark::State& state, Fixture& f, int64_t typ, int64_t bits) {
  if (!f.blocks) return state.SkipWithError("setup failed");
  const ConvertT conv;
  auto once = [&]() -> bool {
    MathResult r = GetRangeForMath(*f.blocks, conv, typ, kId, 0, kSeriesRows + 1, bits, {});
    if (r.Err || !r.Values) {
      state.SkipWithError(r.Err.Text().c_str());
      return false;
    }
    benchmark::DoNotOptimize(r.Values->size());
    return true;
  };
  if (!once()) return;  // warm the caches
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state)
    if (!once()) return;
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}

void BM_AllBitsFewValuesCached(benchmark::State& s) { Aggregate(s, StepsCached(), karo::LINT, kAllBits); }
void BM_AllBitsFewValuesFromFile(benchmark::State& s) { Aggregate(s, StepsFromFile(), karo::LINT, kAllBits); }
void BM_AllBitsBoolCached(benchmark::State& s) { Aggregate(s, OnOffCached(), karo::BOOL, kAllBits); }
void BM_AllBitsDistinctValuesCached(benchmark::State& s) {
  Aggregate(s, DistinctCached(), karo::LINT, kAllBits);
}
void BM_NoHistogramDistinctValuesCached(benchmark::State& s) {
  Aggregate(s, DistinctCached(), karo::LINT, kAllBits & ~MathHistogram);
}
BENCHMARK(BM_AllBitsFewValuesCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllBitsFewValuesFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllBitsBoolCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllBitsDistinctValuesCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoHistogramDistinctValuesCached)->Unit(benchmark::kMillisecond);

}  // namespace
