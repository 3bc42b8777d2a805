/*
 * Runs the path helpers over tables of inputs and wanted answers, printing the input when a case
 * fails. The helpers under test keep no state, so the order of cases does not matter.
 */
#include "common/path.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {

TEST(PathTest, CleanPath) {
  // "a/../.." and "../a/.." cover a relative path that climbs out of its start, where ".." has to
  // be kept; "/../../a" covers the root, where it is dropped.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"//etc//x/", "/etc/x"},
      {"/a/./b/.", "/a/b"},
      {"/home/../etc", "/etc"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/..", ".."},
      {"a/b/../../c/", "c"},
      {"abc/def/../ghi", "abc/ghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, ValidPath) {
  // std::string with an explicit length carries the NUL case; a plain literal would be cut there.
  // "/library/x" is refused by the "lib*" prefix, "/var/lib/x" by its first folder alone.
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"/data/bases", true},
      {"/home/user/db", true},
      {"/opt/x", true},
      {"/bin", true},
      {"/", true},
      {"/home/..", true},
      {"/etc", false},
      {"/lib64/data", false},
      {"/library/x", false},
      {"/var/lib/x", false},
      {"/tmp", false},
      {"//etc/x", false},
      {"/home/../etc/x", false},
      {"/./etc", false},
      {"/home/../../../usr", false},
      {std::string("/home/a\0b", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.in), c.want) << c.in;
}

TEST(PathTest, ValidName) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"base_01", true},
      {"", true},
      {"a.b", true},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*", false},
      {"a;b", false},
      {"c:", false},
      {std::string("abc\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.in), c.want) << c.in;
}

TEST(PathTest, SearchInList) {
  EXPECT_EQ(searchInList(invalidLinux, "dev"), 0);
  EXPECT_EQ(searchInList(invalidLinux, "lib"), 3);
  // "lib*" sits at index 3 and takes "lib" itself as well as longer names.
  EXPECT_EQ(searchInList(invalidLinux, "libx32"), 3);
  EXPECT_EQ(searchInList(invalidLinux, "var"), 12);
  // "de" only begins "dev"; without a "*" the entry needs equality.
  EXPECT_EQ(searchInList(invalidLinux, "de"), -1);
  EXPECT_EQ(searchInList(invalidLinux, ""), -1);
  EXPECT_TRUE(HasNul(std::string("a\0", 2)));
  EXPECT_FALSE(HasNul("abc"));
}

}  // namespace
}  // namespace vel
