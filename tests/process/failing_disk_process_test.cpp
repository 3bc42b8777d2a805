// The real server on a disk that fails: a small ext4 file system on a loop
// device filled up, an immutable block file, base folder or folder of base
// records, while a client writes rows and closes the base. A write that
// cannot reach the disk is never acknowledged (on a full disk a base
// reuses its oldest blocks, as at its size limit); a close that cannot
// write back answers the error and keeps the rows, and the next close or
// the stop writes them once the disk takes them again; after a restart
// every acknowledged row is back (but those whose blocks were reused) and
// no row that was never sent. Needs root and loop devices (losetup, mount,
// chattr): skipped otherwise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process/installation.h"
#include "process/tcp_requests.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using namespace testing;  // the shared requests and checks
namespace fs = std::filesystem;

// Runs a shell command; its output, or nullopt when it failed (a test
// failure unless quiet, else its output into *failed).
std::optional<std::string> Sh(const std::string& cmd, std::string* failed = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) {
    if (failed) *failed = cmd + ": " + out;
    else ADD_FAILURE() << cmd << ": " << out;
    return std::nullopt;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A fresh ext4 file system of `mb` MiB on a loop device over a file in
// `dir`, mounted at dir + "disk"; unmounted and detached at the end. A
// machine without loop devices leaves it not ok(), with the reason.
class LoopDisk {
 public:
  LoopDisk(const std::string& dir, int mb) : image_(dir + "disk.img"), mount_(dir + "disk") {
    fs::create_directories(mount_);
    if (!Sh("truncate -s " + std::to_string(mb) + "M " + image_, &why_) ||
        !Sh("mkfs.ext4 -q -F -m 0 " + image_, &why_))
      return;
    std::optional<std::string> dev = Sh("losetup -f --show " + image_, &why_);
    if (!dev) return;
    device_ = *dev;
    if (Sh("mount " + device_ + " " + mount_, &why_)) mounted_ = true;
  }
  ~LoopDisk() {
    if (mounted_) {
      (void)Sh("chattr -R -i " + mount_);
      (void)Sh("umount " + mount_);
    }
    if (!device_.empty()) (void)Sh("losetup -d " + device_);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mount_; }

 private:
  std::string image_, mount_, device_, why_;
  bool mounted_ = false;
};

// Fills the file system holding `path` until a write fails for want of
// space; false if none did.
bool FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, 'f');
  bool full = false;
  for (size_t size = chunk.size(); size >= 512 && !full;) {
    const ssize_t n = ::write(fd, chunk.data(), size);
    if (n < 0 && errno == ENOSPC) {
      size /= 2;
      if (size < 512) full = true;
    } else if (n < 0) {
      break;
    }
  }
  ::fsync(fd);
  ::close(fd);
  return full;
}

class FailingDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup, mount and chattr";
    disk_ = std::make_unique<LoopDisk>(inst_.dir.path(), 48);
    if (!disk_->ok()) GTEST_SKIP() << "no loop disk: " << disk_->why();
    folder_ = disk_->path() + "/bases";
    WriteTestUsers(inst_);
    inst_.Config("{" + inst_.PortField() + ", \"db_path\": \"" + inst_.dir.path() + "bases\"}");
  }
  void TearDown() override {
    if (server_) Stop(SIGKILL);
    disk_.reset();
    if (fs::exists(inst_.main + "cfg")) (void)Sh("chattr -R -i " + inst_.main + "cfg");
  }

  void Start() { StartLoggedIn(inst_, inst_.Environment(), server_, client_); }
  // The exit status.
  int Stop(int sig) {
    client_.Close();
    server_->Send(sig);
    const int status = server_->Wait();
    EXPECT_EQ(server_->Err().find("Sanitizer"), std::string::npos) << server_->Err();
    server_.reset();
    return status;
  }

  // Base "b" in the loop disk's folder with series 1, open as handle 1.
  void MakeBase(std::string_view fsType) {
    TcpFields create;
    create.Text("b").Text("").Text(folder_).Text(fsType).Text("16MB");
    ASSERT_TRUE(IsAck(client_.CallAck(1, create)));
    ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, "b"))));
    ASSERT_TRUE(IsAck(client_.CallAck(8, SeriesFields("b", 1, "flow", kLINT))));
  }

  // n rows of series 1 after the newest sent, in one request; the reply's
  // error text, empty for an acknowledgement.
  std::string Write(int n) {
    TcpFields f;
    f.Int(1);
    std::vector<int64_t> times;
    for (int i = 0; i < n; ++i) {
      times.push_back(next_ += 10);
      f.Row(1, times.back(), static_cast<uint64_t>(3 * times.back()), kGood);
    }
    sent_.insert(times.begin(), times.end());
    Result<TcpReply> r = client_.CallAck(32, f);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "no reply";
    if (r->kind == TcpReply::Kind::Ack) {
      acked_.insert(times.begin(), times.end());
      return "";
    }
    return r->error.empty() ? "an empty error" : r->error;
  }

  // The status of base "b" (getBase).
  int64_t Status() {
    Result<TcpReply> r = client_.CallData(3, Name("b"));
    EXPECT_TRUE(IsData(r));
    if (!r || !r->ok()) return -1;
    TcpFieldReader f(r->payload);
    return f.Text() && f.Text() && f.Text() ? f.Int().value_or(-1) : -1;
  }

  // After a plain start: the acknowledged rows are back, each with its
  // value, but for the oldest ones a full disk let the base reuse the
  // blocks of (a prefix, when `ring`); none that was never sent.
  void CheckRows(bool ring = true) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, "b"))));
    Paged got;
    ASSERT_TRUE(ReadAllPages(client_, 1, 1, 1, got));
    ASSERT_FALSE(got.times.empty());
    const std::set<int64_t> present(got.times.begin(), got.times.end());
    size_t lost = 0;
    for (int64_t t : acked_) lost += (!ring || t >= *present.begin()) && !present.contains(t) ? 1 : 0;
    EXPECT_EQ(lost, 0u) << "acknowledged rows missing after the oldest row kept";
    EXPECT_TRUE(present.contains(*acked_.rbegin())) << "the newest acknowledged row is missing";
    for (int64_t t : present) EXPECT_TRUE(sent_.contains(t)) << "row " << t << " was never sent";
    std::printf("%zu rows sent, %zu acknowledged, %zu read back from time %lld\n", sent_.size(), acked_.size(),
                present.size(), static_cast<long long>(*present.begin()));
    ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
    EXPECT_EQ(Stop(SIGTERM), 0);
  }

  // The close of handle 1 must answer the failure; `mend` lets the disk
  // take writes again; then a second close (acknowledged, so a kill after
  // it loses nothing) or the stop writes back, and CheckRows(ring) runs.
  // The base is removed at the end.
  void CloseMendCloseAndCheck(const std::function<void()>& mend, bool stopRetries, bool ring) {
    Result<TcpReply> closed = client_.CallAck(7, TcpFields().Int(1));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, TcpReply::Kind::Error) << "a close that cannot write answered success";
    ASSERT_NO_FATAL_FAILURE(mend());
    if (!stopRetries) {
      if (closed->kind == TcpReply::Kind::Error) {
        ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
      }
      Stop(SIGKILL);
    } else {
      EXPECT_EQ(Stop(SIGTERM), 0) << "the stop did not write back";
    }
    ASSERT_NO_FATAL_FAILURE(CheckRows(ring));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(IsAck(client_.CallAck(5, Name("b"))));
    Stop(SIGTERM);
    sent_.clear();
    acked_.clear();
  }

  Installation inst_;
  std::unique_ptr<LoopDisk> disk_;
  std::string folder_;
  std::unique_ptr<ServerProcess> server_;
  TcpClient client_;
  int64_t next_ = 1'000'000;
  std::set<int64_t> sent_, acked_;
};

