// Row appends through the engine of one open base (Quillbase::Add), newer
// than every row of their series, with retention off: to one series, and to
// 1 000 series in turn. Every 200th row of a series rolls its write block
// over (one block write); no other row touches the file or the allocator.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/error.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/file/info_block.h"

namespace {

using namespace vel;
using namespace vel::engine;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("append-bench");
  return f;
}

// A new base with auto-added series and no retention, opened. Each one gets a
// fresh name: the benchmark library runs a case several times, and a base
// left by an earlier run would turn every append into an out-of-order insert.
struct Base : vel::bench::OpenBase {
  explicit Base(const std::string& stem) : OpenBase(Props(stem)) {}
  Quillbase& Q() { return *Db(); }
  static BasePropsT Props(const std::string& stem) {
    static int runs = 0;
    BasePropsT p = vel::bench::BaseProps(Dir().root, stem + "-" + std::to_string(runs++));
    p.AutoAddSeries = true;
    return p;
  }
};

void BM_AppendOneSeries(benchmark::State& state) {
  Base base("one" + std::to_string(state.range(0)));
  Quillbase& q = base.Q();
  const Quality quality{0, 0, 0, 192};
  int64_t t = 0;
  // The series' first block is made before counting.
  if (!q.Add(1, t++, Value::F64(0), quality).ok()) std::abort();
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    Result<RowBlockPtr> r = q.Add(1, t, Value::F64(static_cast<double>(t)), quality);
    benchmark::DoNotOptimize(r);
    ++t;
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneSeries)->Arg(0);

void BM_AppendRoundRobin(benchmark::State& state) {
  const int64_t series = state.range(0);
  Base base("many" + std::to_string(series));
  Quillbase& q = base.Q();
  const Quality quality{};
  for (int64_t id = 1; id <= series; ++id) {
    if (!q.Add(id, 0, Value::I64(0), quality).ok()) std::abort();
  }
  int64_t i = series;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    Result<RowBlockPtr> r = q.Add(1 + i % series, i / series, Value::I64(i), quality);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRoundRobin)->Arg(1000);

}  // namespace
