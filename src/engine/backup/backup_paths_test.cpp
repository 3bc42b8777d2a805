/*
 * Tests the path rules with table-driven cases: template expansion, recognising a base's files by
 * name, and the folder and name checks work on strings, and the last test builds real files and
 * links in a scratch folder. The string tests pass empty places, so no main folder or
 * configuration file takes part in them. The last test fills the places in, and its order matters:
 * files and links are made first, refusals are checked next, and the configuration file's size is
 * read last to show that no refused open truncated it.
 */
#include "engine/backup/backup_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

// "%" has no escape: in "%%d" the "%d" is replaced and the first "%" stays, which gives "%5".
TEST(BackupPaths, NameGeneratorExpandsEveryFieldInOrder) {
  const NameTime t{2026, 3, 5, 9, 5};
  struct Case {
    std::string tmpl, base, want;
  } cases[] = {
      {"%base/%y/%m/%d/%t.bk", "plant", "plant/2026/March/5/09_05.bk"},
      {"%y%y-%m-%%d", "p", "20262026-March-%5"},
      // The base name goes in last: its own "%" fields stay as they are.
      {"%base-%d", "a%y", "a%y-5"},
      {"no fields", "p", "no fields"},
  };
  for (const Case& k : cases) EXPECT_EQ(NameGenerator(k.tmpl, k.base, t), k.want) << k.tmpl;
  EXPECT_EQ(NameGenerator("%m %t", "", NameTime{2025, 12, 31, 23, 59}), "December 23_59");
}

// The stem must match up to the last suffix: ".p" needs digits after it, and "plant.pump.p0"
// belongs to another stem than "plant".
TEST(BackupPaths, FilesOfBasesAreKnownByName) {
  const std::vector<std::string> stems{"/data/plant", "/other/x"};
  struct Case {
    std::string path;
    bool base;
  } cases[] = {
      {"/data/plant.db", true},    {"/data/plant.p0", true},   {"/data/plant.p12", true},
      {"/data/plant.bmi", true},   {"/data/plant.dmi", true},  {"/data/plant.lock", true},
      {"/data/plant.srd", true},   {"/data/plant.sbt", true},  {"/data//./plant.db", true},
      {"/other/x.db", true},       {"/data/plant.p", false},   {"/data/plant.db.bk", false},
      {"/data/plant.pump.p0", false}, {"/data/plants.db", false}, {"/data/plant", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsBaseFile(k.path, stems), k.base) << k.path;
}

TEST(BackupPaths, FolderAndNameChecks) {
  EXPECT_EQ(*BackupFolder("/opt//bk/./x/", {}), "/opt/bk/x");
  for (const char* bad : {"/etc", "/opt/../var/x", "//tmp/x"}) {
    EXPECT_TRUE(BackupFolder(bad, {}).error().Is(errs::IncorrectTaskBackupPath)) << bad;
  }
  EXPECT_FALSE(CheckBackupName("plant-2026.bk"));
  for (const char* bad : {"", ".hidden", "a/b", "a\\b", "a:b", "a;b", "*"}) {
    EXPECT_TRUE(CheckBackupName(bad).Is(errs::IncorrectTaskBackupName)) << bad;
  }
}

// The server's own files by where they really are: a folder in the
// configuration store or led by a link past the path rule is refused, and
// neither the configuration file nor the user key file opens as a backup
// file, by name or through a hard link.
TEST(BackupPaths, TheServersOwnFilesAreNoBackupFiles) {
  testing::ScratchDir dir;
  const std::string main = dir.path();
  std::filesystem::create_directories(main + "cfg/tasks");
  std::filesystem::create_directories(main + "bk");
  std::ofstream(main + "config.db.json") << "{}";
  std::ofstream(main + "udl.key") << "k";
  std::filesystem::create_directory_symlink(main + "cfg", main + "store-link");
  std::filesystem::create_directory_symlink("/etc", main + "etc-link");
  // A hard link has no target to resolve, so this name can be caught by device and inode but not
  // by its path.
  ASSERT_EQ(::link((main + "config.db.json").c_str(), (main + "bk/hard").c_str()), 0);
  const BackupPlaces places{main, main + "config.db.json", nullptr};

  // "cfg/new/x" and "etc-link/new/x" do not exist, so the check has to judge a missing folder by
  // the part of its path that does.
  for (const std::string& bad : {main + "cfg", main + "cfg/tasks", main + "cfg/new/x", main + "store-link",
                                 main + "store-link/tasks", main + "etc-link", main + "etc-link/new/x"}) {
    EXPECT_TRUE(BackupFolder(bad, places).error().Is(errs::IncorrectTaskBackupPath)) << bad;
  }
  // "cfgx" shares its first letters with the store folder but is a different component, so it must
  // pass.
  for (const std::string& good : {main + "bk", main + "cfgx", main + "bk/new/x", main}) {
    EXPECT_TRUE(BackupFolder(good, places).ok()) << good;
  }
  // No stems are passed, so the refusals come from the places alone.
  for (const std::string& file : {main + "config.db.json", main + "udl.key", main + "bk/hard"}) {
    for (bool write : {true, false}) {
      EXPECT_TRUE(OpenBackupFile(file, write, {}, places).error().Is(errs::IncorrectTaskBackupName)) << file;
    }
  }
  // The two bytes are the "{}" written above; an open for writing that truncated before its checks
  // would leave 0.
  EXPECT_EQ(std::filesystem::file_size(main + "config.db.json"), 2u);
  EXPECT_TRUE(OpenBackupFile(main + "bk/ok.bk", true, {}, places).ok());
}

}  // namespace
}  // namespace vel::engine
