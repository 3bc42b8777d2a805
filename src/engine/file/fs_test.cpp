#include "engine/file/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/file/file_fs.h"
#include "engine/file/memory_fs.h"
#include "engine/file/multipart_fs.h"
#include "support/power_loss_fs.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::ScratchDir;

BaseInterface Describe(const std::string& path, const std::string& name, const std::string& type) {
  BaseInterface bi;
  bi.BlockSize = 4050;
  bi.Path = path;
  bi.Name = name;
  bi.FsType = type;
  bi.Size = 1 << 20;
  return bi;
}

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(OpenFile, MakesTheFileSystemNamedByItsExactType) {
  ScratchDir dir;
  struct Case {
    std::string type;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"fs", true}, {"fs_mp", true}, {"mem_fs", true},
                                         {"", false}, {"FS", false}, {"Fs_Mp", false},
                                         {"mem", false}}) {
    SCOPED_TRACE(c.type);
    BaseInterface bi = Describe(dir.path(), "t" + std::to_string(c.ok) + c.type, c.type);
    auto fs = bi.OpenFile();
    if (!c.ok) {
      ASSERT_FALSE(fs.ok());
      EXPECT_TRUE(fs.error().Is(ErrInvalidFsType));
      EXPECT_EQ(fs.error().Text(), "invalid fs type");
      EXPECT_EQ(bi.Fs, nullptr);
      continue;
    }
    ASSERT_TRUE(fs.ok()) << fs.error().Text();
    EXPECT_EQ(bi.Fs, *fs);
    FS* made = fs->get();
    const bool rightKind = (c.type == "fs" && dynamic_cast<FileFS*>(made)) ||
                           (c.type == "fs_mp" && dynamic_cast<FileMultipartFS*>(made)) ||
                           (c.type == "mem_fs" && dynamic_cast<MemoryFS*>(made));
    EXPECT_TRUE(rightKind);
    EXPECT_FALSE((*fs)->Close());
  }
}
#pragma GCC diagnostic pop

// The block file's names are built from the base name, so anything that is
// not one plain component must be refused before a path reaches the OS.
TEST(OpenFile, RefusesNamesThatAreNotOnePlainComponent) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> bad{
      {dir.path(), ""},
      {dir.path(), "."},
      {dir.path(), ".."},
      {dir.path(), "../x"},
      {dir.path(), "a/b"},
      {dir.path(), std::string("a\0b", 3)},
      {dir.path() + std::string("\0x", 2), "a"},
  };
  for (const std::string type : {"fs", "fs_mp", "mem_fs"}) {
    for (const auto& [path, name] : bad) {
      SCOPED_TRACE(type + " " + name);
      BaseInterface bi = Describe(path, name, type);
      auto fs = bi.OpenFile();
      ASSERT_FALSE(fs.ok());
      EXPECT_TRUE(fs.error().Is(errs::BaseIncorrectName));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileFS, KeepsTheBlockFileAsOneFileWithShortReadsAtTheEnd) {
  ScratchDir dir;
  BaseInterface bi = Describe(dir.path() + "/./", "plant", "fs");
  auto opened = bi.OpenFile();
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  FS& fs = **opened;
  const std::string file = dir.path() + "plant.db";
  EXPECT_EQ(static_cast<FileFS&>(fs).FileName(), file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  IoResult w = fs.WriteAt(data, 10);
  EXPECT_EQ(w.n, 5);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(*fs.Stat(), 15);
  EXPECT_EQ(*fs.Seek(0, SeekEnd), 15);
  EXPECT_EQ(*fs.Seek(4, SeekStart), 4);

  std::vector<uint8_t> buf(8, 0xEE);
  IoResult r = fs.ReadAt(buf, 10);
  EXPECT_EQ(r.n, 5);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), data);

  r = fs.ReadAt(std::span(buf).first(3), 0);  // the hole before the write reads as zero
  EXPECT_EQ(r.n, 3);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);

  EXPECT_FALSE(fs.Truncate(12));
  EXPECT_EQ(*fs.Stat(), 12);

  EXPECT_FALSE(fs.Close());
  Error again = fs.Close();
  EXPECT_EQ(again.ErrnoValue(), EINVAL);
  EXPECT_TRUE(fs.ReadAt(buf, 0).err);  // a closed file never reads another descriptor

  // Reopening finds the data.
  auto reopened = bi.OpenFile();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*(*reopened)->Stat(), 12);
}

TEST(FileFS, ReturnsTheOpenErrorOfAMissingFolder) {
  ScratchDir dir;
  BaseInterface bi = Describe(dir.path() + "missing", "plant", "fs");
  auto fs = bi.OpenFile();
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().ErrnoValue(), ENOENT);
  ASSERT_NE(bi.Fs, nullptr);  // the file system is handed back for Close
}

// What each form wrote, and the name of a file it made, outlive a power
// loss once it synced; the memory form has nothing to sync.
TEST(FsSync, WritesAndNewFilesOutliveAPowerLossOnceSynced) {
  ScratchDir dir;
  const std::vector<uint8_t> block(4050, 7);
  for (const char* type : {"fs", "fs_mp", "mem_fs"}) {
    SCOPED_TRACE(type);
    vel::testing::PowerLossFs layer(dir.path());
    BaseInterface bi = Describe(dir.path(), std::string("s_") + type, type);
    auto fs = bi.OpenFile();
    ASSERT_TRUE(fs.ok()) << fs.error().Text();
    ASSERT_FALSE((*fs)->WriteAt(block, 0).err);
    if (std::string_view(type) == "fs_mp") {
      // A second part, made by a write at its start.
      ASSERT_FALSE((*fs)->WriteAt(block, MultipartChunkSize(4050)).err);
    }
    ASSERT_FALSE((*fs)->Sync());
    EXPECT_EQ(layer.Unsynced(std::string("s_") + type + ".db"), 0);
    EXPECT_EQ(layer.Unsynced(std::string("s_") + type + ".p0"), 0);
    EXPECT_EQ(layer.Unsynced(std::string("s_") + type + ".p1"), 0);
    EXPECT_EQ(layer.UnsyncedNames(), 0);
    EXPECT_FALSE((*fs)->Sync());  // nothing new: still fine
    EXPECT_FALSE((*fs)->Close());
  }
}

}  // namespace
}  // namespace vel::engine
