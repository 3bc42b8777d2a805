// Writers and lock-free readers on one base for a bounded time. Each writer
// appends, inserts out of order and deletes ranges in a series of its own;
// both also write a shared series (appends and inserts only). Every value and
// quality is a function of the row's series and time, so a torn, stale or
// misplaced row shows in any read. Readers check order within and across the
// pages of a read and that no read reports damage; afterwards every row of
// every series is compared with what the writers wrote, before and after a
// reopen.
//
// VELMAR_STRESS_SECONDS sets the run time per block size (default 1).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/reads/aggregates.h"
#include "engine/reads/reads.h"
#include "engine/series/series.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "support/open_faults.h"

namespace vel::engine {
namespace {

using testing::EngineFixture;
using Clock = std::chrono::steady_clock;

constexpr int64_t kShared = 30;
constexpr int64_t kOwn[] = {31, 32};
constexpr int64_t kSeries[] = {kShared, kOwn[0], kOwn[1]};
const Decoder kI64 = ConvertT().GetConverter(karo::LINT);

// A fault still open in the engine that this test finds (empty: none): while
// it is open the plain run lets it pass (counted as tolerated) and
// PagesGoOnFromTheirPoint is skipped (see support/open_faults.h).
constexpr std::string_view kOpenFault = "";

int64_t F(int64_t id, int64_t t) { return t * 7 + id; }
uint8_t QOf(int64_t t) { return static_cast<uint8_t>(t * 13); }

double StressSeconds() {
  const char* v = std::getenv("VELMAR_STRESS_SECONDS");
  return v && *v ? std::strtod(v, nullptr) : 1.0;
}

// What the readers found; the first few faults are kept whole.
class Findings {
 public:
  void Fault(const std::string& s) {
    std::lock_guard lk(mu_);
    if (faults_.size() < 20) faults_.push_back(s);
    ++faultCount_;
  }
  void Tolerated(const std::string& what) {
    std::lock_guard lk(mu_);
    ++tolerated_[what];
  }
  void Report() {
    std::lock_guard lk(mu_);
    for (const auto& [what, n] : tolerated_) std::printf("  tolerated x%lld: %s\n", static_cast<long long>(n), what.c_str());
    for (const std::string& f : faults_) ADD_FAILURE() << f;
    if (faultCount_ > static_cast<int64_t>(faults_.size()))
      ADD_FAILURE() << faultCount_ - static_cast<int64_t>(faults_.size()) << " more faults";
  }
  std::atomic<int64_t> reads{0};

 private:
  std::mutex mu_;
  std::vector<std::string> faults_;
  int64_t faultCount_ = 0;
  std::map<std::string, int64_t> tolerated_;
};

// A read beside writes may miss rows, or find its point's row moved or
// gone; it never finds damage that is not there, nor times out.
void Judge(Findings& f, const std::string& where, const Error& e) {
  if (e.Is(errs::DataIncorrectCP) || e.Is(ErrNoValue))
    f.Tolerated(where + ": " + e.Text());
  else
    f.Fault(where + ": " + e.Text());
}

// Rows of one read in ascending time after `after`, each holding its
// value; false (the fault noted) otherwise.
bool CheckRows(Findings& f, const std::string& where, int64_t id, const RecWitchCP& r, int64_t after = kMinTime) {
  if (!r.Recs) return true;
  int64_t prev = after;
  for (const RecT& x : *r.Recs) {
    const int64_t* v = x.Value.If<int64_t>();
    if (!v || *v != F(id, x.Time) || x.Q[3] != QOf(x.Time)) {
      f.Fault(where + ": row " + std::to_string(x.Time) + " holds " + (v ? std::to_string(*v) : "no integer"));
      return false;
    }
    if (x.Time < prev || (x.Time == prev && &x != &r.Recs->front())) {
      f.Fault(where + ": " + std::to_string(x.Time) + " after " + std::to_string(prev));
      return false;
    }
    prev = x.Time;
  }
  return true;
}

// Every row of series id by pages: the range read's first, then each page
// on from the point the one before ended on (whose row it repeats).
void ReadWhole(Quillbase& q, int64_t id, std::vector<int64_t>& times) {
  RecWitchCP page;
  ASSERT_FALSE(GetRange(q, id, {.conv = kI64}, {}, page));
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 100000) << "paging does not end";
    ASSERT_TRUE(page.Recs);
    for (const RecT& x : *page.Recs) {
      const int64_t* v = x.Value.If<int64_t>();
      ASSERT_TRUE(v && *v == F(id, x.Time)) << "row " << x.Time;
      if (times.empty() || x.Time > times.back()) times.push_back(x.Time);
      else ASSERT_TRUE(n > 0 && &x == &page.Recs->front() && x.Time == times.back()) << "row " << x.Time << " again";
    }
    if (!page.HasContinuation) return;
    ASSERT_TRUE(page.EndCP);
    RecWitchCP next;
    ASSERT_FALSE(GetRangeFromCP(q, *page.EndCP, {.limit = GetRangeLimitSimple, .direction = toMax, .conv = kI64}, {}, next));
    page = std::move(next);
  }
}

