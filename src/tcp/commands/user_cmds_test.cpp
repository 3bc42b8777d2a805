// The change events of the user commands: the record without password,
// salt or token. Replies and refusals are tested against the real process.

#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"
#include "tcp/testing/users_testing.h"

namespace vel::tcp {
namespace {

using testing::kAck;
using testing::Req;

// Adds a user registry to the admin fixture. The handlers reach it through the dependencies, while
// the tests inspect the same object directly.
class UserCmdsTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    deps_.users = &users_.users;
  }
  testing::TestUsers users_;
};

// Appends the fields that create and update share after their logins: password, name, seven bools,
// ip and token. The bools run disabled, create user, delete user, create base, delete base, create
// series, delete series, so the two true ones grant CreateUser and CreateSeries.
Req UserReq(Req r, std::string_view token) {
  return r.Text("pw").Text("Name").Bool(false).Bool(true).Bool(false).Bool(false).Bool(false).Bool(true).Bool(false)
      .Text("").Text(token);
}

TEST_F(UserCmdsTest, EventsCarryNoSecrets) {
  // The login is sent as "Ann" and found below as "ann", since it is lower-cased before it is
  // stored.
  ASSERT_EQ(Call(fUserCreate, UserReq(Req().Text("Ann"), "ann-token")), kAck);
  auto ann = users_.users.Get("ann");
  ASSERT_TRUE(ann.ok());
  const server::UserT& u = **ann;
  EXPECT_EQ(u.Token, "ann-token");
  // The hash can be recomputed because the salt is kept in the record, so this checks the stored
  // password without knowing the salt beforehand.
  EXPECT_EQ(u.Password, server::PasswordHash("pw", u.Salt));
  // The record in its declared key order.
  const std::string perm =
      R"("permission":{"url_get":false,"url_set":false,"create_user":true,"delete_user":false,)"
      R"("create_series":true,"delete_series":false,"create_base":false,"delete_base":false,)"
      R"("create_task":false,"delete_task":false,"create_backup":false,"control_backup":false,)"
      R"("delete_backup":false,"ip":""})";
  // Builds the expected event body. Login and hash are parameters because a rename changes both;
  // the id is the same in both events, as an update starts from a copy of the old record.
  auto inst = [&](std::string_view login, uint64_t hash) {
    return R"({"UserInst":{"offset":0,"id":)" + std::to_string(u.ID) + R"(,"login":")" + std::string(login) +
           R"(","hashLogin":)" + std::to_string(hash) + R"(,"name":"Name","token":"","password":"","salt":"",)" +
           perm + R"(,"disabled":false}})";
  };
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":6,"event":{"cmd":"addUser","id":"","p":)" +
                                               inst("ann", u.HashLogin) + R"(,"code":0,"desc":""}})"});

  // Current login first, then the new one. The token equals the stored one, so the handler skips
  // its check for new tokens.
  ASSERT_EQ(Call(fUpdateUser, UserReq(Req().Text("ann").Text("Anna"), "ann-token")), kAck);
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":8,"event":{"cmd":"updateUser","id":"","p":)" +
                                               inst("anna", server::HashLoginOf("anna")) +
                                               R"(,"code":0,"desc":""}})"});
  EXPECT_FALSE(users_.users.Get("ann").ok());

  // Another may make users, so anna may go.
  server::UserT keeper;
  keeper.ID = 9;
  // Without a second holder of CreateUser the removal below would be refused.
  keeper.Login = "keeper";
  keeper.Salt = server::LoginsT::NewSalt();
  keeper.Permission.CreateUser = true;
  ASSERT_FALSE(users_.users.Set(keeper));
  // The lookup uses the lower-cased login, but the event repeats the text as the client sent it,
  // hence "ANNA" below.
  ASSERT_EQ(Call(fUserRemove, Req().Text("ANNA")), kAck);
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":7,"event":{"cmd":"removeUser","id":"",)"
                                               R"("p":{"login":"ANNA"},"code":0,"desc":""}})"});
  EXPECT_FALSE(users_.users.Get("anna").ok());
}

// The user with id 0 is refused whatever its login; the default id is left in place here for that
// reason.
TEST_F(UserCmdsTest, TheBuiltInUserCannotBeRemoved) {
  server::UserT root;
  root.Login = "root";
  root.Salt = server::LoginsT::NewSalt();
  ASSERT_FALSE(users_.users.Set(root));  // Set keeps the id: 0
  EXPECT_EQ(Call(fUserRemove, Req().Text("root")), testing::ErrorReply("cant remove this user"));
  EXPECT_TRUE(users_.users.Get("root").ok());
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vel::tcp
