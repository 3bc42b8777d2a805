/*
 * Runs the tag-group operations against a configuration store on disk. The fixture builds a
 * registry with one base, "plant", holding series 1, 2 and 3, and its tests drive one TagGroupsT
 * over it. Results are read back through the same operations and in places from the files under
 * cfg/grp, so what was stored is checked as well as what was returned. An Error tests true when it
 * holds a failure, so EXPECT_FALSE around a call asserts success. The last test uses no store and
 * covers the JSON form of a reference.
 */
#include "server/groups/tag_groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "server/testing/groups_testing.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {
namespace {

class TagGroupsTest : public testing::GroupsTestBase {
 protected:
  void SetUp() override {
    // The parent's SetUp has to run first, because reg_ is dereferenced on the line after it.
    GroupsTestBase::SetUp();
    groups_ = std::make_unique<TagGroupsT>(*reg_, [] { return store::Prj.DB.get(); });
    MakeBase("plant");
    AddSeries("plant", {1, 2, 3});
  }
  // Leaves Id and BaseName empty, so Add fills both into g and the returned copy carries them. A
  // failed Add is recorded without ending the test.
  TagGroupT NewGroup(const std::string& name) {
    TagGroupT g;
    g.Name = name;
    g.Comment = "c-" + name;
    EXPECT_FALSE(groups_->Add(g, "plant"));
    return g;
  }
  // Sets SeriesId alone; AddTagRefs writes the id and base name into these items when it stores
  // them.
  static std::vector<TagRefInfoT> Refs(std::initializer_list<const char*> ids) {
    std::vector<TagRefInfoT> out;
    for (const char* s : ids) out.push_back(TagRefInfoT{"", "", s});
    return out;
  }
  std::vector<std::string> StoredSeries(const std::string& group) {
    Result<std::vector<TagRefInfoT>> refs = groups_->GetGroupTagRefs("plant", group);
    EXPECT_TRUE(refs.ok()) << refs.error().Text();
    std::vector<std::string> out;
    if (refs)
      for (const TagRefInfoT& r : *refs) out.push_back(r.SeriesId);
    // Reference ids are random, so the listing order cannot be relied on. The sort is by text and
    // keeps duplicates: "+0001" comes before "2" because '+' sorts below the digits.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<TagGroupsT> groups_;
};

TEST_F(TagGroupsTest, BaseWithoutGroupsAnswersPerOperation) {
  Result<std::vector<TagGroupT>> all = groups_->GetAll("plant");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  TagGroupT g;
  g.Id = "g1";
  // The same missing collection gives two answers: these three turn a failed read of the group
  // into GroupTagsNotFound, while AddTagRefs and RemoveTagRefs pass on the store's FolderNotFound.
  EXPECT_TRUE(groups_->Update(g, "plant").Is(errs::GroupTagsNotFound));
  EXPECT_TRUE(groups_->Delete(g, "plant").Is(errs::GroupTagsNotFound));
  EXPECT_TRUE(groups_->GetGroupTagRefs("plant", "g1").error().Is(errs::GroupTagsNotFound));
  std::vector<TagRefInfoT> refs = Refs({"1"});
  Error e = groups_->AddTagRefs("plant", "g1", refs, "t");
  EXPECT_TRUE(e.Is(store::FolderNotFound)) << e.Text();
  EXPECT_TRUE(groups_->RemoveTagRefs("plant", "g1", refs).Is(store::FolderNotFound));
}

TEST_F(TagGroupsTest, GroupLivesThroughAddUpdateAndDelete) {
  TagGroupT g = NewGroup("pumps");
  ASSERT_EQ(g.Id[0], 'g');
  EXPECT_EQ(g.BaseName, "plant");
  // Read from disk because a group read back with an empty TagRefs would not show whether null, an
  // empty list or nothing at all was stored.
  std::ifstream f(dir_.path() + "cfg/grp/plant/" + g.Id);
  const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("\"TagRefs\": null"), std::string::npos) << stored;

  // A new group has no reference collection yet.
  EXPECT_TRUE(StoredSeries(g.Id).empty());

  TagGroupT u = g;
  u.Id = g.Id;
  u.Name = "pumps 2";
  u.Comment = "north";
  ASSERT_FALSE(groups_->Update(u, "plant"));
  TagGroupT read;
  read.Id = g.Id;
  ASSERT_FALSE(groups_->GetGroup(read, "plant"));
  EXPECT_EQ(read, (TagGroupT{g.Id, "plant", "pumps 2", "north", {}}));
  JsonWriter w;
  WriteJson(w, read);
  EXPECT_EQ(w.str(), R"({"id":")" + g.Id + R"(","baseName":"plant","name":"pumps 2","comment":"north","TagRefs":null})");

