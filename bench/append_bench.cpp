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
#include "engine/base.h"
#include "engine/info_block.h"
#include "engine/quillbase.h"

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
class Base {
 public:
  explicit Base(const std::string& stem) {
    static int runs = 0;
    const std::string name = stem + "-" + std::to_string(runs++);
    BasePropsT p;
    p.Name = name;
    p.Path = Dir().root;
    p.FsType = "fs";
    p.DataSize = kDefaultDataSize;
    p.AutoAddSeries = true;
    p.Looping.Type = LoopNone;
    rec_ = std::make_unique<BaseT>(p);
    BaseInterface bi;
    bi.BlockSize = BlockSizeOf(kDefaultDataSize);
    bi.Path = p.Path;
    bi.Name = name;
    bi.FsType = "fs";
    bi.Size = int64_t{1} << 40;
    Result<std::shared_ptr<FS>> fs = bi.OpenFile();
    if (!fs || (*fs)->WriteAt(GenerateInfoBlock(kDefaultDataSize), 0).err || (*fs)->Close()) std::abort();
    if (Quillbase::Open(*rec_, "bench")) std::abort();
  }
  ~Base() {
    if (auto db = rec_->Db()) (void)db->Close();
  }
  Quillbase& Q() { return *rec_->Db(); }

 private:
  std::unique_ptr<BaseT> rec_;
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