// One run's shared state: the base, the model of what it holds, the newest
// time per series (readers aim around it) and what the readers found.
struct StressRun {
  StressRun(Quillbase& base, bool strict) : q(base), strictPages(strict) {}

  Quillbase& q;
  bool strictPages;
  std::atomic<int64_t> newest[3];
  std::map<int64_t, std::set<int64_t>> model;  // per series; kShared merged at the end
  std::set<int64_t> sharedBy[2];
  std::atomic<bool> stop{false}, writeFailed{false};
  Findings found;

  // Writes are never refused here: a failed one is a fault, and the model
  // then would not know what the base holds.
  bool Put(int64_t id, int64_t t) {
    Result<RowBlockPtr> r = q.Add(id, t, Value::I64(F(id, t)), {0, 0, 0, QOf(t)});
    if (!r.ok()) {
      found.Fault("write of " + std::to_string(id) + " at " + std::to_string(t) + ": " + r.error().Text());
      writeFailed = true;
    }
    return r.ok();
  }
  void Writer(int w);
  void Reader(int r);
  void ReadPages(std::mt19937_64& rng, int64_t id, int64_t a, int64_t b, int64_t limit);
};

void StressRun::Writer(int w) {
  std::mt19937_64 rng(7 + w);
  const int64_t own = kOwn[w];
  std::set<int64_t>& mine = model.at(own);  // every key made before the threads
  int64_t t = 3000;
  for (int64_t ops = 0; !stop && !writeFailed; ++ops) {
    const uint64_t k = rng() % 100;
    if (k < 55) {
      t += 1 + static_cast<int64_t>(rng() % 9);
      if (Put(own, t)) mine.insert(t);
      newest[1 + w] = t;
    } else if (k < 80) {
      // Below the newest row: a re-sent newest row is the model's own
      // case.
      const int64_t x = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(t - 1));
      if (Put(own, x)) mine.insert(x);
    } else if (k < 86) {
      const int64_t x = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(t));
      const int64_t y = x + static_cast<int64_t>(rng() % 100);
      DelRowsResult d = q.DelRows(own, x, y);
      if (d.err && !d.err.Is(errs::DataRecNotFound)) {
        found.Fault("deletion [" + std::to_string(x) + ", " + std::to_string(y) + "]: " + d.err.Text());
        writeFailed = true;
      }
      mine.erase(mine.lower_bound(x), mine.upper_bound(y));
    } else {
      // The shared series: both writers append past the newest row they
      // know and insert below it, each at times of its own parity.
      const int64_t top = newest[0].load();
      int64_t x = k < 94 ? top + 1 + static_cast<int64_t>(rng() % 5)
                         : 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(top - 1));
      if ((x & 1) != w) ++x;
      if (Put(kShared, x)) sharedBy[w].insert(x);
      for (int64_t cur = newest[0].load(); x > cur && !newest[0].compare_exchange_weak(cur, x);) {
      }
    }
    if (ops % 64 == 0) std::this_thread::yield();
  }
}