  // Gives the group a reference collection for Delete to remove; without one, the access check
  // after the deletion would pass whatever Delete did.
  std::vector<TagRefInfoT> refs = Refs({"1"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  TagGroupT del;
  del.Id = g.Id;
  ASSERT_FALSE(groups_->Delete(del, "plant"));
  EXPECT_EQ(del.Name, "pumps 2");
  EXPECT_NE(::access((dir_.path() + "cfg/grp/plant/." + g.Id).c_str(), F_OK), 0);
  EXPECT_TRUE(groups_->GetAll("plant")->empty());
}

TEST_F(TagGroupsTest, BaseNamesOutsideTheRegistryReachNoStorePath) {
  // A group outside "grp/" that a path would reach.
  ASSERT_FALSE(Db()->NewInsert().To("grp/x").Insert(TagGroupToMap(TagGroupT{"g1", "x", "n", "", {}})));
  // Joined to "grp/" unchecked, "../grp/x" would lead to the group stored above, "x/../plant" and
  // "plant/" to the directory of the registered base, and the empty name to "grp/" itself.
  for (const char* base : {"", "nope", "../grp/x", "x/../plant", ".plant", "plant/"}) {
    SCOPED_TRACE(base);
    TagGroupT g;
    // This is the id of the group stored above, so a read that followed "../grp/x" would find a
    // document and miss the expected error.
    g.Id = "g1";
    EXPECT_TRUE(groups_->Add(g, base).Is(errs::BaseNotFound));
    EXPECT_TRUE(groups_->Update(g, base).Is(errs::BaseNotFound));
    EXPECT_TRUE(groups_->Delete(g, base).Is(errs::BaseNotFound));
    EXPECT_TRUE(groups_->GetAll(base).error().Is(errs::BaseNotFound));
    EXPECT_TRUE(groups_->GetGroup(g, base).Is(errs::GroupTagsNotFound));
    EXPECT_TRUE(groups_->GetGroupTagRefs(base, "g1").error().Is(errs::GroupTagsNotFound));
    std::vector<TagRefInfoT> refs = Refs({"1"});
    EXPECT_TRUE(groups_->AddTagRefs(base, "g1", refs, "t").Is(errs::GroupTagsNotFound));
    EXPECT_TRUE(groups_->RemoveTagRefs(base, "g1", refs).Is(errs::GroupTagsNotFound));
    EXPECT_FALSE(groups_->validSeries(base, 1, "t"));
  }
}

TEST_F(TagGroupsTest, GroupIdWithSeparatorNamesNoGroup) {
  TagGroupT g = NewGroup("a");
  // As paths, the first two lead to the document of the existing group, so a refusal here comes
  // from the separator and not from a missing file. The empty id would leave the path of the
  // collection itself.
  for (std::string id : {"../plant/" + g.Id, "./" + g.Id, std::string("")}) {
    TagGroupT x;
    x.Id = id;
    EXPECT_TRUE(groups_->GetGroup(x, "plant").Is(errs::GroupTagsNotFound)) << id;
    EXPECT_TRUE(groups_->Update(x, "plant").Is(errs::GroupTagsNotFound)) << id;
    EXPECT_TRUE(groups_->Delete(x, "plant").Is(errs::GroupTagsNotFound)) << id;
    EXPECT_TRUE(groups_->GetGroupTagRefs("plant", id).error().Is(errs::GroupTagsNotFound)) << id;
  }
  // The group is still there, so no Delete above reached it by way of a path.
  EXPECT_EQ(groups_->GetAll("plant")->size(), 1u);
}

TEST_F(TagGroupsTest, AddTagRefsChecksEveryItemFirst) {
  TagGroupT g = NewGroup("a");
  // Series 9 does not exist and comes last: storing each item as soon as it was checked would
  // leave 1 and 2 behind, which StoredSeries would then show.
  std::vector<TagRefInfoT> refs = Refs({"1", "2", "9"});
  EXPECT_TRUE(groups_->AddTagRefs("plant", g.Id, refs, "t").Is(errs::SeriesIdNotFound));
  EXPECT_TRUE(StoredSeries(g.Id).empty());
  refs = Refs({"1", "x"});
  Error e = groups_->AddTagRefs("plant", g.Id, refs, "t");
  EXPECT_EQ(e.Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_TRUE(StoredSeries(g.Id).empty());

  std::vector<TagRefInfoT> none;
  EXPECT_FALSE(groups_->AddTagRefs("plant", g.Id, none, "t"));
  EXPECT_TRUE(none.empty());
}

TEST_F(TagGroupsTest, AddTagRefsSkipsSeriesAlreadyReferenced) {
  TagGroupT g = NewGroup("a");
  // "+0001" parses as 1, so it passes the series check, yet the reference keeps the text as the
  // caller wrote it.
  std::vector<TagRefInfoT> refs = Refs({"+0001", "2"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].BaseName, "plant");
  EXPECT_EQ(refs[0].Id[0], 'l');
  EXPECT_NE(refs[0].Id, refs[1].Id);
  EXPECT_EQ(StoredSeries(g.Id), (std::vector<std::string>{"+0001", "2"}));

  // "1" is stored as "+0001"; two items of one call naming series 3 are both stored.
  refs = Refs({"1", "3", "3", "002"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  // "002" equals the stored "2" as an integer and is skipped like "1", which leaves two of the
  // four items.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].SeriesId, "3");
  EXPECT_EQ(StoredSeries(g.Id), (std::vector<std::string>{"+0001", "2", "3", "3"}));
}

TEST_F(TagGroupsTest, AddTagRefsOnClosedBaseReleasesItAgain) {
  TagGroupT g = NewGroup("a");
  // The base has to start closed, or the user counts below would not show that the check released
  // what it opened.
  ASSERT_FALSE(Base("plant")->Db() && !Base("plant")->Db()->IsClose());
  std::vector<TagRefInfoT> refs = Refs({"1"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  EXPECT_EQ(Users("plant"), 0);
  EXPECT_TRUE(groups_->validSeries("plant", 2, "t"));
  EXPECT_FALSE(groups_->validSeries("plant", 7, "t"));
  EXPECT_EQ(Users("plant"), 0);
  // So the base can be removed, and its groups go with it.
  ASSERT_FALSE(reg_->Remove("plant"));
  EXPECT_NE(::access((dir_.path() + "cfg/grp/plant").c_str(), F_OK), 0);
}

TEST_F(TagGroupsTest, RemoveTagRefsStopsAtTheFirstUnknownId) {
  TagGroupT g = NewGroup("a");
  std::vector<TagRefInfoT> refs = Refs({"1", "2"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  // The first reference is removed, "l0" fails, and the third is not reached, so series 2 stays.
  std::vector<TagRefInfoT> gone{refs[0], TagRefInfoT{"l0", "", ""}, refs[1]};
  EXPECT_TRUE(groups_->RemoveTagRefs("plant", g.Id, gone));
  EXPECT_EQ(StoredSeries(g.Id), (std::vector<std::string>{"2"}));
  // An empty list never reaches the store as "every document".
  ASSERT_FALSE(groups_->RemoveTagRefs("plant", g.Id, {}));
  EXPECT_EQ(StoredSeries(g.Id), (std::vector<std::string>{"2"}));
  // Seen from the reference collection, "../" and the group id lead to the group's own document.
  // Were that removed, StoredSeries would fail, since it reads the group first.
  std::vector<TagRefInfoT> bad{TagRefInfoT{"../" + g.Id, "", ""}};
  EXPECT_TRUE(groups_->RemoveTagRefs("plant", g.Id, bad));
  EXPECT_EQ(StoredSeries(g.Id), (std::vector<std::string>{"2"}));
}

TEST_F(TagGroupsTest, GroupsFollowARenamedBase) {
  TagGroupT g = NewGroup("a");
  std::vector<TagRefInfoT> refs = Refs({"1"});
  ASSERT_FALSE(groups_->AddTagRefs("plant", g.Id, refs, "t"));
  // The path is passed unchanged, so the base changes in name only.
  ASSERT_FALSE(reg_->Move("plant", "works", Base("plant")->Props().Path));
  Result<std::vector<TagGroupT>> all = groups_->GetAll("works");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  // Moving the directory alone would not be enough: the base name is also kept inside each group
  // and reference document and has to be rewritten there.
  EXPECT_EQ((*all)[0].BaseName, "works");
  Result<std::vector<TagRefInfoT>> moved = groups_->GetGroupTagRefs("works", g.Id);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ((*moved)[0].BaseName, "works");
}

TEST(TagRefInfo, JsonForm) {
  TagRefInfoT r{"l5", "plant", "12"};
  EXPECT_EQ(r.MarshalJSON(), R"({"id":"l5","baseName":"plant","seriesId":"12"})");
  struct Case {
    const char* json;
    bool ok;
    TagRefInfoT want;
  } cases[] = {
      {R"({"id":"l1","baseName":"b","seriesId":"7"})", true, {"l1", "b", "7"}},
      {R"({"id":"l1","baseName":"b"})", true, {"l1", "b", "0"}},
      {R"({"ID":"l2","seriesId":""})", true, {"l2", "", "0"}},
      {R"({"id":5})", false, {"old", "x", "1"}},
      {R"({"id":"l1")", false, {"old", "x", "1"}},
      {R"([1])", false, {"old", "x", "1"}},
  };
  for (const Case& c : cases) {
    // The old values tell two outcomes apart. A failed read leaves all three as they were, while a
    // good one replaces the whole record: the third case names no base, and BaseName becomes empty
    // instead of keeping "x".
    TagRefInfoT got{"old", "x", "1"};
    EXPECT_EQ(got.UnmarshalJSON(c.json).ok(), c.ok) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
}

}  // namespace
}  // namespace vel::server
