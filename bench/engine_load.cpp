// Load on the engine in one process, without a network in between:
//   engine_load --dir DIR --series S --rows N [--batch B] [--keep]
// Makes the main folder DIR (which must not exist yet) with its
// configuration file and store, creates a base through the registry of bases
// on "fs", S series of type LREAL, and appends N rows to each, one row per
// series at each time in turn (times 1 s apart from 2026-01-01T00:00:00Z in
// ns, values a random walk, quality 0) by the writer a client's row write
// uses; with --batch B, B rows of one series at a time through the engine's
// run entry for fixed-size values, series after series, as row blocks bring
// them. Closes and reopens the base, reads every series back in pages from
// continuation points and checks count, order, time, value bytes and
// quality of every row. Prints one JSON line on stdout (the engine's log
// lines go to stderr) and removes DIR unless --keep; a failed run keeps it.
// Exit status 0 when every row came back as written, 1 on a failure or a
// difference (told on stderr), 2 on bad options or a refused DIR.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/convert.h"
#include "common/endian.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/json_writer.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/reads/reads.h"
#include "engine/registry/bases.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "load_args.h"
#include "server/process/main_folder_setup.h"
#include "store/project.h"
#include "tcp/commands/row_block.h"

namespace {

using namespace vel;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFirstTime = int64_t{1'767'225'600} * 1'000'000'000;  // 2026-01-01T00:00:00Z, ns
constexpr int64_t kStep = 1'000'000'000;                                 // 1 s
constexpr int64_t kPageRows = engine::GetRangeLimitSimple;
constexpr int64_t kFirstId = 1;
constexpr std::string_view kBaseName = "engine_load";
// The session key of the registry connections; no observer has it.
constexpr int64_t kSession = -1;

struct Options {
  std::string dir;
  int64_t series = 0, rows = 0, batch = 0;
  bool keep = false;
};

// Ends at once: the engine's workers may still run, and must not meet
// destroyed globals.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

constexpr const char* kUsage = "usage: engine_load --dir DIR --series S --rows N [--batch B] [--keep]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "engine_load: %s\n%s", why.c_str(), kUsage);
  Exit(2);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "engine_load: %s\n", what.c_str());
  Exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  const bench::LoadArgs args{{{"dir", &o.dir}},
                             {{"series", &o.series}, {"rows", &o.rows}, {"batch", &o.batch}},
                             {{"keep", &o.keep}}};
  if (std::optional<std::string> bad = bench::ParseLoadArgs(argc, argv, args, kUsage)) Usage(*bad);
  if (o.dir.empty()) Usage("--dir is needed");
  if (o.series <= 0 || o.rows <= 0) Usage("--series and --rows are needed, above 0");
  if (o.batch < 0) Usage("--batch is at least 0");
  // Times must stay inside the signed 64-bit range.
  if (o.rows > (INT64_MAX - kFirstTime) / kStep) Usage("--rows is too large");
  return o;
}

// The random walk of one series: the same seed gives the same values, so the
// reader checks every row without keeping what was written.
class Walk {
 public:
  explicit Walk(int64_t id) : s_(0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(id) + 1) {}
  double Next() {
    // splitmix64: the 53 high bits as a step in [-0.5, 0.5).
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    v_ += static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5;
    return v_;
  }

 private:
  uint64_t s_;
  double v_ = 100.0;
};

// The 8 value bytes of v as a client sends them: its bits in the base's
// byte order, as the converter lays out a double, without a value object
// per row in the timed loop.
Raw8 Encode(const ConvertT& conv, double v) {
  Raw8 b{};
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (conv.Order == ByteOrder::BigEndian)
    StoreBE64(b.data(), bits);
  else
    StoreLE64(b.data(), bits);
  return b;
}

// The main folder as the server would lay it out for a new installation:
// its configuration file, loaded as Cfg, and the configuration store. The
// default base size limit is set as the start command sets it, from the free
// space of the folder's volume.
void MakeMainFolder(const std::string& main) {
  std::error_code ec;
  if (std::filesystem::exists(main, ec) || ec) Usage("'" + main + "' exists already: give a folder to make");
  std::filesystem::create_directories(main, ec);
  if (ec) Usage("cannot make '" + main + "': " + ec.message());
  const std::string config = main + "config.db.json";
  if (Error e = WriteFileAtomic(config, server::DefaultConfigText(main), DefaultConfig.FileMode))
    Fail("write " + config + ": " + e.Text());
  MainPath = main;
  if (Result<CfgT*> cfg = NewOptions(config); !cfg) Fail("load " + config + ": " + cfg.error().Text());
  if (Error e = store::Prj.Open(main + "cfg/main.cfg")) Fail("open the configuration store: " + e.Text());
  Result<std::string> limit = server::DefaultSizeLimitAt(main);
  if (!limit) Fail(limit.error().Text());
  if (Error e = engine::SetSizeDB(*limit)) Fail("size limit " + *limit + ": " + e.Text());
}

