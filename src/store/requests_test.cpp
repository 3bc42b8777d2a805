/*
 * Exercises the four requests against a real store in a scratch folder, from single calls to
 * threads racing on one collection. The usual pattern is to take a snapshot of the folder with
 * tree(), run a request, and compare the snapshot, the error and the selected documents. Reopen()
 * separates what is on disk from what the handle merely has cached, so many tests check the same
 * result on both sides of it. Requests that must fail are followed by a comparison with the
 * earlier snapshot, which shows that nothing was written.
 */
#include "store/requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "common/crypto.h"
#include "common/file_util.h"
#include "store/project.h"
#include "store/store_errors.h"
#include "store/testing/store_testing.h"
#include "support/scratch.h"

namespace vel::store {
namespace {

using testing::TaskRec;
using testing::Tree;
using Names = std::vector<std::string>;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Wraps a lambda as a hook and counts its runs. The counter is a plain int, so a hook object
// should be driven from one thread only.
class Hook : public TriggerT {
 public:
  using Fn = std::function<Result<TriggerResult>(std::string_view, const DocRef&)>;
  explicit Hook(Fn f) : f_(std::move(f)) {}
  Result<TriggerResult> F(VellumT&, std::string_view coll, const DocRef& d, const OptionsInstT&) override {
    ++calls;
    return f_(coll, d);
  }
  int calls = 0;

 private:
  Fn f_;
};

class StoreRequests : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // A fresh handle on the same folder: empty caches, everything from disk.
  void Reopen() {
    auto r = VellumT::Open(root() + "main.cfg", opts);
    ASSERT_TRUE(r.ok());
    // The old handle is destroyed here, after the new one has opened. Requests hold a raw pointer
    // to their handle, so one made before this call must not be run afterwards.
    db = std::move(*r);
  }
  const std::string& root() const { return dir.path(); }
  std::map<std::string, std::string> tree() const { return Tree(root()); }

  // Selects whole documents instead of only listing names, so a listed name whose file is gone or
  // unreadable fails the test as well. After a failure the result is empty and the test goes on.
  Names Keys(const std::string& coll) {
    auto r = db->NewSelect().From(coll).Select();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    Names out;
    if (r.ok())
      for (const RecT& rec : *r) out.push_back(rec.Id);
    return out;
  }
  // Returns a copy, which stays valid across Reopen(). If the select does not give exactly one
  // record, the failure is recorded and an empty map comes back.
  ValueMap Doc(const std::string& coll, const std::string& key) {
    auto r = db->NewSelect().From(coll).PKs({key}).Select();
    EXPECT_TRUE(r.ok() && r->size() == 1) << (r.ok() ? "" : r.error().Text());
    return r.ok() && r->size() == 1 ? *(*r)[0].Data : ValueMap{};
  }
  // ASSERT macros need a function returning void, and a failure here leaves only this helper, not
  // the calling test.
  void InsertMaps(const std::string& coll, const Names& keys) {
    for (const std::string& k : keys)
      ASSERT_FALSE(db->NewInsert().To(coll).Insert(Value::Map({{"id", Value::Str(k)}, {"n", Value::F64(1)}})));
  }

