// The power goes at random points of a base's life: appends, out-of-order
// inserts, deletions, series made and removed, blob values, auto-save
// passes, syncs of the block file, index saves and closes. The disk then
// holds what was synced and, of the rest, any part (a write whole, dropped
// or torn at a sector; a name its folder did not sync gone). After the
// quick check (or the full repair) every row synced before the last sync
// point that covers it is read back exactly, no row appears that its series
// never held, none twice, and no read reports damage.
//
// VELMAR_POWER_CUTS=n runs n cuts (default 240), VELMAR_POWER_LIFE=k starts
// at life k, VELMAR_POWER_SEED=hex seeds other lives (default 5eed0000),
// VELMAR_POWER_TRACE=1 prints each operation to replay a failure.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "common/file_ops.h"
#include "engine/base/quillbase.h"
#include "engine/base/workers.h"
#include "engine/repair/check_base.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "engine/testing/repair_testing.h"
#include "support/power_loss_fs.h"

namespace vel::engine {
namespace {

using testing::EngineFixture;
using testing::QuillbaseInside;
using vel::testing::PowerLossFs;

constexpr int64_t kRowsPerBlock = 4;
constexpr int64_t kBlobId = 9;

template <class... A>
void Trace(const char* what, A... v) {
  static const bool on = std::getenv("VELMAR_POWER_TRACE") != nullptr;
  if (!on) return;
  std::string line = what;
  ((line += " " + std::to_string(v)), ...);
  std::fprintf(stderr, "%s\n", line.c_str());
}

int64_t Cuts() {
  const char* v = std::getenv("VELMAR_POWER_CUTS");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? n : 240;
}

// The first life's seed; VELMAR_POWER_SEED=hex runs other lives.
uint64_t Seed() {
  const char* v = std::getenv("VELMAR_POWER_SEED");
  return v ? std::strtoull(v, nullptr, 16) : 0x5eed0000;
}

struct SeriesModel {
  bool blob = false;
  std::map<int64_t, std::string> rows;            // as acknowledged
  std::map<int64_t, std::set<std::string>> ever;  // every value a time held
  std::map<int64_t, std::string> kept;            // must come back
  std::set<int64_t> appended;                     // times added after every other row
  bool kept_series = false;                       // must exist
};

class PowerLoss {
 public:
  struct Mode {
    PowerLossFs::Loss loss = PowerLossFs::Loss::Random;
    bool blobs = true;    // a blob series among the others
    bool midCuts = true;  // the power may go inside an operation
  };
  PowerLoss(uint64_t seed, Mode mode) : rng_(seed), mode_(mode), f_(kRowsPerBlock) {}

  // One life of the base: `cuts` rounds of work ended by a power cut.
  void Run(int64_t cuts) {
    layer_ = std::make_unique<PowerLossFs>(f_.Folder());
    opt_.syncPeriod = std::chrono::hours(1);  // the test syncs where it wants
    opt_.checks.check = [](BaseT& b) { return CheckBase(b); };
    ASSERT_FALSE(f_.Open(opt_));
    for (int64_t round = 0; round < cuts && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Work();
      Trace("cut");
      layer_->Cut();
      if (mode_.loss == PowerLossFs::Loss::DropMarked) {
        // One write the disk never made (of the block file, its journal,
        // the index, the series table...), every other kept.
        const auto writes = layer_->UnsyncedWrites();
        if (!writes.empty()) {
          const auto& [path, off] = writes[static_cast<size_t>(Pick(static_cast<int64_t>(writes.size())))];
          layer_->LoseAt(path, off);
        }
      }
      DropEngine();
      layer_->Restore(rng_, mode_.loss);
      Reopen();
      Verify();
    }
    layer_->FailWrites(0);
    (void)f_.Close();
    layer_.reset();
  }

 private:
  Quillbase& Q() { return f_.Q(); }
  BlocksT& Store() { return QuillbaseInside::GetBlockList(Q()); }
  int64_t Pick(int64_t n) { return static_cast<int64_t>(rng_() % static_cast<uint64_t>(n)); }

  std::string Text(int64_t v) { return std::to_string(v); }

  void Work() {
    // The power goes after a random number of the base's changes, maybe in
    // the middle of a close or an index save.
    if (mode_.midCuts) layer_->CutAfter(1 + Pick(400));
    const int64_t steps = 5 + Pick(40);
    for (int64_t i = 0; i < steps && !layer_->IsCut() && f_.base->Db() && !::testing::Test::HasFailure(); ++i)
      Step();
  }

  void Step() {
    const int64_t what = Pick(100);
    if (live_.empty() || what < 6) return MakeSeries();
    const int64_t id = AnyLive();
    SeriesModel& s = live_[id];
    if (what < 50) return s.blob ? AddBlob(id, s) : Append(id, s, 1 + Pick(6));
    if (what < 60) return s.blob ? AddBlob(id, s) : InsertOld(id, s);
    if (what < 66) return Delete(id, s);
    if (what < 69) return RemoveSeries(id);
    if (what < 78) return SyncTick();
    if (what < 84) return AutoSavePass();
    if (what < 90) return SaveIndex();
    return CloseAndOpen();
  }

