// A randomized comparison of one base against a plain in-memory model: random
// appends, out-of-order inserts, replacements, range deletions and blob
// rewrites, then every read checked against the model after each batch, at
// several block sizes, with reopens between batches and series-table writes
// beside the rows.
//
// CI runs a fixed list of seeds (a few seconds in all). VELMAR_MODEL_SEED runs that one seed (every
// block size), VELMAR_MODEL_ROUNDS sets the batches per run, VELMAR_MODEL_TRACE=1
// prints every write (to replay a failure), VELMAR_MODEL_BOUNDS=1 checks the rows
// index against its chain after every write (0: never; else after each batch).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/reads/aggregates.h"
#include "engine/reads/reads.h"
#include "engine/reads/thinning.h"
#include "engine/series/series.h"
#include "engine/testing/blocks_testing.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "support/open_faults.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::EngineFixture;

constexpr int64_t kRowsId = 20;
constexpr int64_t kBlobId = 21;
// Written and removed beside kRowsId so that the series table's own blob
// values (the records) are rewritten next to values that go.
constexpr int64_t kScratchId = 22;
// Keeps every series within one unthinned page.
constexpr size_t kMaxModelRows = 1500;

// Faults still open in the engine. While one is open, the plain run steps
// around it and KnownFaultCases, which takes every step, is skipped (see
// support/open_faults.h).
struct OpenFaults {
  // A row at the time of the newest row of a full write block is added
  // again instead of replacing it.
  bool newestOfAFullBlockAddedTwice = false;
  // A row at the time of the last row of the block before the write block
  // is added to the write block again instead of replacing it: rows among
  // the newest of a series are not written again.
  bool lastRowOfTheBlockBeforeAddedTwice = false;
  // Blob rewrites and deletions: a rewrite after deletions fails with
  // "invalid data block id"; a deletion misses the value just appended
  // (blob values are not rewritten, the newest is not deleted).
  bool blobRewriteDropped = false;
  // Blob series read toward earlier times, or for the point of a time after
  // the newest value, from an empty write block, find nothing (the point
  // names the write block, time INT64_MAX), also without a reopen.
  bool blobBackwardReadsEmpty = false;
  // A thinned interval also scans the row before it and may lose its own
  // extreme.
  bool thinnedIntervalScansItsNeighbour = false;

  std::string Names() const {
    std::string s;
    for (auto [open, name] : {std::pair{newestOfAFullBlockAddedTwice, "newest row of a full block added twice"},
                              std::pair{lastRowOfTheBlockBeforeAddedTwice, "last row of the block before added twice"},
                              std::pair{blobRewriteDropped, "blob rewrite dropped"},
                              std::pair{blobBackwardReadsEmpty, "blob backward reads empty"},
                              std::pair{thinnedIntervalScansItsNeighbour, "thinned interval scans its neighbour"}})
      if (open) s += (s.empty() ? "" : "; ") + std::string(name);
    return s;
  }
};
constexpr OpenFaults kOpen{};
constexpr OpenFaults kNone{false, false, false, false, false};

const Decoder kI64 = ConvertT().GetConverter(karo::LINT);
const Decoder kStr = ConvertT().GetConverter(karo::STRING);

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

struct Row {
  int64_t value = 0;
  uint8_t q = 0;
  bool operator==(const Row&) const = default;
};
using RowModel = std::map<int64_t, Row>;
using BlobModel = std::map<int64_t, std::string>;

Quality QualityOf(uint8_t q) { return {0, 0, 0, q}; }

// What a read gave, one entry per record, for messages and comparisons.
struct Got {
  int64_t time = 0;
  std::string text;  // the value: decimal for rows, the bytes for blobs
  uint8_t q = 0;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  std::string shown = g.text.substr(0, 16);
  for (char& c : shown)
    if (c < ' ' || c > '~') c = '.';
  if (g.text.size() > 16) shown += "..(" + std::to_string(g.text.size()) + ")";
  return o << g.time << "=" << shown;
}

Got FromRec(const RecT& r) {
  Got g{r.Time, "?", r.Q[3]};
  if (const int64_t* v = r.Value.If<int64_t>()) g.text = std::to_string(*v);
  if (const std::string* s = r.Value.If<std::string>()) g.text = *s;
  return g;
}
std::vector<Got> FromRecs(const RecWitchCP& r) {
  std::vector<Got> out;
  if (r.Recs)
    for (const RecT& x : *r.Recs) out.push_back(FromRec(x));
  return out;
}

