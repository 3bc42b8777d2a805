/*
 * Checks the folder set-up from its small helpers up to whole runs on disk. The helper tests
 * compare size texts, passwords and paths with fixed expectations. The fixture tests run
 * LayOutMainFolder in a scratch folder and read the results back through the server's own loaders,
 * so the written files are tested for use as well as for presence. One of them carries a folder
 * through the import of its users, since a later run must behave differently before and after it.
 */
#include "server/process/main_folder_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "common/config.h"
#include "common/file_util.h"
#include "common/path.h"
#include "engine/base/base.h"
#include "server/testing/server_testing.h"
#include "server/users/legacy_users.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

// Gives the content, or the error text in angle brackets, so that a failed comparison shows why
// the file could not be read.
std::string Read(const std::string& path) {
  Result<std::string> r = ReadWholeFile(path);
  if (r) return *r;
  // Appended, not prefixed: GCC 12 reports a false -Wrestrict for "<" + text.
  std::string t = "<";
  t += r.error().Text();
  return t + ">";
}

TEST(DefaultSizeLimit, IsFourFifthsOfTheFreeSpaceAndAlwaysParses) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  // The middle rows sit on the change of unit: 1.25 GiB free gives exactly 1 GiB of limit, and one
  // byte less falls back to whole MiB, 1023 of them.
  struct Case {
    uint64_t available;
    const char* want;
  } cases[] = {
      {0, "1mb"},                 // never a zero limit
      {MiB, "1mb"},
      {10 * MiB, "8mb"},
      {GiB + GiB / 4 - 1, "1023mb"},  // just under 1 GiB of limit
      {GiB + GiB / 4, "1gb"},
      {15 * GiB, "12gb"},
      {UINT64_MAX, "8589934591gb"},  // capped below the largest limit
  };
  for (const Case& c : cases) {
    const std::string text = DefaultSizeLimit(c.available);
    EXPECT_EQ(text, c.want) << c.available;
    Result<int64_t> limit = engine::ParseSizeLimit(text);
    ASSERT_TRUE(limit) << text;
    // Below 1.25 MiB four fifths are less than 1 MiB, and the "1mb" minimum may exceed them, so
    // the upper bound is tested from there on.
    if (c.available >= MiB * 5 / 4) {
      EXPECT_LE(static_cast<uint64_t>(*limit), c.available / 5 * 4 + 1);
    }
  }
}

TEST(AdminPassword, IsRandomAndEasyToCopy) {
  const std::string unclear = "0Oo1Il";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> pw = NewAdminPassword();
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), kAdminPasswordSize);
    for (char ch : *pw) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *pw;
      EXPECT_EQ(unclear.find(ch), std::string::npos) << *pw;
    }
    seen.insert(*pw);
  }
  // With 56 to the power of 20 possible passwords, a repeat among 50 would point to a broken
  // random source and not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(MainFolderPath, IsAbsoluteCleanedAndEndsInASlash) {
  EXPECT_EQ(*MainFolderPath("/opt//velmar/./run"), "/opt/velmar/run/");
  EXPECT_EQ(*MainFolderPath("/opt/velmar/"), "/opt/velmar/");
  const std::string cwd = std::filesystem::current_path().string();
  // The expected value is built from the current folder, so the test holds wherever it is started.
  EXPECT_EQ(*MainFolderPath("run"), CleanPath(cwd + "/run") + "/");
  EXPECT_TRUE(MainFolderAllowed("/opt/velmar/"));
  EXPECT_TRUE(MainFolderAllowed("/home/x/velmar/run/"));
  EXPECT_FALSE(MainFolderAllowed("/tmp/velmar/run/"));
  EXPECT_FALSE(MainFolderAllowed("/var/lib/velmar/"));
}

// The main folder is only named here, not created; LayOutMainFolder has to make it inside the
// scratch folder.
class MainFolderSetupTest : public ::testing::Test {
 protected:
  std::string main() const { return dir.path() + "main/"; }
  std::string udl() const { return main() + "db.udl"; }
  vel::testing::ScratchDir dir;
};