// A page of stored rows as the list a decoder gives.
void AsList(const std::vector<uint8_t>& stored, RecWitchCP& r) {
  r.Recs = NewRecs(stored.size() / kRowSize);
  for (size_t at = 0; at + kRowSize <= stored.size(); at += kRowSize) {
    RowT row;
    DecodeRow(stored.data() + at, row);
    r.Recs->push_back({row.Time, kI64(row.Val.data(), row.Val.size()), row.Q});
  }
}

void StressRun::ReadPages(std::mt19937_64& rng, int64_t id, int64_t a, int64_t b, int64_t limit) {
  const uint8_t dir = rng() % 2 ? toMax : toMin;
  // Half the walks take their rows as stored, blocks read from the file as
  // they are.
  std::vector<uint8_t> stored;
  const bool bare = rng() % 2 == 0;
  const std::string where = std::string(dir == toMax ? "pages toMax" : "pages toMin") + (bare ? ", stored" : "");
  const ReadParams p{.min = a,
                     .max = b,
                     .limit = limit,
                     .direction = dir,
                     .conv = bare ? nullptr : kI64,
                     .stored = bare ? &stored : nullptr};
  RecWitchCP res;
  if (Error e = GetRangeDirection(q, id, p, {}, res)) {
    Judge(found, where, e);
    return;
  }
  if (bare) AsList(stored, res);
  // Pages go on in their direction: a toMax page starts no earlier than the
  // point it went on from, a toMin page ends no later.
  for (int pages = 0; pages < 100 && !stop; ++pages) {
    if (!CheckRows(found, where, id, res)) return;
    if (!res.HasContinuation) return;
    const std::optional<RecordPointerT> cp = dir == toMax ? res.EndCP : res.StartCP;
    if (!cp) {
      found.Fault(where + ": a continued page without its point");
      return;
    }
    RecWitchCP next;
    if (Error e = GetRangeFromCP(q, *cp, p, {}, next)) {
      Judge(found, where, e);
      return;
    }
    if (bare) AsList(stored, next);
    if (next.Recs && !next.Recs->empty()) {
      const int64_t edge = dir == toMax ? next.Recs->front().Time : next.Recs->back().Time;
      if (dir == toMax ? edge < cp->Time : edge > cp->Time) {
        if (!strictPages) {
          found.Tolerated(where + ": a page went back past its point (open fault)");
        } else {
          found.Fault(where + ": a page went back past its point " + std::to_string(cp->Time) + " to " +
                      std::to_string(edge));
        }
      }
    }
    res = std::move(next);
  }
}

void StressRun::Reader(int r) {
  std::mt19937_64 rng(100 + r);
  while (!stop) {
    const int which = static_cast<int>(rng() % 3);
    const int64_t id = kSeries[which];
    const int64_t top = newest[which].load();
    const int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(top + 100));
    const int64_t b = a + static_cast<int64_t>(rng() % 3000);
    const int64_t limit = 2 + static_cast<int64_t>(rng() % 60);
    found.reads++;
    switch (rng() % 7) {
      case 0: {
        RecWitchCP res;
        if (Error e = GetRange(q, id, {.min = a, .max = b, .outer = rng() % 2 == 0, .conv = kI64}, {}, res)) Judge(found, "GetRange", e);
        CheckRows(found, "GetRange", id, res);
        break;
      }
      case 1:
      case 2:
        ReadPages(rng, id, a, b, limit);
        break;
      case 3: {
        const bool right = rng() % 2;
        Result<RecT> v = GetValueAtTime(q, id, a, kI64, right);
        if (!v.ok()) {
          Judge(found, "GetValueAtTime", v.error());
        } else if (const int64_t* x = v->Value.If<int64_t>(); !x || *x != F(id, v->Time) ||
                                                               (right ? v->Time < a : v->Time > a)) {
          found.Fault("GetValueAtTime " + std::to_string(a) + ": row " + std::to_string(v->Time));
        }
        break;
      }
      case 4: {
        Result<RecordPointerT> cp = GetCP(q, id, a);
        if (!cp.ok()) {
          Judge(found, "GetCP", cp.error());
          break;
        }
        RecWitchCP res;
        if (Error e = GetRangeFromCP(q, *cp, {.limit = limit, .direction = rng() % 2 ? toMax : toMin, .conv = kI64}, {}, res)) {
          Judge(found, "GetFromCP", e);
          break;
        }
        CheckRows(found, "GetFromCP", id, res);
        break;
      }
      case 5: {
        Result<RecT> v = GetLastValue(q, id, kI64);
        if (!v.ok()) {
          Judge(found, "GetLastValue", v.error());
        } else if (const int64_t* x = v->Value.If<int64_t>(); !x || *x != F(id, v->Time)) {
          found.Fault("GetLastValue: row " + std::to_string(v->Time));
        }
        break;
      }
      default: {
        MathResult m = GetRangeForMath(q, id, a, b, MathMin | MathMax, {});
        if (m.Err) Judge(found, "GetRangeForMath", m.Err);
        break;
      }
    }
  }
}

