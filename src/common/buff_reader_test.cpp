#include "common/buff_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch.h"

namespace vel {
namespace {

// A file of `size` bytes 0, 1, 2, ... (mod 251), open for reading.
class BufReaderTest : public ::testing::Test {
 protected:
  int Open(size_t size) {
    path_ = dir_.path() + "data" + std::to_string(size);
    const int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(w, 0);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(::write(w, data.data(), size), static_cast<ssize_t>(size));
    ::close(w);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  static void ExpectRun(const std::vector<uint8_t>& got, size_t from) {
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], static_cast<uint8_t>((from + i) % 251)) << i;
  }

  testing::ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Each case: reads that fill completely, then one that meets the end.
TEST_F(BufReaderTest, ReadsFillOrReportEndOfFile) {
  struct Case {
    size_t file;
    int64_t buf;
    std::vector<size_t> reads;
    size_t last;
  } cases[] = {
      {100, 8, {3, 90, 7}, 1},   // a request of many buffers
      {1000, 7, {999, 1}, 1},
      {20, 10, {5}, 20},         // 5 left, 10 more in the file, 20 asked for
      {20, 10, {20}, 1},         // exact end
      {10, 1000000, {10}, 1},    // buffer larger than the file
      {0, 8, {0}, 1},            // empty file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << "/" << c.buf);
    BufReaderT r;
    ASSERT_FALSE(r.CreateStream(Open(c.file), c.buf));
    size_t pos = 0;
    for (size_t n : c.reads) {
      std::vector<uint8_t> got(n);
      ASSERT_FALSE(r.Read(got)) << n;
      ExpectRun(got, pos);
      pos += n;
    }
    std::vector<uint8_t> tail(c.last);
    EXPECT_TRUE(r.Read(tail).Is(ErrEOF));
  }
}

TEST_F(BufReaderTest, Progress) {
  BufReaderT r;
  ASSERT_FALSE(r.CreateStream(Open(100), 8));
  EXPECT_EQ(r.GetPercent().percent, 0);
  EXPECT_EQ(r.GetPercent().remaining.count(), 0);  // no refill yet
  std::vector<uint8_t> b(93);
  ASSERT_FALSE(r.Read(b));
  EXPECT_EQ(r.GetPercent().percent, 88);  // the buffer starts at byte 88
  EXPECT_GE(r.GetPercent().remaining.count(), 0);

  BufReaderT empty;
  ASSERT_FALSE(empty.CreateStream(Open(0), 8));
  EXPECT_EQ(empty.GetPercent().percent, 0);
  EXPECT_EQ(empty.GetPercent().remaining.count(), 0);
}

TEST_F(BufReaderTest, BadArguments) {
  BufReaderT r;
  EXPECT_TRUE(r.CreateStream(Open(10), 0));
  BufReaderT closed;
  EXPECT_EQ(closed.CreateStream(-1, 8).ErrnoValue(), EBADF);
}

}  // namespace
}  // namespace vel
