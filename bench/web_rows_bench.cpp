// The JSON of a page of rows as the web API sends it: the WebSocket form
// (times split into milliseconds and nanoseconds) and the HTTP range
// query's form, for the value kinds the decoders give. Goal: 10 million rows
// per second per core and no allocation per row (allocs/iter is per page of
// 10 000 rows).

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "common/json_writer.h"
#include "engine/series/rec.h"
#include "web/protocol/web_rows.h"

namespace {

using vel::Value;
using vel::engine::RecWitchCP;

constexpr int64_t kRows = 10000;

enum class Kind { F64, F32, I64, Bool };

RecWitchCP Page(Kind k) {
  RecWitchCP r;
  r.Recs = vel::engine::NewRecs(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    Value v;
    switch (k) {
      case Kind::F64: v = Value::F64(20.0 + static_cast<double>(i % 1000) * 0.013); break;
      case Kind::F32: v = Value::F32(20.0f + static_cast<float>(i % 1000) * 0.013f); break;
      case Kind::I64: v = Value::I64(i * 37 - 5000); break;
      case Kind::Bool: v = Value::Bool(i % 3 == 0); break;
    }
    r.Recs->push_back({1'700'000'000'000'000'000 + i * 1'000'000'123, std::move(v), {0, 0, 0, 192}});
  }
  vel::engine::RecordPointerT cp;
  cp.Id = 12, cp.Offset = 4096 * 77, cp.RowIndex = 199, cp.Time = r.Recs->back().Time;
  r.StartCP = cp, r.EndCP = cp;
  r.HasContinuation = true;
  return r;
}

template <class Write>
void Run(benchmark::State& state, Kind k, Write write) {
  const RecWitchCP page = Page(k);
  vel::JsonWriter w;
  write(w, page);  // the writer's buffer grows once, as a reused one has
  size_t bytes = 0;
  const uint64_t allocs = vel::bench::g_allocs.load();
  for (auto _ : state) {
    w.Clear();
    write(w, page);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  vel::bench::ReportAllocs(state, allocs);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WebPage(benchmark::State& state) {
  Run(state, static_cast<Kind>(state.range(0)),
      [](vel::JsonWriter& w, const RecWitchCP& p) { vel::web::WriteWebRecs(w, p, true); });
}
BENCHMARK(BM_WebPage)->ArgName("kind")->DenseRange(0, 3);

void BM_HttpPage(benchmark::State& state) {
  Run(state, static_cast<Kind>(state.range(0)),
      [](vel::JsonWriter& w, const RecWitchCP& p) { vel::web::WriteRangeRecs(w, p); });
}
BENCHMARK(BM_HttpPage)->ArgName("kind")->DenseRange(0, 3);

}  // namespace