  int64_t AnyLive() {
    auto it = live_.begin();
    std::advance(it, Pick(static_cast<int64_t>(live_.size())));
    return it->first;
  }

  void MakeSeries() {
    int64_t id = 1 + Pick(6);
    const bool blob = !live_.contains(kBlobId) && Pick(5) == 0 && mode_.blobs;
    if (blob) id = kBlobId;
    if (live_.contains(id)) return;
    SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    s.Type = blob ? karo::STRING : karo::LINT;
    s.Class = blob ? ClassBlob : ClassRows;
    s.ViewTimeMod = 1;
    Trace("create", id);
    if (Q().CreateSeries(s)) {
      // Not acknowledged, yet its record may have reached the disk.
      gone_[id].blob = blob;
      return;
    }
    SeriesModel m;
    m.blob = blob;
    // A series made again keeps what it may bring back of its earlier life.
    if (auto g = gone_.find(id); g != gone_.end()) m.ever = g->second.ever;
    gone_.erase(id);
    live_[id] = std::move(m);
  }

  void Put(SeriesModel& s, int64_t t, const std::string& v) {
    s.rows[t] = v;
    s.ever[t].insert(v);
  }

  void Append(int64_t id, SeriesModel& s, int64_t n) {
    int64_t t = s.rows.empty() ? 1000 : s.rows.rbegin()->first;
    for (int64_t k = 0; k < n; ++k) {
      t += 1 + Pick(3);
      const int64_t v = Pick(1'000'000);
      if (!Q().Add(id, t, testing::V(v), {}).ok()) return (void)s.ever[t].insert(Text(v));
      Trace("append", id, t);
      Put(s, t, Text(v));
      s.appended.insert(t);
    }
  }

  void InsertOld(int64_t id, SeriesModel& s) {
    if (s.rows.size() < 2) return Append(id, s, 1);
    const int64_t lo = s.rows.begin()->first;
    const int64_t hi = s.rows.rbegin()->first;
    const int64_t t = lo + Pick(hi - lo);
    const int64_t v = Pick(1'000'000);
    if (!Q().Add(id, t, testing::V(v), {}).ok()) return (void)s.ever[t].insert(Text(v));
    Trace("insert", id, t);
    Put(s, t, Text(v));
    s.appended.erase(t);
    s.kept.erase(t);  // either value may come back until the next sync point
  }

  void AddBlob(int64_t id, SeriesModel& s) {
    const int64_t t = (s.rows.empty() ? 1000 : s.rows.rbegin()->first) + 1 + Pick(3);
    const std::string v = "v" + std::to_string(Pick(1'000'000)) + std::string(static_cast<size_t>(Pick(40)), 'x');
    if (!Q().Add(id, t, Value::Str(v), {}).ok()) return (void)s.ever[t].insert(v);
    Put(s, t, v);
  }

  void Delete(int64_t id, SeriesModel& s) {
    if (s.rows.empty() || s.blob) return;
    auto it = s.rows.begin();
    std::advance(it, Pick(static_cast<int64_t>(s.rows.size())));
    const int64_t t1 = it->first;
    const int64_t t2 = t1 + Pick(6);
    DelRowsResult r = Q().DelRows(id, t1, t2);
    Trace("delete", id, t1, t2, r.err ? 1 : 0);
    // A deletion cut short may have taken any of them; a deleted row may
    // come back until a sync point covers the deletion.
    for (auto d = s.rows.lower_bound(t1); d != s.rows.end() && d->first <= t2;) {
      s.kept.erase(d->first);
      s.appended.erase(d->first);
      d = r.err ? std::next(d) : s.rows.erase(d);
    }
  }

  void RemoveSeries(int64_t id) {
    Trace("remove", id);
    if (Error e = Q().DelSeries(id)) {
      Trace(("remove failed: " + e.Text()).c_str());
      // Refused or cut short: the series may be gone or not.
      live_[id].kept_series = false;
      live_[id].kept.clear();
      return;
    }
    // Removed, it may still come back until a sync point covers the
    // removal, and then with any part of its rows: none is owed any more.
    live_[id].kept.clear();
    live_[id].kept_series = false;
    gone_[id] = std::move(live_[id]);
    live_.erase(id);
  }

  // What the block-file syncer does every second: the blocks already
  // written (those before each series' write block) are then kept.
  void SyncTick() {
    Trace("sync");
    std::map<int64_t, std::set<int64_t>> inWriteBlock;
    for (auto& [id, s] : live_) {
      if (s.blob) continue;
      if (RowBlockPtr wb = Store().WriteBlocks().Load(id)) {
        BlockReadGuard g(*wb);
        for (int64_t i = 0; i < wb->Offset; ++i) inWriteBlock[id].insert(wb->Rows[static_cast<size_t>(i)].Time);
      }
    }
    if (Store().File().Sync()) return;
    for (auto& [id, s] : live_) {
      if (s.blob || !s.kept_series) continue;
      for (int64_t t : s.appended) {
        if (!inWriteBlock[id].contains(t)) s.kept[t] = s.rows[t];
      }
    }
  }