// Equal lists, or where they first differ.
::testing::AssertionResult Same(const std::vector<Got>& got, const std::vector<Got>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [](const std::vector<Got>& v, size_t k) {
    std::ostringstream o;
    if (k > 0) o << v[k - 1] << ", ";
    if (k < v.size()) o << v[k]; else o << "(end)";
    return o.str();
  };
  return ::testing::AssertionFailure() << got.size() << " records, " << want.size() << " in the model; from record " << i
                                       << " the read gives " << at(got, i) << ", the model " << at(want, i);
}

// The model as reads should give it: every entry of [a, b].
template <class M>
std::vector<Got> Expect(const M& m, int64_t a, int64_t b) {
  std::vector<Got> out;
  for (auto it = m.lower_bound(a); it != m.end() && it->first <= b; ++it) {
    if constexpr (std::is_same_v<M, RowModel>)
      out.push_back({it->first, std::to_string(it->second.value), it->second.q});
    else
      out.push_back({it->first, it->second, 0});
  }
  return out;
}

class EngineModel : public ::testing::TestWithParam<int64_t> {
 public:
  void SetUp() override {
    f_ = std::make_unique<EngineFixture>(GetParam());
    ASSERT_FALSE(f_->Open());
    for (auto [id, type] : {std::pair{kRowsId, karo::LINT}, std::pair{kBlobId, karo::STRING}}) {
      SeriesT s;
      s.Name = "s" + std::to_string(id);
      s.Type = type;
      s.Id = id;
      s.ViewTimeMod = 1;
      s.Class = id == kBlobId ? ClassBlob : ClassRows;
      s.Comment = comment_;
      ASSERT_FALSE(Inside::Series(Q()).Add(s));
    }
  }
  void TearDown() override { f_.reset(); }
  // A new base for the next seed.
  void Fresh() {
    TearDown();
    SetUp();
  }

  Quillbase& Q() { return f_->Q(); }

