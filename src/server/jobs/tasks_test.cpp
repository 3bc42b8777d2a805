/*
 * Exercises the task registry against a real store in a test folder, checking both what the
 * registry returns and which files lie on disk. A restart is played by building a second registry
 * over the same store and calling Load on it. Several tests write or damage documents directly,
 * behind the registry, to reach its failure paths. The legacy tests build db.tl byte by byte and
 * check that it is either imported and deleted or left in place with an error.
 */
#include "server/jobs/tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "common/json_reader.h"
#include "server/jobs/legacy_objects.h"
#include "server/testing/objects_testing.h"

namespace vel::server {
namespace {

using testing::Exists;
using testing::LegacyBytes;
using testing::Slurp;

// The id an add gave; -1 for an add that failed.
int64_t IdOf(const Result<int64_t>& r) { return r ? *r : -1; }

// Only the main folder is redirected; the store option stays empty, so registries made here share
// the store of store::Prj.
class TasksTest : public testing::ObjectsTest {
 protected:
  std::unique_ptr<TasksT> Registry() {
    TasksOptions o;
    o.mainPath = [this] { return dir_.path(); };
    return std::make_unique<TasksT>(std::move(o));
  }
  static TaskPtr NewTask(const std::string& name, int64_t typ = TaskBackup) {
    auto t = std::make_shared<TaskItemT>();
    t->SetName(name);
    t->SetComment("c");
    t->Typ = typ;
    t->SetParameters({{"baseName", Value::Str("plant")}, {"rangeType", Value::F64(1)}});
    return t;
  }
  // Reads the document from disk, so a test sees what was stored and not what the registry holds
  // in memory.
  std::string Doc(int64_t id) { return Slurp(dir_.path() + "cfg/tasks/" + std::to_string(id)); }
  std::string LegacyPath() { return dir_.path() + "db.tl"; }
  // Appends one record in the order ReadLegacyTasks expects: id, name, comment, next start, last
  // start, state, type, parameters. The caller writes the record count first.
  static LegacyBytes& Record(LegacyBytes& b, int64_t id, const std::string& name, int64_t state,
                             const std::vector<std::pair<std::string, Value>>& params) {
    return b.Int(id).Text(name).Text("comment " + name).Int(777).Int(1'700'000'000'000).Int(state).Int(0).Map(params);
  }
};

TEST_F(TasksTest, IdsCountFromZeroAndAreNeverReused) {
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  EXPECT_TRUE(reg->GetAll().empty());
  EXPECT_EQ(IdOf(reg->Add(NewTask("a"))), 0);
  // The next document name is taken behind the registry's back.
  ASSERT_FALSE(WriteFileAtomic(dir_.path() + "cfg/tasks/1", "{}", 0644));
  // The insert meets the existing document 1 and fails, yet id 1 is spent: the next add gets 2,
  // and only ids 0 and 2 are registered.
  Result<int64_t> failed = reg->Add(NewTask("b"));
  EXPECT_EQ(IdOf(failed), -1);
  EXPECT_TRUE(failed.error());
  EXPECT_EQ(IdOf(reg->Add(NewTask("c"))), 2);
  EXPECT_EQ(reg->GetAll().size(), 2u);
  EXPECT_EQ(reg->Get(1), nullptr);
}

TEST_F(TasksTest, StoredFormAndRestart) {
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  TaskPtr t = NewTask("nightly");
  ASSERT_EQ(IdOf(reg->Add(t)), 0);
  Result<Value> doc = ParseJson(Doc(0));
  ASSERT_TRUE(doc.ok());
  const ValueMap& m = *doc->IfMap();
  // The seven keys are id, name, comment, lastStart, state, typ and parameters; NextStart is not
  // among them.
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(*m.at("name").If<std::string>(), "nightly");
  EXPECT_EQ(*m.at("parameters").IfMap()->at("baseName").If<std::string>(), "plant");

  // Run progress is not stored; an update stores what the task holds now.
  t->SetState(TaskRunning);
  // Set on the registered record only. The document still has the old values until Update below
  // copies the live ones into it.
  t->SetLastStart(1234);
  TaskPtr u = t->Clone();
  u->SetName("nightly 2");
  // rangeType is left out on purpose: after the restart it must be gone, which shows that an
  // update replaces the parameters and does not merge them.
  u->SetParameters({{"baseName", Value::Str("mill")}});
  ASSERT_FALSE(reg->Update(u));
  EXPECT_EQ(reg->Get(0), u);
  EXPECT_EQ(u->State(), TaskRunning);

  // The document now says running with last start 1234. Loading must keep the time but turn the
  // state to idle.
  auto again = Registry();
  ASSERT_FALSE(again->Load());
  TaskPtr back = again->Get(0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Name(), "nightly 2");
  EXPECT_EQ(back->LastStart(), 1234);
  // No run outlives the process.
  EXPECT_EQ(back->State(), TaskIdle);
  EXPECT_EQ(back->Parameters(), (ValueMap{{"baseName", Value::Str("mill")}}));
  // The only document is 0, so counting goes on at 1.
  EXPECT_EQ(IdOf(again->Add(NewTask("next"))), 1);
  JsonWriter w;
  WriteJson(w, *back);
  EXPECT_EQ(w.str(), R"({"id":0,"name":"nightly 2","comment":"c","lastStart":1234,"state":0,"typ":0,)"
                     R"("parameters":{"baseName":"mill"}})");
}

TEST_F(TasksTest, UnknownIdsAndRemoveByState) {
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  TaskPtr ghost = NewTask("x");
  ghost->ID = 5;
  EXPECT_TRUE(reg->Update(ghost).Is(errs::IncorrectParamTaskId));
  EXPECT_TRUE(reg->Remove(5).Is(errs::IncorrectTaskNotFound));
  struct Case {
    int64_t state;
    bool removed;
  } cases[] = {{TaskIdle, true}, {TaskRunning, false}, {TaskPaused, false}, {TaskFailed, true}, {TaskDone, true}};
  // The state is set by hand and no run exists, so the state check in Remove decides alone. Ids
  // run from 0 to 4 in the order of the cases; documents 1 and 2, running and paused, must
  // survive.
  for (const Case& c : cases) {
    TaskPtr t = NewTask("t");
    const int64_t id = IdOf(reg->Add(t));
    t->SetState(c.state);
    Error e = reg->Remove(id);
    EXPECT_EQ(e.ok(), c.removed) << c.state;
    if (!c.removed) {
      EXPECT_TRUE(e.Is(errs::IncorrectDeleteNotStopTask));
    }
    EXPECT_EQ(Exists(dir_.path() + "cfg/tasks/" + std::to_string(id)), !c.removed);
  }
}

// An update writes only keys the stored document has.
TEST_F(TasksTest, UpdateOfADocumentLackingAKeyIsRefused) {
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  ASSERT_EQ(IdOf(reg->Add(NewTask("t"))), 0);
  Result<Value> doc = ParseJson(Doc(0));
  ASSERT_TRUE(doc.ok());
  ValueMap m = *doc->IfMap();
  // The registry keeps its complete record in memory; only the document loses the key, so the
  // strict update has nothing to write comment over.
  m.erase("comment");
  JsonWriter w;
  w.WriteValue(Value::Map(m));
  ASSERT_FALSE(WriteFileAtomic(dir_.path() + "cfg/tasks/0", w.str(), 0644));
  // Reopens the store after the edit behind its back. The registry needs no new Load, since it
  // asks for the store at each operation.
  main_.OpenStore();
  const std::string before = Doc(0);
  TaskPtr u = reg->Get(0)->Clone();
  u->SetName("renamed");
  Error e = reg->Update(u);
  EXPECT_EQ(e.Text(), "invalid key name \"comment\"");
  // The refusal must come before anything is written: the new name may not reach the file either.
  EXPECT_EQ(Doc(0), before);
}

TEST_F(TasksTest, DamagedDocumentIsLeftOutAndTheRestLoads) {
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  ASSERT_TRUE(reg->Add(NewTask("a")).ok());
  ASSERT_TRUE(reg->Add(NewTask("b")).ok());
  // The name is a number where text is expected, so this document does not decode.
  ASSERT_FALSE(WriteFileAtomic(dir_.path() + "cfg/tasks/7", R"({"id": 7, "name": 5})", 0644));
  auto again = Registry();
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(again->GetAll().size(), 2u);
  // Id 7 is not registered but its document name is taken, so the next id is 8 and not 2.
  EXPECT_EQ(IdOf(again->Add(NewTask("c"))), 8);
}

TEST_F(TasksTest, LegacyFileIsImportedAndDeleted) {
  LegacyBytes b;
  b.Int(3);
  Record(b, 4, "first", TaskDone, {{"baseName", Value::Str("plant")}, {"rangeType", Value::I64(1)}});
  Record(b, 9, "second", TaskRunning, {{"lastTime", Value::F64(2.5)}});
  // Repeats id 4 on purpose: the later record wins, so three records give two tasks.
  Record(b, 4, "later", TaskFailed, {});
  testing::WriteFile(LegacyPath(), b.Frame());
  auto reg = Registry();
  ASSERT_FALSE(reg->Load());
  EXPECT_FALSE(Exists(LegacyPath()));
  ASSERT_EQ(reg->GetAll().size(), 2u);
  TaskPtr four = reg->Get(4);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->Name(), "later");
  EXPECT_EQ(four->State(), TaskFailed);
  EXPECT_EQ(four->NextStart, 777);
  EXPECT_EQ(four->LastStart(), 1'700'000'000'000);
  TaskPtr nine = reg->Get(9);
  // Imported records are settled like stored ones: running becomes idle, while the failed state of
  // task 4 stays.
  EXPECT_EQ(nine->State(), TaskIdle);
  EXPECT_EQ(nine->Parameters(), (ValueMap{{"lastTime", Value::F64(2.5)}}));
  EXPECT_EQ(Doc(9).find("777"), std::string::npos);  // NextStart is not stored
  // One above the highest imported id, 9.
  EXPECT_EQ(IdOf(reg->Add(NewTask("new"))), 10);
  // The next start reads the store, not a file.
  auto again = Registry();
  ASSERT_FALSE(again->Load());
  // Tasks 4, 9 and 10, all from documents, as the legacy file is gone by now.
  EXPECT_EQ(again->GetAll().size(), 3u);
}

TEST_F(TasksTest, LegacyFileFaults) {
  LegacyBytes good;
  good.Int(1);
  Record(good, 1, "a", 0, {});
  LegacyBytes nan;
  nan.Int(3);
  Record(nan, 1, "a", 0, {});
  // NaN has no JSON form, so the insert of record 2 fails after record 1 has been stored; record 1
  // must then be removed again.
  Record(nan, 2, "b", 0, {{"bad", Value::F64(std::nan(""))}});
  Record(nan, 3, "c", 0, {});
  LegacyBytes cut;
  cut.Int(2);
  Record(cut, 1, "a", 0, {});
  // The second record ends after its name, so reading its comment fails.
  cut.Int(2).Text("b");
  std::string negative = good.Frame();
  // Byte 1 is the top byte of the big-endian signed length; 0x80 sets the sign bit and makes the
  // length negative.
  negative[1] = '\x80';
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // null: imports nothing
  } cases[] = {
      {"zero length", std::string("\x01\0\0\0\0", 5), nullptr},
      {"negative length", negative.substr(0, 5), nullptr},
      {"three bytes", "abc", "EOF"},
      {"short payload", good.Frame().substr(0, 12), "EOF"},
      {"no count", LegacyBytes().Byte(1).Frame(), "init tasks error"},
      {"cut record", cut.Frame(), "init tasks error"},
      {"insert fails halfway", nan.Frame(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is imported only into an empty collection. Without this, the task added by the
    // first case would keep the later ones from reading their file.
    ASSERT_FALSE(Db()->RM("tasks"));
    testing::WriteFile(LegacyPath(), c.file);
    auto reg = Registry();
    Error e = reg->Load();
    // An empty payload counts as a successful import of nothing: the file is deleted and ids start
    // at 0.
    if (!c.error) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_FALSE(Exists(LegacyPath()));
      EXPECT_TRUE(reg->GetAll().empty());
      EXPECT_EQ(IdOf(reg->Add(NewTask("first"))), 0);
      continue;
    }
    ASSERT_TRUE(e);
    // Searched for as a part of the text, because the error may be wrapped with more, such as the
    // path.
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
    EXPECT_TRUE(Exists(LegacyPath()));
    // Nothing half-imported: the next start tries the whole file again.
    EXPECT_TRUE(!Exists(dir_.path() + "cfg/tasks") || std::filesystem::is_empty(dir_.path() + "cfg/tasks"));
  }
}

}  // namespace
}  // namespace vel::server