  // One pass of the auto-save worker with every block idle.
  void AutoSavePass() {
    Trace("auto-save");
    const int64_t now = UnixNow() + 100000;
    SaveIdleWriteBlocks(Store(), now, 0);
    Store().Cache().WriteBackIdle(now, 0);
    if (Store().File().Sync()) return;
    if (layer_->IsCut()) return;  // a write of the pass failed
    for (auto& [id, s] : live_) {
      if (s.blob || !s.kept_series) continue;
      for (int64_t t : s.appended) s.kept[t] = s.rows[t];
    }
  }

  // A save that wrote the index synced the blocks it names first: every
  // series listed is kept. One with nothing to save syncs nothing.
  void SaveIndex() {
    Trace("save");
    const int64_t saves = Store().Index().Saves();
    if (Store().Index().Save() || layer_->IsCut() || Store().Index().Saves() == saves) return;
    for (auto& [id, s] : live_) s.kept_series = true;
  }

  void CloseAndOpen() {
    Trace("close");
    if (f_.Close()) return DropEngine();  // the power went during the close
    for (auto& [id, s] : live_) {
      s.kept = s.rows;
      s.kept_series = true;
    }
    for (auto& [id, g] : gone_) {
      SeriesModel& f = forgotten_[id];
      f.blob = g.blob;
      for (auto& [t, vs] : g.ever) f.ever[t].insert(vs.begin(), vs.end());
    }
    gone_.clear();
    Reopen();
  }

  void DropEngine() {
    if (std::shared_ptr<Quillbase> db = QuillbaseOf(*f_.base)) {
      (void)db->Close();
      f_.base->ClearDb();
    }
  }

  void Reopen() {
    if (f_.base->Db()) return;
    Error e = f_.Open(opt_);
    if (e.Is(errs::BaseCorrupted)) {
      ++repairs;
      repaired_ = true;
      Error r = RepairBase(*f_.base);
      // The power may go during an open of the round's own work: the round
      // then ends there, as after any other cut.
      if (r && layer_->IsCut()) return DropEngine();
      ASSERT_FALSE(r) << "the full repair failed: " << r.Text();
      e = f_.Open(opt_);
    }
    if (e && layer_->IsCut()) return DropEngine();
    ASSERT_FALSE(e) << e.Text();
  }

  void Verify() {
    ASSERT_TRUE(f_.base->Db()) << "the base did not open";
    std::map<int64_t, SeriesModel> next;
    for (const SeriesPtr& sp : Q().AllSeries()) {
      const int64_t id = sp->Id;
      SeriesModel* known = live_.contains(id) ? &live_[id] : gone_.contains(id) ? &gone_[id] : nullptr;
      // A block freed by a removal long synced keeps its rows until it is
      // taken again: a full repair keeps them under a placeholder of the old
      // id, as it does for any block without a series. So can blocks of a series the loss took before its record was
      // synced, under its own name or, the id made again since, beside the
      // rows of the new one.
      const SeriesModel* lost = repaired_ && forgotten_.contains(id) ? &forgotten_[id] : nullptr;
      if (!known && lost) known = &forgotten_[id];
      ASSERT_NE(known, nullptr) << "series " << id << " (" << sp->Name << ") was never made";
      RecWitchCP r;
      const Decoder conv = ConvertT().GetConverter(known->blob ? karo::STRING : karo::LINT);
      Error e = GetRange(Q(), id, ReadParams{.conv = conv}, {}, r);
      ASSERT_FALSE(e) << "series " << id << ": " << e.Text();
      SeriesModel got;
      got.blob = known->blob;
      got.ever = known->ever;
      got.kept_series = true;
      int64_t last = kMinTime;
      if (r.Recs) {
        for (const RecT& x : *r.Recs) {
          ASSERT_GT(x.Time, last) << "series " << id << ": rows out of order or twice";
          last = x.Time;
          std::string v;
          if (const std::string* s = x.Value.If<std::string>()) v = *s;
          if (const int64_t* n = x.Value.If<int64_t>()) v = Text(*n);
          const bool before = lost && lost->ever.contains(x.Time) && lost->ever.at(x.Time).contains(v);
          ASSERT_TRUE(known->ever[x.Time].contains(v) || before) << "series " << id << " row " << x.Time << "=" << v
                                                      << " was never written there";
          got.rows[x.Time] = v;
          got.appended.insert(x.Time);
        }
      }
      for (const auto& [t, v] : known->kept) {
        auto it = got.rows.find(t);
        ASSERT_NE(it, got.rows.end()) << "series " << id << " lost row " << t;
        EXPECT_EQ(it->second, v) << "series " << id << " row " << t;
      }
      got.kept = got.rows;
      next[id] = std::move(got);
    }
    for (const auto& [id, s] : live_) {
      EXPECT_TRUE(!s.kept_series || next.contains(id)) << "series " << id << " lost";
      // A series the loss took may leave blocks no chain names, which a
      // later full repair keeps under a placeholder.
      if (!next.contains(id)) {
        SeriesModel& f = forgotten_[id];
        f.blob = s.blob;
        for (const auto& [t, vs] : s.ever) f.ever[t].insert(vs.begin(), vs.end());
      }
    }
    // What the base holds now is the start of the next round.
    for (auto& [id, s] : gone_) {
      if (!next.contains(id)) next_gone_[id] = std::move(s);
    }
    gone_ = std::move(next_gone_);
    next_gone_.clear();
    repaired_ = false;
    live_ = std::move(next);
  }

