#include <benchmark/benchmark.h>

#include "common/logger.h"

namespace {

// A DEBUG line outside debug mode: the flag test alone, no formatting.
void BM_DisabledDebugLine(benchmark::State& state) {
  vel::logger::SetDebugMode(false);
  int64_t n = 0;
  for (auto _ : state) {
    VLOGF_DEBUG("row {} of {}: {}", n, "series", 2.5);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DisabledDebugLine);

}  // namespace
