#pragma once
// Counts heap allocations so that a benchmark can report them per iteration.
// Replaces the global operator new: include it from the one source file of a
// benchmark executable only.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vel::bench {
inline std::atomic<uint64_t> g_allocs{0};

// Allocations since `start`, as the counter "allocs/iter".
inline void ReportAllocs(benchmark::State& state, uint64_t start) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - start), benchmark::Counter::kAvgIterations);
}
}  // namespace vel::bench

// Kept out of line: inlined beside a new-expression, g++ pairs malloc() and
// delete and warns of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t n) {
  vel::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