  vel::testing::ScratchDir dir;
  OptionsT opts = ServerOptions(std::string(kKey));
  std::unique_ptr<VellumT> db;
};

// Note gets a value so that tests can show it does not reach the file.
TaskRec Task(int64_t id, std::string name) {
  TaskRec t;
  t.ID = id;
  t.Name = std::move(name);
  t.Kind = 2;
  t.Tags = {"a", "b"};
  t.Note = "kept in memory only";
  return t;
}

TEST_F(StoreRequests, InsertMakesTheFolderAndRefusesAnExistingKey) {
  ASSERT_FALSE(db->NewInsert().To("tasks").Insert(Task(7, "t")));
  auto t = tree();
  EXPECT_EQ(t.count("tasks/"), 1u);
  // Comparing the exact text pins the field order, the indentation, the key names and the absence
  // of Note.
  EXPECT_EQ(t["tasks/7"],
            "420:{\n  \"id\": 7,\n  \"name\": \"t\",\n  \"kind\": 2,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(db->NewInsert().To("tasks").Insert(Task(7, "other")).Text(), "document key:7 exist");
  EXPECT_EQ(tree(), t);

  // The key field is found by the field's own name (tasks: "ID") or by its db
  // key (bases: "name").
  ASSERT_FALSE(db->NewInsert().To("bases").Insert(Task(8, "plant1")));
  EXPECT_EQ(tree().count("bases/plant1"), 1u);

  Reopen();
  ValueMap d = Doc("tasks", "7");
  // The typed integer 7 comes back as a floating-point value once the document has been read from
  // disk.
  EXPECT_EQ(d.at("id"), Value::F64(7));
  EXPECT_EQ(d.count("Note") + d.count("-"), 0u);
}

TEST_F(StoreRequests, RefusedInsertsChangeNothing) {
  ASSERT_FALSE(db->NewInsert().To("tasks").Insert(Task(1, "t")));
  const auto before = tree();
  auto ins = [&](const char* coll, Value doc) { return db->NewInsert().To(coll).Insert(doc); };
  // The key field of tasks is "ID", and a map's keys are compared as written, so "id" does not
  // count.
  EXPECT_EQ(ins("tasks", Value::Map({{"id", Value::F64(1)}})).Text(), "key field not found");
  EXPECT_EQ(ins("tasks", Value::Str("doc")).Text(), "invalid type");
  // The keys cover a separator, the parent folder, an empty name, the prefix of temporary files,
  // and values with no usable key text: null, a map, a list and NaN.
  for (Value key : {Value::Str("a/b"), Value::Str(".."), Value::Str(""), Value::Str("__$t_.x"), Value(),
                    Value::Map(), Value::List(), Value::F64(std::nan(""))})
    EXPECT_TRUE(ins("fresh", Value::Map({{"id", key}}))) << KindName(key.kind());
  EXPECT_TRUE(ins("../out", Value::Map({{"id", Value::Str("x")}})));
  // The key is valid here, so the insert gets as far as encoding, where infinity is refused
  // because JSON has no form for it. That happens before CreateDocument, so no folder appears.
  EXPECT_TRUE(ins("fresh", Value::Map({{"id", Value::Str("x")}, {"v", Value::F64(INFINITY)}})));
  EXPECT_EQ(tree(), before) << "not even the folder of a refused insert is made";

  EXPECT_TRUE(InsertT().To("tasks").Insert(Task(2, "t")).Is(IncorrectBaseNotOpened));
  EXPECT_TRUE(SelectT().From("tasks").Select().error().Is(SelectIsClosed));
  EXPECT_TRUE(UpdateT().To("tasks").Update().Is(IncorrectBaseNotOpened));
  EXPECT_TRUE(RemoveT().From("tasks").Remove().err.Is(IncorrectBaseNotOpened));
}

TEST_F(StoreRequests, IntegralKeysOfDecodedDocumentsMatchTypedKeys) {
  ASSERT_FALSE(db->NewInsert().To("x").Insert(Value::Map({{"id", Value::F64(7)}})));
  ASSERT_FALSE(db->NewInsert().To("x").Insert(Value::Map({{"id", Value::U64(~0ull)}})));
  ASSERT_FALSE(db->NewInsert().To("x").Insert(Value::Map({{"id", Value::F64(2.5)}})));
  // A whole floating-point number loses its fraction in the key text, so 7.0 is stored as "7",
  // while ~0ull keeps all its digits. The order is by bytes, not by number: "1" sorts before "2"
  // and "2" before "7".
  EXPECT_EQ(Keys("x"), (Names{"18446744073709551615", "2.5", "7"}));
}

TEST_F(StoreRequests, SelectCutsTheNameList) {
  InsertMaps("c", {"a", "b", "c", "d"});
  // Traced on the four names a to d: {1, 2, 0} starts at 1 and keeps two, giving b and c. {2, 5,
  // 5} shows that last wins over top: two names are dropped from the end, and the final five of
  // the remaining two are a and b. {1, -1, 0} shows that skip alone cuts nothing.
  struct Case {
    int64_t skip, top, last;
    Names want;
  } cases[] = {
      {1, 2, 0, {"b", "c"}},      {1, -1, 2, {"b", "c"}},  {1, -1, 0, {"a", "b", "c", "d"}},
      {0, 3, 0, {"a", "b", "c"}}, {0, -1, 1, {"d"}},       {9, 2, 0, {}},
      {3, 9, 0, {"d"}},           {-5, 1, 0, {"a"}},       {0, 0, 9, {"a", "b", "c", "d"}},
      {9, -1, 3, {}},             {2, 5, 5, {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto r = db->NewSelect().From("c").Skip(c.skip).Top(c.top).Last(c.last).Select();
    ASSERT_TRUE(r.ok());
    Names got;
    for (const RecT& rec : *r) got.push_back(rec.Id);
    EXPECT_EQ(got, c.want) << c.skip << " " << c.top << " " << c.last;
  }
}

TEST_F(StoreRequests, SelectListsByBytesThenNamesWrittenSinceCaching) {
  InsertMaps("c", {"b", "a"});
  Reopen();
  EXPECT_EQ(Keys("c"), (Names{"a", "b"}));
  InsertMaps("c", {"0"});
  // "0" sorts before "a" by bytes but comes last, because the list was cached by the select above
  // and the new name was appended to it.
  EXPECT_EQ(Keys("c"), (Names{"a", "b", "0"}));
  EXPECT_TRUE(db->NewSelect().From("none").Select().error().Is(FolderNotFound));
}

TEST_F(StoreRequests, SelectWithFieldsKeepsOnlyThoseAndDropsDocumentsWithNone) {
  ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map({{"id", Value::Str("1")}, {"a", Value::F64(1)}})));
  ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map({{"id", Value::Str("2")}, {"b", Value::F64(2)}})));
  auto r = db->NewSelect().From("c").Fields({"a", "zz"}).Select();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // The key is still reported although "id" is not among the chosen fields.
  EXPECT_EQ((*r)[0].Id, "1");
  EXPECT_EQ(*(*r)[0].Data, (ValueMap{{"a", Value::F64(1)}}));
}

