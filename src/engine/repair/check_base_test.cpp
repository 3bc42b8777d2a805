#include "engine/repair/check_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/convert.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/base/quillbase.h"
#include "engine/file/journal_fs.h"
#include "engine/registry/bases.h"
#include "engine/series/series.h"
#include "engine/testing/bases_testing.h"
#include "engine/testing/quillbase_reads_testing.h"
#include "engine/testing/quillbase_testing.h"
#include "engine/testing/repair_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::BaseFiles;
using testing::ChainRows;
using testing::EngineFixture;
using testing::IndexOf;
using testing::RawBase;
using testing::RawHeader;
using testing::RepairEvents;
using testing::V;

using testing::Exists;
using testing::Times;

std::string Bytes(const std::string& p) { return testing::FileBytes(p); }

void Put(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The files of f's open base as a process that dies now leaves them (the
// index of the last save), in a folder of their own, with a record over
// them whose events `seen` gets.
struct CrashImage {
  explicit CrashImage(EngineFixture& f) : CrashImage(f.Stem(), *f.base) {}
  // Of the base b open on the files at stem.
  CrashImage(const std::string& stem, const BaseT& b) : dir("crash") {
    // A kill keeps the block file's journal too, and its writes not yet sealed.
    for (const char* ext : {".db", ".p0", ".bmi", ".dmi", ".lock", kJournalSuffixes[0], kJournalSuffixes[1]}) {
      if (Exists(stem + ext)) Put(dir.path() + "b" + ext, Bytes(stem + ext));
    }
    BasePropsT p = b.Props();
    p.Path = dir.path();
    rec = std::make_unique<BaseT>(p);
    rec->SetEventHub(&seen.Hub());
  }
  Error Check() { return CheckBase(*rec, seen.Options()); }
  // Its block file as the next open finds it: the journal played back.
  void PlayBack(int64_t blockSize) {
    BaseInterface bi;
    bi.BlockSize = blockSize;
    bi.Path = dir.path();
    bi.Name = "b";
    bi.FsType = "fs";
    Result<std::shared_ptr<FS>> fs = bi.OpenFile();
    ASSERT_TRUE(fs) << fs.error().Text();
    ASSERT_FALSE(ReplayJournal(dir.path() + "b", **fs));
    ASSERT_FALSE((*fs)->Close());
  }

  vel::testing::ScratchDir dir;
  RepairEvents seen;
  std::unique_ptr<BaseT> rec;
};

// A base that an engine wrote one row to and closed.
void ClosedWithOneRow(EngineFixture& f) {
  ASSERT_FALSE(f.Open());
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  ASSERT_FALSE(f.Close());
}

// The times of series id as an engine opened on b reads them.
std::vector<int64_t> OpenedTimes(BaseT& b, int64_t id) {
  if (Error e = Quillbase::Open(b, "test")) {
    ADD_FAILURE() << e.Text();
    return {};
  }
  std::vector<int64_t> t = Times(ChainRows(*QuillbaseOf(b), id));
  EXPECT_FALSE(QuillbaseOf(b)->Close());
  b.ClearDb();
  return t;
}

// --- the quick check after an unclean stop ---------------------------------------

TEST(CheckBase, UncleanStopExtendsTheIndexAndTheBaseOpens) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  for (int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  ASSERT_FALSE(f.Close());  // ".bmi" knows blocks A (1..4) and B (5, 6)
  ASSERT_FALSE(f.Open());
  for (int64_t t = 7; t <= 14; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  const int64_t written = Inside::GetBlockIndex(f.Q(), 1)->GetE();

  CrashImage crash(f);
  BaseT& other = *crash.rec;
  const auto& seen = crash.seen;
  ASSERT_FALSE(crash.Check());
  ASSERT_EQ(seen.got.size(), 1u);
  EXPECT_EQ(seen.got[0].state, 0);
  EXPECT_EQ(seen.got[0].errors, 0);
  EXPECT_EQ(seen.got[0].repairs, 0);
  EXPECT_EQ(seen.got[0].code, 0);
  EXPECT_EQ(seen.got[0].base, "b");
  EXPECT_EQ(seen.got[0].path, CleanPath(crash.dir.path()) + "/b");
  EXPECT_FALSE(Exists(crash.dir.path() + "b.lock"));
  EXPECT_FALSE(other.IsStatus(BASE_BUSY));

  MapIndexBlockT m;
  ASSERT_FALSE(m.Open(CleanPath(crash.dir.path()) + "/b"));
  const BlockIndexFields idx = m.Load(1)->Snapshot();
  EXPECT_EQ(idx.E, written);  // the write block on disk, still empty
  EXPECT_EQ(idx.Count, 4);
  EXPECT_EQ(idx.Max, 12);
  ASSERT_EQ(idx.subIndex.size(), 1u);

  // Rows that reached the file before the stop are all there.
  EXPECT_EQ(OpenedTimes(other, 1), testing::Span(1, 12));
}

// The values of series id as an engine opened on b reads them, texts for a
// blob series.
std::vector<std::string> OpenedValues(BaseT& b, int64_t id, Decoder conv) {
  std::vector<std::string> out;
  if (Error e = Quillbase::Open(b, "test")) {
    ADD_FAILURE() << e.Text();
    return out;
  }
  RecWitchCP r;
  if (Error e = GetRange(*QuillbaseOf(b), id, ReadParams{.conv = conv}, {}, r)) ADD_FAILURE() << e.Text();
  if (r.Recs)
    for (const RecT& x : *r.Recs) {
      if (const std::string* t = x.Value.If<std::string>()) out.push_back(std::to_string(x.Time) + "=" + *t);
      if (const int64_t* v = x.Value.If<int64_t>()) out.push_back(std::to_string(x.Time) + "=" + std::to_string(*v));
    }
  EXPECT_FALSE(QuillbaseOf(b)->Close());
  b.ClearDb();
  return out;
}

// Open options whose block file goes through a FaultFS, handed to fs.
EngineOptions FaultOptions(EngineFixture& f, std::shared_ptr<testing::FaultFS>& fs) {
  EngineOptions opt;
  opt.openFs = [&f, &fs](BaseInterface& bi) -> Result<std::shared_ptr<FS>> {
    Result<std::shared_ptr<FS>> r = bi.OpenFile();
    if (!r) return r;
    fs = std::make_shared<testing::FaultFS>(*r, f.BlockSize());
    return std::shared_ptr<FS>(fs);
  };
  return opt;
}

// The index saved while the write block was full (a blob write block
// always is); the process killed after any write of the roll-over that the
// next row or value starts. The base checks and opens with what was written
// before, and with the new row or value only when it is whole.
TEST(CheckBase, AKillDuringARollOverLeavesABaseThatOpensWithItsRows) {
  struct Case {
    uint8_t cls;
    std::vector<Value> before;
    Value next;
    std::vector<std::string> stored, withNext;
  };
  const Case cases[] = {
      {ClassRows, {V(1), V(2), V(3), V(4)}, V(5), {"1=1", "2=2", "3=3", "4=4"}, {}},
      {ClassBlob, {Value::Str("one")}, Value::Str("two"), {"1=one"}, {"1=one", "2=two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls == ClassBlob ? "blob" : "rows");
    EngineFixture f;
    std::shared_ptr<testing::FaultFS> fs;
    const EngineOptions opt = FaultOptions(f, fs);
    ASSERT_FALSE(f.Open(opt));
    SeriesT s;
    s.Name = "s";
    s.Type = c.cls == ClassBlob ? karo::STRING : karo::LINT;
    s.Id = 1;
    s.ViewTimeMod = 1;
    s.Class = c.cls;
    ASSERT_FALSE(Inside::Series(f.Q()).Add(s));
    for (size_t i = 0; i < c.before.size(); ++i)
      ASSERT_TRUE(f.Q().Add(1, static_cast<int64_t>(i) + 1, c.before[i], {}).ok());
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open(opt));
    std::vector<std::unique_ptr<CrashImage>> images;
    fs->afterWrite = [&] { images.push_back(std::make_unique<CrashImage>(f)); };
    ASSERT_TRUE(f.Q().Add(1, static_cast<int64_t>(c.before.size()) + 1, c.next, {}).ok());
    fs->afterWrite = nullptr;
    ASSERT_GE(images.size(), 2u);
    const Decoder conv = ConvertT().GetConverter(s.Type);
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE("killed after write " + std::to_string(i + 1));
      Error e = images[i]->Check();
      ASSERT_FALSE(e) << e.Text();
      const std::vector<std::string> got = OpenedValues(*images[i]->rec, 1, conv);
      EXPECT_TRUE(got == c.stored || (!c.withNext.empty() && got == c.withNext)) << ::testing::PrintToString(got);
      if (i + 1 == images.size() && !c.withNext.empty()) {
        EXPECT_EQ(got, c.withNext);
      }
    }
  }
}

TEST(CheckBase, SeriesMadeSinceTheLastSaveSurviveAnUncleanStop) {
  EngineFixture f;
  ClosedWithOneRow(f);
  ASSERT_FALSE(f.Open());
  MapIndexBlockT& index = Inside::GetBlockList(f.Q()).Index();
  index.SetDebounceDelay(std::chrono::milliseconds(10));
  const int64_t saves = index.Saves();
  for (int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(f.Q().Add(2, t, V(t), {}).ok());  // a new series
  // Its index is saved soon after it is made, not only every 600 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (index.Saves() == saves && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  CrashImage crash(f);
  ASSERT_FALSE(crash.Check());
  EXPECT_EQ(OpenedTimes(*crash.rec, 2), testing::Span(1, 4));
}

// A kill right after the first block of a new series holding rows (or its
// first value) was written, long before the debounced save: every row of a
// written block is there after the check, and the chain is the index's.
TEST(CheckBase, RowsOfASeriesMadeJustBeforeAKillAreThere) {
  struct Case {
    uint8_t cls;
    int64_t type;
    std::vector<Value> values;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {ClassRows, karo::LINT, {V(1), V(2), V(3), V(4), V(5)}, {"1=1", "2=2", "3=3", "4=4"}},
      {ClassBlob, karo::STRING, {Value::Str("one")}, {"1=one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls == ClassBlob ? "blob" : "rows");
    EngineFixture f;
    ClosedWithOneRow(f);
    ASSERT_FALSE(f.Open());
    Inside::GetBlockList(f.Q()).Index().SetDebounceDelay(std::chrono::hours(1));
    SeriesT s;
    s.Name = "new";
    s.Type = c.type;
    s.Id = 2;
    s.ViewTimeMod = 1;
    ASSERT_FALSE(f.Q().CreateSeries(s));
    for (size_t i = 0; i < c.values.size(); ++i)
      ASSERT_TRUE(f.Q().Add(2, static_cast<int64_t>(i) + 1, c.values[i], {}).ok());
    CrashImage crash(f);
    ASSERT_FALSE(crash.Check());
    EXPECT_EQ(OpenedValues(*crash.rec, 2, ConvertT().GetConverter(s.Type)), c.stored);
    MapIndexBlockT m;
    ASSERT_FALSE(m.Open(CleanPath(crash.dir.path()) + "/b"));
    ASSERT_TRUE(m.Load(2));
    EXPECT_EQ(m.Load(2)->Snapshot().RowCount, static_cast<int64_t>(c.stored.size()));
  }
}

// Blocks of the block file at stem that neither a chain of ".bmi" (walked
// from each index's first block) nor ".dmi" holds: leaked blocks.
std::vector<int64_t> LostBlocks(const std::string& stem, int64_t bs) {
  const std::string db = Bytes(stem + ".db");
  std::set<int64_t> held;
  MapIndexBlockT m;
  if (Error e = m.Open(stem)) {
    ADD_FAILURE() << e.Text();
    return {};
  }
  for (const BlockIndexPtr& idx : m.GetAll(true)) {
    for (int64_t off = idx->GetS(), n = 0; off > 0 && off + bs <= static_cast<int64_t>(db.size()) && n < 10000;
         ++n) {
      if (!held.insert(off).second) break;
      off = DecodeHeader(reinterpret_cast<const uint8_t*>(db.data()) + off, off).NextBlock;
    }
  }
  DeleteBlockT d;
  if (Error e = d.Open(stem)) ADD_FAILURE() << e.Text();
  std::vector<int64_t> lost;
  for (int64_t off = bs; off + bs <= static_cast<int64_t>(db.size()); off += bs) {
    if (!held.contains(off) && !d.Has(off)) lost.push_back(off);
  }
  return lost;
}

// A series made just before a kill, before or after any write of its
// creation (its first, empty block; its record's chunks and the links to
// them), long before the debounced save of the index: the base checks and
// opens, the series is there without any row or not at all, takes rows, and
// no block is lost. Its blocks come from the end of the file, or from the
// freed list (also its last item, handed out to the record's roll-over, far
// below the file's newest blocks); its record fills one chunk, or two.
TEST(CheckBase, ASeriesMadeJustBeforeAKillLosesNoBlock) {
  enum Freed { None, Series, Last };
  for (const auto& [rowsPerBlock, from] : {std::pair{20, None}, {20, Series}, {4, None}, {4, Series}, {4, Last}}) {
    const bool reuse = from != None;
    SCOPED_TRACE(std::string(from == None ? "new block" : from == Series ? "freed block" : "freed list's last") +
                 (rowsPerBlock == 4 ? ", two chunks" : ""));
    EngineFixture f(rowsPerBlock);
    std::shared_ptr<testing::FaultFS> fs;
    const EngineOptions opt = FaultOptions(f, fs);
    ASSERT_FALSE(f.Open(opt));
    ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
    if (from == Series) {
      ASSERT_TRUE(f.Q().Add(3, 1, V(1), {}).ok());
      ASSERT_TRUE(f.Q().Add(4, 1, V(1), {}).ok());
      ASSERT_FALSE(f.Q().DelSeries(3));
      ASSERT_FALSE(f.Q().DelSeries(4));
    }
    if (from == Last) {
      // Two old blocks freed, then many newer ones: the creation's first
      // block takes one, the record's roll-over the last.
      for (int64_t t = 2; t <= 30 * rowsPerBlock; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
      ASSERT_FALSE(f.Q().DelRows(1, 1, 2 * rowsPerBlock).err);
    }
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open(opt));
    Inside::GetBlockList(f.Q()).Index().SetDebounceDelay(std::chrono::hours(1));
    const int64_t freed = Inside::GetBlockList(f.Q()).Freed().Len();
    ASSERT_EQ(freed > 0, reuse);
    if (from == Last) {
      ASSERT_EQ(freed, 2);
    }
    // The kill before and after every write of the creation.
    std::vector<std::unique_ptr<CrashImage>> images;
    fs->beforeWrite = [&] { images.push_back(std::make_unique<CrashImage>(f)); };
    fs->afterWrite = [&] { images.push_back(std::make_unique<CrashImage>(f)); };
    SeriesT s;
    s.Name = "new";
    s.Type = karo::LINT;
    s.Id = 2;
    s.ViewTimeMod = 1;
    ASSERT_FALSE(f.Q().CreateSeries(s));
    fs->beforeWrite = nullptr;
    fs->afterWrite = nullptr;
    ASSERT_GE(images.size(), rowsPerBlock == 4 ? 10u : 6u);
    EXPECT_EQ(Inside::GetBlockList(f.Q()).Freed().Len() < freed, reuse);
    images.push_back(std::make_unique<CrashImage>(f));
    const int64_t bs = f.BlockSize();
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i + 1) + " of " + std::to_string(images.size()));
      CrashImage& img = *images[i];
      Error e = img.Check();
      ASSERT_FALSE(e) << e.Text();
      ASSERT_FALSE(Quillbase::Open(*img.rec, "test"));
      Quillbase& q = *QuillbaseOf(*img.rec);
      if (Inside::Series(q).LoadSeries(2)) {
        RecWitchCP r;
        Error read = GetRange(q, 2, ReadParams{}, {}, r);
        EXPECT_FALSE(read) << read.Text();
        EXPECT_TRUE(!r.Recs || r.Recs->empty());
      }
      for (int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(q.Add(2, t, V(t), {}).ok());
      EXPECT_EQ(Times(ChainRows(q, 2)), testing::Span(1, 5));
      ASSERT_FALSE(q.Close());
      img.rec->ClearDb();
      EXPECT_EQ(LostBlocks(CleanPath(img.dir.path()) + "/b", bs), std::vector<int64_t>());
      EXPECT_EQ(OpenedTimes(*img.rec, 2), testing::Span(1, 5));
    }
  }
}

// A kill after any write of an out-of-order insert that splits a full
// block (its new block is written before the links to it): the check frees
// a new block linked by nobody, and the rows are those before the insert or
// with its row. The new block comes from the end of the file, or from the
// freed list.
TEST(CheckBase, AKillDuringASplitLeavesNoBlockLinkedByNobody) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "freed block" : "new block");
    EngineFixture f;
    std::shared_ptr<testing::FaultFS> fs;
    const EngineOptions opt = FaultOptions(f, fs);
    ASSERT_FALSE(f.Open(opt));
    for (int64_t t = 10; t <= 80; t += 10) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
    if (reuse) {
      ASSERT_TRUE(f.Q().Add(3, 1, V(1), {}).ok());
      ASSERT_FALSE(f.Q().DelSeries(3));
    }
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open(opt));
    const int64_t freed = Inside::GetBlockList(f.Q()).Freed().Len();
    std::vector<std::unique_ptr<CrashImage>> images;
    fs->afterWrite = [&] { images.push_back(std::make_unique<CrashImage>(f)); };
    ASSERT_TRUE(f.Q().Add(1, 15, V(15), {}).ok());
    fs->afterWrite = nullptr;
    ASSERT_GE(images.size(), 2u);
    EXPECT_EQ(Inside::GetBlockList(f.Q()).Freed().Len() < freed, reuse);
    std::vector<int64_t> without = testing::Span(1, 8), with;
    for (int64_t& t : without) t *= 10;
    with = without;
    with.insert(with.begin() + 1, 15);
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE("killed after write " + std::to_string(i + 1));
      CrashImage& img = *images[i];
      Error e = img.Check();
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(LostBlocks(CleanPath(img.dir.path()) + "/b", f.BlockSize()), std::vector<int64_t>());
      const std::vector<int64_t> got = OpenedTimes(*img.rec, 1);
      EXPECT_TRUE(got == without || got == with) << ::testing::PrintToString(got);
    }
  }
}

