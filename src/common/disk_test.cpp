/*
 * Runs the disk queries against a scratch directory, covering both the answers and the failures.
 */
#include "common/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/scratch.h"

namespace vel {
namespace {

TEST(DiskTest, IsExistsFile) {
  testing::ScratchDir dir;
  const std::string file = dir.path() + "f";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0644));

  auto yes = IsExistsFile(file);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  // A directory counts as existing too; the query does not look at the file type.
  auto dirYes = IsExistsFile(dir.path());
  ASSERT_TRUE(dirYes.ok());
  EXPECT_TRUE(*dirYes);

  auto no = IsExistsFile(dir.path() + "missing");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  // Only "does not exist" folds into false; a path through a file is an error.
  auto notDir = IsExistsFile(file + "/x");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().ErrnoValue(), ENOTDIR);
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // be just "a".
  EXPECT_EQ(IsExistsFile(std::string("a\0b", 3)).error().ErrnoValue(), EINVAL);
}

TEST(DiskTest, DiskUsage) {
  testing::ScratchDir dir;
  const DiskUsage d = NewDiskUsage(dir.path());
  EXPECT_GT(d.blockSize, 0u);
  EXPECT_GT(d.Size(), 0u);
  EXPECT_LE(d.Available(), d.Free());
  EXPECT_LE(d.Free(), d.Size());
  // Exact equality holds because Free() <= Size() was checked above, so Used() does not fall back
  // to 0.
  EXPECT_EQ(d.Used(), d.Size() - d.Free());

  // A failed statvfs gives no error, only zeros.
  const DiskUsage none = NewDiskUsage(dir.path() + "missing");
  EXPECT_EQ(none.Free(), 0u);
  EXPECT_EQ(none.Size(), 0u);
}

}  // namespace
}  // namespace vel
