// Reads of a time window at different places in a series: a one-hour
// aggregate (3 600 rows at one row a second) and a range read of the same
// window, at the start, the middle and the end of series of 100 000 rows
// (500 blocks of 200 rows, one sub-index each), against an aggregate of the
// whole series, with the index cache off and on. Printed per place: server
// CPU (this thread's) per window and per row, the ratio of a window's CPU
// per row to the whole series', the block-file reads per window and, of
// them, the header reads beyond one per block of rows read ("start"): what
// finding the window's first block costs. The block cache (100 blocks) is
// cold for each window: the series are visited in turn and each window is
// read once, first after the open (pass 1), then again after every series
// was read whole (pass 2). Pass 1 starts from the chain directory the last
// close saved; the last run removes that file first, as an unclean stop
// leaves the base, so that its pass 1 walks the sub-indexes.
//
// window_reads [--dir D] [--series N] [--rows R]  (-h, --help: the usage)

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/convert.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/chain_directory_file.h"
#include "engine/reads/aggregates.h"
#include "engine/reads/reads.h"
#include "engine/testing/reads_testing.h"
#include "load_args.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kWindow = 3600;
const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

// Counts the reads that reach the block file.
class CountingFS : public FS {
 public:
  explicit CountingFS(std::shared_ptr<FS> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Error Init(const BaseInterface& bi) override { return inner_->Init(bi); }
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    if (p.size() == kHeaderSize) headers.fetch_add(1, std::memory_order_relaxed);
    return inner_->ReadAt(p, off);
  }
  Result<int64_t> Seek(int64_t off, int origin) override { return inner_->Seek(off, origin); }
  Result<int64_t> Stat() override { return inner_->Stat(); }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override { return inner_->WriteAt(p, off); }
  Error Sync() override { return inner_->Sync(); }
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> headers{0};  // reads of a block's header alone

 private:
  std::shared_ptr<FS> inner_;
};

class Table : public SeriesSource {
 public:
  explicit Table(int64_t n) : n_(n) {}
  Error Open(const std::string&, MapIndexBlockT&) override { return {}; }
  bool Known(int64_t id) const override { return (id >= 1 && id <= n_) || id == SeriesInfoId; }
  uint8_t ClassOf(int64_t id) const override { return id == SeriesInfoId ? ClassBlob : ClassRows; }
  SeriesT* Series(int64_t) override { return nullptr; }
  std::vector<int64_t> Ids() const override {
    std::vector<int64_t> v;
    for (int64_t i = 1; i <= n_; ++i) v.push_back(i);
    return v;
  }

 private:
  int64_t n_;
};

double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Store {
  std::shared_ptr<CountingFS> fs;
  std::unique_ptr<BlocksT> blocks;
};

Store OpenStore(bench::BenchBase& base, Table& table, bool indexCache) {
  Store s;
  BlocksOptions opt;
  opt.useIndexCache = indexCache;
  opt.openFs = [&s](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
    Result<std::shared_ptr<FS>> r = bi.OpenFile();
    if (!r) return r;
    s.fs = std::make_shared<CountingFS>(*r);
    return std::shared_ptr<FS>(s.fs);
  };
  s.blocks = std::make_unique<BlocksT>(std::move(opt));
  s.blocks->SetBlockSize(kDefaultDataSize);
  s.blocks->SetSizeLimit(int64_t{1} << 40);
  if (Error e = s.blocks->Open(base, table)) {
    std::fprintf(stderr, "open: %s\n", e.Text().c_str());
    std::exit(1);
  }
  return s;
}

constexpr const char* kUsage = "usage: window_reads [--dir DIR] [--series N] [--rows R]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "window_reads: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