// A power loss can keep the split's link to its new block and lose the
// block's own write: the chain then runs into a block never written (zeros,
// or the freed block it was), which only the full repair can mend.
TEST(CheckBase, ALinkToASplitsLostBlockIsDamage) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "freed block" : "new block");
    EngineFixture f;
    ASSERT_FALSE(f.Open());
    for (int64_t t = 10; t <= 80; t += 10) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
    if (reuse) {
      ASSERT_TRUE(f.Q().Add(3, 1, V(1), {}).ok());
      ASSERT_FALSE(f.Q().DelSeries(3));
    }
    ASSERT_FALSE(f.Close());
    ASSERT_FALSE(f.Open());
    CrashImage before(f);
    ASSERT_TRUE(f.Q().Add(1, 15, V(15), {}).ok());
    CrashImage after(f);
    // The split's writes in place are held in the journal until a seal.
    after.PlayBack(f.BlockSize());
    const std::string was = Bytes(before.dir.path() + "b.db");
    std::string db = Bytes(after.dir.path() + "b.db");
    const auto bs = static_cast<size_t>(f.BlockSize());
    int64_t lost = 0;
    for (size_t off = bs; off + bs <= db.size(); off += bs) {
      // The split's block: new to the file, or freed before it.
      const bool fresh = off + bs > was.size();
      if (!fresh && (was[off + 48] == 0 || was.compare(off, bs, db, off, bs) == 0)) continue;
      db.replace(off, bs, fresh ? std::string(bs, '\0') : was.substr(off, bs));
      ++lost;
      break;  // the first block the split takes is its new one
    }
    ASSERT_EQ(lost, 1);
    Put(after.dir.path() + "b.db", db);
    EXPECT_TRUE(after.Check().Is(errs::BaseCorrupted));
  }
}