  void Run(uint64_t seed, int64_t rounds, const OpenFaults& avoid) {
    avoid_ = avoid;
    rng_.seed(seed);
    rows_.clear();
    blobs_.clear();
    if (long_) {
      ASSERT_NO_FATAL_FAILURE(Prefill());
    }
    for (int64_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", batch " + std::to_string(round));
      Batch();
      if (HasFatalFailure() || HasFailure()) return;
      if (Pick(5) == 0) {
        Trace("reopen", 0, 0, 0);
        ASSERT_FALSE(f_->Close());
        ASSERT_FALSE(f_->Open());
        CheckSeriesTable();
      }
      CheckAll();
      if (HasFailure()) return;
    }
    ASSERT_FALSE(f_->Close());
    ASSERT_FALSE(f_->Open());
    CheckSeriesTable();
    CheckAll();
  }

 protected:
  int64_t Pick(int64_t n) { return static_cast<int64_t>(rng_() % static_cast<uint64_t>(n)); }
  int64_t Between(int64_t a, int64_t b) { return a + Pick(b - a + 1); }
  int64_t ChunkBytes() const { return f_->BlockSize() - kHeaderSize; }

  std::string BlobText(size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>('a' + Pick(26));
    return s;
  }
  size_t BlobLength() {
    // One chunk, a few chunks, or exactly a chunk's room and around it.
    const int64_t c = ChunkBytes();
    switch (Pick(4)) {
      case 0: return static_cast<size_t>(Between(1, 12));
      case 1: return static_cast<size_t>(Between(c - 6, c + 2));
      default: return static_cast<size_t>(Between(1, 3 * c));
    }
  }

  size_t MaxRows() const { return kMaxModelRows + prefilled_; }

  // Series long enough for several sub-indexes: rows over 2100 blocks, and
  // 999 one-chunk blob values, so that with the empty write block the last
  // sub-index is full at the close that follows.
  void Prefill() {
    const int64_t rows = 2100 * GetParam();
    prefilling_ = true;
    for (int64_t i = 0; i < rows; ++i) ASSERT_NO_FATAL_FAILURE(PutRow(1000 + 5 * i));
    for (int64_t i = 0; i < 999; ++i) ASSERT_NO_FATAL_FAILURE(PutBlob(1000 + 5 * i, BlobText(8)));
    prefilled_ = static_cast<size_t>(rows);
    prefilling_ = false;
    Trace("reopen", 0, 0, 0);
    ASSERT_FALSE(f_->Close());
    ASSERT_FALSE(f_->Open());
  }
  // The first or last time of a sub-index of series id other than the
  // series' ends.
  int64_t SubIndexEdge(int64_t id) {
    const std::vector<BlockSubIndexT> sub = Inside::GetBlockIndex(Q(), id)->Snapshot().subIndex;
    if (sub.size() < 2) return Newest(rows_);
    const size_t i = 1 + static_cast<size_t>(Pick(static_cast<int64_t>(sub.size()) - 1));
    return Pick(2) == 0 ? sub[i].Min : sub[i - 1].Max;
  }
  // A deletion from inside one sub-index's run (often right after the
  // series' first row) to inside a later one, so that whole runs go and
  // runs lose their first or last blocks; then a row cut from the first
  // block, which gives it room, and rows older than the oldest.
  void AcrossRuns() {
    const std::vector<BlockSubIndexT> sub = Inside::GetBlockIndex(Q(), kRowsId)->Snapshot().subIndex;
    if (sub.size() < 2 || rows_.size() < 3) return;
    const size_t i = static_cast<size_t>(Pick(static_cast<int64_t>(sub.size()) - 1));
    const size_t j = i + 1 + static_cast<size_t>(Pick(static_cast<int64_t>(sub.size() - i) - 1));
    auto inside = [&](const BlockSubIndexT& s) { return s.Min <= s.Max ? Between(s.Min, s.Max) : Newest(rows_); };
    const int64_t a = i == 0 && Pick(2) == 0 ? std::next(rows_.begin())->first : inside(sub[i]);
    const int64_t b = std::max(a, inside(sub[j]));
    ASSERT_NO_FATAL_FAILURE(Delete(kRowsId, rows_, a, b));
    if (rows_.size() < 2) return;
    const int64_t second = std::next(rows_.begin())->first;
    ASSERT_NO_FATAL_FAILURE(Delete(kRowsId, rows_, second, second));
    for (int64_t n = Between(1, 3); n > 0; --n) ASSERT_NO_FATAL_FAILURE(PutRow(Oldest(rows_) - Between(1, 9)));
  }
  // At most this wide, a range of a long series takes few pages.
  int64_t Widest(int64_t lo, int64_t hi) const { return long_ ? 40 * GetParam() : hi - lo + 40; }

  int64_t Newest(const RowModel& m) const { return m.empty() ? 1000 : m.rbegin()->first; }
  int64_t NewestBlob() const { return blobs_.empty() ? 1000 : blobs_.rbegin()->first; }
  int64_t Oldest(const RowModel& m) const { return m.empty() ? 1000 : m.begin()->first; }

  // With VELMAR_MODEL_TRACE=1 every write is printed, to replay a failure.
  void Trace(const char* what, int64_t id, int64_t a, int64_t b) const {
    if (trace_) std::printf("%s %lld %lld %lld\n", what, static_cast<long long>(id), static_cast<long long>(a),
                            static_cast<long long>(b));
  }

  void PutRow(int64_t t) {
    if (avoid_.lastRowOfTheBlockBeforeAddedTwice && rows_.contains(t) &&
        std::distance(rows_.find(t), rows_.end()) <= GetParam() + 1)
      return;
    const Row r{Between(-1000, 1000), static_cast<uint8_t>(Pick(256))};
    Trace(rows_.contains(t) ? "replace" : t > Newest(rows_) ? "append" : "insert", kRowsId, t, r.value);
    Result<RowBlockPtr> w = Q().Add(kRowsId, t, Value::I64(r.value), QualityOf(r.q));
    ASSERT_TRUE(w.ok()) << "row at " << t << ": " << w.error().Text();
    rows_[t] = r;
    if (eachWrite_ && !prefilling_) CheckBounds("the row at " + std::to_string(t));
  }
  void PutBlob(int64_t t, std::string v) {
    Trace(blobs_.contains(t) ? "rewrite" : t > NewestBlob() ? "append" : "insert", kBlobId, t,
          static_cast<int64_t>(v.size()));
    Result<RowBlockPtr> w = Q().Add(kBlobId, t, Value::Str(v), QualityOf(0));
    ASSERT_TRUE(w.ok()) << "value at " << t << ": " << w.error().Text();
    blobs_[t] = std::move(v);
  }
  template <class M>
  void Delete(int64_t id, M& m, int64_t a, int64_t b) {
    const auto first = m.lower_bound(a), last = m.upper_bound(b);
    const int64_t want = std::distance(first, last);
    Trace("delete", id, a, b);
    DelRowsResult d = Q().DelRows(id, a, b);
    if (want == 0) {
      EXPECT_TRUE(!d.err || d.err.Is(errs::DataRecNotFound)) << "[" << a << ", " << b << "]: " << d.err.Text();
    } else {
      ASSERT_FALSE(d.err) << "[" << a << ", " << b << "]: " << d.err.Text();
    }
    EXPECT_EQ(d.count, want) << "deleted in [" << a << ", " << b << "]";
    m.erase(first, last);
    if (eachWrite_ && id == kRowsId) CheckBounds("the deletion of [" + std::to_string(a) + ", " + std::to_string(b) + "]");
  }
  // An existing time of the model, or nothing.
  template <class M>
  std::optional<int64_t> AnyTime(const M& m) {
    if (m.empty()) return std::nullopt;
    auto it = m.begin();
    std::advance(it, Pick(static_cast<int64_t>(m.size())));
    return it->first;
  }

  void Batch() {
    const int64_t ops = Between(1, 40);
    for (int64_t i = 0; i < ops; ++i) {
      const int64_t k = Pick(100);
      if (k < 40 && rows_.size() < MaxRows()) {
        // A run of appends, sometimes ending on the newest row again.
        int64_t t = Newest(rows_);
        for (int64_t n = Between(1, std::min<int64_t>(2 * GetParam(), 40)); n > 0; --n) ASSERT_NO_FATAL_FAILURE(PutRow(t += Between(1, 9)));
        if (Pick(4) == 0 && !avoid_.newestOfAFullBlockAddedTwice) {
          ASSERT_NO_FATAL_FAILURE(PutRow(Newest(rows_)));
        }
      } else if (k < 58 && rows_.size() < MaxRows()) {
        // Out of order: anywhere from before the first row to the newest.
        const int64_t t = Between(Oldest(rows_) - 30, Newest(rows_));
        if (t != Newest(rows_) || !avoid_.newestOfAFullBlockAddedTwice) {
          ASSERT_NO_FATAL_FAILURE(PutRow(t));
        }
      } else if (k < 64) {
        std::optional<int64_t> t = AnyTime(rows_);
        if (t && (*t != Newest(rows_) || !avoid_.newestOfAFullBlockAddedTwice)) {
          ASSERT_NO_FATAL_FAILURE(PutRow(*t));
        }
      } else if (k < 70 && long_ && Pick(3) == 0) {
        ASSERT_NO_FATAL_FAILURE(AcrossRuns());
      } else if (k < 70) {
        int64_t a = Between(Oldest(rows_) - 10, Newest(rows_) + 10);
        // At the edge of a sub-index, then a row back into the gap left.
        const bool edge = long_ && Pick(2) == 0;
        if (edge) a = SubIndexEdge(kRowsId) + Between(-1, 1);
        const int64_t b = a + Pick(4 * GetParam() + 8);
        ASSERT_NO_FATAL_FAILURE(Delete(kRowsId, rows_, a, b));
        if (edge) {
          ASSERT_NO_FATAL_FAILURE(PutRow(Between(a, b)));
        }
      } else if (k < 80 && blobs_.size() < MaxRows()) {
        ASSERT_NO_FATAL_FAILURE(PutBlob(NewestBlob() + Between(1, 9), BlobText(BlobLength())));
      } else if (k < 84 && blobs_.size() < MaxRows()) {
        const int64_t t = Between(900, NewestBlob());
        if (!blobs_.contains(t) || !avoid_.blobRewriteDropped) {
          ASSERT_NO_FATAL_FAILURE(PutBlob(t, BlobText(BlobLength())));
        }
      } else if (k < 92 && !avoid_.blobRewriteDropped) {
        // A rewrite, of the same length or not, and now and then the
        // removal of the value after it.
        if (std::optional<int64_t> t = AnyTime(blobs_)) {
          const size_t n = Pick(2) == 0 ? blobs_[*t].size() : BlobLength();
          ASSERT_NO_FATAL_FAILURE(PutBlob(*t, BlobText(n)));
          if (auto next = blobs_.upper_bound(*t); next != blobs_.end() && Pick(2) == 0) {
            ASSERT_NO_FATAL_FAILURE(Delete(kBlobId, blobs_, next->first, next->first));
          }
        }
      } else if (k < 96) {
        const int64_t a = Between(900, NewestBlob() + 5), b = a + Pick(30);
        if (!avoid_.blobRewriteDropped || blobs_.empty() || b < NewestBlob()) {
          ASSERT_NO_FATAL_FAILURE(Delete(kBlobId, blobs_, a, b));
        }
      } else if (!avoid_.blobRewriteDropped) {
        ASSERT_NO_FATAL_FAILURE(SeriesTableChurn());
      }
    }
  }

  // The rows series' record rewritten with a comment of the same length,
  // then a series after it made or removed.
  void SeriesTableChurn() {
    Trace("series-table", kRowsId, kScratchId, 0);
    std::shared_ptr<const SeriesT> cur = Inside::Series(Q()).Load(kRowsId);
    ASSERT_TRUE(cur);
    SeriesT s = *cur;
    comment_ = BlobText(comment_.size());
    s.Comment = comment_;
    ASSERT_FALSE(Inside::Series(Q()).Update(s));
    if (Inside::Series(Q()).Load(kScratchId)) {
      ASSERT_FALSE(Q().DelSeries(kScratchId));
    } else {
      SeriesT x;
      x.Name = "scratch";
      x.Type = karo::LINT;
      x.Id = kScratchId;
      x.ViewTimeMod = 1;
      ASSERT_FALSE(Inside::Series(Q()).Add(x));
      ASSERT_TRUE(Q().Add(kScratchId, 5, Value::I64(5), {}).ok());
    }
  }

  void CheckSeriesTable() {
    std::shared_ptr<const SeriesT> s = Inside::Series(Q()).Load(kRowsId);
    ASSERT_TRUE(s) << "the rows series is gone";
    EXPECT_EQ(s->Comment, comment_);
    ASSERT_TRUE(Inside::Series(Q()).Load(kBlobId)) << "the blob series is gone";
  }

  // The rows series' index against its chain: every sub-index a run of it
  // spanning its rows.
  void CheckBounds(const std::string& after) {
    const std::string drift = testing::SubIndexDrift(Inside::GetBlockList(Q()), kRowsId);
    EXPECT_EQ(drift, "") << "after " << after;
  }

  void CheckAll() {
    if (bounds_) CheckBounds("the batch");
    if (HasFailure()) return;
    CheckSeries(kRowsId, rows_, kI64);
    CheckSeries(kBlobId, blobs_, kStr);
    CheckRowsOnly();
  }

  template <class M>
  void CheckSeries(int64_t id, const M& m, Decoder conv) {
    SCOPED_TRACE("series " + std::to_string(id));
    const bool backward = id != kBlobId || !avoid_.blobBackwardReadsEmpty;
    const int64_t lo = m.empty() ? 0 : m.begin()->first, hi = m.empty() ? 0 : m.rbegin()->first;
    // The whole series, locked read, then page by page from its end point.
    {
      RecWitchCP r;
      Error e = GetRange(Q(), id, {.conv = conv}, {}, r);
      if (!m.empty()) {
        ASSERT_FALSE(e) << e.Text();
        std::vector<Got> all = FromRecs(r);
        for (int pages = 0; r.HasContinuation; ++pages) {
          ASSERT_LT(pages, 1000);
          ASSERT_TRUE(r.EndCP);
          RecWitchCP next;
          e = GetRangeFromCP(Q(), *r.EndCP, {.limit = GetRangeLimitSimple, .direction = toMax, .conv = conv}, {}, next);
          ASSERT_FALSE(e) << e.Text();
          std::vector<Got> page = FromRecs(next);
          if (!page.empty() && !all.empty() && page.front() == all.back()) page.erase(page.begin());
          all.insert(all.end(), page.begin(), page.end());
          r = std::move(next);
        }
        ASSERT_TRUE(Same(all, Expect(m, kMinTime, kMaxTime)));
      }
    }
    // Random ranges, with the neighbours outside: the row before, and for
    // rows series the row after (blob values have no neighbour after). A
    // range wholly before the series is left out: whether it meets the
    // series depends on the span its index keeps after deletions.
    for (int n = 0; n < 3 && !m.empty() && backward; ++n) {
      const int64_t a = Between(lo - 20, hi + 20), b = a + Pick(Widest(lo, hi));
      if (b < lo) continue;
      RecWitchCP r;
      Error e = GetRange(Q(), id, {.min = a, .max = b, .outer = true, .conv = conv}, {}, r);
      std::vector<Got> want = Expect(m, a, b);
      if (auto before = m.lower_bound(a); before != m.begin())
        want.insert(want.begin(), Expect(m, std::prev(before)->first, std::prev(before)->first)[0]);
      if (auto after = m.upper_bound(b); after != m.end() && id != kBlobId)
        want.push_back(Expect(m, after->first, after->first)[0]);
      ASSERT_FALSE(e) << "[" << a << ", " << b << "] outer: " << e.Text();
      EXPECT_TRUE(Same(FromRecs(r), want)) << "[" << a << ", " << b << "] outer";
    }
    // Pages both ways from the series' ends and from points at random times.
    for (int n = 0; n < 2 && !m.empty(); ++n) {
      const int64_t a = Between(lo - 5, hi), b = Between(a, std::min(hi + 5, a + Widest(lo, hi)));
      const int64_t limit = Between(2, std::min<int64_t>(3 * GetParam() + 3, 60));
      for (uint8_t dir : {toMax, toMin}) {
        if (dir == toMin && !backward) continue;
        SCOPED_TRACE(std::string(dir == toMax ? "toMax" : "toMin") + " [" + std::to_string(a) + ", " +
                     std::to_string(b) + "] limit " + std::to_string(limit));
        RecWitchCP r;
        Error e = GetRangeDirection(Q(), id, {.min = a, .max = b, .limit = limit, .direction = dir, .conv = conv}, {}, r);
        const std::vector<Got> want = Expect(m, a, b);
        if (want.empty()) continue;
        ASSERT_FALSE(e) << e.Text();
        std::vector<Got> all;
        ASSERT_NO_FATAL_FAILURE(Pages(std::move(r), a, b, limit, dir, conv, all));
        EXPECT_TRUE(Same(all, want));
      }
      if (!backward) continue;
      const int64_t t = Between(lo - 5, hi + 5);
      Result<RecordPointerT> cp = GetCP(Q(), id, t);
      ASSERT_TRUE(cp.ok()) << "GetCP " << t << ": " << cp.error().Text();
      ASSERT_TRUE(PointAllowed(m, id, t, cp->Time));
      for (uint8_t dir : {toMax, toMin}) {
        SCOPED_TRACE(std::string("from the point of ") + std::to_string(t) + (dir == toMax ? " toMax" : " toMin"));
        // A long series is read from the point over a stretch only.
        const int64_t w = long_ ? Widest(lo, hi) : 0;
        const int64_t from = long_ ? cp->Time - w : kMinTime, to = long_ ? cp->Time + w : kMaxTime;
        RecWitchCP p;
        Error e = GetRangeFromCP(Q(), *cp, {.min = from, .max = to, .limit = limit, .direction = dir, .conv = conv}, {}, p);
        ASSERT_FALSE(e) << e.Text();
        std::vector<Got> all;
        ASSERT_NO_FATAL_FAILURE(Pages(std::move(p), from, to, limit, dir, conv, all));
        EXPECT_TRUE(Same(all, dir == toMax ? Expect(m, cp->Time, to) : Expect(m, from, cp->Time)));
      }
    }
    // Points at the edges of sub-indexes, where two may meet.
    if (long_ && backward && !m.empty()) {
      for (const BlockSubIndexT& sub : Inside::GetBlockIndex(Q(), id)->Snapshot().subIndex) {
        for (int64_t t : {sub.Min, sub.Max, sub.Max + 1}) {
          if (t == kMaxTime || t == kMinTime) continue;
          Result<RecordPointerT> cp = GetCP(Q(), id, t);
          ASSERT_TRUE(cp.ok()) << "GetCP " << t << ": " << cp.error().Text();
          EXPECT_TRUE(PointAllowed(m, id, t, cp->Time));
        }
      }
    }
    // Value at a time, both sides, at rows and beside them.
    for (int n = 0; n < 8; ++n) {
      std::optional<int64_t> t0 = AnyTime(m);
      const int64_t t = (t0 ? *t0 : 0) + Between(-2, 2);
      for (bool right : {true, false}) {
        if (!right && !backward) continue;
        Result<RecT> v = GetValueAtTime(Q(), id, t, conv, right);
        auto it = right ? m.lower_bound(t) : m.upper_bound(t);
        if (!right) it = it == m.begin() ? m.end() : std::prev(it);
        if (it == m.end()) {
          if (!m.empty()) {
            EXPECT_FALSE(v.ok()) << "a value " << (right ? "at or after " : "at or before ") << t;
          }
          continue;
        }
        ASSERT_TRUE(v.ok()) << (right ? "at or after " : "at or before ") << t << ": " << v.error().Text();
        EXPECT_EQ(FromRec(*v), Expect(m, it->first, it->first)[0]) << (right ? "at or after " : "at or before ") << t;
      }
    }
    if (!m.empty()) {
      Result<RecT> last = GetLastValue(Q(), id, conv);
      ASSERT_TRUE(last.ok()) << "last value: " << last.error().Text();
      EXPECT_EQ(FromRec(*last), Expect(m, hi, hi)[0]) << "last value";
    }
  }

  // Inside a block the first row at or after t, in a gap between blocks the
  // row before it, past either end the row at that end; for a blob series
  // the value at or before t, or the first one.
  template <class M>
  static ::testing::AssertionResult PointAllowed(const M& m, int64_t id, int64_t t, int64_t named) {
    auto at = m.lower_bound(t);
    std::vector<int64_t> allowed;
    if (id == kBlobId) {
      auto le = m.upper_bound(t);
      allowed.push_back(le == m.begin() ? le->first : std::prev(le)->first);
    } else {
      if (at != m.end()) allowed.push_back(at->first);
      if (at != m.begin()) allowed.push_back(std::prev(at)->first);
    }
    if (std::find(allowed.begin(), allowed.end(), named) != allowed.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "GetCP " << t << " named " << named;
  }

  // Follows a paged read to its end: toMax pages go on from EndCP, toMin
  // pages from StartCP; a page may repeat the row its point names.
  void Pages(RecWitchCP r, int64_t a, int64_t b, int64_t limit, uint8_t dir, Decoder conv, std::vector<Got>& all) {
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 20000) << "paging does not end";
      std::vector<Got> page = FromRecs(r);
      ASSERT_LE(static_cast<int64_t>(page.size()), limit);
      if (dir == toMax) {
        if (!all.empty() && !page.empty() && page.front() == all.back()) page.erase(page.begin());
        all.insert(all.end(), page.begin(), page.end());
      } else {
        if (!all.empty() && !page.empty() && page.back() == all.front()) page.pop_back();
        all.insert(all.begin(), page.begin(), page.end());
      }
      if (!r.HasContinuation) break;
      const std::optional<RecordPointerT> cp = dir == toMax ? r.EndCP : r.StartCP;
      ASSERT_TRUE(cp) << "a continued page without its point";
      RecWitchCP next;
      Error e = GetRangeFromCP(Q(), *cp, {.min = a, .max = b, .limit = limit, .direction = dir, .conv = conv}, {}, next);
      if (e.Is(ErrEmptyData) || e.Is(ErrOutOfRange)) break;  // a blob series' end
      ASSERT_FALSE(e) << "page " << pages + 1 << ": " << e.Text();
      r = std::move(next);
    }
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].time, all[i].time) << "rows out of order";
  }

  // Aggregates and thinning, which only rows series have.
  void CheckRowsOnly() {
    if (rows_.empty()) return;
    const int64_t lo = rows_.begin()->first, hi = rows_.rbegin()->first;
    for (int n = 0; n < 3; ++n) {
      // A range that meets the rows: aggregates over a range beside the
      // series have no start row to carry.
      const int64_t a = Between(lo - 10, hi), b = Between(std::max(a, lo), hi + 10);
      MathResult r = GetRangeForMath(Q(), kRowsId, a, b, MathMin | MathMax, {});
      ASSERT_FALSE(r.Err) << r.Err.Text();
      ASSERT_TRUE(r.Values);
      // The value at a (the last row at or before it, else zero), then the
      // rows after a up to b.
      auto start = rows_.upper_bound(a);
      int64_t mn = start == rows_.begin() ? 0 : std::prev(start)->second.value, mx = mn;
      for (auto it = start; it != rows_.end() && it->first <= b; ++it) {
        mn = std::min(mn, it->second.value);
        mx = std::max(mx, it->second.value);
      }
      EXPECT_EQ(r.Values->at("min"), Value::I64(mn)) << "[" << a << ", " << b << "]";
      EXPECT_EQ(r.Values->at("max"), Value::I64(mx)) << "[" << a << ", " << b << "]";
    }
    // Thinned: every row is the model's, and a row inside an interval that
    // is its strict extreme over the whole interval, its bounds included,
    // is kept, whichever interval a row on a bound belongs to.
    if (hi - lo < 8 || avoid_.thinnedIntervalScansItsNeighbour) return;
    for (int n = 0; n < 2; ++n) {
      const int64_t a = Between(lo, hi - 8), b = Between(a + 8, hi);
      const int64_t dpi = Between(2, std::min<int64_t>(b - a - 1, 200));
      RecWitchCP r;
      Error e = GetRange(Q(), kRowsId, {.min = a, .max = b, .dpi = dpi, .conv = kI64}, {}, r);
      ASSERT_FALSE(e) << "thinned [" << a << ", " << b << "] dpi " << dpi << ": " << e.Text();
      const std::vector<Got> got = FromRecs(r);
      std::vector<int64_t> times;
      for (const Got& g : got) {
        auto it = rows_.find(g.time);
        ASSERT_TRUE(it != rows_.end() && std::to_string(it->second.value) == g.text) << "thinned row " << g;
        times.push_back(g.time);
      }
      ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));
      ASSERT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "a thinned row twice";
      if (r.HasContinuation) continue;
      const int64_t w = ThinningWidth(a, b, dpi);
      for (int64_t from = a; from < b; from = std::min(from + w, b)) {
        const int64_t to = std::min(from + w, b);
        auto first = rows_.lower_bound(from), end = rows_.upper_bound(to);
        for (bool wantMax : {true, false}) {
          auto best = end;
          bool strict = true;
          for (auto it = first; it != end; ++it) {
            if (best == end || (wantMax ? it->second.value > best->second.value : it->second.value < best->second.value)) {
              best = it;
              strict = true;
            } else if (it->second.value == best->second.value) {
              strict = false;
            }
          }
          if (best == end || !strict || best->first == from || best->first == to) continue;
          EXPECT_TRUE(std::binary_search(times.begin(), times.end(), best->first))
              << "thinned [" << a << ", " << b << "] dpi " << dpi << ": the " << (wantMax ? "maximum" : "minimum")
              << " of [" << from << ", " << to << "] at " << best->first << " is missing";
        }
        if (to == b) break;
      }
    }
  }

  std::unique_ptr<EngineFixture> f_;
  std::mt19937_64 rng_;
  RowModel rows_;
  BlobModel blobs_;
  std::string comment_ = "comment of a fixed length";
  OpenFaults avoid_;
  const bool trace_ = EnvInt("VELMAR_MODEL_TRACE", 0) == 1;
  // VELMAR_MODEL_BOUNDS=1 checks the rows index after every write, to find
  // the write that left it wrong; 0 not at all (to see what reads make of
  // a wrong one).
  const bool eachWrite_ = EnvInt("VELMAR_MODEL_BOUNDS", -1) == 1;
  const bool bounds_ = EnvInt("VELMAR_MODEL_BOUNDS", -1) != 0;

 public:
  bool long_ = false;

 protected:
  size_t prefilled_ = 0;
  bool prefilling_ = false;
};