bool Failed(const char* what, int64_t id, int64_t at, const std::string& why) {
  std::fprintf(stderr, "window_reads: %s of series %lld at row %lld: %s\n", what, static_cast<long long>(id),
               static_cast<long long>(at), why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t nSeries = 100, nRows = 100000;
  std::string dir;
  const bench::LoadArgs args{{{"dir", &dir}}, {{"series", &nSeries}, {"rows", &nRows}}, {}};
  if (std::optional<std::string> bad = bench::ParseLoadArgs(argc, argv, args, kUsage)) Usage(*bad);
  if (nSeries <= 0) Usage("--series is above 0");
  // The middle and the last window end at least 200 rows before the
  // series' end.
  if (nRows < 2 * (kWindow + 200)) Usage("--rows is at least " + std::to_string(2 * (kWindow + 200)));
  bench::ScratchFolder scratch("window-reads");
  const std::string root = dir.empty() ? scratch.root : dir + "/";
  bench::BenchBase base(root, "w");
  Table table(nSeries);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec || !bench::NewBlockFile(root, "w", kDefaultDataSize)) {
    std::fprintf(stderr, "window_reads: cannot make a block file in %s\n", root.c_str());
    return 1;
  }
  {
    Store s = OpenStore(base, table, false);
    // Series interleaved block by block in the file, as a plant writes them.
    for (int64_t from = 0; from < nRows; from += kDefaultDataSize)
      for (int64_t id = 1; id <= nSeries; ++id)
        if (testing::AppendRows(*s.blocks, id, 1 + from, std::min(kDefaultDataSize, nRows - from))) return 1;
    if (s.blocks->Close()) return 1;
  }
  std::printf("%lld series of %lld rows, %lld rows per block; window %lld rows\n", (long long)nSeries,
              (long long)nRows, (long long)kDefaultDataSize, (long long)kWindow);
  const int64_t places[] = {0, nRows / 2, nRows - kWindow - 200};
  struct Run {
    bool indexCache, hints;
  };
  for (const Run run : {Run{false, true}, Run{true, true}, Run{false, false}}) {
    if (!run.hints) std::remove(ChainDirectoryPath(root + "w").c_str());
    Store s = OpenStore(base, table, run.indexCache);
    BlocksT& b = *s.blocks;
    Reads reads(ReadSource{&b, {}});
    std::printf("\nindex cache %s, %s\n", run.indexCache ? "on" : "off",
                run.hints ? "directory of the last close" : "no directory file");
    struct Figures {
      int64_t at;
      int pass;
      double agg, rng;
      int64_t preads, start;
    };
    std::vector<Figures> got;
    // Pass 1 comes first after the open, before anything has read a chain;
    // pass 2 after every series was also read whole.
    auto windows = [&](int pass) {
      for (int64_t at : places) {
        Figures f{at, pass, 0, 0, 0, 0};
        for (int64_t id = 1; id <= nSeries; ++id) {
          const int64_t min = 1 + at, max = min + kWindow;
          const int64_t r0 = s.fs->reads.load(), h0 = s.fs->headers.load();
          double c0 = CpuNs();
          MathResult m = GetRangeForMath(b, ConvertT(), karo::LINT, id, min, max, MathMin | MathMax | MathIntegral, {});
          f.agg += CpuNs() - c0;
          const int64_t all = s.fs->reads.load() - r0, headers = s.fs->headers.load() - h0;
          f.preads += all;
          f.start += headers - (all - headers);
          if (m.Err) return Failed("aggregate", id, at, m.Err.Text());
          RecWitchCP r;
          c0 = CpuNs();
          if (Error e = reads.GetRange(id, {.min = min, .max = max, .conv = kI64}, {}, r))
            return Failed("range read", id, at, e.Text());
          f.rng += CpuNs() - c0;
          if (!r.Recs || static_cast<int64_t>(r.Recs->size()) != kWindow + 1)
            return Failed("range read", id, at, "not every row of the window");
        }
        got.push_back(f);
      }
      return true;
    };
    if (!windows(1)) return 1;
    // The whole series, each once.
    double whole = 0;
    for (int64_t id = 1; id <= nSeries; ++id) {
      const double c0 = CpuNs();
      MathResult m = GetRangeForMath(b, ConvertT(), karo::LINT, id, 1, nRows, MathMin | MathMax | MathIntegral, {});
      whole += CpuNs() - c0;
      if (m.Err) return 1;
    }
    if (!windows(2)) return 1;
    const double wholePerRow = whole / static_cast<double>(nSeries * nRows);
    std::printf("  whole-series aggregate: %.2f ms, %.1f ns per row\n", whole / nSeries / 1e6, wholePerRow);
    std::printf("  %-9s %-6s %10s %9s %7s %10s %7s %9s\n", "place", "pass", "agg us", "ns/row", "ratio", "preads",
                "start", "range us");
    for (const Figures& f : got) {
      const double perRow = f.agg / static_cast<double>(nSeries * kWindow);
      std::printf("  row %-5lld %-6d %10.1f %9.1f %7.2f %10.1f %7.1f %9.1f\n", (long long)f.at, f.pass,
                  f.agg / nSeries / 1e3, perRow, perRow / wholePerRow, static_cast<double>(f.preads) / nSeries,
                  static_cast<double>(f.start) / nSeries, f.rng / nSeries / 1e3);
    }
    if (b.Close()) return 1;
  }
  return 0;
}
