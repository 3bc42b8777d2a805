// What the server keeps in its main folder against other processes: the
// lock that lets one server alone serve it, and user records only the
// server's own user can read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "process/installation.h"
#include "server/process/start.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"

namespace vel {
namespace {

using testing::Installation;

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

TEST(MainFolder, ASecondServerWithAnotherTemporaryFolderEndsWith255) {
  Installation inst;
  auto first = inst.Start();
  ASSERT_TRUE(first->WaitForOutput(server::StartLine())) << first->Out();

  // Its own lock folder: only the main folder's lock stops it.
  std::filesystem::create_directories(inst.dir.path() + "lock2");
  testing::Env env = inst.Environment();
  env["TMPDIR"] = inst.dir.path() + "lock2";
  auto second = inst.Start({}, env);
  EXPECT_EQ(second->Wait(), 255);
  EXPECT_EQ(second->Out(), server::BannerLine() + "\n#19002 main process already run\n");

  first->Send(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  // Released with the process: the next server starts.
  auto third = inst.Start({}, env);
  EXPECT_TRUE(third->WaitForOutput(server::StartLine())) << third->Out();
  third->Send(SIGTERM);
  EXPECT_EQ(third->Wait(), 0);
}

TEST(MainFolder, ImportedUserRecordsAreTheServersAlone) {
  Installation inst;
  server::testing::LegacyRec admin;
  admin.id = 1;
  admin.login = "admin";
  admin.salt = "f12345678";
  admin.password = server::PasswordHash("secret", admin.salt);
  server::testing::WriteFile(inst.main + "db.udl", server::testing::LegacyFile(2, 2, "legacy key", {admin}));
  auto p = inst.Start();
  ASSERT_TRUE(p->WaitForOutput(server::StartLine())) << p->Out();
  p->Send(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Out();

  const std::string folder = inst.main + "cfg/udl";
  EXPECT_EQ(ModeOf(folder), 0700u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(ModeOf(e.path().string()), 0600u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vel
