// Backup and restore of one series of 10 000 000 rows (200 rows per block):
// the backup reads the whole series page by page into one file; the restore
// reads that file back into an empty base, row by row through the row
// writes. Targets: 5 M rows/s backup, 1 M rows/s restore.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "common/error.h"
#include "engine/backup/backup.h"
#include "engine/backup/restore.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/file/info_block.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kId = 1;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("backup-bench");
  return f;
}

// A new base of one LINT series without retention, opened.
struct Base : vel::bench::OpenBase {
  explicit Base(const std::string& name) : OpenBase(vel::bench::BaseProps(Dir().root, name)) {
    SeriesT s;
    s.Id = kId;
    s.Name = "flow";
    s.Type = karo::LINT;
    s.Looping.Type = LoopNone;
    if (QuillbaseInternals::Series(*Q()).Add(s)) std::abort();
  }
  std::shared_ptr<Quillbase> Q() { return Db(); }
};

// The source base, filled once: the fill is not what is measured.
Base& Source() {
  static Base* b = [] {
    auto* s = new Base("source");
    const Quality q{0, 0, 0, 192};
    for (int64_t t = 1; t <= kRows; ++t) {
      if (!s->Q()->Add(kId, t * 1000, Value::I64(t), q).ok()) std::abort();
    }
    return s;
  }();
  return *b;
}

BackupParams Params() {
  BackupParams p;
  p.folder = Dir().root + "bk";
  p.fileName = "full.bin";
  p.series.push_back(*QuillbaseInternals::Series(*Source().Q()).Load(kId));
  return p;
}

int64_t RunBackup() {
  CommandQueue cmds;
  RunMessages out;
  return Backup(Source().Q(), Params(), cmds, out);
}

void BM_Backup(benchmark::State& state) {
  Source();
  for (auto _ : state) {
    if (RunBackup() != RunDone) state.SkipWithError("backup failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(Dir().root + "bk/full.bin")) / 1e6;
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Restore(benchmark::State& state) {
  if (!std::filesystem::exists(Dir().root + "bk/full.bin") && RunBackup() != RunDone) {
    state.SkipWithError("backup failed");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Base>("target" + std::to_string(n++));
    state.ResumeTiming();
    CommandQueue cmds;
    RunMessages out;
    RestoreParams p;
    p.folder = Dir().root + "bk";
    p.fileName = "full.bin";
    if (Restore(target->Q(), p, cmds, out) != RunDone) state.SkipWithError("restore failed");
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