// A power loss kept two appended blocks and lost the link to the first: the
// second is linked, but only from a block that is lost itself. Left live,
// both would come back beside the chain at a later full repair, with rows
// older than the chain's.
TEST(CheckBase, ABlockLinkedOnlyFromALostBlockIsLostToo) {
  RawBase r;
  r.Rows(1, 7, -1, 2, 10, 4);
  r.Rows(2, 7, 1, -1, 20, 4);
  r.Rows(3, 7, 2, 4, 30, 4);
  r.Rows(4, 7, 3, -1, 40, 4);
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 23)}}));
  Put(r.Stem() + ".lock", "");
  ASSERT_FALSE(r.Check());
  EXPECT_EQ(r.Header(3).del, 1);
  EXPECT_EQ(r.Header(4).del, 1);
  std::vector<int64_t> freed = r.FreedList();
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<int64_t>{r.Off(3), r.Off(4)}));
}

// A power loss kept a block's new header and lost the link to it, or kept
// a removal's unlinking of a block and lost its free, and maybe the freed
// list's mark that the block was handed out: live and in no chain, a later
// full repair would bring its rows back beside newer ones.
TEST(CheckBase, ALiveBlockInNoChainOfItsSeriesIsLost) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed as freed" : "not listed");
    RawBase r;
    r.Rows(1, 7, -1, 2, 10, 4);
    r.Rows(2, 7, 1, -1, 20, 4);
    r.Rows(3, 7, 2, -1, 30, 4);
    // Older than the file's 8 newest blocks, which the check looks at anyway.
    for (int64_t k = 4; k < 12; ++k) r.Freed(k);
    ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 23)}}));
    {
      DeleteBlockT d;
      ASSERT_FALSE(d.Open(r.Stem()));
      for (int64_t k = listed ? 3 : 4; k < 12; ++k) ASSERT_FALSE(d.Put(r.Off(k)));
      ASSERT_FALSE(d.Close());
    }
    Put(r.Stem() + ".lock", "");
    ASSERT_FALSE(r.Check());
    EXPECT_EQ(r.Header(3).del, 1);
    EXPECT_EQ(r.Header(2).next, -1);
    const std::vector<int64_t> freed = r.FreedList();
    EXPECT_EQ(std::count(freed.begin(), freed.end(), r.Off(3)), 1);
  }
}

