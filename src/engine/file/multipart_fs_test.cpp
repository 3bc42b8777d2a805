#include "engine/file/multipart_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace vel::engine {
namespace {

using testing::ScratchDir;
namespace fsys = std::filesystem;

class Multipart : public ::testing::Test {
 protected:
  // A multipart file system over dir for base `name`, block size 4050.
  std::unique_ptr<FileMultipartFS> Open(const std::string& name = "a") {
    BaseInterface bi;
    bi.BlockSize = 4050;
    bi.Path = dir.path();
    bi.Name = name;
    bi.FsType = "fs_mp";
    auto fs = std::make_unique<FileMultipartFS>();
    Error err = fs->Init(bi);
    EXPECT_FALSE(err) << err.Text();
    return fs;
  }
  void Touch(const std::string& file, size_t bytes = 0) {
    const int fd = ::open((dir.path() + file).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  }
  int64_t FileSize(const std::string& file) {
    std::error_code ec;
    const auto n = fsys::file_size(dir.path() + file, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  bool Exists(const std::string& file) { return fsys::exists(dir.path() + file); }

  ScratchDir dir;
  static constexpr int64_t kChunk = 1'073'743'598;  // for 4050-byte blocks
};

TEST(MultipartChunkSize, AddsTheRemainderAndDoublesLargeBlocks) {
  constexpr int64_t g = int64_t{1} << 30;
  EXPECT_EQ(MultipartChunkSize(4050), 1'073'743'598);
  EXPECT_EQ(MultipartChunkSize(50), g + 24);
  EXPECT_EQ(MultipartChunkSize(g), g);
  EXPECT_EQ(MultipartChunkSize(g + 1), 2 * (g + 1));
  EXPECT_EQ(MultipartChunkSize(0), 0);
}

// Block 265,121 starts 3,548 bytes before the end of part 0 and is written
// whole into part 0; the next block starts part 1 at position 502.
TEST_F(Multipart, NeverSplitsABlockOverTwoParts) {
  auto fs = Open();
  std::vector<uint8_t> a(4050, 0xA1), b(4050, 0xB2);
  ASSERT_EQ(fs->WriteAt(a, 265'121LL * 4050).n, 4050);
  EXPECT_EQ(FileSize("a.p0"), 1'073'744'100);
  EXPECT_FALSE(Exists("a.p1"));
  ASSERT_EQ(fs->WriteAt(b, 265'122LL * 4050).n, 4050);
  EXPECT_EQ(FileSize("a.p1"), 502 + 4050);
  EXPECT_EQ(*fs->Stat(), 1'073'748'150);
  EXPECT_EQ(*fs->Seek(0, SeekEnd), 1'073'748'150);

  std::vector<uint8_t> got(4050);
  ASSERT_FALSE(fs->ReadAt(got, 265'121LL * 4050).err);
  EXPECT_EQ(got, a);
  ASSERT_FALSE(fs->ReadAt(got, 265'122LL * 4050).err);
  EXPECT_EQ(got, b);
  std::vector<uint8_t> gap(502, 0xFF);  // the unwritten start of part 1
  ASSERT_FALSE(fs->ReadAt(gap, kChunk).err);
  EXPECT_EQ(gap, std::vector<uint8_t>(502, 0));
}

TEST_F(Multipart, NewBaseHasNoPartUntilTheFirstWrite) {
  auto fs = Open();
  EXPECT_EQ(fs->ChunkCount(), -1);
  EXPECT_EQ(*fs->Stat(), 0);
  EXPECT_EQ(*fs->Seek(0, SeekEnd), 0);
  EXPECT_EQ(*fs->Seek(7, SeekEnd), 7);
  EXPECT_EQ(*fs->Seek(1, 1), 0);
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(fs->ReadAt(buf, 0).err.Is(ErrEOF));
  EXPECT_TRUE(fsys::is_empty(dir.path()));

  ASSERT_FALSE(fs->WriteAt(buf, 0).err);
  EXPECT_EQ(fs->ChunkCount(), 0);
  EXPECT_EQ(*fs->Stat(), 10);
}

TEST_F(Multipart, CountsOnlyThePartsOfItsOwnBase) {
  for (int i = 0; i < 4; ++i) Touch("a.p" + std::to_string(i), i == 3 ? 100 : 10);
  for (const char* other : {"a.p01", "a.p4x", "a.p", "a.pump.p9", "a.p1.p7", "b.p9", "xa.p9"})
    Touch(other);
  fsys::create_directory(dir.path() + "a.p8");
  auto fs = Open("a");
  EXPECT_EQ(fs->ChunkCount(), 3);
  EXPECT_EQ(*fs->Stat(), 100 + 3 * kChunk);
  EXPECT_EQ(*fs->Seek(0, SeekEnd), 100 + 3 * kChunk);

  EXPECT_EQ(Open("a.p1")->ChunkCount(), 7);  // "a.p1.p7" is its part, not a's
  EXPECT_EQ(Open("zz")->ChunkCount(), -1);

  // A gap in the numbering: the count follows the highest part present.
  fsys::remove(dir.path() + "a.p2");
  EXPECT_EQ(Open("a")->ChunkCount(), 3);
}

// A read past the data must not leave an empty part behind: the next open
// would count it and put the end of the file a whole chunk further on.
TEST_F(Multipart, ReadsAndSizeQueriesCreateNoPartFile) {
  auto fs = Open();
  std::vector<uint8_t> buf(8, 1);
  ASSERT_FALSE(fs->WriteAt(buf, 0).err);
  IoResult r = fs->ReadAt(buf, 5 * kChunk + 16);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  EXPECT_EQ(*fs->Seek(5 * kChunk, SeekStart), 5 * kChunk);
  EXPECT_EQ(*fs->Stat(), 8);
  EXPECT_FALSE(Exists("a.p5"));
  EXPECT_EQ(Open()->ChunkCount(), 0);
}

TEST_F(Multipart, ClosesTheLeastRecentlyUsedPartForAnEleventh) {
  auto fs = Open();
  std::vector<uint8_t> buf(4, 7);
  for (int64_t p = 0; p <= 10; ++p) ASSERT_FALSE(fs->WriteAt(buf, p * kChunk).err);
  EXPECT_EQ(fs->OpenParts(), (std::vector<int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  ASSERT_FALSE(fs->ReadAt(buf, 1 * kChunk).err);  // part 1 becomes the most recent
  ASSERT_FALSE(fs->ReadAt(buf, 0).err);           // reopens part 0, closing part 2
  EXPECT_EQ(fs->OpenParts(), (std::vector<int64_t>{0, 1, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(fs->ChunkCount(), 10);
}

// The slot chosen for reuse keeps its part when the new part cannot be
// opened, so no mapping is left pointing at a closed file.
TEST_F(Multipart, AFailedPartOpenChangesNoMapping) {
  auto fs = Open();
  for (int64_t p = 0; p < 10; ++p) {
    std::vector<uint8_t> v(4, static_cast<uint8_t>(p));
    ASSERT_FALSE(fs->WriteAt(v, p * kChunk).err);
  }
  const auto before = fs->OpenParts();
  fsys::create_directory(dir.path() + "a.p10");  // opening it for writing fails

  std::vector<uint8_t> v(4, 0x55);
  for (int attempt = 0; attempt < 2; ++attempt) {
    IoResult w = fs->WriteAt(v, 10 * kChunk);
    EXPECT_EQ(w.n, 0);
    EXPECT_EQ(w.err.ErrnoValue(), EISDIR);
  }
  EXPECT_EQ(fs->OpenParts(), before);
  EXPECT_EQ(fs->ChunkCount(), 9);
  for (int64_t p = 0; p < 10; ++p) {
    std::vector<uint8_t> got(4);
    ASSERT_FALSE(fs->ReadAt(got, p * kChunk).err) << p;
    EXPECT_EQ(got, std::vector<uint8_t>(4, static_cast<uint8_t>(p)));
  }
}

TEST_F(Multipart, TruncateInsideAPartDeletesTheLaterParts) {
  auto fs = Open();
  std::vector<uint8_t> buf(300, 9);
  for (int64_t p = 0; p < 4; ++p) ASSERT_FALSE(fs->WriteAt(buf, p * kChunk).err);

  ASSERT_FALSE(fs->Truncate(kChunk + 100));
  EXPECT_EQ(FileSize("a.p0"), 300);
  EXPECT_EQ(FileSize("a.p1"), 100);
  EXPECT_FALSE(Exists("a.p2"));
  EXPECT_FALSE(Exists("a.p3"));
  EXPECT_EQ(fs->ChunkCount(), 1);
  EXPECT_EQ(*fs->Stat(), kChunk + 100);
  EXPECT_EQ(fs->OpenParts(), (std::vector<int64_t>{1, 0}));

  // The open-part list still works after the cut.
  ASSERT_FALSE(fs->WriteAt(buf, 3 * kChunk).err);
  EXPECT_EQ(fs->ChunkCount(), 3);
  EXPECT_EQ(fs->OpenParts(), (std::vector<int64_t>{3, 1, 0}));
  EXPECT_FALSE(fs->Close());
  EXPECT_TRUE(fs->OpenParts().empty());
  EXPECT_EQ(Open()->ChunkCount(), 3);
}

// More parts than slots, used from several threads at once: a part's file is
// never closed or swapped under an operation that runs outside the lock.
TEST_F(Multipart, ParallelIoOverMorePartsThanSlotsKeepsEveryByte) {
  auto fs = Open();
  constexpr int kThreads = 8, kParts = 15, kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(64), in(64);
      for (int round = 0; round < kRounds; ++round) {
        for (int p = 0; p < kParts; ++p) {
          const int64_t at = p * kChunk + t * 64;
          std::fill(out.begin(), out.end(), static_cast<uint8_t>(t * 31 + p * 7 + round));
          if (fs->WriteAt(out, at).err) ++bad;
          if (fs->ReadAt(in, at).err || in != out) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fs->ChunkCount(), kParts - 1);
  EXPECT_EQ(fs->OpenParts().size(), 10u);
  EXPECT_FALSE(fs->Close());
}

}  // namespace
}  // namespace vel::engine