TEST_F(MainFolderSetupTest, FirstRunWritesTheConfigurationAndOneAdministrator) {
  // Passed without the closing slash, while the report is expected to carry it.
  Result<SetupReportT> r = LayOutMainFolder(dir.path() + "main");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->mainPath, main());
  EXPECT_TRUE(r->configWritten);
  EXPECT_EQ(r->users, UsersState::None);
  ASSERT_TRUE(r->adminWritten);

  // The server loads the configuration as written.
  Result<CfgT*> cfg = NewOptions(main() + "config.db.json");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->Port(), 7777);
  EXPECT_TRUE((*cfg)->WebEnable());
  EXPECT_EQ((*cfg)->WebPort(), 7779);
  EXPECT_EQ((*cfg)->DbPath(), main() + "bases");
  EXPECT_EQ((*cfg)->WebTimeout(), "1m");

  struct stat st;
  ASSERT_EQ(::stat(udl().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<LegacyUsersT> file = ReadLegacyUserFile(udl());
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->version, 2u);
  EXPECT_EQ(file->lastId, kAdminId + 1);
  EXPECT_EQ(file->key.size(), 32u);
  ASSERT_EQ(file->users.size(), 1u);
  const UserT& u = file->users[0];
  UserT want = AdminUser(r->password);
  // AdminUser draws a new salt on each call, so the expected user takes the salt from the file and
  // the hash is computed again with it. The whole records can then be compared.
  want.Salt = u.Salt;
  want.Password = PasswordHash(r->password, u.Salt);
  // The reader notes where a record starts, and the first one follows the header directly.
  want.Offset = static_cast<int64_t>(kLegacyHeaderSize);
  EXPECT_EQ(u, want);
  EXPECT_EQ(u.Salt.size(), 9u);
  EXPECT_TRUE(u.Permission.CreateUser && u.Permission.DeleteBackup && u.Permission.UrlSet);
  // The raw bytes of the file must not contain the password in plain text.
  EXPECT_EQ(Read(udl()).find(r->password), std::string::npos);
}

TEST_F(MainFolderSetupTest, LaterRunsKeepWhatIsThere) {
  ASSERT_TRUE(LayOutMainFolder(main()));
  // The content differs from the default, so a second run that rewrote the file would be noticed.
  testing::WriteFile(main() + "config.db.json", "{\"port\": 7001}");
  const std::string pending = Read(udl());

  // Before the server's import: the waiting file stays as it is.
  Result<SetupReportT> r = LayOutMainFolder(main());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->configWritten);
  EXPECT_EQ(r->users, UsersState::Pending);
  EXPECT_FALSE(r->adminWritten);
  EXPECT_EQ(r->password, "");
  EXPECT_EQ(Read(udl()), pending);
  EXPECT_EQ(Read(main() + "config.db.json"), "{\"port\": 7001}");

  // After it: the users are in the store and no new file comes.
  store::ProjectT prj;
  testing::OpenStore(prj, main());
  LoginsT users;
  // Load returns an Error, so false means success. It takes the waiting users into the store and
  // removes the file, which moves the folder from Pending to Stored.
  ASSERT_FALSE(users.Load(*prj.DB, main()));
  ASSERT_FALSE(std::filesystem::exists(udl()));
  r = LayOutMainFolder(main());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->users, UsersState::Stored);
  EXPECT_FALSE(r->adminWritten);
  EXPECT_FALSE(std::filesystem::exists(udl()));
}

TEST_F(MainFolderSetupTest, RefusesAFolderTheServerWouldRefuse) {
  Result<SetupReportT> r = LayOutMainFolder("/proc/velmar-main");
  ASSERT_FALSE(r);
  // The message shows the path after normalisation, hence the added slash.
  EXPECT_EQ(r.error().Text(), "invalid main folder '/proc/velmar-main/'");
  // The refusal has to come before any folder is made.
  EXPECT_FALSE(std::filesystem::exists("/proc/velmar-main"));
}

}  // namespace
}  // namespace vel::server