TEST_F(StoreRequests, ABadDocumentFailsTheSelectAndChangesNothing) {
  InsertMaps("c", {"a", "c"});
  // Written past the store, so the open handle knows nothing of this name; the Reopen below makes
  // the folder be listed afresh.
  ASSERT_FALSE(WriteFileAtomic(root() + "c/b", "{not json", 0644));
  Reopen();
  const auto before = tree();
  EXPECT_FALSE(db->NewSelect().From("c").Select().ok());
  EXPECT_TRUE(db->NewUpdate().To("c").PKs({"b"}).FieldSet({{"n", Value::F64(2)}}).Update());
  EXPECT_TRUE(db->NewRemove().From("c").FieldSet({"n"}).PKs({"b"}).Remove().err);
  EXPECT_EQ(tree(), before);
  // With a key list only the named documents are read, so the bad neighbour does no harm.
  EXPECT_EQ(db->NewSelect().From("c").PKs({"a"}).Select()->size(), 1u);
}

TEST_F(StoreRequests, ASealedDocumentWithAWrongTagFailsToRead) {
  ASSERT_FALSE(db->NewInsert().To("udl").Insert(
      Value::Map({{"HashLogin", Value::U64(1)}, {"login", Value::Str("u")}})));
  std::string sealed = *ReadWholeFile(root() + "udl/1");
  // Flipping one bit is sure to change the byte, whatever value it had.
  sealed.back() = static_cast<char>(sealed.back() ^ 0x80);
  ASSERT_FALSE(WriteFileAtomic(root() + "udl/1", sealed, 0644));
  Reopen();
  const auto before = tree();
  auto r = db->NewSelect().From("udl").Select();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCipherAuth)) << r.error().Text();
  // The update fails while reading, before it has anything to write, so the damaged file is kept
  // byte for byte.
  EXPECT_TRUE(db->NewUpdate().To("udl").FieldSet({{"login", Value::Str("v")}}).Update());
  EXPECT_EQ(tree(), before);
}