// A loss kept an insert's new block and the link to it, not the back link
// of the block after it: deletions and inserts go back along it, so the
// check sets it from the forward links.
TEST(CheckBase, AStaleBackLinkInsideTheChainIsSetAgain) {
  RawBase r;
  r.Rows(1, 7, -1, 2, 10, 4);
  r.Rows(2, 7, 1, 3, 20, 4);
  r.Rows(3, 7, 1, -1, 30, 4);
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(3), 3, 12, 10, 33)}}));
  Put(r.Stem() + ".lock", "");
  ASSERT_FALSE(r.Check());
  EXPECT_EQ(r.Header(3).prev, r.Off(2));
}

// Bounds an index kept from before a deletion and a new oldest row, or a
// loss that kept the rows and not the index: reads plan from them, so the
// check sets them from the chain.
TEST(CheckBase, SubIndexBoundsAreThoseOfTheChain) {
  RawBase r;
  r.Rows(1, 7, -1, 2, 10, 4);
  r.Rows(2, 7, 1, 3, 20, 4);
  r.Rows(3, 7, 2, -1, 30, 4);
  BlockIndexFields f = IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 99);
  f.E = r.Off(3);
  f.Count = 3;
  f.RowCount = 12;
  f.subIndex.push_back(BlockSubIndexT{1, r.Off(3), r.Off(3), 5, 33});
  ASSERT_FALSE(r.Index({{7, f}}));
  Put(r.Stem() + ".lock", "");
  ASSERT_FALSE(r.Check());
  const BlockIndexFields got = r.Loaded(7)->Snapshot();
  ASSERT_EQ(got.subIndex.size(), 2u);
  EXPECT_EQ(got.subIndex[0].Max, 23);
  EXPECT_EQ(got.subIndex[1].Min, 30);
  EXPECT_EQ(got.Min, 10);
  EXPECT_EQ(got.Max, 33);
}

// A loss kept the free of a series' old first block and the index that
// names the next one, not that block's cleared back link: the block the
// index names is the head.
TEST(CheckBase, AFirstBlockLinkingBackToAFreedBlockIsTheHead) {
  RawBase r;
  r.Freed(1);
  r.Rows(2, 7, 1, 3, 10, 4);
  r.Rows(3, 7, 2, -1, 20, 4);
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(2), r.Off(3), 2, 8, 10, 23)}}));
  {
    DeleteBlockT d;
    ASSERT_FALSE(d.Open(r.Stem()));
    ASSERT_FALSE(d.Put(r.Off(1)));
    ASSERT_FALSE(d.Close());
  }
  Put(r.Stem() + ".lock", "");
  ASSERT_FALSE(r.Check());
  EXPECT_EQ(r.Header(2).prev, -1);
  EXPECT_EQ(r.Loaded(7)->GetS(), r.Off(2));
}

// A kill between a series' first block and its record leaves an index whose
// block the next open frees. Until ".bmi" forgets that index, the block must
// not go to another chain: a kill meanwhile would leave ".bmi" naming, as
// the series' first, a block of another series, and the check would refuse
// the base.
TEST(CheckBase, TheBlockOfASeriesWithoutRecordGoesToAnotherChainOnlyOnceTheIndexForgetsIt) {
  EngineFixture f(20);  // a series record in one chunk
  std::shared_ptr<testing::FaultFS> fs;
  const EngineOptions opt = FaultOptions(f, fs);
  ASSERT_FALSE(f.Open(opt));
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open(opt));
  std::unique_ptr<CrashImage> killed;  // after the new series' first block
  fs->afterWrite = [&] {
    if (!killed) killed = std::make_unique<CrashImage>(f);
  };
  SeriesT s;
  s.Name = "new";
  s.Type = karo::LINT;
  s.Id = 2;
  s.ViewTimeMod = 1;
  ASSERT_FALSE(f.Q().CreateSeries(s));
  fs->afterWrite = nullptr;
  ASSERT_TRUE(killed);
  ASSERT_FALSE(killed->Check());
  const std::string stem = CleanPath(killed->dir.path()) + "/b";
  int64_t freed = -1;
  {
    MapIndexBlockT m;
    ASSERT_FALSE(m.Open(stem));
    ASSERT_TRUE(m.Load(2));
    freed = m.Load(2)->GetS();
  }

  BaseT& b = *killed->rec;
  ASSERT_FALSE(Quillbase::Open(b, "test"));
  Quillbase& q = *QuillbaseOf(b);
  EXPECT_FALSE(Inside::Series(q).LoadSeries(2));
  Inside::GetBlockList(q).Index().SetDebounceDelay(std::chrono::hours(1));
  // Series 1 rolls over into the freed block.
  for (int64_t t = 2; t <= 21; ++t) ASSERT_TRUE(q.Add(1, t, V(t), {}).ok());
  ASSERT_EQ(Inside::GetBlockIndex(q, 1)->GetE(), freed);

  CrashImage again(stem, b);
  Error e = again.Check();
  EXPECT_FALSE(e) << e.Text();
  ASSERT_FALSE(q.Close());
  b.ClearDb();
  if (!e) {
    const std::vector<int64_t> got = OpenedTimes(*again.rec, 1);
    ASSERT_GE(got.size(), 20u);
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + 20), testing::Span(1, 20));
  }
}

// A kill during a series' removal or soon after it, before the debounced
// save of the index, and after its freed blocks went to another chain: the
// base checks and opens, the other series whole, the removed one without
// any row or gone.
TEST(CheckBase, AKillDuringOrAfterASeriesRemovalLeavesABaseThatOpens) {
  EngineFixture f;
  std::shared_ptr<testing::FaultFS> fs;
  const EngineOptions opt = FaultOptions(f, fs);
  ASSERT_FALSE(f.Open(opt));
  for (int64_t t = 1; t <= 10; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
  for (int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(f.Q().Add(2, t, V(t), {}).ok());
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open(opt));
  Inside::GetBlockList(f.Q()).Index().SetDebounceDelay(std::chrono::hours(1));
  std::vector<std::unique_ptr<CrashImage>> images;
  fs->afterWrite = [&] { images.push_back(std::make_unique<CrashImage>(f)); };
  ASSERT_FALSE(f.Q().DelSeries(1));
  fs->afterWrite = nullptr;
  ASSERT_GE(images.size(), 2u);
  images.push_back(std::make_unique<CrashImage>(f));
  const int64_t freed = Inside::GetBlockList(f.Q()).Freed().Len();
  ASSERT_GE(freed, 3);
  for (int64_t t = 4; t <= 13; ++t) ASSERT_TRUE(f.Q().Add(2, t, V(t), {}).ok());
  ASSERT_LT(Inside::GetBlockList(f.Q()).Freed().Len(), freed);  // series 2 took freed blocks
  images.push_back(std::make_unique<CrashImage>(f));
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i + 1) + " of " + std::to_string(images.size()));
    CrashImage& img = *images[i];
    Error e = img.Check();
    ASSERT_FALSE(e) << e.Text();
    ASSERT_FALSE(Quillbase::Open(*img.rec, "test"));
    Quillbase& q = *QuillbaseOf(*img.rec);
    if (Inside::Series(q).LoadSeries(1)) {
      EXPECT_EQ(Times(ChainRows(q, 1)), std::vector<int64_t>());
    }
    const std::vector<int64_t> got = Times(ChainRows(q, 2));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got, testing::Span(1, static_cast<int64_t>(got.size())));
    ASSERT_FALSE(q.Close());
    img.rec->ClearDb();
  }
}

