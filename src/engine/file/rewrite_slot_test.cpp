#include "engine/file/rewrite_slot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "engine/file/memory_fs.h"
#include "support/power_loss_fs.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

std::unique_ptr<MemoryFS> OpenMem(const std::string& folder) {
  BaseInterface bi;
  bi.BlockSize = 4050;
  bi.Path = "/mem/" + folder;
  bi.Name = "m";
  bi.FsType = "mem_fs";
  bi.Size = 1 << 20;
  auto fs = std::make_unique<MemoryFS>();
  EXPECT_FALSE(fs->Init(bi));
  return fs;
}

std::string Head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string h(static_cast<size_t>(kSlotHeader), '\0');
  in.read(h.data(), kSlotHeader);
  return h;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A block at 8100 spans the page at 8192: a kill inside its rewrite keeps
// the 92 bytes before the page.
TEST(RewriteSlot, PutsBackOnlyAWriteWhoseFirstPageIsThere) {
  constexpr int64_t kAt = 8100;
  ASSERT_TRUE(CrossesPage(kAt, 4050));
  ASSERT_FALSE(CrossesPage(4096, 4096));
  struct Case {
    const char* name;
    int64_t kept;     // bytes of the new block the file has from kAt
    bool damaged;     // the slot's check does not hold
    bool putBack;
  };
  const Case cases[] = {
      {"cut at the page", 92, false, true},
      {"cut at the page, the slot torn", 92, true, false},
      {"never began", 0, false, false},
      {"made whole", 4050, false, false},
      {"made whole, its header patched since", 4050, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const std::string slot = dir.path() + "b.rws";
    auto fs = OpenMem("slot" + std::to_string(n++));
    const std::vector<uint8_t> before(4050, 1), after(4050, 2);
    ASSERT_FALSE(fs->WriteAt(before, kAt).err);
    ASSERT_FALSE(fs->WriteAt(std::span(after).first(static_cast<size_t>(c.kept)), kAt).err);
    {
      RewriteSlot s;
      ASSERT_FALSE(s.Open(slot));
      ASSERT_FALSE(s.Hold(after, kAt));
      ASSERT_FALSE(s.Close());
    }
    const bool patched = std::string_view(c.name).ends_with("since");
    const std::vector<uint8_t> link(8, 7);
    if (patched) {
      ASSERT_FALSE(fs->WriteAt(link, kAt + 20).err);
    }
    if (c.damaged) {
      std::fstream f(slot, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(kSlotHeader + 4000);
      f.put(9);
    }
    ASSERT_FALSE(ReplayRewriteSlot(slot, *fs, 4050));
    std::vector<uint8_t> got(4050);
    ASSERT_FALSE(fs->ReadAt(got, kAt).err);
    std::vector<uint8_t> want = before;
    std::copy(after.begin(), after.begin() + (c.putBack ? 4050 : c.kept), want.begin());
    if (patched) std::copy(link.begin(), link.end(), want.begin() + 20);
    EXPECT_EQ(got, want);
    // Emptied either way: a later open puts nothing back.
    EXPECT_EQ(Slurp(slot).substr(0, kSlotHeader), std::string(kSlotHeader, '\0'));
  }
}

// An append cut short leaves the file ending inside the block (or before
// it): the quick check cuts the file back, the slot puts nothing there.
TEST(RewriteSlot, LeavesAnAppendPastTheEndOfTheFile) {
  for (const int64_t kept : {0, 92}) {
    SCOPED_TRACE(kept);
    testing::ScratchDir dir;
    const std::string slot = dir.path() + "b.rws";
    auto fs = OpenMem("append" + std::to_string(kept));
    const std::vector<uint8_t> first(4050, 1), after(4050, 2);
    ASSERT_FALSE(fs->WriteAt(first, 4050).err);
    ASSERT_FALSE(fs->WriteAt(std::span(after).first(static_cast<size_t>(kept)), 8100).err);
    {
      RewriteSlot s;
      ASSERT_FALSE(s.Open(slot));
      ASSERT_FALSE(s.Hold(after, 8100));
      ASSERT_FALSE(s.Close());
    }
    ASSERT_FALSE(ReplayRewriteSlot(slot, *fs, 4050));
    EXPECT_EQ(*fs->Stat(), 8100 + kept);
    EXPECT_EQ(Slurp(slot).substr(0, kSlotHeader), std::string(kSlotHeader, '\0'));
  }
}

// A slot that cannot be written must not be left holding an older write
// that the next open could put back: it closes, and writes go unguarded.
TEST(RewriteSlot, ASlotThatCannotBeWrittenCloses) {
  testing::ScratchDir dir;
  vel::testing::PowerLossFs layer(dir.path());
  RewriteSlot s;
  ASSERT_FALSE(s.Open(dir.path() + "b.rws"));
  const std::vector<uint8_t> data(4050, 3);
  ASSERT_FALSE(s.Hold(data, 8100));
  layer.FailWrites(EIO);
  EXPECT_TRUE(s.Hold(data, 12150));
  EXPECT_FALSE(s.IsOpen());
  layer.FailWrites(0);
  EXPECT_FALSE(s.Sync());
}

// A slot file is read from the disk at every open: whatever it claims, it
// is never read whole beyond a block, nor put anywhere but inside the file.
TEST(RewriteSlot, ASlotClaimingTooMuchIsEmptiedUnread) {
  const std::vector<uint8_t> block(4050, 5);
  struct Case {
    const char* name;
    int64_t off;
    uint64_t len;       // 0: the encoded length
    int64_t fileBytes;  // the slot file's size (sparse), 0: as encoded
  };
  const Case cases[] = {
      {"a length of a terabyte in a file of a terabyte", 8100, uint64_t{1} << 40, (int64_t{1} << 40) + kSlotHeader},
      {"a length beyond the file", 8100, 8000, 0},
      {"an offset at the end of the offsets", INT64_MAX - 100, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const std::string slot = dir.path() + "b.rws";
    auto fs = OpenMem("claim" + std::to_string(n++));
    const std::vector<uint8_t> before(4050, 1);
    ASSERT_FALSE(fs->WriteAt(before, 8100).err);
    std::vector<uint8_t> bytes;
    EncodeSlot(block, c.off, bytes);
    if (c.len != 0) StoreBE64(bytes.data() + 8, c.len);
    {
      std::ofstream(slot, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    if (c.fileBytes != 0) std::filesystem::resize_file(slot, static_cast<uintmax_t>(c.fileBytes));
    ASSERT_FALSE(ReplayRewriteSlot(slot, *fs, 4050));
    std::vector<uint8_t> got(4050);
    ASSERT_FALSE(fs->ReadAt(got, 8100).err);
    EXPECT_EQ(got, before);
    EXPECT_EQ(Head(slot), std::string(kSlotHeader, '\0'));
  }
}

TEST(RewriteSlot, NoSlotFileIsNothingToPutBack) {
  testing::ScratchDir dir;
  auto fs = OpenMem("none");
  EXPECT_FALSE(ReplayRewriteSlot(dir.path() + "b.rws", *fs, 4050));
}

}  // namespace
}  // namespace vel::engine
