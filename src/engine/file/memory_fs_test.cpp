#include "engine/file/memory_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::engine {
namespace {

// Memory files are process-wide, so each test names its own folder.
std::unique_ptr<MemoryFS> OpenMem(const std::string& folder, int64_t size, const std::string& name = "m") {
  BaseInterface bi;
  bi.BlockSize = 4050;
  bi.Path = "/mem/" + folder;
  bi.Name = name;
  bi.FsType = "mem_fs";
  bi.Size = size;
  auto fs = std::make_unique<MemoryFS>();
  EXPECT_FALSE(fs->Init(bi));
  return fs;
}

TEST(MemoryFS, TheMarkFollowsTheHighestWrite) {
  auto fs = OpenMem("mark", 1 << 20);
  std::vector<uint8_t> block(4050, 3), eight(8, 4);
  ASSERT_EQ(fs->WriteAt(block, 0).n, 4050);
  EXPECT_EQ(*fs->Stat(), 4050);
  ASSERT_EQ(fs->WriteAt(eight, 4042).n, 8);
  EXPECT_EQ(*fs->Stat(), 4050);
  ASSERT_EQ(fs->WriteAt(block, 4050).n, 4050);
  EXPECT_EQ(*fs->Stat(), 8100);
  EXPECT_EQ(*fs->Seek(0, SeekEnd), 8100);
  EXPECT_EQ(*fs->Seek(-50, SeekEnd), 8050);
  EXPECT_EQ(*fs->Seek(123, SeekStart), 123);

  std::vector<uint8_t> got(12);
  ASSERT_EQ(fs->ReadAt(got, 4040).n, 12);
  EXPECT_EQ(got, (std::vector<uint8_t>{3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3}));
  EXPECT_FALSE(fs->Truncate(0));
  EXPECT_EQ(*fs->Stat(), 8100);
}

TEST(MemoryFS, RefusesReadsPastTheMarkAndWritesPastTheSize) {
  auto fs = OpenMem("limits", 10'000);
  std::vector<uint8_t> block(4050, 1);
  ASSERT_FALSE(fs->WriteAt(block, 0).err);
  std::vector<uint8_t> got(100, 0xEE);

  IoResult r = fs->ReadAt(got, 4000);  // ends beyond the mark
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrOutOfMemory));
  EXPECT_EQ(r.err.Text(), "out of memory");
  EXPECT_EQ(got, std::vector<uint8_t>(100, 0xEE));
  EXPECT_TRUE(fs->ReadAt(got, -1).err.Is(ErrOutOfMemory));

  IoResult w = fs->WriteAt(block, 6000);  // ends at 10,050 > 10,000
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(w.err.Is(ErrOutOfRange));
  EXPECT_EQ(w.err.Text(), "out of range");
  EXPECT_TRUE(fs->WriteAt(block, INT64_MAX).err.Is(ErrOutOfRange));
  EXPECT_EQ(*fs->Stat(), 4050);

  ASSERT_FALSE(fs->WriteAt(std::span(block).first(1000), 9000).err);  // up to the size exactly
  EXPECT_EQ(*fs->Stat(), 10'000);
  // Bytes between earlier writes that were never written read as zero.
  ASSERT_FALSE(fs->ReadAt(got, 5000).err);
  EXPECT_EQ(got, std::vector<uint8_t>(100, 0));
}

TEST(MemoryFS, AReopenedBaseFindsItsDataAndItsFirstSize) {
  {
    auto fs = OpenMem("reopen", 8100);
    std::vector<uint8_t> v{9, 8, 7};
    ASSERT_FALSE(fs->WriteAt(v, 5000).err);
    EXPECT_FALSE(fs->Close());
  }
  auto fs = OpenMem("reopen/", 1 << 30);  // same folder once cleaned; the size stays 8100
  EXPECT_EQ(fs->Size(), 8100);
  EXPECT_EQ(*fs->Stat(), 5003);
  std::vector<uint8_t> got(3);
  ASSERT_FALSE(fs->ReadAt(got, 5000).err);
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(*OpenMem("reopen", 8100, "other")->Stat(), 0);

  EXPECT_TRUE(ReleaseMemoryFile("/mem/reopen", "m"));
  EXPECT_FALSE(ReleaseMemoryFile("/mem/reopen", "m"));
  EXPECT_EQ(*fs->Stat(), 5003);  // still usable by its holder
  EXPECT_EQ(*OpenMem("reopen", 8100)->Stat(), 0);
}

// The size limit of a memory base is only a limit: a huge one costs nothing
// until written, and writes far apart take only the pages they touch.
TEST(MemoryFS, TakesMemoryOnlyForWhatIsWritten) {
  constexpr int64_t kPiB = int64_t{1} << 50;
  auto fs = OpenMem("huge", kPiB);
  std::vector<uint8_t> block(4050, 6);
  ASSERT_FALSE(fs->WriteAt(block, 0).err);
  ASSERT_FALSE(fs->WriteAt(block, (int64_t{1} << 20) - 2000).err);
  std::vector<uint8_t> edge(4050, 9);
  ASSERT_FALSE(fs->WriteAt(edge, (int64_t{2} << 20) - 2000).err);  // across a page edge
  ASSERT_FALSE(fs->WriteAt(block, int64_t{1} << 32).err);
  std::vector<uint8_t> got(4050);
  ASSERT_FALSE(fs->ReadAt(got, (int64_t{1} << 20) - 2000).err);
  EXPECT_EQ(got, block);
  ASSERT_FALSE(fs->ReadAt(got, (int64_t{2} << 20) - 2000).err);
  EXPECT_EQ(got, edge);
  ASSERT_FALSE(fs->ReadAt(got, int64_t{1} << 31).err);
  EXPECT_EQ(got, std::vector<uint8_t>(4050, 0));
  EXPECT_EQ(*fs->Stat(), (int64_t{1} << 32) + 4050);
}

TEST(MemoryFS, ALimitBelowOneBlockCannotTakeTheInfoBlock) {
  auto fs = OpenMem("tiny", 4049);
  std::vector<uint8_t> block(4050);
  EXPECT_TRUE(fs->WriteAt(block, 0).err.Is(ErrOutOfRange));
  EXPECT_TRUE(fs->ReadAt(block, 0).err.Is(ErrOutOfMemory));
}

}  // namespace
}  // namespace vel::engine
