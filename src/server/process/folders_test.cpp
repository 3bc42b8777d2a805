/*
 * Checks the folder rules first on plain strings, through MainFolderOf and LogRootOf, then through
 * the process environment, where GetDefPath and GetLogPath read their variables. Each environment
 * case sits in its own block, so its EnvVar ends before the next one begins.
 */
#include "server/process/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/testing/server_testing.h"

namespace vel::server {
namespace {

using testing::EnvVar;

TEST(Folders, MainFolderEndsInOneSlash) {
  struct Case {
    const char* exe;
    const char* dbRoot;
    const char* want;
  } cases[] = {
      {"/opt/velmar/bin/server", "", "/opt/velmar/bin/"},
      {"/server", "", "/"},
      {"/opt/velmar/bin/server", "/data/main", "/data/main/"},
      {"/opt/velmar/bin/server", "/data/main/", "/data/main/"},
      {"/opt/velmar/bin/server", "rel//x/../y", "rel//x/../y/"},  // used as it is
      {"/opt/velmar/bin/server", "/", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MainFolderOf(c.exe, c.dbRoot), c.want) << c.exe << " " << c.dbRoot;
}

TEST(Folders, LogRootIsCleaned) {
  struct Case {
    const char* vexRoot;
    const char* want;
  } cases[] = {
      {"", "./"},
      {"/srv//velmar/../logs/", "/srv/logs/"},
      {"/srv/logs", "/srv/logs/"},
      {"/", "/"},
      {".", "./"},
      {"a/./b/", "a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogRootOf(c.vexRoot), c.want) << c.vexRoot;
}

TEST(Folders, EnvironmentChoosesTheFolders) {
  // Read from the same link through the standard library, so the expected folder is right wherever
  // the test binary lies.
  const std::string exeDir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  {
    EnvVar env("VELMAR_DB_ROOT", nullptr);
    Result<std::string> p = GetDefPath();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, exeDir);
  }
  {
    // Set but empty must act like unset: Env gives an empty view for both, and the executable's
    // folder is used.
    EnvVar env("VELMAR_DB_ROOT", "");
    EXPECT_EQ(*GetDefPath(), exeDir);
  }
  {
    EnvVar env("VELMAR_DB_ROOT", "main/folder");
    EXPECT_EQ(*GetDefPath(), "main/folder/");
  }
  {
    EnvVar env("VEX_ROOT", nullptr);
    EXPECT_EQ(GetLogPath(), "./");
  }
  {
    // "a/.." cancels out and the double slash collapses, leaving "/srv/b" before the final "/" is
    // added.
    EnvVar env("VEX_ROOT", "/srv//a/../b/");
    EXPECT_EQ(GetLogPath(), "/srv/b/");
    EXPECT_EQ(GetLogPath() + "log/", "/srv/b/log/");
  }
}

}  // namespace
}  // namespace vel::server
