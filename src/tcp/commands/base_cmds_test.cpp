/*
 * Drives the base command handlers over a connection pair against a registry on a scratch folder,
 * comparing raw reply bytes, base properties and the JSON texts of change events. Requests are
 * positional: a handler reads its fields in order, so reaching a later field means sending the
 * earlier ones, if only as empty texts, and a request cut short tests what missing fields do.
 * Events() hands over what has gathered since its last call, so each call also sets the starting
 * point of the next check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/base/base.h"
#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"

namespace vel::tcp {
namespace {

using testing::AdminTest;
using testing::ErrorReply;
using testing::kAck;
using testing::Req;

// Members stand in the order AddBaseRecord writes them, which lets ReadBaseRec fill the struct by
// position.
struct BaseRec {
  std::string name, path, comment;
  int64_t status = 0;
  uint8_t loopType = 0;
  std::string lt, dbSize, fs;
  bool autoAdd = false, autoSave = false;
  std::string saveDuration, saveInterval;
};

// Several reads share a declaration, which is sound because declarators are initialised from left
// to right; as arguments of one function call their order would not be fixed.
std::optional<BaseRec> ReadBaseRec(TideBufT& rd) {
  BaseRec r;
  auto name = rd.GetString(), path = rd.GetString(), comment = rd.GetString();
  auto status = rd.GetInt();
  auto loopType = rd.GetByte();
  auto lt = rd.GetString(), dbSize = rd.GetString(), fs = rd.GetString();
  auto autoAdd = rd.GetBool(), autoSave = rd.GetBool();
  auto dur = rd.GetString(), interval = rd.GetString();
  // Only the last field is tested, which relies on no read succeeding after an earlier one has
  // failed. At the end of a list nothing is left to read, and this return ends the caller's loop.
  if (!interval) return std::nullopt;
  return BaseRec{*name, *path, *comment, *status, *loopType, *lt, *dbSize, *fs, *autoAdd, *autoSave, *dur, *interval};
}

class BaseCmdsTest : public AdminTest {
 protected:
  // Goes through fBaseGetInfo and not the registry, so every check on the result also covers that
  // handler's record layout.
  std::optional<BaseRec> Info(const std::string& name) {
    return ReadOne(Call(fBaseGetInfo, Req().Text(name)), ReadBaseRec);
  }
  // A full update request.
  static Req Update(const std::string& name) { return Req().Text(name); }
};

// The server's default base size (-size) for the length of a test.
class DefaultSize {
 public:
  // The old text is saved in the initialiser, before the body replaces it. The setting outlives
  // the test, and another test expects to find "500gb" there.
  explicit DefaultSize(std::string_view text) : saved_(engine::SizeDB()) { EXPECT_FALSE(engine::SetSizeDB(text)); }
  ~DefaultSize() { (void)engine::SetSizeDB(saved_); }

 private:
  std::string saved_;
};

TEST_F(BaseCmdsTest, CreateWithTheNameAloneTakesTheDefaultsAndAnnouncesThem) {
  // The size is the server's default, not a fixed 500 GB a small disk refuses.
  DefaultSize size("20mb");
  // After the name every read comes back empty: comment and auto-save texts become "", the bools
  // false, the looping type LoopInherit, while path, file system and size go through OrDefault.
  EXPECT_EQ(Call(fBaseCreate, Req().Text("a")), kAck);
  // The event names the file system "fs" and puts the comment before the path, the other way round
  // from the binary record.
  EXPECT_EQ(Events(), std::vector<std::string>{
                          R"({"type":0,"event":{"cmd":"addBase","id":"","p":{"BaseInst":{"name":"a",)"
                          R"("comment":"","path":")" +
                          dbPath_ +
                          R"(","looping":{"type":0,"lt":""},"db_size":"20mb","fs":"fs_mp",)"
                          R"("auto_add_series":false,"auto_save":false,"auto_save_duration":"",)"
                          R"("auto_save_interval":""}},"code":0,"desc":""}})"});
  std::optional<BaseRec> r = Info("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->path, dbPath_);
  EXPECT_EQ(r->fs, "fs_mp");
  EXPECT_EQ(r->dbSize, "20mb");
  EXPECT_EQ(r->status, 0);
}

TEST_F(BaseCmdsTest, AnEmptySizeTakesTheBuiltInDefaultWhenNoneIsGiven) {
  // Holds because tests that change the size do so through DefaultSize, which puts it back at the
  // end of its scope.
  EXPECT_EQ(engine::SizeDB(), "500gb");
  // The free-space check runs on the real file system of the folder.
  const std::vector<uint8_t> reply = Call(fBaseCreate, Req().Text("b"));
  if (reply == kAck) {
    EXPECT_EQ(Info("b")->dbSize, "500gb");
  } else {
    EXPECT_EQ(reply, ErrorReply("#10003 no free disk space"));
    EXPECT_FALSE(Info("b"));
  }
}

TEST_F(BaseCmdsTest, CreateTakesEveryFieldAndTheAutoSaveTextsUnchecked) {
  const std::string folder = dir_.path() + "own";
  EXPECT_EQ(Call(fBaseCreate, Req()
                                  .Text("b")
                                  .Text("note")
                                  .Text(folder)
                                  .Text("")  // empty fs: the default
                                  .Text("20mb")
                                  .Byte(2)
                                  .Text("2h")
                                  .Bool(true)
                                  .Bool(true)
                                  .Text("not a duration")
                                  .Text("")),
            kAck);
  std::optional<BaseRec> r = Info("b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, folder);
  EXPECT_EQ(r->comment, "note");
  EXPECT_EQ(r->fs, "fs_mp");
  EXPECT_EQ(r->dbSize, "20mb");
  EXPECT_EQ(r->loopType, 2);
  EXPECT_EQ(r->lt, "2h");
  EXPECT_TRUE(r->autoAdd && r->autoSave);
  // An update would pass this text to SetAutoSaveDuration, which may refuse it; creation stores it
  // as sent.
  EXPECT_EQ(r->saveDuration, "not a duration");
  // The binary record carries the text "2h" alone, so the parsed value is read from the base. The
  // product is 7200000000000, beyond 32 bits, hence the int64_t operand at its start.
  EXPECT_EQ(Base("b")->Looping().LifeTime, int64_t{2} * 3600 * 1'000'000'000);
}

TEST_F(BaseCmdsTest, CreateRefusalsLeaveNoBase) {
  struct Case {
    Req req;
    std::string reply;
  };
  // The first eight requests stop at the name. "lt" has a good name but fails in MakeLooping,
  // before the registry is asked; "nofs" passes the handler's own checks and is refused by Add,
  // whose error text is sent on as it is.
  const std::vector<Case> cases = {
      {Req(), "#10010 incorrect base name"},
      {Req().Text(""), "#10010 incorrect base name"},
      {Req().Text(".hidden"), "#10010 incorrect base name"},
      {Req().Text("a/b"), "#10010 incorrect base name"},
      {Req().Text("a\\b"), "#10010 incorrect base name"},
      {Req().Text("a*"), "#10010 incorrect base name"},
      {Req().Text("a;b"), "#10010 incorrect base name"},
      {Req().Text("a:b"), "#10010 incorrect base name"},
      {Req().Text("lt").Text("").Text("").Text("fs").Text("1mb").Byte(2).Text("5x"),
       R"(time: unknown unit "x" in duration "5x")"},
      {Req().Text("fs").Text("").Text("").Text("nofs"), "invalid fs type"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(fBaseCreate, c.req), ErrorReply(c.reply)) << c.reply;
  // Looked at once after the whole loop, so a base or an event left behind by any one case fails
  // the test.
  EXPECT_TRUE(reg_->GetList().empty());
  EXPECT_TRUE(Events().empty());

  ASSERT_EQ(Call(fBaseCreate, Req().Text("twice").Text("").Text("").Text("fs").Text("1mb")), kAck);
  EXPECT_EQ(Call(fBaseCreate, Req().Text("twice")), ErrorReply("#10006 base already exist"));
}

TEST_F(BaseCmdsTest, ReadsOfUnknownBasesGiveThePlainText) {
  // The code is stripped by texts::Uncoded; fBaseUpdate answers the same condition with "#10001
  // base not found".
  EXPECT_EQ(Call(fBaseGetInfo, Req().Text("none")), ErrorReply("base not found"));
  EXPECT_EQ(Call(fBaseStat, Req().Text("none")), ErrorReply("base not found"));
  EXPECT_EQ(Call(fBaseGetInfo, Req()), ErrorReply("#10010 incorrect base name"));
  // Two bytes are too few for a text's four-byte length, so the name counts as missing.
  EXPECT_EQ(Call(fBaseStat, Req().Raw({0, 0})), ErrorReply("#10010 incorrect base name"));
}

TEST_F(BaseCmdsTest, ListGivesTheCountAndOneRecordPerBase) {
  // Byte 0 marks a data reply, the next four hold the payload length 8 in big-endian order, and
  // the last eight are the count, 0.
  EXPECT_EQ(CallBare(fBaseGetList), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  MakeBase("x");
  MakeBase("y");
  const std::vector<uint8_t> p = Payload(CallBare(fBaseGetList));
  TideBufT rd(p);
  EXPECT_EQ(rd.GetInt(), 2);
  std::vector<std::string> names;
  while (std::optional<BaseRec> r = ReadBaseRec(rd)) names.push_back(r->name);
  // Sorted because the test does not rely on the order in which the registry lists its bases.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  // Shows that the loop ended for lack of records and not at a damaged one, which would leave
  // bytes behind.
  EXPECT_EQ(rd.Remaining(), 0u);
}

TEST_F(BaseCmdsTest, StatIsSeventyTwoBytesWithoutSeriesCount) {
  MakeBase("s");
  const std::vector<uint8_t> p = Payload(Call(fBaseStat, Req().Text("s")));
  // 8 bytes of base size, then total, free, used and percent at 8 bytes each for disk and memory:
  // 8 + 2 * 32 = 72. Being an ASSERT, it also guards the dereferences below.
  ASSERT_EQ(p.size(), 72u);
  TideBufT rd(p);
  EXPECT_GT(*rd.GetInt(), 0);  // the block file's info block at least
  EXPECT_GT(*rd.GetInt(), 0);  // disk total
}

TEST_F(BaseCmdsTest, RemoveRefusesHeldAndUnknownBasesAndAnnouncesARemoval) {
  MakeBase("r");
  // Any failure of Remove other than BaseInUsed is answered as an incorrect name, so an unknown
  // base and a missing name read alike.
  EXPECT_EQ(Call(fBaseRemove, Req().Text("nope")), ErrorReply("#10010 incorrect base name"));
  EXPECT_EQ(Call(fBaseRemove, Req()), ErrorReply("#10010 incorrect base name"));
  // The returned engine pointer is not kept; the registry connection made by Hold keeps the base
  // in use until Release.
  Hold("r");
  EXPECT_EQ(Call(fBaseRemove, Req().Text("r")), ErrorReply("#10002 base in used"));
  Release("r");
  // MakeBase bypasses fBaseCreate, which publishes "addBase", so the list is empty unless a
  // refused removal announced something.
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Call(fBaseRemove, Req().Text("r")), kAck);
  EXPECT_EQ(Base("r"), nullptr);
  EXPECT_EQ(Events(), std::vector<std::string>{
                          R"({"type":1,"event":{"cmd":"removeBase","id":"","p":{"baseName":"r"},"code":0,"desc":""}})"});
}

TEST_F(BaseCmdsTest, UpdateWithTheNameAloneStoresAndAnnouncesTheCurrentValues) {
  MakeBase("u");
  const engine::BasePropsT before = Base("u")->Props();
  // With no further fields the trial record is not checked, Move is skipped and Edit assigns
  // nothing, yet the base is still stored and the event published.
  EXPECT_EQ(Call(fBaseUpdate, Req().Text("u")), kAck);
  EXPECT_EQ(Base("u")->Props(), before);
  // No "fs" key here: kUpdatedKeys leaves the file system out, as an update cannot change it.
  EXPECT_EQ(Events(), std::vector<std::string>{
                          R"({"type":2,"event":{"cmd":"updateBase","id":"","p":{"baseName":"u",)"
                          R"("BaseInst":{"name":"u","comment":"","path":")" +
                          before.Path +
                          R"(","looping":{"type":0,"lt":""},"db_size":"10mb","auto_add_series":false,)"
                          R"("auto_save":false,"auto_save_duration":"","auto_save_interval":""}},)"
                          R"("code":0,"desc":""}})"});
  EXPECT_EQ(Call(fBaseUpdate, Req().Text("none")), ErrorReply("#10001 base not found"));
}

TEST_F(BaseCmdsTest, UpdateChangesWhatTheRequestHoldsAndStoresIt) {
  MakeBase("u");
  // MakeBase leaves the comment empty, so without this the request's empty comment would have
  // nothing to clear.
  Base("u")->Edit([](engine::BasePropsT& p) { p.Comment = "old"; });
  // An empty comment is a value, and only an absent one is left alone; an empty name or path
  // counts as absent.
  EXPECT_EQ(Call(fBaseUpdate, Req()
                                  .Text("u")
                                  .Text("")  // keeps the name
                                  .Text("")  // clears the comment
                                  .Text("")  // keeps the path
                                  .Text("20mb")
                                  .Byte(2)
                                  .Text("1d")
                                  .Bool(true)
                                  .Bool(false)
                                  .Text("10s")
                                  .Text("1m")),
            kAck);
  const engine::BasePropsT p = Base("u")->Props();
  EXPECT_EQ(p.Comment, "");
  EXPECT_EQ(p.DbSize, "20mb");
  EXPECT_EQ(p.Looping.Type, 2);
  EXPECT_EQ(p.Looping.Lt, "1d");
  EXPECT_EQ(p.Looping.LifeTime, int64_t{86400} * 1'000'000'000);
  EXPECT_TRUE(p.AutoAddSeries);
  EXPECT_EQ(p.AutoSaveDuration, "10s");
  EXPECT_EQ(p.AutoSaveInterval, "1m");
  // What the next start loads.
  engine::BasesOptions o;
  o.env = engine::testing::ScopedMainFolder::Env();
  // reg_ would show the edited values even if nothing had been stored, so a second registry has to
  // load them.
  auto again = std::make_unique<engine::BasesT>(std::move(o));
  ASSERT_FALSE(again->Init());
  Result<engine::BasePtr> stored = again->Get("u");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->DbSize(), "20mb");
  EXPECT_EQ((*stored)->AutoSaveInterval(), "1m");
}

TEST_F(BaseCmdsTest, UpdateWithAnEmptySizeChecksAndTakesTheDefault) {
  MakeBase("u");
  {
    DefaultSize size("20mb");
    // The base was made with "10mb", so the empty text differs from its size and is replaced by
    // the default before SetDbSize checks it.
    EXPECT_EQ(Call(fBaseUpdate, Req().Text("u").Text("").Text("").Text("").Text("")), kAck);
    EXPECT_EQ(Base("u")->DbSize(), "20mb");
  }
  // The free-space check runs on the real file system of the folder.
  DefaultSize size("100000gb");
  EXPECT_EQ(Call(fBaseUpdate, Req().Text("u").Text("").Text("").Text("").Text("")),
            ErrorReply("#10003 no free disk space"));
  // The refusal came from the trial record, so the size set in the first half remains.
  EXPECT_EQ(Base("u")->DbSize(), "20mb");
}

TEST_F(BaseCmdsTest, UpdateRefusalsChangeNothing) {
  MakeBase("u");
  MakeBase("other");
  const engine::BasePropsT before = Base("u")->Props();
  struct Case {
    Req req;
    std::string reply;
  };
  // Each request gets past the checks before the one it is meant to fail. "10mb" equals the
  // current size, so no size check runs and the looping text "1y" is reached; the empty duration
  // is refused because it is present; "1s" passes and leaves "x" to fail as the interval. The name
  // "other" is refused later, by Move.
  const std::vector<Case> cases = {
      {Req().Text("u").Text("bad/name"), "#10010 incorrect base name"},
      {Req().Text("u").Text("other"), "#10006 base already exist"},
      {Req().Text("u").Text("").Text("c").Text("").Text("12zz"), R"(UnmarshalText: parsing "12zz": invalid syntax)"},
      {Req().Text("u").Text("").Text("c").Text("").Text("10mb").Byte(2).Text("1y"),
       R"(time: unknown unit "y" in duration "1y")"},
      {Req().Text("u").Text("").Text("c").Text("").Text("10mb").Byte(0).Text("").Bool(true).Bool(true).Text(""),
       "#11003 incorrect new base properties\ntime: invalid duration \"\""},
      {Req().Text("u").Text("").Text("c").Text("").Text("10mb").Byte(0).Text("").Bool(true).Bool(true).Text("1s").Text(
           "x"),
       "#11003 incorrect new base properties\ntime: invalid duration \"x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(fBaseUpdate, c.req), ErrorReply(c.reply)) << c.reply;
  // Four of the requests also carry the comment "c", so an Edit made before the last check would
  // show here.
  EXPECT_EQ(Base("u")->Props(), before);
  EXPECT_TRUE(Events().empty());
}

TEST_F(BaseCmdsTest, RenameMovesAClosedBaseAndRefusesAHeldOne) {
  MakeBase("old");
  Hold("old");
  EXPECT_EQ(Call(fBaseUpdate, Req().Text("old").Text("new").Text("kept?")), ErrorReply("#10005 base cannot be moved"));
  // The request held a new comment too; Move is refused before Edit runs, so it must not have been
  // stored.
  EXPECT_EQ(Base("old")->Props().Comment, "");
  Release("old");
  EXPECT_EQ(Call(fBaseUpdate, Req().Text("old").Text("new").Text("moved")), kAck);
  EXPECT_EQ(Base("old"), nullptr);
  ASSERT_NE(Base("new"), nullptr);
  // The handler found the base under its old name and goes on editing the same object after Move,
  // so the comment must turn up under the new one.
  EXPECT_EQ(Base("new")->Props().Comment, "moved");
  const std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  // "BaseInst" is read back after the move and has the new name, whereas "baseName" repeats the
  // request's, which lets a listener match the two.
  EXPECT_NE(ev[0].find(R"("name":"new")"), std::string::npos) << ev[0];
  EXPECT_NE(ev[0].find(R"("baseName":"old")"), std::string::npos) << ev[0];
}

TEST_F(BaseCmdsTest, RepairAnswersRefusedClaimsOnlyAndAcksEveryRun) {
  MakeBase("rp");
  // An unknown base has a code of its own here, unlike in the other commands; a missing name is
  // refused earlier, by ReadNamedRequest.
  EXPECT_EQ(Call(fBaseRepair, Req().Text("none")), ErrorReply("#11002 incorrect base name"));
  EXPECT_EQ(Call(fBaseRepair, Req()), ErrorReply("#10010 incorrect base name"));

  // The engine's repair: an open base is never claimed; a closed one is
  // repaired and stays closed.
  Hold("rp");
  // A busy base and a repair already started would get this same reply.
  EXPECT_EQ(Call(fBaseRepair, Req().Text("rp")), ErrorReply("#11051 incorrect base status"));
  Release("rp");
  EXPECT_EQ(Call(fBaseRepair, Req().Text("rp")), kAck);
  // The run claims the base by setting busy; were it left set, later repairs would be refused.
  EXPECT_FALSE(Base("rp")->IsStatus(engine::BASE_BUSY));
  EXPECT_FALSE(Base("rp")->IsOpen());

  // A repair that ends with an error is still acknowledged.
  ASSERT_EQ(::unlink((Base("rp")->Stem() + ".db").c_str()), 0);
  // With its .db file gone the repair fails, but not with one of the three refusals, so the
  // handler acknowledges it.
  EXPECT_EQ(Call(fBaseRepair, Req().Text("rp")), kAck);
  // The claim has to be given up on the failing path as well.
  EXPECT_FALSE(Base("rp")->IsStatus(engine::BASE_BUSY));
}

}  // namespace
}  // namespace vel::tcp