TEST(CheckBase, InstalledAsTheOpensCheck) {
  EngineFixture f;
  ClosedWithOneRow(f);
  BasesT reg;
  EngineOptions opt;
  opt.checks = BaseChecks(reg);
  Put(f.Stem() + ".lock", "");
  EXPECT_FALSE(f.Open(opt));  // checked and passed
  ASSERT_FALSE(f.Close());

  Put(f.Stem() + ".lock", "");
  Put(f.Stem() + ".bmi", std::string(12, '\x7f'));
  EXPECT_TRUE(f.Open(opt).Is(errs::BaseCorrupted));
  EXPECT_TRUE(f.base->IsStatus(BASE_CORRUPTED));
}

// --- failures leave the base as it was ---------------------------------------------

struct FailCase {
  const char* name;
  void (*damage)(RawBase&);
  const PrjError* want;
  const char* says;  // in the log: why the check refused (else the error says it)
};

// Series 7: blocks 1 -> 2, both known to the index.
void HealthyChain(RawBase& r) {
  r.Rows(1, 7, -1, 2, 10, 4);
  r.Rows(2, 7, 1, -1, 20, 4);
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 23)}}));
}

// Series 7: blocks 1 -> 2 -> 3, the index knowing the first and the last.
void ThreeBlockChain(RawBase& r) {
  r.Rows(1, 7, -1, 2, 10, 4);
  r.Rows(2, 7, 1, 3, 20, 4);
  r.Rows(3, 7, 2, -1, 30, 4);
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(3), 3, 12, 10, 33)}}));
}

const FailCase kFails[] = {
    {"OldVersion",
     [](RawBase& r) {
       HealthyChain(r);
       r.files.Info(0, 2);
     },
     &errs::BaseOldFormat, ""},
    {"DamagedIndexFile",
     [](RawBase& r) {
       HealthyChain(r);
       Put(r.Stem() + ".bmi", std::string(12, '\x7f'));
     },
     &errs::BaseIndexCorrupted, ""},
    {"MissingIndexFile",
     [](RawBase& r) {
       HealthyChain(r);
       ::unlink((r.Stem() + ".bmi").c_str());
     },
     &errs::BaseIndexCorrupted, ""},
    {"LoopedChain",
     [](RawBase& r) {
       HealthyChain(r);
       r.Rows(2, 7, 1, 3, 20, 4);
       r.Rows(3, 7, 2, 2, 30, 4);  // 2 -> 3 -> 2 -> ...
     },
     &errs::BaseCorrupted, "lies out of time order"},
    {"LoopedBackLinks",
     [](RawBase& r) {
       r.Freed(1);
       r.Rows(2, 7, 3, 3, 20, 4);  // the head is lost: 3 -> 2 -> 3 ...
       r.Rows(3, 7, 2, -1, 30, 4);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(3), 3, 12, 10, 33)}}));
     },
     &errs::BaseCorrupted, "it loops"},
    {"ChainIntoAnotherSeries",
     [](RawBase& r) {
       HealthyChain(r);
       r.Rows(2, 7, 1, 3, 20, 4);
       r.Rows(3, 8, -1, -1, 30, 4);
     },
     &errs::BaseCorrupted, "links to block 390, which belongs to series 8"},
    // An old index (its save after a full disk failed) names the first block
    // of series 9, which has been recycled to series 7 since.
    {"KnownBlockNowOfAnotherSeries",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.Rows(2, 7, 1, -1, 20, 4);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 23)},
                             {9, IndexOf(r.Off(2), r.Off(2), 1, 0, kMaxTime, kMinTime)}}));
     },
     &errs::BaseCorrupted, "names block 260 as its first, which belongs to series 7"},
    // Damage the walk meets: the format has no checksum, and rows out of
    // time order are how it shows.
    {"WalkedBlockStartsBeforeTheOneBeforeItEnds",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.Rows(2, 7, 1, -1, 5, 4);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(1), 1, 4, 10, 13)}}));
     },
     &errs::BaseCorrupted, "lies out of time order"},
    {"WalkedHeaderSpansBackwards",
     [](RawBase& r) {
       r.Rows(1, 7, -1, 2, 10, 4);
       r.files.Block(2, RawHeader{r.Off(1), -1, 30, 20, 4, 7, 0, ClassRows}, BaseFiles::Rows(20, 4));
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(1), 1, 4, 10, 13)}}));
     },
     &errs::BaseCorrupted, "lies out of time order"},
    {"RowsOfTheLastKnownBlockOutOfOrder",
     [](RawBase& r) {
       std::vector<uint8_t> rows = BaseFiles::Rows(10, 4);
       StoreBE64(rows.data() + 2 * kRowSize, 99u);  // 10, 11, 99, 13
       r.files.Block(1, RawHeader{-1, -1, 10, 13, 4, 7, 0, ClassRows}, rows);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(1), 1, 2, 10, 11)}}));
     },
     &errs::BaseCorrupted, "holds rows out of time order"},
    // A deletion after the last save freed the block the index ends on
    // and unlinked it: only the full repair finds the chain's end.
    {"LastKnownBlockFreedSinceTheSave",
     [](RawBase& r) {
       r.Rows(1, 7, -1, -1, 10, 4);
       r.Freed(2);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(2), 2, 8, 10, 23)}}));
     },
     &errs::BaseCorrupted, "names block 260 as its last, which is freed"},
    // The index saved with the series' first block still unwritten; the
    // block filled, rolled over and was emptied by a deletion since: the
    // chain goes on from a block the index does not know.
    {"FirstBlockFreedWhileTheChainGoesOn",
     [](RawBase& r) {
       r.files.Block(1, RawHeader{-1, -1, 10, 10, 1, 7, 1, ClassRows}, BaseFiles::Rows(10, 1));
       r.Rows(2, 7, -1, -1, 20, 3);
       ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(1), 1, 0, kMaxTime, kMinTime)}}));
     },
     &errs::BaseCorrupted, "as its first, which is freed, while block 260 of the series is live"},
    {"ChainIntoAFreedBlock",
     [](RawBase& r) {
       HealthyChain(r);
       r.Rows(2, 7, 1, 3, 20, 4);
       r.Freed(3);
     },
     &errs::BaseCorrupted, "links to block 390, which is freed"},
    // Between the ends the index knows, which a kill never changes without
    // the index and a power loss can: a torn rewrite of its rows, a link
    // kept while the block it names went to another series.
    {"RowsOutOfOrderInsideTheChain",
     [](RawBase& r) {
       ThreeBlockChain(r);
       std::vector<uint8_t> rows = BaseFiles::Rows(20, 4);
       StoreBE64(rows.data() + 2 * kRowSize, 11u);  // 20, 21, 11, 23
       r.files.Block(2, RawHeader{r.Off(1), r.Off(3), 20, 23, 4, 7, 0, ClassRows}, rows);
     },
     &errs::BaseCorrupted, "holds rows out of time order"},
    {"LinkToAnotherSeriesInsideTheChain",
     [](RawBase& r) {
       ThreeBlockChain(r);
       r.Rows(2, 7, 1, 4, 20, 4);
       r.Rows(4, 8, -1, -1, 25, 4);
     },
     &errs::BaseCorrupted, "links to a block not its series'"},
};

class CheckFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(CheckFails, WithTheErrorAndNothingChanged) {
  RawBase r;
  GetParam().damage(r);
  r.files.Close();
  Put(r.Stem() + ".lock", "");
  const std::string bmi = Exists(r.Stem() + ".bmi") ? Bytes(r.Stem() + ".bmi") : "";
  const std::string db = Bytes(r.Stem() + ".db");
  // The mark of a block handed out since the list was last written whole,
  // beyond the file's end: a check that passes drops it, one that fails
  // keeps it for the next.
  std::string dmi(8 + 13, '\0');
  auto* p = reinterpret_cast<uint8_t*>(dmi.data());
  StoreBE64(p, 3u);  // version
  StoreBE32(p + 8, 9u);
  StoreBE64(p + 12, static_cast<uint64_t>(r.Off(40)));
  p[20] = 1;  // taken
  Put(r.Stem() + ".dmi", dmi);

  ::testing::internal::CaptureStdout();
  const Error e = r.Check();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e.Is(*GetParam().want)) << e.Text();
  EXPECT_NE(log.find(GetParam().says), std::string::npos) << log;
  EXPECT_FALSE(r.record->IsStatus(BASE_BUSY));
  EXPECT_TRUE(Exists(r.Stem() + ".lock"));
  EXPECT_EQ(Bytes(r.Stem() + ".bmi"), bmi);
  EXPECT_EQ(Bytes(r.Stem() + ".db"), db);
  EXPECT_EQ(Bytes(r.Stem() + ".dmi"), dmi);
  ASSERT_EQ(r.events.got.size(), 1u);
  EXPECT_EQ(r.events.got[0].code, -1);
  EXPECT_EQ(r.events.got[0].desc, e.Text());
}

INSTANTIATE_TEST_SUITE_P(CheckBase, CheckFails, ::testing::ValuesIn(kFails),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckBase, IndexLoadErrorAndCorruptionBothInTheText) {
  RawBase r;
  HealthyChain(r);
  Put(r.Stem() + ".bmi", std::string(4, '\0'));  // shorter than its version word
  const Error e = r.Check();
  EXPECT_EQ(e.Text(), std::string("EOF\n") + Error(errs::BaseIndexCorrupted).Text());
}

// --- what the check corrects -----------------------------------------------------

TEST(CheckBase, NewBlocksBeyondAFullSubIndexStartANewOne) {
  RawBase r(1);
  // 1003 one-row blocks in a chain; the index knows the first 999.
  for (int64_t k = 1; k <= 1003; ++k) r.Rows(k, 5, k == 1 ? -1 : k - 1, k == 1003 ? -1 : k + 1, k, 1);
  ASSERT_FALSE(r.Index({{5, IndexOf(r.Off(1), r.Off(999), 999, 999, 1, 999)}}));
  ASSERT_FALSE(r.Check());

  const BlockIndexFields f = r.Loaded(5)->Snapshot();
  EXPECT_EQ(f.Count, 1003);
  EXPECT_EQ(f.E, r.Off(1003));
  EXPECT_EQ(f.Max, 1003);
  ASSERT_EQ(f.subIndex.size(), 2u);
  EXPECT_EQ(f.subIndex[0], (BlockSubIndexT{1000, r.Off(1), r.Off(1000), 1, 1000}));
  EXPECT_EQ(f.subIndex[1], (BlockSubIndexT{3, r.Off(1001), r.Off(1003), 1001, 1003}));
}

// The block the index ended on adds only the rows written after the save.
TEST(CheckBase, RowsCountOnceWhereverTheSaveFoundTheLastBlock) {
  struct Case {
    const char* name;
    int64_t savedRows, savedMin, savedMax;
    bool rolledOver;  // a second block of rows 14, 15 follows
    int64_t want;
  };
  const Case cases[] = {
      {"idle: every row saved", 4, 10, 13, false, 4},
      {"two rows written since", 2, 10, 11, false, 4},
      {"filled and rolled over since", 2, 10, 11, true, 6},
      {"empty when saved", 0, kMaxTime, kMinTime, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase r;
    r.Rows(1, 7, -1, c.rolledOver ? 2 : -1, 10, 4);
    if (c.rolledOver) r.Rows(2, 7, 1, -1, 14, 2);
    ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(1), 1, c.savedRows, c.savedMin, c.savedMax)}}));
    ASSERT_FALSE(r.Check());
    EXPECT_EQ(r.Loaded(7)->Snapshot().RowCount, c.want);
  }
}

TEST(CheckBase, BlobValuesCountOncePerValue) {
  RawBase r;  // 80 bytes per chunk
  // Values at 10 (one chunk), 20 (two chunks), 30 (one), then the empty end.
  r.Chunk(1, 6, -1, 2, 10, 50, 1, 2);
  r.Chunk(2, 6, 1, 3, 20, 100, 1, 4);
  r.Chunk(3, 6, 2, 4, 20, 100, 2, 2);
  r.Chunk(4, 6, 3, 5, 30, 50, 1, 5);
  r.EmptyBlob(5, 6, 4);
  // Saved after the value at 10: its index ends on that value and counts
  // the empty block after it, which the value at 20 took since.
  ASSERT_FALSE(r.Index({{6, IndexOf(r.Off(1), r.Off(1), 2, 1, 10, 10)}}));
  ASSERT_FALSE(r.Check());

  const BlockIndexFields f = r.Loaded(6)->Snapshot();
  // The value the index knew counts once; the two new values add one each,
  // not their packed Offset.
  EXPECT_EQ(f.RowCount, 1 + 2);
  EXPECT_EQ(f.Max, 30);
  EXPECT_EQ(f.E, r.Off(5));
  EXPECT_EQ(f.Count, 5);
}

TEST(CheckBase, HeadFreedByRetentionMovesTheFirstBlock) {
  RawBase r;
  r.Freed(1);
  r.Rows(2, 7, -1, 3, 20, 4);
  r.Rows(3, 7, 2, 4, 30, 4);
  r.Rows(4, 7, 3, -1, 40, 4);
  BlockIndexFields idx = IndexOf(r.Off(1), r.Off(4), 4, 16, 10, 43);
  idx.subIndex = {BlockSubIndexT{2, r.Off(1), r.Off(2), 10, 23}, BlockSubIndexT{2, r.Off(3), r.Off(4), 30, 43}};
  ASSERT_FALSE(r.Index({{7, idx}}));
  ASSERT_FALSE(r.Check());

  const BlockIndexFields f = r.Loaded(7)->Snapshot();
  EXPECT_EQ(f.S, r.Off(2));
  EXPECT_EQ(f.Min, 20);
  EXPECT_EQ(f.Count, 3);
  ASSERT_EQ(f.subIndex.size(), 2u);
  EXPECT_EQ(f.subIndex[0], (BlockSubIndexT{1, r.Off(2), r.Off(2), 20, 23}));
}