// Every seed of the list (or the one of VELMAR_MODEL_SEED) on a fresh base.
void RunSeeds(EngineModel& t, const OpenFaults& avoid) {
  // A long series costs a prefill and slower checks: one seed, fewer rounds.
  const int64_t rounds = EnvInt("VELMAR_MODEL_ROUNDS", t.long_ ? 4 : 10);
  std::vector<uint64_t> seeds{1, 2, 3};
  if (t.long_) seeds = {1};
  if (const char* s = std::getenv("VELMAR_MODEL_SEED"); s && *s) seeds = {std::strtoull(s, nullptr, 10)};
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (i > 0) t.Fresh();
    ASSERT_NO_FATAL_FAILURE(t.Run(seeds[i], rounds, avoid));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(EngineModel, EveryReadMatchesThePlainModel) { RunSeeds(*this, kOpen); }

// Series of several sub-indexes: deletions at their edges, inserts into the
// gaps left, and a blob series whose last sub-index is full at a close.
TEST_P(EngineModel, LongSeriesOfSeveralSubIndexes) {
  if (GetParam() > 8) GTEST_SKIP() << "several sub-indexes take too many rows at this block size";
  long_ = true;
  RunSeeds(*this, kOpen);
}

TEST_P(EngineModel, KnownFaultCases) {
  if (!kOpen.Names().empty() && !vel::testing::RunOpenFaultCases()) GTEST_SKIP() << "open: " << kOpen.Names();
  RunSeeds(*this, kNone);
}

// Two rows per block: three splits in the first sub-index's run, a
// deletion of every block of that run but the first and of most of the
// next run, then a row cut from the first block and a new oldest row into
// its room. The time search for that row must name the first block, so
// the sub-indexes must still start there, before and after a reopen.
TEST(EngineSubIndexes, ANewOldestRowAfterADeletionAcrossRunsIsFoundInTheFirstBlock) {
  EngineFixture f(2);
  ASSERT_FALSE(f.Open());
  auto add = [&](int64_t t) {
    Result<RowBlockPtr> w = f.Q().Add(kRowsId, t, Value::I64(t), {});
    ASSERT_TRUE(w.ok()) << t << ": " << w.error().Text();
  };
  for (int64_t k = 1; k <= 2000; ++k) ASSERT_NO_FATAL_FAILURE(add(10 * k));
  for (int64_t t : {35, 45, 55}) ASSERT_NO_FATAL_FAILURE(add(t));
  ASSERT_EQ(f.Q().DelRows(kRowsId, 30, 20000).count, 1998 + 3);
  ASSERT_NO_FATAL_FAILURE(add(21000));
  ASSERT_EQ(f.Q().DelRows(kRowsId, 20, 20).count, 1);
  ASSERT_NO_FATAL_FAILURE(add(1));
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "after a reopen" : "before a reopen");
    BlocksT& s = Inside::GetBlockList(f.Q());
    EXPECT_EQ(testing::SubIndexDrift(s, kRowsId), "");
    const int64_t first = Inside::GetBlockIndex(f.Q(), kRowsId)->GetS();
    Result<int64_t> at = s.GetIndexBlockByTime(kRowsId, 1, {});
    ASSERT_TRUE(at.ok()) << at.error().Text();
    EXPECT_EQ(*at, first);
    std::vector<int64_t> times;
    for (const RowT& r : testing::ChainRows(f.Q(), kRowsId)) times.push_back(r.Time);
    EXPECT_EQ(times, (std::vector<int64_t>{1, 10, 21000}));
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open());
  }
}

INSTANTIATE_TEST_SUITE_P(RowsPerBlock, EngineModel, ::testing::Values(2, 4, 8, 200),
                         [](const ::testing::TestParamInfo<int64_t>& i) { return std::to_string(i.param); });

}  // namespace
}  // namespace vel::engine
