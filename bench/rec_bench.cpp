/*
 * Times the engine's record pages and record pointers in memory: writing a page as JSON, filling a
 * page list, and turning a pointer into text and back. The two page benchmarks read the shared
 * allocation counter just before their loop and hand that reading to ReportAllocs after it, so
 * setup stays out of the count.
 */
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "engine/series/rec.h"
#include "engine/series/record_pointer.h"

namespace {

using vel::engine::RecT;
using vel::engine::RecWitchCP;

// Needs rows of at least 1, since back() is taken from the filled list. With 10000 rows the last
// Time is 1700000000000000000 + 9999 * 1000000 = 1700000009999000000, and both pointers carry it.
RecWitchCP Page(int64_t rows) {
  RecWitchCP r;
  r.Recs = vel::engine::NewRecs(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i)
    r.Recs->push_back(RecT{1700000000000000000 + i * 1000000, vel::Value::F64(20.0 + static_cast<double>(i) * 0.37),
                           {0, 0, 0, 192}});
  vel::engine::RecordPointerT cp;
  cp.Id = 7, cp.Offset = 8100, cp.RowIndex = 199, cp.Time = r.Recs->back().Time;
  r.StartCP = cp;
  r.EndCP = cp;
  r.HasContinuation = true;
  return r;
}

// A full page of f64 rows as a reply body, into a reused writer.
void BM_RecWitchCPJson(benchmark::State& state) {
  const RecWitchCP page = Page(10000);
  vel::JsonWriter w;
  size_t bytes = 0;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    w.Clear();
    vel::engine::WriteJson(w, page);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  vel::bench::ReportAllocs(state, start);
  // Each pass writes the same page, so the last body's size times the iterations is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RecWitchCPJson);

// Taking a page list from the pool, filling it and giving it back.
void BM_RecsPoolPage(benchmark::State& state) {
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    // Declared inside the loop so that its release is timed too.
    vel::engine::RecsPtr l = vel::engine::NewRecs(10000);
    for (int64_t i = 0; i < 10000; ++i) l->push_back(RecT{i, vel::Value::F64(1.0), {0, 0, 0, 192}});
    benchmark::DoNotOptimize(l->data());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RecsPoolPage);

void BM_PointString(benchmark::State& state) {
  vel::engine::RecordPointerT cp;
  cp.Id = 7, cp.Offset = 8100, cp.RowIndex = 199, cp.Time = 1700000000123456789;
  std::string out;
  for (auto _ : state) {
    // AppendString adds to the end; without this the text would grow with each pass.
    out.clear();
    cp.AppendString(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PointString);

void BM_PointDecode(benchmark::State& state) {
  vel::engine::RecordPointerT cp;
  for (auto _ : state) {
    vel::Error e = cp.Decode("17fb017041fa41017979cfe3d85cd15c7");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_PointDecode);

}  // namespace