TEST(CheckBase, OnlySubIndexIsKeptAndItsHeadFoundBehindAnEmptyWriteBlock) {
  RawBase r;
  r.Freed(1);
  r.Rows(2, 7, -1, 3, 20, 4);
  r.Rows(3, 7, 2, 4, 30, 4);
  r.files.Block(4, RawHeader{r.Off(3), -1, kMaxTime, kMinTime, 0, 7, 0, ClassRows});  // empty write block
  ASSERT_FALSE(r.Index({{7, IndexOf(r.Off(1), r.Off(4), 4, 12, 10, 33)}}));
  ASSERT_FALSE(r.Check());

  const BlockIndexFields f = r.Loaded(7)->Snapshot();
  EXPECT_EQ(f.S, r.Off(2));
  ASSERT_EQ(f.subIndex.size(), 1u);
  EXPECT_EQ(f.subIndex[0].S, r.Off(2));
  EXPECT_EQ(f.subIndex[0].Count, 3);
  EXPECT_EQ(f.Count, 3);
}

TEST(CheckBase, SystemSeriesHeadReachesTheInfoBlock) {
  RawBase r;
  r.Freed(1);
  r.Chunk(2, SeriesInfoId, -1, 3, 5, 20, 1, 3);
  r.EmptyBlob(3, SeriesInfoId, 2);
  r.files.Info(0, 3, r.Off(1));
  BlockIndexFields idx = IndexOf(r.Off(1), r.Off(3), 3, 2, 4, 5);
  ASSERT_FALSE(r.Index({{SeriesInfoId, idx}}));
  ASSERT_FALSE(r.Check());
  EXPECT_EQ(r.Loaded(SeriesInfoId)->GetS(), r.Off(2));
  EXPECT_EQ(r.files.Word(56), r.Off(2));
}

// A kill in the middle of a block's append leaves the block file cut inside
// its last block: the quick check and the repair drop the cut block and keep
// every whole one.
TEST(CheckBase, CheckAndRepairAcceptACutLastBlock) {
  for (bool full : {false, true}) {
  for (const char* fsType : {"fs", "fs_mp"}) {
    for (int64_t kept : {int64_t{0}, int64_t{30}, int64_t{60}}) {
      SCOPED_TRACE(std::string(full ? "repair " : "check ") + fsType + " keeping " + std::to_string(kept) + " bytes");
      EngineFixture f(4, fsType);
      ASSERT_FALSE(f.Open());
      for (int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
      ASSERT_FALSE(f.Close());
      ASSERT_FALSE(f.Open());
      for (int64_t t = 6; t <= 9; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
      CrashImage crash(f);
      const std::string file = crash.dir.path() + (std::string(fsType) == "fs" ? "b.db" : "b.p0");
      const auto size = static_cast<int64_t>(std::filesystem::file_size(file));
      // The last block is the write block the roll-over to row 9 appended.
      const int64_t torn = size - f.BlockSize();
      std::filesystem::resize_file(file, static_cast<uintmax_t>(torn + kept));
      ::testing::internal::CaptureStdout();
      Error e = full ? RepairBase(*crash.rec, crash.seen.Options()) : crash.Check();
      const std::string log = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(e) << e.Text();
      if (!full) {
        // A cut is a repair the check counts and names.
        ASSERT_EQ(crash.seen.got.size(), 1u);
        EXPECT_EQ(crash.seen.got[0].errors, kept > 0 ? 1 : 0);
        EXPECT_EQ(crash.seen.got[0].repairs, kept > 0 ? 1 : 0);
        const std::string warning = "block file " + CleanPath(crash.dir.path()) + "/" +
                                    std::filesystem::path(file).filename().string() + " cut by " +
                                    std::to_string(kept) + " bytes of a torn last block at " + std::to_string(torn);
        EXPECT_EQ(log.find("WARNING") != std::string::npos && log.find(warning) != std::string::npos, kept > 0)
            << log;
      }
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(file)) % f.BlockSize(), 0);
      EXPECT_EQ(OpenedTimes(*crash.rec, 1), testing::Span(1, 8));
      ASSERT_FALSE(Quillbase::Open(*crash.rec, "test"));
      ASSERT_TRUE(QuillbaseOf(*crash.rec)->Add(1, 10, V(10), {}).ok());
      EXPECT_EQ(Times(ChainRows(*QuillbaseOf(*crash.rec), 1)), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
      ASSERT_FALSE(QuillbaseOf(*crash.rec)->Close());
      crash.rec->ClearDb();
    }
  }
  }
}

// --- refusals -------------------------------------------------------------------

TEST(CheckBase, RefusedWhileARunHoldsTheBase) {
  RawBase r;
  HealthyChain(r);
  r.record->SetStatus(BASE_BUSY, NO_ONE);
  EXPECT_TRUE(r.Check().Is(errs::BaseIdBusy));
  EXPECT_TRUE(r.record->IsStatus(BASE_BUSY));
  r.record->ClearStatus(BASE_BUSY, NO_ONE);

  // Another run of the same name and stem: no event, bit 3 cleared again.
  const std::string key = "b" + r.Stem();
  ASSERT_TRUE(RepairState().Enter(key));
  const Error e = r.Check();
  RepairState().Leave(key);
  EXPECT_TRUE(e.Is(ErrRepairStarted));
  EXPECT_EQ(e.Text(), "repair already started");
  EXPECT_TRUE(r.events.got.empty());
  EXPECT_FALSE(r.record->IsStatus(BASE_BUSY));
  EXPECT_FALSE(RepairState().Running(key));
}

// 200 rows per block: 1000 full blocks, three splits in the first
// sub-index's run, a deletion of every block of that run but the first and
// of the rest but the write block, a row cut from the first block and a
// new oldest row into its room. Reads by direction from a time inside the
// first block find its rows, and the sub-indexes cover the chain, in the
// engine as written, after an orderly stop and restart and after a full
// repair.
TEST(RepairBase, ReadsFromATimeFindTheFirstBlockAfterADeletionAcrossRunsAndANewOldestRow) {
  EngineFixture f(200);
  ASSERT_FALSE(f.Open());
  constexpr int64_t id = 1;
  auto add = [&](int64_t t) {
    Result<RowBlockPtr> w = f.Q().Add(id, t, V(t), {});
    ASSERT_TRUE(w.ok()) << t << ": " << w.error().Text();
  };
  for (int64_t k = 1; k <= 200'000; ++k) ASSERT_NO_FATAL_FAILURE(add(10 * k));
  for (int64_t t : {2015, 4015, 6015}) ASSERT_NO_FATAL_FAILURE(add(t));
  ASSERT_EQ(f.Q().DelRows(id, 2010, 2'000'000).count, 199'800 + 3);
  ASSERT_NO_FATAL_FAILURE(add(2'001'000));
  ASSERT_EQ(f.Q().DelRows(id, 20, 20).count, 1);
  ASSERT_NO_FATAL_FAILURE(add(1));
  std::vector<int64_t> want{1, 10};
  for (int64_t t = 30; t <= 2000; t += 10) want.push_back(t);
  want.push_back(2'001'000);
  const Decoder conv = ConvertT().GetConverter(karo::LINT);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(testing::SubIndexDrift(Inside::GetBlockList(f.Q()), id), "");
    EXPECT_EQ(Times(ChainRows(f.Q(), id)), want);
    for (uint8_t dir : {toMax, toMin}) {
      RecWitchCP r;
      Error e = GetRangeDirection(f.Q(), id, {.min = 500, .max = 1500, .direction = dir, .conv = conv}, {}, r);
      ASSERT_FALSE(e) << e.Text();
      std::vector<int64_t> got;
      if (r.Recs)
        for (const RecT& x : *r.Recs) got.push_back(x.Time);
      std::vector<int64_t> inside;
      std::copy_if(want.begin(), want.end(), std::back_inserter(inside), [](int64_t t) { return t >= 500 && t <= 1500; });
      EXPECT_EQ(got, inside) << "direction " << int{dir};
    }
  };
  ASSERT_EQ(want.size(), 201u);
  ASSERT_NO_FATAL_FAILURE(check("as written"));
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Open());
  ASSERT_NO_FATAL_FAILURE(check("after a restart"));
  ASSERT_FALSE(f.Close());
  RepairEvents seen;
  ASSERT_FALSE(RepairBase(*f.base, seen.Options()));
  ASSERT_FALSE(f.Open());
  ASSERT_NO_FATAL_FAILURE(check("after a full repair"));
}

TEST(RepairBase, NeverRunsOverAnOpenBase) {
  EngineFixture f;
  ASSERT_FALSE(f.Open());
  ASSERT_TRUE(f.Q().Add(1, 1, V(1), {}).ok());
  RepairEvents seen;
  const std::string db = Bytes(f.Stem() + ".db");
  EXPECT_TRUE(RepairBase(*f.base, seen.Options()).Is(errs::BaseInUsed));
  EXPECT_TRUE(seen.got.empty());
  EXPECT_EQ(Bytes(f.Stem() + ".db"), db);
  EXPECT_TRUE(Exists(f.Stem() + ".lock"));
  EXPECT_FALSE(f.Q().IsClose());
}

// A repair is handed the registry holding its base: the idle hold an HTTP
// query left gives way to it at once, instead of the repair being refused
// for an open base, and its events go to the registry's hub, the record's,
// when none is given. Either way of starting it, in the caller's thread or
// as a task.
class RepairInRegistry : public testing::BasesTestBase {};

TEST_F(RepairInRegistry, TheIdleHoldGivesWayAndTheEventsGoToTheRecordsHub) {
  KeepEvents();
  for (bool task : {false, true}) {
    const std::string name = task ? "t" : "c";
    MakeBase(name);
    ASSERT_FALSE(reg_->Leases().Acquire(name, "http"));
    reg_->Leases().Release(name);
    ASSERT_TRUE(reg_->Leases().Holds(name));
    RepairOptions opt;
    opt.registry = reg_.get();
    if (task) {
      ASSERT_FALSE(StartRepairTask(Base(name), opt));
      WaitRepairTasks();
    } else {
      ASSERT_FALSE(RepairBase(*Base(name), opt));
    }
    EXPECT_FALSE(reg_->Leases().Holds(name)) << name;
    EXPECT_EQ(Base(name)->GetStatus(), 0) << name;
    const std::vector<std::string> got = Events();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& e) {
      return e.find(R"("type":15)") != std::string::npos && e.find(R"("state":-1)") != std::string::npos;
    })) << name;
  }
}