TEST_F(StoreRequests, UpdateRenamesWhenTheKeyChanges) {
  InsertMaps("c", {"a", "b"});
  ASSERT_TRUE(db->NewSelect().From("c").Select().ok());  // list cached
  ASSERT_FALSE(db->NewUpdate().To("c").PKs({"a"}).FieldSet({{"id", Value::Str("z")}}).Update());
  EXPECT_EQ(Keys("c"), (Names{"z", "b"})) << "replaced in place in the cached list";
  EXPECT_EQ(Doc("c", "z").at("id"), Value::Str("z"));

  // Moving b onto the occupied name z must fail and leave both files as they were.
  const auto before = tree();
  EXPECT_EQ(db->NewUpdate().To("c").PKs({"b"}).FieldSet({{"id", Value::Str("z")}}).Update().Text(),
            "pk z value already exist");
  EXPECT_EQ(tree(), before);

  Reopen();
  // The fresh listing is sorted by bytes, so z, which had taken the first place of a in the cached
  // list, now follows b.
  EXPECT_EQ(Keys("c"), (Names{"b", "z"}));
  EXPECT_EQ(tree().count("c/a"), 0u);
}

TEST_F(StoreRequests, UpdateMergesStrictlyOrNot) {
  ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map(
      {{"id", Value::Str("k")}, {"n", Value::F64(1)}, {"m", Value::Map({{"x", Value::F64(1)}})}})));
  const auto before = tree();
  auto upd = [&](ValueMap fs, bool strict) { return db->NewUpdate().To("c").FieldSet(fs).Strict(strict).Update(); };
  EXPECT_EQ(upd({{"new", Value::F64(1)}}, true).Text(), "invalid key name \"new\"");
  // Strictness reaches into nested maps, and the message names the inner key alone, not its path.
  EXPECT_EQ(upd({{"m", Value::Map({{"y", Value::F64(1)}})}}, true).Text(), "invalid key name \"y\"");
  EXPECT_EQ(upd({{"n", Value::Map()}}, true).Text(), "invalid filed type \"n\"");
  // n is acceptable and zz is not. Any change already made to n lives in the update's copy and is
  // dropped with it, as the unchanged tree shows.
  EXPECT_EQ(upd({{"n", Value::F64(5)}, {"zz", Value()}}, true).Text(), "invalid key name \"zz\"");
  EXPECT_EQ(tree(), before) << "a failed merge writes nothing";

  // A null in the field set is stored as a value and does not delete the key. The nested map gains
  // y and keeps x.
  ASSERT_FALSE(upd({{"n", Value()}, {"m", Value::Map({{"y", Value::F64(2)}})}, {"new", Value::Bool(true)}}, false));
  ValueMap want{{"id", Value::Str("k")},
                {"n", Value()},
                {"m", Value::Map({{"x", Value::F64(1)}, {"y", Value::F64(2)}})},
                {"new", Value::Bool(true)}};
  EXPECT_EQ(Doc("c", "k"), want);
  Reopen();
  EXPECT_EQ(Doc("c", "k"), want);

  // Replace assigns a nested map whole, so dropped keys go from the file too.
  ASSERT_FALSE(db->NewUpdate().To("c").Strict(false).Replace({"m"})
                   .FieldSet({{"m", Value::Map({{"y", Value::F64(3)}})}}).Update());
  Reopen();
  EXPECT_EQ(Doc("c", "k").at("m"), Value::Map({{"y", Value::F64(3)}}));
}

