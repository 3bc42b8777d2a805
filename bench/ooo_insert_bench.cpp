// Out-of-order inserts into the middle of a long rows series (10 million
// rows; VELMAR_OOO_BLOCKS sets its number of full blocks), with the
// default cache sizes (block cache 100, index cache 10): back-filling in
// time order (block and index caches hit, a split now and then) and at
// random times (a search and a walk per row, most headers from the file:
// sub-indexes of 1000 blocks make it long), each with the index cache on
// and off. The engine keeps the insert hints of its base.

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/error.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/ooo_insert.h"
#include "engine/file/info_block.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRows = kDefaultDataSize;
constexpr int64_t kId = 1;
// Full blocks of rows at even times: 50 000 (10 million rows) unless
// VELMAR_OOO_BLOCKS says otherwise.
const int64_t kBlocks = [] {
  const char* v = std::getenv("VELMAR_OOO_BLOCKS");
  const int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : int64_t{50000};
}();

const std::string& Root() {
  static const vel::bench::ScratchFolder f("ooo-bench");
  return f.root;
}

struct Base : vel::bench::BenchBase {
  explicit Base(std::string name) : BenchBase(Root(), std::move(name)) {}
};

using Table = vel::bench::OneSeries;

// A base whose series 1 holds rows at 0, 2, 4, ... in kBlocks full blocks.
struct LongSeries {
  Base base;
  Table series;
  std::unique_ptr<BlocksT> blocks;
  InsertHints hints;
  Error err;

  LongSeries(const std::string& name, bool indexCache) : base(name) {
    vel::bench::NewBlockFile(Root(), name, kRows);
    BlocksOptions opt;
    opt.useIndexCache = indexCache;
    blocks = std::make_unique<BlocksT>(opt);
    blocks->SetBlockSize(kRows);
    blocks->SetSizeLimit(int64_t{1} << 40);
    if ((err = blocks->Open(base, series))) return;
    const uint8_t v[8] = {1}, q[4] = {};
    for (int64_t t = 0; t <= kBlocks * kRows * 2 && !err; t += 2) {
      Result<RowBlockPtr> wb = blocks->GetLastBlockById(kId, true);
      if (!wb) {
        err = wb.error();
        break;
      }
      BlockGuard g(**wb);
      InsertVal(**wb, t, std::span<const uint8_t, 8>(v), std::span<const uint8_t, 4>(q));
      (*wb)->NeedUpdate = true;
      // As the row write keeps the index: the series' and its last
      // sub-index's bounds (a sub-index without them sends every split
      // in its span to the wrong run).
      IndexMaint::NoteRows(*blocks->Index().Load(kId)->Change(), (*wb)->BlockOffset, t, t, 1);
    }
  }

  // One insert as the row write makes it.
  Error Insert(int64_t t) {
    std::lock_guard lk(blocks->File().blockDBMutex);
    RowBlockPtr wb = blocks->WriteBlocks().Load(kId);
    BlockGuard g(*wb);
    RowT row;
    row.Time = t;
    row.Val[0] = 7;
    Result<InsertResult> r = InsertOutOfOrder(*blocks, wb, kId, row, Deadline(), &hints);
    if (!r) return r.error();
    if (r->mode == 0) blocks->Index().Load(kId)->Change()->RowCount += 1;
    return {};
  }

  // The first insert walks the chain from the start of its one long
  // sub-index (thousands of headers) before the directory and the hints
  // know the place: a one-time cost of the series, kept out of the
  // back-fill figures by a row just before the first one timed.
  Error WarmUp(int64_t first) { return Insert(first - 2); }

  // A run of rows handed over at once, as the row write does.
  Error InsertRun(std::span<const RowT> rows) {
    std::lock_guard lk(blocks->File().blockDBMutex);
    RowBlockPtr wb = blocks->WriteBlocks().Load(kId);
    BlockGuard g(*wb);
    RunInsertResult r = InsertRunOutOfOrder(*blocks, wb, kId, rows, Deadline(), &hints);
    if (r.added) blocks->Index().Load(kId)->Change()->RowCount += r.added;
    return r.err;
  }
};

// Back-filling in time order in runs of VELMAR_OOO_RUN rows (1000 unless
// set): the rows of one run go in together.
void BM_InsertBackfillRuns(benchmark::State& state) {
  const bool indexCache = state.range(0) != 0;
  LongSeries s(std::string("backfill-run") + (indexCache ? "-ic" : ""), indexCache);
  if (s.err) return state.SkipWithError(s.err.Text().c_str());
  const char* v = std::getenv("VELMAR_OOO_RUN");
  const int64_t n = v && std::atoll(v) > 0 ? std::atoll(v) : 1000;
  std::vector<RowT> rows(static_cast<size_t>(n));
  int64_t t = kBlocks * kRows / 2 + 1;
  if (Error e = s.WarmUp(t)) return state.SkipWithError(e.Text().c_str());
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    for (RowT& r : rows) {
      r.Time = t;
      r.Val[0] = 7;
      t += 2;
    }
    if (Error e = s.InsertRun(rows)) return state.SkipWithError(e.Text().c_str());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertBackfillRuns)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMicrosecond);

void Run(benchmark::State& state, bool random) {
  const bool indexCache = state.range(0) != 0;
  LongSeries s(std::string(random ? "random" : "backfill") + (indexCache ? "-ic" : ""), indexCache);
  if (s.err) return state.SkipWithError(s.err.Text().c_str());
  // Odd times from a quarter of the span on: always inside the chain.
  const int64_t from = kBlocks * kRows / 2 + 1, span = kBlocks * kRows;
  std::mt19937_64 rng(1);
  int64_t t = from;
  if (!random) {
    if (Error e = s.WarmUp(t)) return state.SkipWithError(e.Text().c_str());
  }
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    const int64_t at = random ? from + 2 * static_cast<int64_t>(rng() % static_cast<uint64_t>(span / 2)) : t;
    if (Error e = s.Insert(at)) return state.SkipWithError(e.Text().c_str());
    t += 2;
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertBackfillInOrder(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_InsertBackfillInOrder)->Arg(0)->Arg(1)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_InsertAtRandomTimes(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_InsertAtRandomTimes)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