// Adds the series with its storage as the client command does.
void CreateSeries(engine::Quillbase& q, int64_t id) {
  engine::SeriesT s;
  s.Id = id;
  s.Name = "load" + std::to_string(id);
  s.Type = karo::LREAL;
  Result<uint8_t> cls = engine::ValidSeriesType(s.Type);
  if (!cls) Fail("series type: " + cls.error().Text());
  s.Class = *cls;
  s.Looping.Type = LoopNone;
  if (Error e = q.CreateSeries(s)) Fail("create series " + std::to_string(id) + ": " + e.Text());
}

std::shared_ptr<engine::Quillbase> Connect(const std::string& label) {
  if (Error e = engine::Bases.Connect(kBaseName, kSession, label)) Fail("open base: " + e.Text());
  Result<engine::BasePtr> b = engine::Bases.Get(kBaseName);
  if (!b) Fail("base: " + b.error().Text());
  std::shared_ptr<engine::Quillbase> db = engine::QuillbaseOf(**b);
  if (!db) Fail("base opened without an engine");
  return db;
}

void Disconnect() {
  if (Error e = engine::Bases.Disconnect(kBaseName, kSession)) Fail("close base: " + e.Text());
  Result<engine::BasePtr> b = engine::Bases.Get(kBaseName);
  if (!b || (*b)->IsOpen()) Fail("base still open after its last user left");
}

