// Backup runs over a real base: the file byte for byte, time ranges per
// series, incremental runs through ".sbt", commands, and the paths a run
// refuses.

#include "engine/backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/backup/backup_file.h"
#include "engine/base/quillbase.h"
#include "engine/testing/backup_testing.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine {
namespace {

using testing::Channel;
using testing::Def;
using testing::FileBytes;
using testing::kGood;
using testing::kSec;
using testing::Messages;
using testing::V;
using Base = testing::BackupBase;

// Sections of a backup file as (id, first, last, record times).
struct Section {
  // first and last come from the section's head, times from the records after it, so a test can
  // hold one against the other. The times stay in the series' own unit.
  int64_t id, first, last;
  std::vector<int64_t> times;
  bool operator==(const Section&) const = default;
};
// Walks the file with the reader the restore uses, but works out record sizes by itself. The
// 4096-byte buffer is smaller than some of the files read here, so records also cross its refills.
std::vector<Section> Sections(const std::string& path) {
  std::vector<Section> out;
  SideFd fd(::open(path.c_str(), O_RDONLY));
  BackupReader r;
  EXPECT_FALSE(r.Open(fd.get(), 4096));
  EXPECT_EQ(*r.getInt64(), backupVersion);
  while (r.Left() > 0) {
    SectionHead h;
    bool cf;
    // After a bad head the start of the next section is unknown, so the walk ends here and returns
    // what it has.
    if (r.ReadSectionHead(h, cf)) {
      ADD_FAILURE() << "bad head";
      break;
    }
    Section s{h.Id, h.First, h.Last, {}};
    for (int64_t left = h.DataLen; left > 0;) {
      const int64_t t = *r.getInt64();
      s.times.push_back(t);
      // A blob record carries its value's length; a fixed one has an 8-byte value and no length
      // field.
      const int64_t n = h.Class == ClassBlob ? static_cast<int64_t>(*r.getLength()) : 8;
      // The 4 bytes after the value are the quality.
      EXPECT_FALSE(r.Skip(n + 4));
      // A fixed record takes 8 + 8 + 4 = 20 bytes and a blob record 8 + 4 + n + 4, so "xyz" takes
      // 19. A wrong size here would make the loop read the next head as a record.
      left -= (h.Class == ClassBlob ? 16 : 12) + n;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<int64_t> Secs(std::initializer_list<int64_t> s) {
  std::vector<int64_t> out;
  for (int64_t v : s) out.push_back(v * kSec);
  return out;
}

// Three of the five series have nothing to write, each for a different reason, and must still get
// a section, so that a restore can make them.
TEST(Backup, FileHoldsEverySectionByteForByte) {
  Base b;
  SeriesT flow = Def(1, "flow", karo::LINT);
  flow.Comment = "m3/h";
  flow.Looping.Lt = "2h";
  b.Make(flow);
  b.Make(Def(2, "note", karo::STRING));
  b.Make(Def(3, "idle", karo::LREAL));  // no block index
  b.Make(Def(4, "made", karo::LREAL));  // an index without rows
  b.Make(Def(5, "gone", karo::LINT));   // every row deleted
  b.Rows(5, 1, 9);
  ASSERT_EQ(b.q->DelRows(5, kMinTime, kMaxTime).count, 9);
  {
    // The inner scope ends the lock before the rows are added below.
    auto lk = testing::QuillbaseInside::Lock(*b.q);
    ASSERT_TRUE(testing::QuillbaseInside::GetBlockList(*b.q).AddNewBlockIndex(4, true).ok());
  }
  // The extra 7 ns must survive in the file, while the reported result is cut to whole
  // milliseconds.
  for (int64_t k = 1; k <= 10; ++k) ASSERT_TRUE(b.q->Add(1, k * kSec + 7, V(k * 10), kGood).ok());
  ASSERT_TRUE(b.q->Add(2, 5 * kSec, Value::Str("xyz"), kGood).ok());
  ASSERT_TRUE(b.q->Add(2, 6 * kSec, Value::Str("hello"), {}).ok());

  Channel c;
  // Folder and name are both templates; with the test's fixed time they become "bk/2026" and
  // "b-March-5-09_05.bin".
  BackupParams p = b.Params(b.List({1, 2, 3, 4, 5}), "%base-%m-%d-%t.bin");
  p.folder = b.f.Folder() + "bk/%y";
  EXPECT_EQ(Backup(b.q, p, c.cmds, c.out, c.opt), RunDone);

  FileBytes want;
  // The leading 1 is the file version, and 200 is the section's data length: 10 rows of 20 bytes.
  want.I64(1).Head("flow", "m3/h", ClassRows, karo::LINT, 1, LoopNone, "2h", kSec + 7, 10 * kSec + 7, 200);
  for (int64_t k = 1; k <= 10; ++k) want.Row(k * kSec + 7, k * 10, kGood);
  // The data length adds up blob records of 16 bytes plus the value: 16 + 3 and 16 + 5.
  want.Head("note", "", ClassBlob, karo::STRING, 2, LoopNone, "", 5 * kSec, 6 * kSec, 19 + 21);
  want.Blob(5 * kSec, "xyz", kGood).Blob(6 * kSec, "hello");
  // A section without rows has 0 for its first time, last time and data length, whether the series
  // has no index, an empty one or one whose rows were deleted.
  want.Head("idle", "", ClassRows, karo::LREAL, 3, LoopNone, "", 0, 0, 0);
  want.Head("made", "", ClassRows, karo::LREAL, 4, LoopNone, "", 0, 0, 0);
  want.Head("gone", "", ClassRows, karo::LINT, 5, LoopNone, "", 0, 0, 0);
  EXPECT_EQ(testing::ReadFile(b.f.Folder() + "bk/2026/b-March-5-09_05.bin"), want.s);

  // Five series give steps of 20 percent; the run closes with "End" and publishes no "Tick 100".
  EXPECT_EQ(c.log.Take(),
            (std::vector<std::string>{"Start", "Tick 0", "Tick 20", "Tick 40", "Tick 60", "Tick 80", "End"}));
  // The latest time written, in ms: 10 s + 7 ns.
  EXPECT_EQ(Messages(c.out), (std::vector<std::string>{"result 10000", "state 4"}));
}

// Given times are ms: ns series compare them times 10^6, others as they are.
TEST(Backup, RangeGivenInMsAppliesPerSeries) {
  // Both series hold rows at seconds 1 to 10, one counted in ns and the other in ms, so the same
  // range must pick the same rows from both.
  Base b;
  b.Make(Def(1, "ns", karo::LINT));
  b.Make(Def(2, "ms", karo::LINT, 1));
  b.Rows(1, 1, 10);
  b.Rows(2, 1, 10, 1000);
  // A start or end of 0 leaves that side open, and both bounds are inclusive: 3000 to 6500 takes
  // rows 3 to 6. With 4 rows a block the blocks are 1-4, 5-8 and 9-10. A start of 9500 falls
  // inside the last block and begins at row 10, whereas 4500 falls between two blocks and begins
  // at row 4.
  struct Case {
    int64_t start, end;
    std::vector<int64_t> ns, ms;
    int64_t result;
  } cases[] = {
      {3000, 6500, Secs({3, 4, 5, 6}), {3000, 4000, 5000, 6000}, 6000},
      {0, 2000, Secs({1, 2}), {1000, 2000}, 2000},
      {9500, 0, Secs({10}), {10000}, 10000},
      // A start between two blocks (4 rows each) points at the earlier
      // block's last row, which is written too.
      {4500, 6500, Secs({4, 5, 6}), {4000, 5000, 6000}, 6000},
  };
  for (const Case& k : cases) {
    Channel c;
    BackupParams p = b.Params(b.List({1, 2}));
    p.start = k.start;
    p.end = k.end;
    EXPECT_EQ(Backup(b.q, p, c.cmds, c.out, c.opt), RunDone);
    const std::vector<Section> s = Sections(b.Out());
    ASSERT_EQ(s.size(), 2u);
    // The head's first and last must be the times of the rows really written, not the bounds asked
    // for.
    EXPECT_EQ(s[0], (Section{1, k.ns.front(), k.ns.back(), k.ns})) << k.start;
    EXPECT_EQ(s[1], (Section{2, k.ms.front(), k.ms.back(), k.ms})) << k.start;
    // The result is in ms even though one series counts in ns: 6 * kSec is reported as 6000.
    EXPECT_EQ(Messages(c.out), (std::vector<std::string>{"result " + std::to_string(k.result), "state 4"}));
  }
}

// Each series resumes from its own last row written, not from the newest
// of the run, and the given start does not override ".sbt".
TEST(Backup, IncrementalRunsResumeEverySeriesWhereItEnded) {
  Base b;
  b.Make(Def(1, "fast", karo::LINT));
  b.Make(Def(2, "lagging", karo::LINT));
  b.Rows(1, 1, 10);
  b.Rows(2, 1, 5);
  const std::string sbt = b.f.Stem() + ".sbt";

  // Runs one incremental backup and returns the latest time it reported, cutting the 7 characters
  // of "result " off the first message. It returns -1 when there were no messages.
  auto run = [&](std::vector<SeriesT> list, int64_t start) {
    Channel c;
    BackupParams p = b.Params(std::move(list));
    p.rangeType = BackupNextRange;
    p.start = start;
    EXPECT_EQ(Backup(b.q, p, c.cmds, c.out, c.opt), RunDone);
    std::vector<std::string> m = Messages(c.out);
    return m.empty() ? int64_t{-1} : std::stoll(m.front().substr(7));
  };

  // There is no ".sbt" yet, so this run writes both series from their first row and creates the
  // file.
  const int64_t last = run(b.List({1, 2}), 0);
  EXPECT_EQ(last, 10000);
  // The file is a plain list of pairs, id then last time written, with the time in the series' own
  // unit: 10 * kSec, not the 10000 of the result.
  EXPECT_EQ(testing::ReadFile(sbt), FileBytes().I64(1).I64(10 * kSec).I64(2).I64(5 * kSec).s);

  b.Rows(1, 11, 11);
  // The new rows at 6 and 7 s lie before the 10 s that the first run reported. Resuming from that
  // one time would lose them.
  b.Rows(2, 6, 7);
  // As a server passes the previous run's latest time.
  run(b.List({2}), last);
  // The resume point is inclusive: row 5, already in the first file, is written again ahead of 6
  // and 7.
  EXPECT_EQ(Sections(b.Out()), (std::vector<Section>{{2, 5 * kSec, 7 * kSec, Secs({5, 6, 7})}}));
  // The pair of the series left out of the run stays.
  EXPECT_EQ(testing::ReadFile(sbt), FileBytes().I64(1).I64(10 * kSec).I64(2).I64(7 * kSec).s);

  run(b.List({1, 2}), 0);
  // Series 1 was left out of the second run and still resumes at 10. Series 2 has nothing new, so
  // its section holds its last row alone.
  EXPECT_EQ(Sections(b.Out()), (std::vector<Section>{{1, 10 * kSec, 11 * kSec, Secs({10, 11})},
                                                     {2, 7 * kSec, 7 * kSec, Secs({7})}}));

  // A series without a pair (made since, or empty at the last run) starts
  // at its first row: the given start never cuts it.
  b.Make(Def(3, "new", karo::LINT));
  // These rows are also older than the start passed below, so applying that start would leave the
  // section empty.
  b.Rows(3, 1, 3);
  b.Make(Def(4, "empty", karo::LINT));
  run(b.List({2, 3, 4}), last);
  EXPECT_EQ(Sections(b.Out()), (std::vector<Section>{{2, 7 * kSec, 7 * kSec, Secs({7})},
                                                     {3, 1 * kSec, 3 * kSec, Secs({1, 2, 3})},
                                                     {4, 0, 0, {}}}));
  // The run above wrote an empty section for series 4 and no pair, so its first rows are taken
  // from the beginning.
  b.Rows(4, 2, 4);
  run(b.List({4}), last);
  EXPECT_EQ(Sections(b.Out()), (std::vector<Section>{{4, 2 * kSec, 4 * kSec, Secs({2, 3, 4})}}));
}

// Rows appended while a series' turn runs are written up to the newest row
// its turn began with, each once, in order.
TEST(Backup, RunsBesideAppendsToTheSameSeries) {
  // The writer appends to the series that is being backed up, so the number of rows in the file
  // differs from run to run. The checks rest on order and completeness, not on an exact count.
  Base b;
  b.Make(Def(1, "flow", karo::LINT));
  b.Rows(1, 1, 400);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The upper bound on k ends the thread even if the backup never returns to set stop.
    for (int64_t k = 401; !stop.load() && k < 1'000'000; ++k) ASSERT_TRUE(b.q->Add(1, k * kSec, V(k), kGood).ok());
  });
  Channel c;
  // The state is kept and asserted only after the join: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  const int64_t state = Backup(b.q, b.Params(b.List({1})), c.cmds, c.out, c.opt);
  stop = true;
  writer.join();
  ASSERT_EQ(state, RunDone);
  const std::vector<Section> s = Sections(b.Out());
  ASSERT_EQ(s.size(), 1u);
  // The 400 rows written before the backup began must be there; how many of the later ones are
  // depends on timing.
  ASSERT_GE(s[0].times.size(), 400u);
  // Index i must hold second i + 1, which rules out gaps, repeats and swapped rows in one
  // comparison.
  for (size_t i = 0; i < s[0].times.size(); ++i) ASSERT_EQ(s[0].times[i], int64_t(i + 1) * kSec) << i;
  // The head stands before its records in the file, yet its last time must match the final record
  // although rows kept arriving.
  EXPECT_EQ(s[0].last, s[0].times.back());
}

TEST(Backup, CommandsPauseResumeAndStop) {
  Base b;
  b.Make(Def(1, "flow", karo::LINT));
  b.Rows(1, 1, 30);
  Channel plain;
  // An uninterrupted run of the same series gives the bytes that the paused run is compared with.
  ASSERT_EQ(Backup(b.q, b.Params(b.List({1}), "plain.bin"), plain.cmds, plain.out, plain.opt), RunDone);

  // "Hello" is no known command and leaves no event, and the run stays paused until "Start". A
  // stopped run sends neither a result nor "End".
  struct Case {
    std::vector<std::string> cmds;
    std::vector<std::string> events, messages;
  } cases[] = {
      {{"Pause", "Hello", "Start"}, {"Start", "Tick 0", "Pause", "Start", "End"}, {"result 30000", "state 4"}},
      {{"Stop"}, {"Start", "Tick 0", "Stop"}, {"state 0"}},
  };
  for (const Case& k : cases) {
    Channel c;
    // The commands are queued before the run starts, so it meets them at its first polls and the
    // order of events is fixed.
    for (const std::string& s : k.cmds) ASSERT_TRUE(c.cmds.Push(s));
    Backup(b.q, b.Params(b.List({1})), c.cmds, c.out, c.opt);
    EXPECT_EQ(c.log.Take(), k.events);
    EXPECT_EQ(Messages(c.out), k.messages);
    // Two messages mean a run that finished; a stopped one has no complete file to compare.
    if (k.messages.size() == 2) {
      EXPECT_EQ(testing::ReadFile(b.Out()), testing::ReadFile(b.Out("plain.bin")));
    }
  }
}

TEST(Backup, RefusesPathsOutsideTheRulesAndFilesOfBases) {
  Base b;
  b.Make(Def(1, "flow", karo::LINT));
  b.Rows(1, 1, 3);
  const std::string dir = b.f.Folder();
  const std::string db = b.f.Stem() + ".db";
  // Both links have harmless names in an allowed folder, so the name check alone cannot refuse
  // them. The symbolic one fails at the open, the hard one by its inode.
  ASSERT_EQ(::symlink(db.c_str(), (dir + "soft.bin").c_str()), 0);
  ASSERT_EQ(::link(db.c_str(), (dir + "hard.bin").c_str()), 0);
  const int64_t dbSize = testing::FileSize(db);

  // The checks must see the expanded text: "%base.db" looks harmless until it becomes "b.db", the
  // base's own block file.
  struct Case {
    std::string folder, name, error;
  } cases[] = {
      {"/%y/../proc", "x", "#15028 invalid backup path"},
      {dir, "../b.db", "#15027 invalid backup name"},
      {dir, "%base.db", "#15027 invalid backup name"},
      {dir, "b.p0", "#15027 invalid backup name"},
      {dir, "hard.bin", "#15027 invalid backup name"},
      {dir, "soft.bin", "open " + dir + "soft.bin: Too many levels of symbolic links"},
  };
  for (const Case& k : cases) {
    Channel c;
    BackupParams p = b.Params(b.List({1}), k.name);
    p.folder = k.folder;
    EXPECT_EQ(Backup(b.q, p, c.cmds, c.out, c.opt), RunFailed);
    EXPECT_EQ(c.log.Take(), (std::vector<std::string>{"Start", "Error " + k.error, "End"})) << k.name;
    EXPECT_EQ(Messages(c.out), (std::vector<std::string>{"state 3"}));
  }
  // One size check after the loop covers the whole table: a refused run that truncated the block
  // file, directly or through a link, would show here.
  EXPECT_EQ(testing::FileSize(db), dbSize);

  Channel c;
  // Without a base the run fails before it publishes "Start", unlike the path errors above.
  EXPECT_EQ(Backup(nullptr, b.Params({}), c.cmds, c.out, c.opt), RunFailed);
  EXPECT_EQ(c.log.Take(), (std::vector<std::string>{"Error #10009 base not opened", "End"}));
}

}  // namespace
}  // namespace vel::engine