// Every row of every series against the model: the chain itself, its row
// count and a whole read by pages.
void CheckWhole(Quillbase& q, std::map<int64_t, std::set<int64_t>>& model) {
  for (int64_t id : kSeries) {
    SCOPED_TRACE("series " + std::to_string(id));
    const std::vector<RowT> chain = testing::ChainRows(q, id);
    std::vector<int64_t> times;
    for (const RowT& r : chain) {
      ASSERT_EQ(testing::RowInt(r), F(id, r.Time)) << "row " << r.Time;
      times.push_back(r.Time);
    }
    const std::vector<int64_t> want(model[id].begin(), model[id].end());
    ASSERT_EQ(times.size(), want.size());
    ASSERT_EQ(times, want);
    EXPECT_EQ(testing::QuillbaseInside::GetBlockIndex(q, id)->GetRowCount(), static_cast<int64_t>(want.size()));
    std::vector<int64_t> read;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(q, id, read));
    ASSERT_EQ(read, want);
  }
}

class EngineStress : public ::testing::TestWithParam<int64_t> {
 protected:
  void Run(bool strictPages);
};

TEST_P(EngineStress, ReadersBesideWritersSeeOnlyWrittenRowsInOrder) { Run(kOpenFault.empty()); }

TEST_P(EngineStress, PagesGoOnFromTheirPoint) {
  if (!kOpenFault.empty() && !vel::testing::RunOpenFaultCases()) GTEST_SKIP() << "open: " << kOpenFault;
  Run(true);
}

void EngineStress::Run(bool strictPages) {
  EngineFixture fx(GetParam());
  ASSERT_FALSE(fx.Open());
  Quillbase& q = fx.Q();
  for (int64_t id : kSeries) {
    SeriesT s;
    s.Name = "s" + std::to_string(id);
    s.Type = karo::LINT;
    s.Id = id;
    s.ViewTimeMod = 1;
    ASSERT_FALSE(testing::QuillbaseInside::Series(q).Add(s));
  }
  StressRun run(q, strictPages);
  for (int64_t id : kSeries) {
    for (int64_t t = 1; t <= 300; ++t) ASSERT_TRUE(q.Add(id, t * 10, Value::I64(F(id, t * 10)), {0, 0, 0, QOf(t * 10)}).ok());
    for (int64_t t = 1; t <= 300; ++t) run.model[id].insert(t * 10);
  }
  for (auto& n : run.newest) n = 3000;

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) threads.emplace_back([&run, w] { run.Writer(w); });
  for (int r = 0; r < 3; ++r) threads.emplace_back([&run, r] { run.Reader(r); });
  std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
  run.stop = true;
  for (std::thread& t : threads) t.join();
  std::printf("rows per block %lld: %lld reads, rows %zu %zu %zu\n", static_cast<long long>(GetParam()),
              static_cast<long long>(run.found.reads.load()),
              run.model[kShared].size() + run.sharedBy[0].size() + run.sharedBy[1].size(), run.model[kOwn[0]].size(),
              run.model[kOwn[1]].size());
  run.found.Report();
  ASSERT_FALSE(run.writeFailed);
  for (const std::set<int64_t>& s : run.sharedBy) run.model[kShared].insert(s.begin(), s.end());

  {
    SCOPED_TRACE("after the run");
    ASSERT_NO_FATAL_FAILURE(CheckWhole(fx.Q(), run.model));
  }
  ASSERT_FALSE(fx.Close());
  ASSERT_FALSE(fx.Open());
  SCOPED_TRACE("after a reopen");
  ASSERT_NO_FATAL_FAILURE(CheckWhole(fx.Q(), run.model));
}