TEST_F(StoreRequests, TransactionalUpdateLeavesNoTemporaryFile) {
  ASSERT_FALSE(db->NewInsert().To("bases").Insert(Task(1, "plant1")));
  ASSERT_FALSE(WriteFileAtomic(root() + "bases/__$t_.plant1", "half", 0644));  // a crash's leftover
  ASSERT_FALSE(db->NewUpdate().To("bases").PKs({"plant1"}).Strict(false).Transaction(true)
                   .FieldSet({{"kind", Value::F64(9)}}).Update());
  EXPECT_EQ(Doc("bases", "plant1").at("kind"), Value::F64(9));
  auto t = tree();
  // The leftover has gone too: after the update only the folder and the document remain, with no
  // temporary file beside them.
  EXPECT_EQ(t.size(), 2u) << "bases/ and bases/plant1 only";
  Reopen();
  EXPECT_EQ(Doc("bases", "plant1").at("kind"), Value::F64(9));
}

TEST_F(StoreRequests, UpdateRefusesReadOnlyAndMissingDocuments) {
  InsertMaps("c", {"a"});
  ASSERT_EQ(::chmod((root() + "c/a").c_str(), 0444), 0);
  const auto before = tree();
  // The refusal comes from the mode bits, not from a failed open, so the test also holds when run
  // as root.
  Error e = db->NewUpdate().To("c").FieldSet({{"n", Value::F64(2)}}).Update();
  EXPECT_EQ(e.ErrnoValue(), EACCES) << e.Text();
  EXPECT_EQ(db->NewUpdate().To("c").PKs({"zz"}).FieldSet({{"n", Value::F64(2)}}).Update().ErrnoValue(), ENOENT);
  // The second key is invalid, so the whole list is refused before "a" is looked at.
  EXPECT_TRUE(db->NewUpdate().To("c").PKs({"a", "../x"}).FieldSet({{"n", Value::F64(2)}}).Update());
  EXPECT_TRUE(db->NewUpdate().To("c").PKs({"a"}).FieldSet({{"id", Value::Str("a/b")}}).Update());
  EXPECT_EQ(tree(), before);
}

TEST_F(StoreRequests, RemoveFieldPathsCountsAndRewrites) {
  ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map(
      {{"id", Value::Str("k")},
       {"s", Value::Str("v")},
       {"looping", Value::Map({{"type", Value::F64(1)}, {"lt", Value::Str("1d")}})}})));
  auto shared = db->NewSelect().From("c").Select();  // a reader holding the cached document
  // The count of 2 comes from "looping/lt", which is removed, and "x", which counts although
  // absent because it has one component. "s/deeper" runs through a string and "nope/a" through a
  // missing key, so neither counts.
  RemoveCount r = db->NewRemove().From("c").FieldSet({"looping/lt", "x", "s/deeper", "nope/a"}).Remove();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 2);
  ValueMap want{{"id", Value::Str("k")}, {"s", Value::Str("v")}, {"looping", Value::Map({{"type", Value::F64(1)}})}};
  EXPECT_EQ(Doc("c", "k"), want);
  EXPECT_EQ((*shared)[0].Data->at("looping").IfMap()->size(), 2u) << "the shared map is never edited";
  Reopen();
  EXPECT_EQ(Doc("c", "k"), want);
}

TEST_F(StoreRequests, RemoveDocuments) {
  InsertMaps("c", {"a", "b", "d"});
  // A folder among the documents must neither be listed as a key nor be removed by any request
  // below.
  ASSERT_EQ(::mkdir((root() + "c/.g5").c_str(), 0755), 0);
  ASSERT_TRUE(db->NewSelect().From("c").Select().ok());

  RemoveCount missing = db->NewRemove().From("c").PKs({"zz"}).Remove();
  EXPECT_EQ(missing.count, 0);
  EXPECT_EQ(missing.err.ErrnoValue(), ENOENT);
  RemoveCount folder = db->NewRemove().From("c").PKs({".g5"}).Remove();
  EXPECT_TRUE(folder.err) << "a key never removes a folder";
  EXPECT_EQ(tree().count("c/.g5/"), 1u);

  // a is deleted, zz fails and ends the request, so b is never reached and is still listed
  // afterwards.
  RemoveCount part = db->NewRemove().From("c").PKs({"a", "zz", "b"}).Remove();
  EXPECT_EQ(part.count, 1) << "the count reached so far";
  EXPECT_TRUE(part.err);
  EXPECT_EQ(Keys("c"), (Names{"b", "d"}));

  RemoveCount all = db->NewRemove().From("c").Remove();
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.count, 2);
  EXPECT_EQ(Keys("c"), Names{});
  Reopen();
  // An empty folder gives an empty list without an error, unlike a missing one.
  EXPECT_EQ(Keys("c"), Names{});
  EXPECT_EQ(tree().count("c/.g5/"), 1u);
}