TEST(RepairBase, MissingFolderOrFailingFileLeaveTheBusyBitClear) {
  RawBase r;
  HealthyChain(r);
  r.record->Edit([](BasePropsT& p) { p.Path += "gone/"; });
  EXPECT_TRUE(r.Repair().Is(errs::BaseInvalidPath));
  EXPECT_TRUE(r.events.got.empty());
  EXPECT_EQ(r.record->GetStatus(), 0);

  RawBase s;
  HealthyChain(s);
  RepairOptions o;
  o.openFs = [](BaseInterface&) -> Result<std::shared_ptr<FS>> { return Error::Errno(EACCES, "open"); };
  EXPECT_EQ(s.Repair(o).ErrnoValue(), EACCES);
  EXPECT_TRUE(s.events.got.empty());
  EXPECT_FALSE(s.record->IsStatus(BASE_BUSY));
}

// --- block counts ------------------------------------------------------------------

// Each index of ".bmi" at stem whose Count, or the sum of its sub-indexes'
// counts, is not the number of blocks its chain holds (walked from its
// first block); "" when all agree.
std::string CountDrift(const std::string& stem, int64_t bs) {
  const std::string db = testing::FileBytes(stem + ".db");
  MapIndexBlockT m;
  if (Error e = m.Open(stem)) return e.Text();
  std::string out;
  for (const BlockIndexPtr& idx : m.GetAll(true)) {
    int64_t n = 0;
    for (int64_t off = idx->GetS(); off > 0 && off + bs <= static_cast<int64_t>(db.size()) && n < 100000; ++n)
      off = DecodeHeader(reinterpret_cast<const uint8_t*>(db.data()) + off, off).NextBlock;
    int64_t sub = 0;
    for (const BlockSubIndexT& s : idx->Snapshot().subIndex) sub += s.Count;
    if (n != idx->GetCount() || sub != n)
      out += "series " + std::to_string(idx->Id()) + ": Count " + std::to_string(idx->GetCount()) + ", sub-indexes " +
             std::to_string(sub) + ", chain " + std::to_string(n) + "\n";
  }
  return out;
}

// A kill after rows, roll-overs and series creations (blob values of the
// series table) since the last save; every block counts once after the
// check, an empty write block too, also once the engine has used the base.
TEST(CheckBase, BlockCountsAreExactAfterAKill) {
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE("rows and series after the save: " + std::to_string(variant));
    EngineFixture f(4);
    ASSERT_FALSE(f.Open());
    for (int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
    ASSERT_FALSE(f.Close());
    EXPECT_EQ(CountDrift(f.Stem(), f.BlockSize()), "") << "after a close";
    ASSERT_FALSE(f.Open());
    for (int64_t t = 7; t <= 7 + variant * 3; ++t) ASSERT_TRUE(f.Q().Add(1, t, V(t), {}).ok());
    for (int64_t id = 2; id < 2 + variant; ++id) ASSERT_TRUE(f.Q().Add(id, 1, V(1), {}).ok());
    CrashImage crash(f);
    ASSERT_FALSE(crash.Check());
    const std::string stem = CleanPath(crash.dir.path()) + "/b";
    EXPECT_EQ(CountDrift(stem, f.BlockSize()), "") << "after the check";
    ASSERT_FALSE(Quillbase::Open(*crash.rec, "test"));
    ASSERT_FALSE(QuillbaseOf(*crash.rec)->Close());
    crash.rec->ClearDb();
    EXPECT_EQ(CountDrift(stem, f.BlockSize()), "") << "after the check and a close";
  }
}

}  // namespace
}  // namespace vel::engine
