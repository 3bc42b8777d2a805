/*
 * Checks the base file table from both sides: the paths built for a base in a real scratch folder,
 * and the verdicts on bare suffixes and part numbers. The first test fills one folder with files
 * of base "a" and lookalikes, then compares the exact list for several pairs of use and file
 * system. The second needs no folder, since it calls functions that work on strings alone.
 */
#include "engine/file/base_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace vel::engine {
namespace {

// Which files each use takes, by file system: the names after "<dir>/a",
// with every file of base "a" in the folder beside files of other bases
// whose names only begin like its own.
TEST(BaseFiles, EachUseTakesItsOwnFiles) {
  vel::testing::ScratchDir dir;
  const std::string f = dir.path() + "f";
  std::filesystem::create_directories(f);
  // The names "a.p01", "a.p" and "a.pump.p0" share the prefix "a.p" but carry no valid part
  // number, so a listing must pass over them.
  for (const char* n : {"a.db", "a.p0", "a.p1", "a.p10", "a.p2", "a.bmi", "a.dmi", "a.srd", "a.lock", "a.sbt", "a.cdi",
                        "a.rws", "a.rwt", "a.p01", "a.p", "a.pump.p0", "a.b.db", "ab.db", "b.p0"})
    std::ofstream(f + "/" + n) << "x";

  // The lists are compared element by element, so this order must follow the table, and the parts
  // below must run by number, with ".p10" last.
  const std::vector<std::string> sides{".bmi", ".dmi", ".srd", ".lock", ".sbt", ".cdi", ".rws", ".rwt"};
  const std::vector<std::string> parts{".p0", ".p1", ".p2", ".p10"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    uint8_t use;
    std::string_view fs;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {kFileMoved, "fs", join({".db"}, sides)},
      {kFileMoved, "fs_mp", join(parts, sides)},
      {kFileMoved, "mem_fs", sides},
      {kFileRemoved, kAnyFs, join(join({".db"}, parts), sides)},
      {kFileSized, "fs", {".db", ".bmi", ".dmi", ".srd"}},
      {kFileSized, "fs_mp", join(parts, {".bmi", ".dmi", ".srd"})},
      {kFileSized, "mem_fs", {".bmi", ".dmi", ".srd"}},
      {kFileGuarded, kAnyFs, join(join({".db"}, parts), sides)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.use) + " " + std::string(c.fs));
    std::vector<std::string> got;
    Error err;
    // Dropping f.size() + 2 characters removes the folder, the slash and the "a", leaving the
    // suffix from its dot on.
    for (const std::string& p : BaseFilePaths(f, "a", c.use, c.fs, &err)) got.push_back(p.substr(f.size() + 2));
    EXPECT_FALSE(err);
    EXPECT_EQ(got, c.want);
  }

  // A folder that cannot be listed: the fixed names, and its error.
  Error err;
  // Nine names are expected: ".db" and the eight side files, while the parts row adds nothing.
  EXPECT_EQ(BaseFilePaths(dir.path() + "none", "a", kFileRemoved, kAnyFs, &err).size(), 1 + sides.size());
  EXPECT_TRUE(err);
}

TEST(BaseFiles, SuffixesPartNumbersAndFirstBlockFiles) {
  struct Case {
    std::string_view suffix;
    bool guarded, sized;
  };
  const Case cases[] = {
      {".db", true, true},      {".p0", true, true},    {".p17", true, true},  {".bmi", true, true},
      {".lock", true, false},   {".sbt", true, false},  {".cdi", true, false},  {".p01", false, false}, {".p", false, false},
      {".pump.p0", false, false}, {".p1x", false, false}, {".idx", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBaseFileSuffix(c.suffix, kFileGuarded), c.guarded) << c.suffix;
    EXPECT_EQ(IsBaseFileSuffix(c.suffix, kFileSized), c.sized) << c.suffix;
  }
  EXPECT_EQ(PartNumber("0"), 0u);
  EXPECT_EQ(PartNumber("123456789012345678"), 123456789012345678u);
  // The long entry has 19 digits, one over the limit, and "-1" fails at its sign.
  for (std::string_view bad : {"", "00", "07", "1234567890123456789", "1a", "-1"})
    EXPECT_FALSE(PartNumber(bad)) << bad;
  EXPECT_EQ(FirstBlockFile("/d/a", "fs"), "/d/a.db");
  EXPECT_EQ(FirstBlockFile("/d/a", "fs_mp"), "/d/a.p0");
  EXPECT_EQ(FirstBlockFile("/d/a", "mem_fs"), "");
}

}  // namespace
}  // namespace vel::engine