TEST_F(StoreRequests, HooksCancelFailOrReplace) {
  auto cancel = std::make_shared<Hook>([](std::string_view, const DocRef&) { return TriggerResult{true, {}}; });
  auto fail = std::make_shared<Hook>([](std::string_view, const DocRef&) {
    return Result<TriggerResult>(Error::Text("refused"));
  });
  auto replace = std::make_shared<Hook>([](std::string_view coll, const DocRef& d) {
    ValueMap m = RecordToMap(d);
    m["by"] = Value::Str(std::string(coll));
    // The replacement changes the key field on purpose: the file must still be named k, while its
    // content says "ignored".
    m["id"] = Value::Str("ignored");
    return TriggerResult{false, std::move(m)};
  });
  opts.TriggerInsert["/ins/"] = replace;     // ends with
  opts.TriggerInsert["no/*"] = cancel;       // contains "no/"
  opts.TriggerInsert["bad/"] = fail;
  opts.TriggerUpdate["c/"] = cancel;
  opts.TriggerRemove["c/"] = cancel;
  Reopen();

  ASSERT_FALSE(db->NewInsert().To("ins").Insert(Value::Map({{"id", Value::Str("k")}})));
  EXPECT_EQ(Doc("ins", "k"), (ValueMap{{"by", Value::Str("ins")}, {"id", Value::Str("ignored")}}))
      << "the replacement is written, the key found before stays";
  EXPECT_FALSE(db->NewInsert().To("no/x/y").Insert(Value::Map({{"id", Value::Str("k")}})));
  EXPECT_EQ(db->NewInsert().To("bad").Insert(Value::Map({{"id", Value::Str("k")}})).Text(), "refused");
  EXPECT_EQ(tree().count("no/"), 0u);
  EXPECT_EQ(tree().count("bad/"), 0u);

  opts.TriggerInsert.clear();
  Reopen();
  InsertMaps("c", {"a", "b"});
  opts.TriggerInsert.clear();
  const auto before = tree();
  // A cancel after a key change keeps the old document where it was.
  EXPECT_FALSE(db->NewUpdate().To("c").PKs({"a"}).FieldSet({{"id", Value::Str("z")}}).Update());
  // The first document's cancel ends the whole request, so the second is not offered to the hook
  // and nothing is counted.
  RemoveCount r = db->NewRemove().From("c").Remove();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(tree(), before);
  // One hook object sits in three tables: one call from the insert into no/x/y, one from the
  // update of a, and one from the remove, which stopped at its first document.
  EXPECT_EQ(cancel->calls, 3);
}