  std::mt19937_64 rng_;
  const Mode mode_;
  EngineFixture f_;
  std::unique_ptr<PowerLossFs> layer_;
  EngineOptions opt_;
  std::map<int64_t, SeriesModel> live_;
  std::map<int64_t, SeriesModel> gone_;
  std::map<int64_t, SeriesModel> next_gone_;
  std::map<int64_t, SeriesModel> forgotten_;  // removed before a clean close
  bool repaired_ = false;                     // the full repair ran this round

 public:
  int64_t repairs = 0;
};

// Waits (as long as a loaded sanitizer build needs) until the block file and
// the index have no write left unsynced and, with whole, the write block of
// series 1 is written too.
bool SyncedSoon(const PowerLossFs& layer, Quillbase& q, bool whole) {
  auto written = [&q] {
    RowBlockPtr wb = QuillbaseInside::GetBlockList(q).WriteBlocks().Load(1);
    if (!wb) return false;
    BlockReadGuard g(*wb);
    return !wb->NeedUpdate;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The block first: unsynced writes seen after it include its own.
  // The index's appended records are synced right after the blocks.
  while ((whole && !written()) || layer.Unsynced(".db") > 0 || layer.Unsynced(".bmi") > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<int64_t> Times(Quillbase& q, int64_t id) {
  std::vector<int64_t> out;
  for (const RowT& r : testing::ChainRows(q, id)) out.push_back(r.Time);
  return out;
}

// Syncs only where a test asks for them; the quick check at every open.
EngineOptions LossOptions() {
  EngineOptions opt;
  opt.syncPeriod = std::chrono::hours(1);
  opt.checks.check = [](BaseT& b) { return CheckBase(b); };
  return opt;
}

// The power goes: the engine let go without writing anything more (writes
// fail from the cut on), then the disk as the loss leaves it.
void LosePower(PowerLossFs& layer, EngineFixture& f, PowerLossFs::Loss loss, uint64_t seed = 1) {
  layer.Cut();
  if (f.base->Db()) {
    (void)f.Q().Close();
    f.base->ClearDb();
  }
  std::mt19937_64 rng(seed);
  layer.Restore(rng, loss);
}

// Opens f after a loss: a base the quick check refuses goes to the full
// repair, then opens again.
Error OpenAfterLoss(EngineFixture& f, const EngineOptions& opt) {
  Error e = f.Open(opt);
  if (!e.Is(errs::BaseCorrupted)) return e;
  if (Error r = RepairBase(*f.base)) return r;
  return f.Open(opt);
}

// The rows that survive a loss of every write not synced, after what each
// case does before the power goes.
TEST(PowerLoss, WhatASyncPointCoversSurvivesTheLossOfEverythingElse) {
  struct Case {
    const char* name;
    bool autoSave;
    std::chrono::milliseconds syncPeriod;
    bool close;                  // a close succeeds before the cut
    int64_t rows;                // rows 1..rows appended to series 1
    std::vector<int64_t> kept;   // at least these come back
  };
  const std::vector<int64_t> all10 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Case cases[] = {
      // The close syncs the blocks before it saves the index and reports success.
      {"close", false, std::chrono::hours(1), true, 10, all10},
      // The syncer: the blocks written (not the write block) within a period.
      {"syncer", false, std::chrono::seconds(1), false, 10, {1, 2, 3, 4, 5, 6, 7, 8}},
      // An auto-save pass writes the idle write block and syncs it.
      {"auto-save", true, std::chrono::hours(1), false, 10, all10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(kRowsPerBlock);
    f.base->Edit([&c](BasePropsT& p) {
      p.AutoSave = c.autoSave;
      p.AutoSaveDuration = "1s";
      p.AutoSaveInterval = "1s";
    });
    PowerLossFs layer(f.Folder());
    EngineOptions opt;
    opt.syncPeriod = c.syncPeriod;
    opt.checks.check = [](BaseT& b) { return CheckBase(b); };
    ASSERT_FALSE(f.Open(opt));
    for (int64_t t = 1; t <= c.rows; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
    if (c.close) {
      ASSERT_FALSE(f.Close());
    } else {
      ASSERT_TRUE(SyncedSoon(layer, f.Q(), c.autoSave)) << "the block file was never synced";
    }
    LosePower(layer, f, PowerLossFs::Loss::DropAll);
    ASSERT_FALSE(f.Open(opt));
    const std::vector<int64_t> got = Times(f.Q(), 1);
    ASSERT_GE(got.size(), c.kept.size());
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.kept.size())), c.kept);
  }
}

// An out-of-order row into a full block moves the rows after it to a new
// block: that block is on the disk before the shortened block is rewritten,
// so a disk that keeps the rewrite and loses the earlier write loses none
// of the rows synced before.
TEST(PowerLoss, ASplitsMovedRowsReachTheDiskBeforeTheirOldBlockDropsThem) {
  EngineFixture f(kRowsPerBlock);
  PowerLossFs layer(f.Folder());
  const EngineOptions opt = LossOptions();
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 10; t <= 90; t += 10) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  ASSERT_FALSE(QuillbaseInside::GetBlockList(f.Q()).File().Sync());
  ASSERT_TRUE(f.Q().Add(1, 25, testing::V(25), {}).ok());  // into 10 20 30 40
  LosePower(layer, f, PowerLossFs::Loss::DropOldest);
  Error e = OpenAfterLoss(f, opt);
  ASSERT_FALSE(e) << e.Text();
  std::vector<int64_t> got = Times(f.Q(), 1);
  // 25 and the write block's 90 were never synced: either way.
  std::erase(got, 25);
  std::erase(got, 90);
  EXPECT_EQ(got, (std::vector<int64_t>{10, 20, 30, 40, 50, 60, 70, 80})) << "rows synced before the insert";
  ASSERT_FALSE(f.Close());
}

// A roll-over of a write block read back at the open rewrites it in place,
// linked to a new block appended first: a disk that kept the rewrite's
// journal record and lost the new block leaves a link to the file's end,
// which the quick check cuts: every row before the roll-over is there, and
// the block the next write puts at that offset joins no other chain.
TEST(PowerLoss, ARollOverWhoseNewBlockTheDiskLostKeepsTheRowsBeforeIt) {
  EngineFixture f(kRowsPerBlock);
  PowerLossFs layer(f.Folder());
  const EngineOptions opt = LossOptions();
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 7; t <= 8; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  const int64_t end = *QuillbaseInside::GetBlockList(f.Q()).File().Stat();
  ASSERT_TRUE(f.Q().Add(1, 9, testing::V(9), {}).ok());  // rolls 5 6 7 8 over
  ASSERT_GT(*QuillbaseInside::GetBlockList(f.Q()).File().Stat(), end) << "no block appended";
  layer.LoseAt(".db", end);
  LosePower(layer, f, PowerLossFs::Loss::DropMarked);
  Error e = f.Open(opt);
  ASSERT_FALSE(e) << "the quick check refused it: " << e.Text();
  EXPECT_EQ(Times(f.Q(), 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The offset the link named goes to another series first.
  for (int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(f.Q().Add(2, t, testing::V(100 + t), {}).ok());
  EXPECT_EQ(Times(f.Q(), 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_FALSE(f.Close());
  e = f.Open(opt);
  ASSERT_FALSE(e) << "the quick check refused it: " << e.Text();
  EXPECT_EQ(Times(f.Q(), 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Times(f.Q(), 2), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  for (int64_t t = 9; t <= 10; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  EXPECT_EQ(Times(f.Q(), 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Times(f.Q(), 2), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open(opt));
  EXPECT_EQ(Times(f.Q(), 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Times(f.Q(), 2), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_FALSE(f.Close());
}

// A deletion takes a series' newest rows from a cached block before the
// write block, and the same times are written anew and synced: a loss that
// drops whatever was not synced keeps the new rows, never the deleted ones
// beside them.
TEST(PowerLoss, RowsWrittenAgainAfterADeletionOutliveTheLoss) {
  EngineFixture f(kRowsPerBlock);
  PowerLossFs layer(f.Folder());
  const EngineOptions opt = LossOptions();
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 10; t <= 90; t += 10) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  ASSERT_FALSE(QuillbaseInside::GetBlockList(f.Q()).File().Sync());
  ASSERT_EQ(Times(f.Q(), 1).size(), 9u);  // the blocks enter the cache
  // 50 60 70 80 keeps 50 60; the write block's 90 goes.
  ASSERT_FALSE(f.Q().DelRows(1, 70, 90).err);
  // 71 to 74 fill the write block, which goes to the file; 75 stays in it.
  for (int64_t t = 71; t <= 75; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(100 + t), {}).ok());
  ASSERT_FALSE(QuillbaseInside::GetBlockList(f.Q()).File().Sync());
  LosePower(layer, f, PowerLossFs::Loss::DropOldest);
  Error e = OpenAfterLoss(f, opt);
  ASSERT_FALSE(e) << e.Text();
  RecWitchCP r;
  ASSERT_FALSE(GetRange(f.Q(), 1, ReadParams{.conv = ConvertT().GetConverter(karo::LINT)}, {}, r));
  std::map<int64_t, int64_t> got;
  if (r.Recs)
    for (const RecT& x : *r.Recs) got[x.Time] = x.Value.If<int64_t>() ? *x.Value.If<int64_t>() : -1;
  got.erase(75);  // never synced: either way
  EXPECT_EQ(got, (std::map<int64_t, int64_t>{
                     {10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}, {60, 60}, {71, 171}, {72, 172}, {73, 173}, {74, 174}}));
  ASSERT_FALSE(f.Close());
}

// A sync of the block file that failed may have cost writes the kernel
// reports to no later sync: a close that answers success after it has every
// acknowledged row on the disk.
TEST(PowerLoss, ACloseAfterAFailedSyncHasEveryRowOnTheDisk) {
  EngineFixture f(kRowsPerBlock);
  PowerLossFs layer(f.Folder());
  const EngineOptions opt = LossOptions();
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 1; t <= 40; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  layer.FailNextSync(".db", EIO);
  EXPECT_TRUE(QuillbaseInside::GetBlockList(f.Q()).File().Sync());
  for (int64_t t = 41; t <= 45; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  ASSERT_FALSE(f.Q().Close());
  layer.Cut();
  f.base->ClearDb();
  std::mt19937_64 rng(1);
  layer.Restore(rng, PowerLossFs::Loss::DropAll);
  Error e = f.Open(opt);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Times(f.Q(), 1).size(), 45u);
  ASSERT_FALSE(f.Close());
}

// A freed block taken again is written over while the writes that
// unlinked it are not synced: whatever a loss keeps of both, the old chain
// never runs into the new rows, and the rows synced before stay.
TEST(PowerLoss, AFreedBlockTakenAgainBeforeASyncNeverJoinsTwoChains) {
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EngineFixture f(kRowsPerBlock);
    PowerLossFs layer(f.Folder());
    const EngineOptions opt = LossOptions();
    ASSERT_FALSE(f.Open(opt));
    // 13 rolls the third block over to the file.
    for (int64_t t = 1; t <= 13; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
    ASSERT_FALSE(QuillbaseInside::GetBlockList(f.Q()).File().Sync());
    ASSERT_FALSE(f.Q().DelRows(1, 5, 8).err);  // the whole second block
    ASSERT_GT(layer.Unsynced(".db") + layer.Unsynced(".rwt") + layer.Unsynced(".rws"), 0);
    for (int64_t t = 14; t <= 24; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
    LosePower(layer, f,
              round == 0   ? PowerLossFs::Loss::DropAll
              : round == 1 ? PowerLossFs::Loss::DropOldest
                           : PowerLossFs::Loss::Random,
              static_cast<uint64_t>(round));
    Error e = OpenAfterLoss(f, opt);
    ASSERT_FALSE(e) << e.Text();
    std::vector<int64_t> got = Times(f.Q(), 1);
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end())
        << "rows out of order or twice: chains joined";
    // The deletion and the rows after the sync: either way.
    std::erase_if(got, [](int64_t t) { return (t >= 5 && t <= 8) || t > 12; });
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 9, 10, 11, 12})) << "rows synced before the deletion";
    ASSERT_FALSE(f.Close());
  }
}

// A loss can keep a reused block's rows and drop the freed list's mark that
// it was taken: the list then names a live block, never handed out again.
TEST(PowerLoss, AFreedListNamingALiveBlockDoesNotHandItOut) {
  EngineFixture f(kRowsPerBlock);
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 12; ++t) ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
  BlocksT& store = QuillbaseInside::GetBlockList(f.Q());
  ASSERT_FALSE(store.Freed().Put(store.Index().Load(1)->GetS()));
  for (int64_t t = 1; t <= 12; ++t) ASSERT_TRUE(f.Q().Add(2, t, testing::V(100 + t), {}).ok());
  EXPECT_EQ(Times(f.Q(), 1), testing::Span(1, 12));
  ASSERT_FALSE(f.Close());
}

// A kill during a buffered write keeps what the kernel had copied: it stops
// a write between two pages when the process must die. Armed, this layer
// keeps of the next block-file write that crosses a page only the bytes
// before the page, and then, the process gone, nothing more. KillAfter(n)
// lets n more changes of any file through whole and kills at the next.
class KillTearFs final : public FileOps {
 public:
  KillTearFs() : before_(SetFileOps(this)) {}
  ~KillTearFs() override { SetFileOps(before_ == this ? nullptr : before_); }
  KillTearFs(const KillTearFs&) = delete;
  KillTearFs& operator=(const KillTearFs&) = delete;

  void Arm() { armed_ = true; }
  void KillAfter(int64_t n) {
    std::lock_guard lk(mu_);
    left_ = n;
  }
  bool Torn() const { return dead_; }
  void Revive() {
    std::lock_guard lk(mu_);
    armed_ = dead_ = false;
    left_ = -1;
  }

  int Open(const char* path, int flags, mode_t mode) override {
    if (dead_ && (flags & (O_CREAT | O_TRUNC))) return Gone();
    const int fd = SystemFileOps().Open(path, flags, mode);
    if (fd >= 0 && std::string_view(path).ends_with(".db")) {
      std::lock_guard lk(mu_);
      blockFiles_.insert(fd);
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard lk(mu_);
      blockFiles_.erase(fd);
    }
    return SystemFileOps().Close(fd);
  }
  ssize_t Pwrite(int fd, const void* p, size_t n, off_t off) override {
    if (Dies()) return Gone();
    constexpr off_t kPage = 4096;
    const off_t page = (off / kPage + 1) * kPage;
    bool block;
    {
      std::lock_guard lk(mu_);
      block = blockFiles_.contains(fd);
    }
    if (armed_ && block && off + static_cast<off_t>(n) > page) {
      (void)SystemFileOps().Pwrite(fd, p, static_cast<size_t>(page - off), off);
      dead_ = true;
      return Gone();
    }
    return SystemFileOps().Pwrite(fd, p, n, off);
  }
  int Ftruncate(int fd, off_t size) override { return Dies() ? Gone() : SystemFileOps().Ftruncate(fd, size); }
  int Fsync(int fd) override { return Dies() ? Gone() : SystemFileOps().Fsync(fd); }
  int Fdatasync(int fd) override { return Dies() ? Gone() : SystemFileOps().Fdatasync(fd); }
  int Rename(const char* from, const char* to) override { return Dies() ? Gone() : SystemFileOps().Rename(from, to); }
  int Unlink(const char* path) override { return Dies() ? Gone() : SystemFileOps().Unlink(path); }

 private:
  // One more change: true once the process is gone.
  bool Dies() {
    std::lock_guard lk(mu_);
    if (left_ == 0) dead_ = true;
    if (left_ > 0) --left_;
    return dead_;
  }
  static int Gone() {
    errno = EIO;
    return -1;
  }
  FileOps* before_;
  std::mutex mu_;
  std::set<int> blockFiles_;
  std::atomic<bool> armed_{false}, dead_{false};
  int64_t left_ = -1;  // changes before a kill; -1: none planned
};

// A kill that tears the rewrite of an older block, after a row went into
// it out of order: the base opens, the series reads without damage, and
// every row the block held before is there; only the new row may be lost.
TEST(PowerLoss, AKillTearingABlockRewriteAtAPageLosesNoEarlierRow) {
  constexpr int64_t kRows = 200;  // 4050-byte blocks: the second spans the page at 8192
  EngineFixture f(kRows);
  KillTearFs layer;
  const EngineOptions opt = LossOptions();
  ASSERT_FALSE(f.Open(opt));
  std::vector<int64_t> want;
  for (int64_t t = 10; t <= 6500; t += 10) {
    ASSERT_TRUE(f.Q().Add(1, t, testing::V(t), {}).ok());
    want.push_back(t);
  }
  // Splits the full second block (2010 to 4000): it keeps 2010 to 2505.
  ASSERT_TRUE(f.Q().Add(1, 2505, testing::V(2505), {}).ok());
  want.insert(std::lower_bound(want.begin(), want.end(), 2505), 2505);
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open(opt));
  layer.Arm();
  // Shifts the block's rows from its second on; the rewrite is torn.
  (void)f.Q().Add(1, 2015, testing::V(2015), {});
  (void)f.Q().Close();
  f.base->ClearDb();
  ASSERT_TRUE(layer.Torn()) << "no block write crossed a page";
  layer.Revive();

  Error e = OpenAfterLoss(f, opt);
  ASSERT_FALSE(e) << e.Text();
  RecWitchCP r;
  e = GetRange(f.Q(), 1, ReadParams{.conv = ConvertT().GetConverter(karo::LINT)}, {}, r);
  ASSERT_FALSE(e) << "the series does not read: " << e.Text();
  std::vector<int64_t> got;
  if (r.Recs) {
    for (const RecT& x : *r.Recs) {
      const int64_t* v = x.Value.If<int64_t>();
      ASSERT_TRUE(v && *v == x.Time) << "row " << x.Time;
      if (x.Time != 2015) got.push_back(x.Time);
    }
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(f.Close());
}

// A kill at any write of a series' removal: a series whose record the
// index save before it covered comes back, whatever part of the removal of
// the other series' record reached the file.
TEST(PowerLoss, AKillDuringASeriesRemovalKeepsTheSeriesMadeBeforeIt) {
  for (int64_t n = 0;; ++n) {
    SCOPED_TRACE("kill after " + std::to_string(n) + " changes");
    EngineFixture f(kRowsPerBlock);
    const EngineOptions opt = LossOptions();
    ASSERT_FALSE(f.Open(opt));
    for (int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(f.Q().Add(6, t, testing::V(t), {}).ok());
    SeriesT s;
    s.Id = 2;
    s.Name = "s2";
    s.Type = karo::LINT;
    s.Class = ClassRows;
    ASSERT_FALSE(f.Q().CreateSeries(s));
    ASSERT_FALSE(QuillbaseInside::GetBlockList(f.Q()).Index().Save());
    KillTearFs layer;
    layer.KillAfter(n);
    const bool whole = !f.Q().DelSeries(6) && !layer.Torn();
    (void)f.Q().Close();
    f.base->ClearDb();
    layer.Revive();
    Error e = OpenAfterLoss(f, opt);
    ASSERT_FALSE(e) << e.Text();
    std::set<int64_t> ids;
    for (const SeriesPtr& sp : f.Q().AllSeries()) ids.insert(sp->Id);
    EXPECT_TRUE(ids.contains(2));
    ASSERT_FALSE(f.Close());
    if (whole || ::testing::Test::HasFailure()) break;
  }
}

// A kill at any write of a series' removal, the series (its record kept
// or made again) then written anew: a full repair later finds only the new
// rows, never the old blocks of the removal merged into them.
TEST(PowerLoss, ASeriesMadeAgainAfterAStoppedRemovalKeepsOnlyItsNewRows) {
  constexpr int64_t kOld = 5 * kRowsPerBlock, kNew = 3 * kRowsPerBlock;
  for (int64_t n = 0;; ++n) {
    SCOPED_TRACE("kill after " + std::to_string(n) + " changes");
    EngineFixture f(kRowsPerBlock);
    const EngineOptions opt = LossOptions();
    ASSERT_FALSE(f.Open(opt));
    for (int64_t t = 1; t <= kOld; ++t) ASSERT_TRUE(f.Q().Add(6, t, testing::V(t), {}).ok());
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open(opt));
    KillTearFs layer;
    layer.KillAfter(n);
    const bool whole = !f.Q().DelSeries(6) && !layer.Torn();
    (void)f.Q().Close();
    f.base->ClearDb();
    layer.Revive();
    Error e = OpenAfterLoss(f, opt);
    ASSERT_FALSE(e) << e.Text();
    if (!f.Q().FindAnySeries(6)) {
      SeriesT s;
      s.Id = 6;
      s.Name = "again";
      s.Type = karo::LINT;
      s.Class = ClassRows;
      ASSERT_FALSE(f.Q().CreateSeries(s));
    } else {
      (void)f.Q().DelRows(6, kMinTime, kMaxTime);
    }
    for (int64_t t = 1; t <= kNew; ++t) ASSERT_TRUE(f.Q().Add(6, t, testing::V(1000 + t), {}).ok());
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(RepairBase(*f.base));
    ASSERT_FALSE(f.Open(opt));
    RecWitchCP r;
    ASSERT_FALSE(GetRange(f.Q(), 6, ReadParams{.conv = ConvertT().GetConverter(karo::LINT)}, {}, r));
    std::vector<int64_t> got;
    if (r.Recs)
      for (const RecT& x : *r.Recs) {
        const int64_t* v = x.Value.If<int64_t>();
        ASSERT_TRUE(v && *v == 1000 + x.Time) << "row " << x.Time << " of the removed life";
        got.push_back(x.Time);
      }
    EXPECT_EQ(got.size(), static_cast<size_t>(kNew));
    ASSERT_FALSE(f.Close());
    if (whole || ::testing::Test::HasFailure()) break;
  }
}

void RunLives(PowerLoss::Mode mode) {
  const int64_t cuts = Cuts();
  constexpr int64_t kLives = 8;
  int64_t repairs = 0;
  const char* only = std::getenv("VELMAR_POWER_LIFE");
  for (int64_t life = only ? std::atol(only) : 0; life < kLives && !::testing::Test::HasFailure(); ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    PowerLoss p(Seed() + static_cast<uint64_t>(life), mode);
    p.Run((cuts + kLives - 1) / kLives);
    repairs += p.repairs;
  }
  ::testing::Test::RecordProperty("repairs", static_cast<int>(repairs));
}

// The power goes between operations and takes every write not synced.
TEST(PowerLoss, EveryRowSyncedBeforeTheCutComesBack) {
  RunLives({.loss = PowerLossFs::Loss::DropAll, .blobs = false, .midCuts = false});
}

// The same with writes kept in part or torn, and cuts inside operations.
TEST(PowerLoss, EveryRowSyncedBeforeTheCutComesBackThroughTornWrites) {
  RunLives({.blobs = false});
}

// And with a blob series among the others.
TEST(PowerLoss, EveryBlobValueSyncedBeforeTheCutComesBackThroughTornWrites) {
  RunLives({});
}

// A disk that made every write but one.
TEST(PowerLoss, EveryRowSyncedBeforeTheCutComesBackWhenOneWriteIsLost) {
  RunLives({.loss = PowerLossFs::Loss::DropMarked});
}

}  // namespace
}  // namespace vel::engine