// Series made one after another beside writers whose out-of-order rows
// split blocks and whose deletions free them: every allocation takes a
// block from the freed list or the file's end, and no block may go to two
// series. Each made series gets a run of rows (some more than a block) and
// must hold exactly them, before and after a reopen.
TEST_P(EngineStress, SeriesMadeBesideSplitsAndFreesKeepTheirOwnBlocks) {
  EngineFixture fx(GetParam());
  // Auto-save passes write changed blocks back in place beside it all.
  fx.base->Edit([](BasePropsT& p) {
    p.AutoSave = true;
    p.AutoSaveDuration = "1s";
    p.AutoSaveInterval = "1s";
  });
  ASSERT_FALSE(fx.Open());
  Quillbase& q = fx.Q();
  auto make = [&q](int64_t id) {
    SeriesT s;
    s.Name = "s" + std::to_string(id);
    s.Type = karo::LINT;
    s.Id = id;
    s.ViewTimeMod = 1;
    return testing::QuillbaseInside::Series(q).Add(s);
  };
  for (int64_t id : kSeries) ASSERT_FALSE(make(id));
  StressRun run(q, true);
  for (int64_t id : kSeries) {
    for (int64_t t = 1; t <= 300; ++t) ASSERT_TRUE(q.Add(id, t * 10, Value::I64(F(id, t * 10)), {0, 0, 0, QOf(t * 10)}).ok());
    for (int64_t t = 1; t <= 300; ++t) run.model[id].insert(t * 10);
  }
  for (auto& n : run.newest) n = 3000;
  std::map<int64_t, int64_t> made;  // id -> rows 1..n
  std::thread creator([&] {
    std::mt19937_64 rng(99);
    for (int64_t id = 100; !run.stop && !run.writeFailed && id < 100000; ++id) {
      if (Error e = make(id)) {
        run.found.Fault("series " + std::to_string(id) + ": " + e.Text());
        return;
      }
      const int64_t n = static_cast<int64_t>(rng() % static_cast<uint64_t>(3 * GetParam()));
      for (int64_t t = 1; t <= n; ++t)
        if (!run.Put(id, t)) return;
      made[id] = n;
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) threads.emplace_back([&run, w] { run.Writer(w); });
  std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
  run.stop = true;
  creator.join();
  for (std::thread& t : threads) t.join();
  run.found.Report();
  ASSERT_FALSE(run.writeFailed);
  for (const std::set<int64_t>& s : run.sharedBy) run.model[kShared].insert(s.begin(), s.end());
  auto check = [&] {
    ASSERT_NO_FATAL_FAILURE(CheckWhole(fx.Q(), run.model));
    for (const auto& [id, n] : made) {
      SCOPED_TRACE("made series " + std::to_string(id));
      const std::vector<RowT> chain = testing::ChainRows(fx.Q(), id);
      ASSERT_EQ(static_cast<int64_t>(chain.size()), n);
      for (int64_t t = 1; t <= n; ++t) {
        ASSERT_EQ(chain[static_cast<size_t>(t - 1)].Time, t);
        ASSERT_EQ(testing::RowInt(chain[static_cast<size_t>(t - 1)]), F(id, t));
      }
    }
  };
  std::printf("rows per block %lld: %zu series made\n", static_cast<long long>(GetParam()), made.size());
  {
    SCOPED_TRACE("after the run");
    ASSERT_NO_FATAL_FAILURE(check());
  }
  ASSERT_FALSE(fx.Close());
  ASSERT_FALSE(fx.Open());
  SCOPED_TRACE("after a reopen");
  ASSERT_NO_FATAL_FAILURE(check());
}

INSTANTIATE_TEST_SUITE_P(RowsPerBlock, EngineStress, ::testing::Values(8, 200),
                         [](const ::testing::TestParamInfo<int64_t>& i) { return std::to_string(i.param); });

}  // namespace
}  // namespace vel::engine
