#include "engine/backup/backup_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace vel::engine {
namespace {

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
  EXPECT_EQ(*BackupFolder("/opt//bk/./x/"), "/opt/bk/x");
  for (const char* bad : {"/etc", "/opt/../var/x", "//tmp/x"}) {
    EXPECT_TRUE(BackupFolder(bad).error().Is(errs::IncorrectTaskBackupPath)) << bad;
  }
  EXPECT_FALSE(CheckBackupName("plant-2026.bk"));
  for (const char* bad : {"", ".hidden", "a/b", "a\\b", "a:b", "a;b", "*"}) {
    EXPECT_TRUE(CheckBackupName(bad).Is(errs::IncorrectTaskBackupName)) << bad;
  }
}

}  // namespace
}  // namespace vel::engine
