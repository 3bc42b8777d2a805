// The change events of the tag-group commands; replies and refusals are
// tested against the real process.

#include "server/groups/tag_groups.h"
#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"

namespace vel::tcp {
namespace {

using testing::kAck;
using testing::Req;

// Adds a tag-group store to the admin fixture and hands it to the handlers through deps_.groups.
class GroupCmdsTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The store is built on *reg_, so the base SetUp has to run first; the database is fetched
    // through a callback instead of being passed in.
    groups_ = std::make_unique<server::TagGroupsT>(*reg_, [] { return store::Prj.DB.get(); });
    deps_.groups = groups_.get();
  }
  void TearDown() override {
    // Released before the base TearDown, since the store was given a reference to the registry.
    groups_.reset();
    AdminTest::TearDown();
  }
  // Builds the exact JSON text of an event; p is inserted as raw JSON, without quotes, so the
  // caller passes a whole object such as {"TagsInst":[]}.
  std::string Event(int type, std::string_view cmd, std::string_view p) {
    return R"({"type":)" + std::to_string(type) + R"(,"event":{"cmd":")" + std::string(cmd) + R"(","id":"","p":)" +
           std::string(p) + R"(,"code":0,"desc":""}})";
  }
  std::unique_ptr<server::TagGroupsT> groups_;
};

// Walks one group through add, update, adding and removing references, and delete; each step
// relies on the state left by the one before, and Events() is compared after each change.
TEST_F(GroupCmdsTest, EachChangeIsAnnouncedAfterItsReply) {
  MakeBase("b");
  ASSERT_EQ(Call(fSeriesCreate, Req().Text("b").Int(3).Text("s").Int(4).Byte(0).Text("").Byte(0).Text("")), kAck);
  (void)Events();
  const std::vector<uint8_t> made = Call(fGroupAdd, Req().Text("b").Text("n").Text("c"));
  // The group's id is made during the add and is known only from the reply, so the later requests
  // take it from there.
  const std::string gid = ReadOne(made, [](TideBufT& rd) { return rd.GetString().value_or(""); });
  ASSERT_FALSE(gid.empty());
  const std::string inst = R"({"GroupInst":{"id":")" + gid + R"(","name":"n","comment":"c"}})";
  EXPECT_EQ(Events(), std::vector<std::string>{Event(19, "addTagGroup", inst)});

  // An empty comment is a present field, not a missing one: it is accepted and replaces "c".
  ASSERT_EQ(Call(fGroupUpdate, Req().Text("b").Text(gid).Text("n2").Text("")), kAck);
  EXPECT_EQ(Events(), std::vector<std::string>{Event(20, "updateTagGroup",
                                                     R"({"GroupInst":{"id":")" + gid +
                                                         R"(","name":"n2","comment":""}})")});

  // Series 3 twice: the second is already referenced and is not announced.
  ASSERT_EQ(Call(fGroupAddRefs, Req().Text("b").Text(gid).Int(1).Int(3)), kAck);
  // Adding references is answered by a bare acknowledgement, so the new reference's id is read
  // from the store.
  auto refs = groups_->GetGroupTagRefs("b", gid);
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 1u);
  const std::string rid = refs->front().Id;
  // The request carries the series as the integer 3, while the event shows it as the string "3",
  // because the handler converts it with std::to_string.
  EXPECT_EQ(Events(), std::vector<std::string>{Event(22, "addTagRefs", R"({"TagsInst":[{"id":")" + rid +
                                                                          R"(","baseName":"b","seriesId":"3"}]})")});
  ASSERT_EQ(Call(fGroupAddRefs, Req().Text("b").Text(gid).Int(1).Int(3)), kAck);
  // An add that changes nothing still succeeds and publishes its event, with an empty list.
  EXPECT_EQ(Events(), std::vector<std::string>{Event(22, "addTagRefs", R"({"TagsInst":[]})")});

  ASSERT_EQ(Call(fGroupRemoveRefs, Req().Text("b").Text(gid).Int(1).Text(rid)), kAck);
  // Only the id is filled in: the handler builds the references from the request, which names
  // neither base nor series.
  EXPECT_EQ(Events(), std::vector<std::string>{Event(23, "removeTagRefs", R"({"TagsInst":[{"id":")" + rid +
                                                                             R"(","baseName":"","seriesId":""}]})")});

  // The delete announces the group as it was stored.
  ASSERT_EQ(Call(fGroupDelete, Req().Text("b").Text(gid)), kAck);
  // The request held just the base and the id, so "n2" and the empty comment show that the delete
  // filled in the rest of the record.
  EXPECT_EQ(Events(), std::vector<std::string>{Event(21, "removeTagGroup",
                                                     R"({"GroupInst":{"id":")" + gid +
                                                         R"(","name":"n2","comment":""}})")});
  // A refusal announces nothing.
  EXPECT_EQ(Call(fGroupDelete, Req().Text("b").Text(gid)), testing::ErrorReply("#18005 group not found"));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vel::tcp