TEST_F(StoreRequests, ConditionsAndTestFunctionsNarrowEveryRequest) {
  for (const auto& [k, n] : std::vector<std::pair<std::string, double>>{{"a", 1}, {"b", 5}, {"c", 9}})
    ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map({{"id", Value::Str(k)}, {"n", Value::F64(n)}})));
  // The text in n makes numeric comparisons fail to evaluate for this document, which must count
  // as no match and not end the request.
  ASSERT_FALSE(db->NewInsert().To("c").Insert(Value::Map({{"id", Value::Str("s")}, {"n", Value::Str("x")}})));

  auto sel = [&](std::string where) {
    auto r = db->NewSelect().From("c").Where(std::move(where)).Select();
    Names out;
    if (r.ok())
      for (const RecT& rec : *r) out.push_back(rec.Id);
    return out;
  };
  EXPECT_EQ(sel("$n >= 5"), (Names{"b", "c"})) << "\"x\" >= 5 fails to evaluate: no match";
  EXPECT_EQ(sel("$id == \"a\" OR $id == \"s\""), (Names{"a", "s"}));
  EXPECT_EQ(sel("$missing == 1"), Names{});
  // A field name needs a leading "$"; the bare word is an illegal token, and the error names it.
  auto bad = db->NewSelect().From("c").Where("name == \"x\"").Select();
  EXPECT_EQ(bad.error().Text(), "Parsing error: tok=ILLEGAL, lit=name");

  // The condition decides over the test function when both are given.
  auto both = db->NewSelect().From("c").Where("$n < 2").WhereFunc([](const ValueMap&) { return false; }).Select();
  // Only a has n below 2. The test function would reject it but is not asked.
  EXPECT_EQ(both->size(), 1u);
  auto fn = db->NewSelect().From("c").WhereFunc([](const ValueMap& d) { return d.at("n").is(Kind::Text); }).Select();
  ASSERT_EQ(fn->size(), 1u);
  EXPECT_EQ((*fn)[0].Id, "s");

  const auto before = tree();
  EXPECT_TRUE(db->NewUpdate().To("c").Where("$n ==").FieldSet({{"n", Value::F64(0)}}).Update());
  EXPECT_TRUE(db->NewRemove().From("c").Where("(").Remove().err);
  EXPECT_EQ(tree(), before) << "a bad condition ends the request before any document";

  // b (5) and c (9) match and are set to 0. a stays at 1, and s is passed over because its n is
  // text.
  ASSERT_FALSE(db->NewUpdate().To("c").Where("$n > 4").FieldSet({{"n", Value::F64(0)}}).Update());
  EXPECT_EQ(sel("$n == 0"), (Names{"b", "c"}));
  RemoveCount r = db->NewRemove().From("c").Where("$n == 0").Remove();
  EXPECT_EQ(r.count, 2);
  Reopen();
  EXPECT_EQ(Keys("c"), (Names{"a", "s"}));
}

// Concurrent inserts and removes in one collection whose list is cached: the
// cached list must stay what the folder holds.
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(StoreRequests, ConcurrentWritersKeepTheCachedListExact) {
  constexpr int kN = 150;
  Names pre;
  for (int i = 0; i < kN; ++i) pre.push_back("b" + std::to_string(i));
  InsertMaps("grp/b1/.g5", pre);
  // This select caches the list before the threads start, so they change a cached list instead of
  // causing a first listing.
  ASSERT_EQ(Keys("grp/b1/.g5").size(), static_cast<size_t>(kN));

  std::atomic<int> dupOk{0};
  // The adder and the remover use different keys, so each call must succeed; what they contend for
  // is the folder and its name list.
  std::thread adder([&] {
    for (int i = 0; i < kN; ++i)
      EXPECT_FALSE(db->NewInsert().To("grp/b1/.g5").Insert(Value::Map({{"id", Value::Str("a" + std::to_string(i))}})));
  });
  std::thread remover([&] {
    for (int i = 0; i < kN; ++i) EXPECT_FALSE(db->NewRemove().From("grp/b1/.g5").PKs({pre[i]}).Remove().err);
  });
  // Both racers insert the same 150 keys into another collection. Of 300 attempts exactly one per
  // key may succeed, so the shared counter must end at 150; it is atomic because both threads
  // raise it.
  std::vector<std::thread> racers;
  for (int t = 0; t < 2; ++t)
    racers.emplace_back([&] {
      for (int i = 0; i < kN; ++i)
        if (!db->NewInsert().To("grp/b1/x").Insert(Value::Map({{"id", Value::Str(std::to_string(i))}}))) ++dupOk;
    });
  adder.join();
  remover.join();
  for (auto& t : racers) t.join();
  EXPECT_EQ(dupOk.load(), kN) << "each key is created once; the other insert fails";

  // The order of the cached list depends on how the threads interleaved, so it is sorted before it
  // is compared with a direct listing of the folder. All b names are gone and 150 a names remain.
  Names cached = Keys("grp/b1/.g5");
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, *VellumT::getFileList(root() + "grp/b1/.g5"));
  EXPECT_EQ(cached.size(), static_cast<size_t>(kN));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace vel::store