// One row per series at each time, series after series, as the rows of a
// plant arrive.
double Append(engine::Quillbase& q, const Options& o) {
  const ConvertT conv = q.Converter();
  std::vector<Walk> walks;
  walks.reserve(static_cast<size_t>(o.series));
  for (int64_t s = 0; s < o.series; ++s) walks.emplace_back(kFirstId + s);
  engine::WriteBatch w;
  tcp::RowView row;
  Raw8 value{};
  row.value = value;
  row.q = {0, 0, 0, 0};
  auto stop = [](const Error&) { return false; };
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < o.rows; ++i) {
    row.time = kFirstTime + i * kStep;
    for (int64_t s = 0; s < o.series; ++s) {
      row.id = kFirstId + s;
      value = Encode(conv, walks[static_cast<size_t>(s)].Next());
      w.Push(row.id, row.time, row.value, row.q);
      if (Error e = q.Write(w, stop))
        Fail("append row " + std::to_string(i) + " of series " + std::to_string(row.id) + ": " + e.Text());
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// B rows of one series at a time, series after series.
double AppendRuns(engine::Quillbase& q, const Options& o) {
  const ConvertT conv = q.Converter();
  std::vector<Walk> walks;
  walks.reserve(static_cast<size_t>(o.series));
  for (int64_t s = 0; s < o.series; ++s) walks.emplace_back(kFirstId + s);
  std::vector<engine::RowT> run(static_cast<size_t>(std::min(o.batch, o.rows)));
  const Clock::time_point start = Clock::now();
  for (int64_t from = 0; from < o.rows; from += o.batch) {
    const int64_t n = std::min(o.batch, o.rows - from);
    for (int64_t s = 0; s < o.series; ++s) {
      const int64_t id = kFirstId + s;
      for (int64_t i = 0; i < n; ++i) {
        engine::RowT& r = run[static_cast<size_t>(i)];
        r.Time = kFirstTime + (from + i) * kStep;
        r.Val = Encode(conv, walks[static_cast<size_t>(s)].Next());
        r.Q = {0, 0, 0, 0};
      }
      size_t stored = 0;
      if (Error e = engine::CheckClientSeriesId(id)) Fail("series " + std::to_string(id) + ": " + e.Text());
      if (Error e = engine::QuillbaseInternals::AddFixedRun(q, id, std::span(run.data(), static_cast<size_t>(n)), stored))
        Fail("append row " + std::to_string(from + static_cast<int64_t>(stored)) + " of series " +
             std::to_string(id) + ": " + e.Text());
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads series id page after page, each from the end point of the one
// before, and checks each row. Adds the time spent in the engine's reads.
void ReadSeries(engine::Quillbase& q, int64_t id, int64_t rows, double& seconds) {
  const std::string what = "series " + std::to_string(id);
  const ConvertT conv = q.Converter();
  const engine::Quality zero{0, 0, 0, 0};
  Walk walk(id);
  Raw8 expected{};
  int64_t next = 0;  // index of the next row not yet seen
  Clock::time_point t0 = Clock::now();
  Result<engine::RecordPointerT> cp = GetCP(q, id, kFirstTime);
  if (!cp) Fail(what + ": first point: " + cp.error().Text());
  for (;;) {
    engine::RecWitchCP page;
    if (Error e = GetRangeFromCP(q, *cp, {.limit = kPageRows, .direction = engine::toMax}, engine::Deadline(), page))
      Fail(what + ": page from row " + std::to_string(next) + ": " + e.Text());
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!page.Recs) Fail(what + ": a page without rows");
    const int64_t before = next;
    for (const engine::RecT& r : *page.Recs) {
      // A page begins with the row the one before ended with.
      if (before > 0 && &r == &page.Recs->front() && r.Time == kFirstTime + (next - 1) * kStep) continue;
      if (next >= rows) Fail(what + ": a row after the last one written, at " + std::to_string(r.Time));
      if (r.Time != kFirstTime + next * kStep)
        Fail(what + ": row " + std::to_string(next) + " has time " + std::to_string(r.Time) + ", not " +
             std::to_string(kFirstTime + next * kStep));
      expected = Encode(conv, walk.Next());
      const Raw8* got = r.Value.If<Raw8>();
      if (!got || *got != expected) Fail(what + ": row " + std::to_string(next) + " has another value");
      if (r.Q != zero) Fail(what + ": row " + std::to_string(next) + " has another quality");
      ++next;
    }
    if (!page.HasContinuation) break;
    if (next == before) Fail(what + ": a page without new rows that asks to go on");
    if (!page.EndCP) Fail(what + ": a page that asks to go on without its end point");
    cp = *page.EndCP;
    t0 = Clock::now();
  }
  if (next != rows) Fail(what + ": " + std::to_string(next) + " rows read of " + std::to_string(rows));
}

// Bytes the files below folder take on the disk.
int64_t BytesOnDisk(const std::string& folder) {
  int64_t sum = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (ec) Fail("sizes below " + folder + ": " + ec.message());
  return sum;
}

int64_t PeakRssKb() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // kB on Linux
}

int64_t PerSecond(int64_t rows, double seconds) {
  return seconds > 0 ? std::llround(static_cast<double>(rows) / seconds) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  Result<std::string> mainPath = server::MainFolderPath(o.dir);
  if (!mainPath) Usage(mainPath.error().Text());
  if (!server::MainFolderAllowed(*mainPath))
    Usage("'" + *mainPath + "' is refused as a main folder (no folder below /tmp, /var, /usr, /root and the like)");

  // The engine logs to stdout; the JSON line keeps stdout to itself.
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) Fail("cannot set the output aside");

  MakeMainFolder(*mainPath);
  engine::Bases.SetEnv(engine::EngineEnv{.settings = [] { return static_cast<const CfgT*>(Cfg); },
                                         .mainPath = MainPath,
                                         .store = &store::Prj,
                                         .defaultDbSize = engine::SizeDB()});
  if (Error e = engine::Bases.Init()) Fail("registry of bases: " + e.Text());
  engine::BasePropsT props;
  props.Name = std::string(kBaseName);
  props.Comment = "engine_load";
  props.FsType = "fs";
  props.Looping.Type = LoopNone;
  if (Error e = engine::Bases.Add(props)) Fail("create base: " + e.Text());

  double appendS = 0;
  {
    std::shared_ptr<engine::Quillbase> db = Connect("engine_load");
    for (int64_t s = 0; s < o.series; ++s) CreateSeries(*db, kFirstId + s);
    appendS = o.batch > 0 ? AppendRuns(*db, o) : Append(*db, o);
  }
  Disconnect();

  double readS = 0;
  {
    std::shared_ptr<engine::Quillbase> db = Connect("engine_load");
    if (db->SeriesLen() != o.series)
      Fail("the reopened base holds " + std::to_string(db->SeriesLen()) + " series of " + std::to_string(o.series));
    for (int64_t s = 0; s < o.series; ++s) ReadSeries(*db, kFirstId + s, o.rows, readS);
  }
  Disconnect();

  const int64_t total = o.series * o.rows;
  JsonWriter j;
  j.BeginObject();
  j.Key("rows");
  j.Int(total);
  j.Key("append_rows_per_s");
  j.Int(PerSecond(total, appendS));
  j.Key("read_rows_per_s");
  j.Int(PerSecond(total, readS));
  j.Key("bytes_on_disk");
  j.Int(BytesOnDisk(*mainPath));
  j.Key("peak_rss_kb");
  j.Int(PeakRssKb());
  j.EndObject();
  const std::string line = j.str() + "\n";
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Fail("cannot write the result");

  if (!o.keep) {
    std::error_code ec;
    std::filesystem::remove_all(*mainPath, ec);
    if (ec) Fail("remove " + *mainPath + ": " + ec.message());
  }
  return 0;
}