// The disk fills up while rows come in; the close finds it full and
// answers so; once space is freed the next close (or the stop) writes
// everything back. A series with blocks to spare gives its oldest to new
// rows (status bit 4); one with its write block alone has none, and its
// rows are refused once that block is full.
TEST_F(FailingDisk, AFullDiskRefusesRowsAndTheCloseKeepsTheAcknowledgedOnes) {
  struct Case {
    const char* fsType;
    int before;  // requests of 50 rows before the disk fills
    bool stopRetries;  // the stop, not a second close, writes back
  };
  const Case cases[] = {{"fs_mp", 9, false}, {"fs", 9, true}, {"fs_mp", 1, false}, {"fs", 1, true}};
  for (const Case& c : cases) {
    const bool reuse = c.before * 50 > 200;
    SCOPED_TRACE(std::string(c.fsType) + ", " + std::to_string(c.before * 50) + " rows before" +
                 (c.stopRetries ? ", the stop writes back" : ", a second close writes back"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(MakeBase(c.fsType));
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(Write(50), "");
    const std::string filler = disk_->path() + "/filler";
    ASSERT_TRUE(FillUp(filler));
    if (reuse) {
      for (int i = 0; i < 40; ++i) ASSERT_EQ(Write(50), "");
      EXPECT_EQ(Status() & 16, 16);
    } else {
      std::string refused;
      for (int i = 0; i < 10 && refused.empty(); ++i) refused = Write(50);
      EXPECT_NE(refused.find("not free space"), std::string::npos) << refused;
      EXPECT_NE(Write(50), "") << "a row taken after the base ran out of space";
    }

    ASSERT_NO_FATAL_FAILURE(CloseMendCloseAndCheck([&] { fs::remove(filler); }, c.stopRetries, reuse));
  }
}

// A block file or folder made immutable while rows come in and at the
// close: writes that need it are refused, the close answers the failure
// and keeps the rows; once the file may be written again, the next close
// (acknowledged: a kill after it loses nothing) or the stop writes them.
TEST_F(FailingDisk, AnImmutableFileFailsTheCloseAndTheNextCloseOrTheStopWritesBack) {
  struct Case {
    const char* fsType;
    const char* target;  // below the base's folder; "" the folder itself
    bool stopRetries;
  };
  const Case cases[] = {{"fs_mp", "b.p0", false}, {"fs", "b.db", true}, {"fs_mp", "", false}, {"fs", "", true}};
  for (const Case& c : cases) {
    const std::string target = folder_ + (*c.target ? "/" : "") + c.target;
    SCOPED_TRACE(target + (c.stopRetries ? ", the stop writes back" : ", a second close writes back"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(MakeBase(c.fsType));
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Write(50), "");
    ASSERT_TRUE(Sh("chattr +i " + target));
    int refused = 0;
    for (int i = 0; i < 8; ++i) refused += Write(50).empty() ? 0 : 1;
    if (*c.target) {
      EXPECT_GT(refused, 0) << "no write refused with the block file immutable";
    }
    ASSERT_NO_FATAL_FAILURE(CloseMendCloseAndCheck([&] { ASSERT_TRUE(Sh("chattr -i " + target)); }, c.stopRetries, false));
  }
}

// The store's folder of base records made immutable: a rename cannot
// rewrite the record, answers the failure and leaves the base as it was,
// files, rows and all; rows and closes need no record and go on.
TEST_F(FailingDisk, AnImmutableRecordFolderFailsARenameAndLeavesTheBaseWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(MakeBase("fs_mp"));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(50), "");
  const std::string records = inst_.main + "cfg/bases";
  ASSERT_TRUE(fs::exists(records + "/b"));
  ASSERT_TRUE(Sh("chattr +i " + records));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Write(50), "");
  ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
  Result<TcpReply> renamed = client_.CallAck(6, TcpFields().Text("b").Text("c"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->kind, TcpReply::Kind::Error) << "a rename whose record cannot be written answered success";
  EXPECT_TRUE(IsData(client_.CallData(3, Name("b"))));
  EXPECT_FALSE(IsData(client_.CallData(3, Name("c"))));
  for (const char* f : {"/b.p0", "/b.bmi"}) EXPECT_TRUE(fs::exists(folder_ + f)) << f;
  EXPECT_FALSE(fs::exists(folder_ + "/c.p0"));
  EXPECT_FALSE(fs::exists(inst_.main + "bases.move"));
  ASSERT_TRUE(Sh("chattr -i " + records));
  EXPECT_EQ(Stop(SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(CheckRows(false));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(IsAck(client_.CallAck(6, TcpFields().Text("b").Text("c"))));
  EXPECT_TRUE(fs::exists(folder_ + "/c.p0"));
  Stop(SIGTERM);
}

}  // namespace
}  // namespace vel
