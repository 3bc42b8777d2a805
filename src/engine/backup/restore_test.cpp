// Restore runs: a backup read back into another base, progress and
// commands, damaged and unfit files (which leave the base as it was), and
// rows restored among rows the series already holds.

#include "engine/backup/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/duration.h"
#include "common/errors.h"
#include "engine/backup/backup_file.h"
#include "engine/base/quillbase.h"
#include "engine/testing/backup_testing.h"
#include "engine/testing/quillbase_reads_testing.h"

namespace vel::engine {
namespace {

using Inside = testing::QuillbaseInside;

using testing::Channel;
using testing::ChainRows;
using testing::Def;
using testing::FileBytes;
using testing::kGood;
using testing::kSec;
using testing::Messages;
using Base = testing::BackupBase;

using Strings = std::vector<std::string>;

// The default folder is the one the base itself lives in. The tests put "in.bin" there, and the
// base's own files can be named as bad input.
RestoreParams Params(const Base& b, std::string name = "in.bin") {
  RestoreParams p;
  p.taskId = 9;
  p.folder = b.f.Folder();
  p.fileName = std::move(name);
  return p;
}

// Every row (blob value) of a series as time, value and quality.
std::vector<RecT> AllRows(Quillbase& q, int64_t id) {
  std::vector<RecT> out;
  RecWitchCP page;
  EXPECT_FALSE(GetRange(q, id, {}, Deadline(), page));
  // Recs may be null, which counts as no rows.
  if (page.Recs) out.assign(page.Recs->begin(), page.Recs->end());
  return out;
}

bool SameRows(const std::vector<RecT>& a, const std::vector<RecT>& b) {
  if (a.size() != b.size()) return false;
  // The sizes are equal from here on, so one index serves both lists.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Time != b[i].Time || !(a[i].Value == b[i].Value) || a[i].Q != b[i].Q) return false;
  }
  return true;
}

TEST(Restore, BringsBackEveryRowAndTheMissingSeries) {
  // The source base covers three kinds of section: fixed rows, blobs, and a series without rows.
  Base from(200);
  SeriesT flow = Def(1, "flow", karo::LREAL);
  flow.Comment = "m3/h";
  flow.Looping.Lt = "2h";
  from.Make(flow);
  from.Make(Def(2, "note", karo::STRING));
  from.Make(Def(3, "idle", karo::LINT));
  for (int64_t k = 1; k <= 700; ++k) {
    // The last quality byte wraps at 256, so row 700 carries 188. Quality bytes that were dropped
    // or attached to the wrong row would show in the comparison.
    ASSERT_TRUE(from.q->Add(1, k * kSec, Value::F64(k * 0.5), Quality{0, 0, 1, uint8_t(k)}).ok());
  }
  // Longer than the restore's read-ahead buffer.
  ASSERT_TRUE(from.q->Add(2, 5 * kSec, Value::Str(std::string(1'200'000, 'x')), kGood).ok());
  ASSERT_TRUE(from.q->Add(2, 6 * kSec, Value::Str("short"), {}).ok());
  Channel bc;
  ASSERT_EQ(Backup(from.q, from.Params(from.List({1, 2, 3})), bc.cmds, bc.out, bc.opt), RunDone);

  Base to(200);
  // The base's series 1 is LINT while the file's is LREAL. Both are of the rows class, which is
  // what the restore compares, so the rows are accepted and their 8 value bytes go in unchanged.
  SeriesT mine = Def(1, "mine", karo::LINT);
  to.Make(mine);
  // These rows lie after the file's 1 to 700 s, so the restore must insert its rows in front of
  // them.
  to.Rows(1, 1000, 1001);
  Channel c;
  RestoreParams p = Params(to);
  p.folder = from.f.Folder() + "bk";
  p.fileName = "out.bin";
  EXPECT_EQ(Restore(to.q, p, c.cmds, c.out, c.opt), RunDone);
  const Strings ev = c.log.Take();
  ASSERT_FALSE(ev.empty());
  // The ticks between depend on the file's size and the read progress, so the test fixes just the
  // first and last event.
  EXPECT_EQ(ev.front(), "Start");
  EXPECT_EQ(ev.back(), "End");
  // A restore sends its state alone; the "result" message belongs to backups.
  EXPECT_EQ(Messages(c.out), Strings{"state 4"});

  // A series the base has keeps its own definition; the others come as the
  // file defines them.
  EXPECT_EQ(Inside::Series(*to.q).Load(1)->Name, "mine");
  for (int64_t id : {2, 3}) {
    SeriesT want = *Inside::Series(*from.q).Load(id);
    SeriesT got = *Inside::Series(*to.q).Load(id);
    EXPECT_EQ(got, want) << id;
    // Series 3 has no rows in the file and must still have its storage started.
    EXPECT_NE(Inside::GetBlockIndex(*to.q, id), nullptr) << id;
  }
  std::vector<RecT> rows1 = AllRows(*to.q, 1);
  // 700 restored rows and the base's own 2.
  ASSERT_EQ(rows1.size(), 702u);
  // Rows come in time order, so this drops the base's own two and leaves what came from the file.
  rows1.resize(700);
  EXPECT_TRUE(SameRows(rows1, AllRows(*from.q, 1)));
  EXPECT_TRUE(SameRows(AllRows(*to.q, 2), AllRows(*from.q, 2)));
}

TEST(Restore, TicksEveryThousandRowsAndAfterEachSeries) {
  Base b;
  FileBytes f;
  // The data length is 2500 rows of 20 bytes; the check pass refuses the file if the rows do not
  // fill it exactly.
  f.I64(1).Head("a", "", ClassRows, karo::LINT, 5, 0, "", 0, 0, 2500 * 20);
  for (int64_t k = 0; k < 2500; ++k) f.Row(k, k);
  f.Head("b", "", ClassRows, karo::LINT, 6, 0, "", 0, 0, 0);
  testing::WriteFile(b.f.Folder() + "in.bin", f.s);

  Channel c;
  EXPECT_EQ(Restore(b.q, Params(b), c.cmds, c.out, c.opt), RunDone);
  // The five ticks come at row counts 0, 1000 and 2000, then one after each of the two sections.
  // The section without rows never enters the row loop and gives just its closing tick.
  EXPECT_EQ(c.log.Take(), (Strings{"Start", "Tick 0", "Tick 0", "Tick 0", "Tick 0", "Tick 0", "End"}));
  EXPECT_EQ(Inside::GetBlockIndex(*b.q, 5)->GetRowCount(), 2500);
  EXPECT_NE(Inside::GetBlockIndex(*b.q, 6), nullptr);
}

TEST(Restore, CommandsAndRefusedFiles) {
  // The cases share one base. The "Stop" run has already made series 5, because a section's
  // definition is applied before the first poll, so the next run finds the series and adds its
  // rows to it.
  Base b;
  const FileBytes file =
      FileBytes().I64(1).Head("a", "", ClassRows, karo::LINT, 5, 0, "", 0, 0, 40).Row(1, 1).Row(2, 2);
  testing::WriteFile(b.f.Folder() + "in.bin", file.s);
  // An empty folder stands for the base's own. After "Pause" and "Start" the first row is read in
  // the same pass that obeys "Start", so the row count leaves 0 and "Tick 0" is not repeated; the
  // second one is the tick after the section.
  struct Case {
    std::string folder, name;
    Strings cmds, events, messages;
  } cases[] = {
      {"", "in.bin", {"Stop"}, {"Start", "Tick 0", "Tick 0", "Stop"}, {"state 0"}},
      {"", "in.bin", {"Pause", "Start"}, {"Start", "Tick 0", "Pause", "Start", "Tick 0", "End"}, {"state 4"}},
      {"", "none.bin", {}, {"Start", "Error file not exist", "End"}, {"state 3"}},
      {"", "b.bmi", {}, {"Start", "Error #15027 invalid backup name", "End"}, {"state 3"}},
      {"", "../in.bin", {}, {"Start", "Error #15027 invalid backup name", "End"}, {"state 3"}},
      {"/etc", "passwd", {}, {"Start", "Error #15028 invalid backup path", "End"}, {"state 3"}},
  };
  for (const Case& k : cases) {
    Channel c;
    // The commands wait in the queue before the run, so the first is read before any row is
    // written.
    for (const std::string& s : k.cmds) ASSERT_TRUE(c.cmds.Push(s));
    RestoreParams p = Params(b, k.name);
    if (!k.folder.empty()) p.folder = k.folder;
    Restore(b.q, p, c.cmds, c.out, c.opt);
    EXPECT_EQ(c.log.Take(), k.events) << k.name;
    EXPECT_EQ(Messages(c.out), k.messages) << k.name;
  }
}

// Every damaged or unfit file fails with its error before anything of the
// base changes, even when sound sections come before the fault.
TEST(Restore, DamagedFileGivesItsErrorAndLeavesTheBaseUnchanged) {
  Base b;
  b.Make(Def(1, "flow", karo::LINT));
  b.Rows(1, 1, 5);
  // The rows are taken once, and the base serves all cases in turn, so a change left by one bad
  // file would also fail the cases after it.
  const std::vector<RowT> before = ChainRows(*b.q, 1);

  // A restore that wrote while it was still checking would create series 10 from this section
  // before it reached the fault.
  const FileBytes good =
      FileBytes().I64(1).Head("new", "", ClassRows, karo::LINT, 10, 0, "", 1, 2, 40).Row(1, 1).Row(2, 2);
  auto after = [&](FileBytes f) { return good.s + f.s; };
  // The expected text comes from the parser itself, so the test does not depend on its wording.
  const std::string ltError = ParseDuration("abc").error().Text();
  // The faults fall into groups. Cut files give "EOF". Lengths that do not fit are refused: a blob
  // section of 20 bytes leaves 20 - 16 = 4 for the value, so a length of 5 is too long, and 30
  // bytes are no whole number of 20-byte rows. Type conflicts arise against the base (id 1),
  // against the earlier section (id 10) and between a section's own type and class (id 16).
  struct Case {
    std::string file, error;
  } cases[] = {
      {"", "EOF"},
      {FileBytes().I64(2).s, "invalid file format"},
      {good.s.substr(0, good.s.size() - 7), "EOF"},
      {after(FileBytes().U32(5).U8('a').U8('b')), "EOF"},
      {after(FileBytes().Head("cut", "", ClassRows, karo::LINT, 11, 0, "", 0, 0, 40).Row(1, 1)), "EOF"},
      {after(FileBytes().U32(0x80000001u)), "invalid backup file format"},
      {after(FileBytes().Head("s", "", ClassBlob, karo::STRING, 12, 0, "", 0, 0, 20).I64(1).U32(5).U32(0).U32(0)),
       "invalid backup file format"},
      {after(FileBytes().Head("odd", "", ClassRows, karo::LINT, 13, 0, "", 0, 0, 30).Row(1, 1).I64(0).U8(0).U8(0)),
       "invalid backup file format"},
      {after(FileBytes().Head("t", "", ClassRows, 40, 14, 0, "", 0, 0, 20).Row(1, 1)), "invalid backup file format"},
      {after(FileBytes().Head("c", "", 2, karo::LINT, 15, 0, "", 0, 0, 0)), "invalid backup file format"},
      {after(FileBytes().Head("flow", "", ClassBlob, karo::STRING, 1, 0, "", 0, 0, 0)), "series type conflict"},
      {after(FileBytes().Head("x", "", ClassBlob, karo::LINT, 16, 0, "", 0, 0, 0)), "series type conflict"},
      {after(FileBytes().Head("x", "", ClassBlob, karo::STRING, 10, 0, "", 0, 0, 0)), "series type conflict"},
      {after(FileBytes().Head("lt", "", ClassRows, karo::LTIME, 17, 0, "", 0, 0, 0)),
       errs::IncorrectNewSeriesType.Text()},
      {after(FileBytes().Head("r", "", ClassRows, karo::LINT, UserInfoId, 0, "", 0, 0, 0)), "#16014 invalid series id"},
      {after(FileBytes().Head("l", "", ClassRows, karo::LINT, 18, 2, "abc", 0, 0, 0)), ltError},
  };
  for (const Case& k : cases) {
    testing::WriteFile(b.f.Folder() + "in.bin", k.file);
    Channel c;
    EXPECT_EQ(Restore(b.q, Params(b), c.cmds, c.out, c.opt), RunFailed);
    EXPECT_EQ(c.log.Take(), (Strings{"Start", "Error " + k.error, "End"})) << k.error;
    EXPECT_EQ(Messages(c.out), Strings{"state 3"});
    // The one series is the one made above; neither the sound section nor the faulty one has added
    // another.
    EXPECT_EQ(Inside::Series(*b.q).Len(), 1);
    EXPECT_EQ(Inside::GetBlockIndex(*b.q, 10), nullptr);
    EXPECT_EQ(ChainRows(*b.q, 1), before);
  }

  // A comment that cannot be read also goes out in the error form.
  testing::WriteFile(b.f.Folder() + "in.bin", FileBytes().I64(1).Text("n").U32(9).Text("ab").s);
  Channel c;
  Restore(b.q, Params(b), c.cmds, c.out, c.opt);
  // The lower-case "error" event comes first and is an addition: the usual "Error" and "End" still
  // follow.
  EXPECT_EQ(c.log.Take(), (Strings{"Start", "error -1 EOF", "Error EOF", "End"}));
}

// A file that would add more series than the base's size limit has blocks
// for is refused before anything is made; series the base has, and a
// series named by several sections, count nothing.
TEST(Restore, FileOfMoreSeriesThanTheBaseCanTakeIsRefused) {
  Base b(200);
  b.Make(Def(1, "flow", karo::LINT));
  constexpr int64_t kBlocks = 40;
  // The limit is in bytes, so it is set as a whole number of blocks.
  b.q->SetSizeLimit(kBlocks * b.q->GetBlockSize());
  // The base keeps 3 blocks and a series takes 2: 37 / 2 = 18 series, less the one that exists,
  // leaves 17. With these the base needs 3 + 2 * 18 = 39 of its 40 blocks.
  const int64_t room = (kBlocks - 3) / 2 - 1;
  auto file = [](int64_t newSeries) {
    FileBytes f;
    f.I64(1);
    // Each new series adds three sections, so 18 of them make 54 sections. A check that counted
    // sections instead of distinct new ids would also refuse the file that fits.
    for (int64_t i = 0; i < newSeries; ++i) {
      f.Head("s", "", ClassRows, karo::LINT, 100 + i, 0, "", 0, 0, 0);
      f.Head("again", "", ClassRows, karo::LINT, 100 + i, 0, "", 0, 0, 0);
      f.Head("flow", "", ClassRows, karo::LINT, 1, 0, "", 0, 0, 0);
    }
    return f.s;
  };
  // One series more than fits, 18 against a room of 17, tests the limit at its exact edge.
  testing::WriteFile(b.f.Folder() + "in.bin", file(room + 1));
  Channel c;
  EXPECT_EQ(Restore(b.q, Params(b), c.cmds, c.out, c.opt), RunFailed);
  EXPECT_EQ(c.log.Take(), (Strings{"Start", "Error backup file holds more series than the base can take", "End"}));
  EXPECT_EQ(Inside::Series(*b.q).Len(), 1);

  // The same base is used again: had the refused run made even one series, this file would no
  // longer fit.
  testing::WriteFile(b.f.Folder() + "in.bin", file(room));
  Channel fits;
  EXPECT_EQ(Restore(b.q, Params(b), fits.cmds, fits.out, fits.opt), RunDone);
  EXPECT_EQ(Inside::Series(*b.q).Len(), 1 + room);
}

// Restored rows among the rows a series holds go where their times say,
// however full the blocks around them are.
TEST(Restore, RowsAmongExistingRowsKeepTheChainSound) {
  Base b;
  b.Make(Def(1, "flow", karo::LINT));
  // Even times leave a gap before each row, and the file's odd times fill those gaps one by one.
  for (int64_t k = 2; k <= 60; k += 2) ASSERT_TRUE(b.q->Add(1, k, testing::V(k), {}).ok());
  FileBytes f;
  // 30 rows of 20 bytes; no time equals an existing one, so nothing is replaced and the count must
  // double to 60.
  f.I64(1).Head("flow", "", ClassRows, karo::LINT, 1, 0, "", 1, 59, 30 * 20);
  for (int64_t k = 1; k <= 59; k += 2) f.Row(k, k, kGood);
  testing::WriteFile(b.f.Folder() + "in.bin", f.s);

  Channel c;
  ASSERT_EQ(Restore(b.q, Params(b), c.cmds, c.out, c.opt), RunDone);
  const std::vector<RowT> rows = ChainRows(*b.q, 1);
  ASSERT_EQ(rows.size(), 60u);
  // Time and value are both k, so a row stored in the right place with another row's value is
  // caught too.
  for (int64_t k = 1; k <= 60; ++k) {
    EXPECT_EQ(rows[k - 1].Time, k);
    EXPECT_EQ(testing::RowInt(rows[k - 1]), k);
  }
  // The index keeps a row count of its own, which must agree with the rows found by walking the
  // chain.
  EXPECT_EQ(Inside::GetBlockIndex(*b.q, 1)->GetRowCount(), 60);
}

}  // namespace
}  // namespace vel::engine
