// The user, task, schedule and tag-group commands over registries of the
// test's own.

#include <gtest/gtest.h>

#include "web/testing/commands_testing.h"

namespace vel::web {
namespace {

using testing::CommandsTest;

// Follows one user from creation to removal. The login is sent as New, shown as new and found
// again as NEW, because the handlers lower-case it before they look it up.
TEST_F(CommandsTest, AUsersTokenGoesOnlyToItsHolderAndToMakersOfUsers) {
  (void)Events();
  const std::string made = Run("addUser", R"({"login":"New","password":"p","token":"tk-1"})");
  ASSERT_EQ(Code(made), 0) << made;
  EXPECT_NE(made.find(R"("login":"new")"), std::string::npos) << made;
  EXPECT_NE(made.find(R"("token":"tk-1")"), std::string::npos) << made;
  // The event carries the token blanked.
  const std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find(R"("token":"")"), std::string::npos) << ev[0];
  EXPECT_NE(Run("getUser", R"({"login":"NEW"})").find(R"("token":"tk-1")"), std::string::npos);
  // This caller is neither the user itself nor a maker of users: the request succeeds, but the
  // token comes back empty.
  EXPECT_NE(Run("getUser", R"({"login":"new"})", &reader_).find(R"("token":"")"), std::string::npos);
  EXPECT_EQ(Code(Run("addUser", R"({"login":"new","password":"p"})")), errs::IncorrectLogin.Code);
  EXPECT_EQ(Code(Run("getUser", R"({"login":"nobody"})")), errs::IncorrectUserNotFound.Code);
  EXPECT_EQ(Code(Run("removeUser", R"({"login":"new"})")), 0);
  // The second removal finds nobody. removeUser reports that as a wrong login parameter, where
  // getUser says that the user is not found.
  EXPECT_EQ(Code(Run("removeUser", R"({"login":"new"})")), errs::IncorrectParamLogin.Code);
}

TEST_F(CommandsTest, TasksAndSchedulesAreCheckedAgainstTheServicesRegistries) {
  MakeBase("b");
  EXPECT_EQ(Code(Run("addTask", R"({"taskName":"t","parameters":{"baseName":"zz","backupName":"bk","series":"1"}})")),
            errs::BaseNotFound.Code);
  // No backupPath is given, so this also needs the default "./" to pass the folder checks.
  const std::string task = Run("addTask", R"({"taskName":"t","parameters":{"baseName":"b","backupName":"bk","series":"1"}})");
  ASSERT_EQ(Code(task), 0) << task;
  EXPECT_NE(Run("getTaskList", "null").find(R"("name":"t")"), std::string::npos);
  EXPECT_EQ(Code(Run("getTask", R"({"id":99})")), errs::IncorrectTaskNotFound.Code);
  // The unknown task 99 is a bad parameter to addSchedule, while getTask above calls it not found.
  EXPECT_EQ(Code(Run("addSchedule", R"({"name":"s","taskId":99,"startTime":5,"interval":"1h"})")),
            errs::IncorrectParamTaskId.Code);
  // The search starts at TaskInst, to pass over an id of the reply itself. "id": is five
  // characters long, and stoll stops at the first character that is no digit, so "id":7, yields 7.
  const size_t at = task.find(R"("id":)", task.find("TaskInst"));
  ASSERT_NE(at, std::string::npos) << task;
  const std::string id = std::to_string(std::stoll(task.substr(at + 5)));
  const std::string sched = Run("addSchedule", R"({"name":"s","taskId":)" + id + R"(,"startTime":5,"interval":"1h"})");
  EXPECT_EQ(Code(sched), 0) << sched;
  EXPECT_NE(Run("getScheduleList", "null").find(R"("name":"s")"), std::string::npos);
}

TEST_F(CommandsTest, TagGroupChangesAreAnnouncedAndRefusalsCarryTheGroupCodes) {
  MakeBase("b");
  (void)Events();
  const std::string made = Run("addTagGroup", R"({"baseName":"b","GroupInst":{"name":"g","comment":"c"}})");
  ASSERT_EQ(Code(made), 0) << made;
  const std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find(R"("cmd":"addTagGroup")"), std::string::npos) << ev[0];
  EXPECT_NE(Run("getTagGroups", R"({"baseName":"b"})").find(R"("name":"g")"), std::string::npos);
  EXPECT_EQ(Code(Run("updateTagGroup", R"({"baseName":"b"})")), errs::GroupInvalidId.Code);
  // Integer division keeps the thousands: a code from 18000 to 18999 passes, whichever group error
  // it is.
  EXPECT_EQ(Code(Run("getTagRefs", R"({"baseName":"b","groupId":"nope"})")) / 1000, 18) << "a group error";
}

}  // namespace
}  // namespace vel::web
