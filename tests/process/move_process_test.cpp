// A base renamed or moved to another folder over TCP (updateBase) with the
// server killed after each step of the move (VELMAR_TEST_KILL_AT_MOVE_STEP,
// the server's own SIGKILL), and, where the kill left the move half done,
// killed again after each step of the next start's completion or undoing
// of it. After a plain start the base is listed under exactly one of its
// names and folders, the old or the new: no record of the move is left,
// its files are all there under that name and none under the other, in
// either folder; its tag group went along; it opens (a base left unclean is
// checked first) and reads every row acknowledged before the move; no
// repair or check failed with "#10004 invalid path base"; its clean close
// leaves no other file behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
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

constexpr int64_t kRows = 450;  // two written blocks of 200 and a write block
constexpr int64_t kT0 = 1'000'000;
constexpr int kMaxSteps = 40;  // far more than a move of eight files has

struct Case {
  const char* fsType;
  bool rename, relocate;
  bool unclean;  // the move finds the base's open marker left by a kill
  // Kills also after each step of the next start's completion or undoing.
  bool killRecovery;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string s = c.fsType;
  s += c.rename ? "_rename" : "";
  s += c.relocate ? "_relocate" : "";
  s += c.unclean ? "_unclean" : "";
  return s;
}

class MoveProcess : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    WriteTestUsers(inst_);
    inst_.Config("{" + inst_.PortField() + ", \"db_path\": \"" + bases_ + "\"}");
  }

  void TearDown() override {
    if (server_) Stop(SIGKILL);
  }

  // Started with VELMAR_TEST_KILL_AT_MOVE_STEP=killAt (none when negative);
  // false when the process ended before it listened.
  bool Start(int killAt = -1) {
    Env env = inst_.Environment();
    if (killAt >= 0) env["VELMAR_TEST_KILL_AT_MOVE_STEP"] = std::to_string(killAt);
    server_ = inst_.Start({}, env);
    for (;;) {
      TcpClient probe;
      if (!probe.Connect(inst_.port)) break;
      if (!server_->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client_ = TcpClient();
    EXPECT_FALSE(client_.Connect(inst_.port));
    Result<std::string> s = client_.Login("admin", kAdminPassword);
    EXPECT_TRUE(s) << s.error().Text();
    return true;
  }

  void Stop(int sig) {
    client_.Close();
    server_->Send(sig);
    const int status = server_->Wait();
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << server_->Err();
    }
    EXPECT_EQ(server_->Err().find("Sanitizer"), std::string::npos) << server_->Err();
    server_.reset();
  }

  // The suffixes of the files in the folder named name + ".".
  static std::set<std::string> FilesOf(const std::string& folder, const std::string& name) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string f = e.path().filename().string();
      if (f.starts_with(name + ".")) out.insert(f.substr(name.size()));
    }
    return out;
  }

  // name -> path of every listed base.
  std::map<std::string, std::string> ListBases() {
    std::map<std::string, std::string> out;
    Result<TcpReply> r = client_.CallData(4);
    EXPECT_TRUE(IsData(r));
    if (!r || !r->ok()) return out;
    TcpFieldReader f(r->payload);
    const int64_t n = f.Int().value_or(0);
    for (int64_t i = 0; i < n; ++i) {
      std::optional<std::string_view> name = f.Text(), path = f.Text();
      const bool ok = name && path && f.Text() && f.Int() && f.Byte() && f.Text() && f.Text() && f.Text() &&
                      f.Bool() && f.Bool() && f.Text() && f.Text();
      EXPECT_TRUE(ok) << "base record " << i;
      if (!ok) break;
      out.emplace(*name, *path);
    }
    return out;
  }

  // A base of kRows rows in series 1 and one tag group, closed; left
  // unclean (its marker there, every row written) when asked.
  void Prepare(const std::string& name, const Case& c) {
    ASSERT_TRUE(Start());
    TcpFields create;
    create.Text(name).Text("").Text("").Text(c.fsType).Text("64MB");
    ASSERT_TRUE(IsAck(client_.CallAck(1, create)));
    ASSERT_TRUE(IsAck(client_.CallAck(8, SeriesFields(name, 1, "flow", kLINT))));
    ASSERT_TRUE(IsData(client_.CallData(40, TcpFields().Text(name).Text("group").Text(""))));
    ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, name))));
    for (int64_t from = 0; from < kRows; from += 150) {
      TcpFields f;
      f.Int(1);
      for (int64_t i = from; i < from + 150; ++i) f.Row(1, kT0 + 10 * i, static_cast<uint64_t>(3 * (kT0 + 10 * i)), kGood);
      ASSERT_TRUE(IsAck(client_.CallAck(32, f)));
    }
    ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
    Stop(SIGTERM);
    if (c.unclean) {
      ASSERT_TRUE(Start());
      ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, name))));
      Stop(SIGKILL);
    }
  }

  // Folders copied aside and back: the state a kill left, for each later
  // kill of the completion.
  std::vector<std::string> Folders() const { return {inst_.main, bases_, other_}; }
  void Save() {
    fs::remove_all(snap_);
    int n = 0;
    for (const std::string& d : Folders()) {
      const std::string saved = snap_ + "/" + std::to_string(n++);
      fs::create_directories(saved);
      if (fs::exists(d)) fs::copy(d, saved, fs::copy_options::recursive);
    }
  }
  void Restore() {
    int n = 0;
    for (const std::string& d : Folders()) {
      fs::remove_all(d);
      fs::create_directories(d);
      fs::copy(snap_ + "/" + std::to_string(n++), d, fs::copy_options::recursive);
    }
  }

  // What a plain start finds after the kills; the base is then removed.
  void Check(const std::string& from, const std::string& to, bool acked, const std::set<std::string>& files) {
    const Case& c = GetParam();
    ASSERT_TRUE(Start());
    EXPECT_FALSE(fs::exists(inst_.main + "bases.move"));
    const std::map<std::string, std::string> listed = ListBases();
    ASSERT_EQ(listed.size(), 1u);
    const auto& [name, folder] = *listed.begin();
    const std::string dest = c.relocate ? other_ : bases_;
    const bool moved = name == to && folder == dest;
    ASSERT_TRUE(moved || (name == from && folder == bases_)) << name << " in " << folder;
    if (acked) {
      EXPECT_TRUE(moved) << "an acknowledged move undone";
    }
    EXPECT_EQ(FilesOf(folder, name), files);
    const std::string otherName = moved ? from : to, otherFolder = moved ? bases_ : dest;
    if (c.rename) {
      EXPECT_TRUE(FilesOf(bases_, otherName).empty());
      EXPECT_TRUE(FilesOf(dest, otherName).empty());
    }
    if (c.relocate) {
      EXPECT_TRUE(FilesOf(otherFolder, name).empty());
    }
    std::optional<std::vector<std::array<std::string, 3>>> groups = Groups(client_, name);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->size(), 1u);

    ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, name))));
    Paged got;
    ASSERT_TRUE(ReadAllPages(client_, 1, 1, 1, got));
    std::vector<int64_t> want;
    for (int64_t i = 0; i < kRows; ++i) want.push_back(kT0 + 10 * i);
    EXPECT_EQ(got.times.size(), want.size());
    std::vector<int64_t> lost;
    std::set_difference(want.begin(), want.end(), got.times.begin(), got.times.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " rows lost, the first at " << lost.front() << inst_.Logs();
    EXPECT_EQ(got.times, want);
    ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
    // The read hints are written at a close, whatever the open found.
    auto closed = [](std::set<std::string> s) {
      s.erase(".lock");
      s.erase(".cdi");
      return s;
    };
    EXPECT_EQ(closed(FilesOf(folder, name)), closed(files));
    if (c.rename) {
      EXPECT_TRUE(FilesOf(bases_, otherName).empty());
      EXPECT_TRUE(FilesOf(dest, otherName).empty());
    }
    if (c.relocate) {
      EXPECT_TRUE(FilesOf(otherFolder, name).empty());
    }
    const std::string logs = inst_.Logs();
    EXPECT_EQ(logs.find("#10004"), std::string::npos) << logs;
    ASSERT_TRUE(IsAck(client_.CallAck(5, Name(name))));
    Stop(SIGTERM);
  }

  Installation inst_;
  const std::string bases_ = inst_.dir.path() + "bases";
  const std::string other_ = inst_.dir.path() + "other";
  const std::string snap_ = inst_.dir.path() + "snap";
  std::unique_ptr<ServerProcess> server_;
  TcpClient client_;
};

TEST_P(MoveProcess, AKillAtAnyStepLeavesTheBaseUnderOneNameWithEveryRow) {
  const Case& c = GetParam();
  int runs = 0;
  for (int k = 0; k < kMaxSteps; ++k) {
    const std::string from = "a" + std::to_string(k), to = c.rename ? from + "x" : from;
    SCOPED_TRACE("kill after move step " + std::to_string(k) + ": " + from + " -> " + to);
    ASSERT_NO_FATAL_FAILURE(Prepare(from, c));
    const std::set<std::string> files = FilesOf(bases_, from);
    ASSERT_TRUE(files.contains(".bmi"));
    ASSERT_EQ(files.contains(".lock"), c.unclean);

    // The stored record as the move finds it.
    const std::string record = inst_.main + "cfg/bases/" + from;
    const std::string recordBefore = ReadFile(record);
    ASSERT_NE(recordBefore.find(from), std::string::npos) << record;

    ASSERT_TRUE(Start(k));
    TcpFields update;
    update.Text(from).Text(c.rename ? to : "").Text("").Text(c.relocate ? other_ : "");
    const Result<TcpReply> reply = client_.CallAck(6, update);
    ASSERT_TRUE(!reply || reply->kind == TcpReply::Kind::Ack) << reply->error;
    const bool acked = reply.ok();
    std::string step;
    if (acked) {
      Stop(SIGKILL);
    } else {
      client_.Close();
      EXPECT_EQ(server_->Wait(), -1);
      const std::string err = server_->Err();
      const std::string mark = "killed after move step " + std::to_string(k) + ": ";
      const size_t at = err.find(mark);
      ASSERT_NE(at, std::string::npos) << err;
      step = err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
      server_.reset();
    }
    SCOPED_TRACE("the step: " + step);

    const bool recovers = c.killRecovery && fs::exists(inst_.main + "bases.move");
    // The store writes a re-keyed record under its new key before it removes
    // the old one: a kill in between leaves both.
    const bool both = c.rename && step == "record rewritten";
    if (recovers || both) Save();
    if (both) {
      SCOPED_TRACE("with the old record left beside the new");
      server::testing::WriteFile(record, recordBefore);
      ASSERT_NO_FATAL_FAILURE(Check(from, to, false, files));
      ++runs;
      Restore();
    }
    // Each later kill of the completion starts from the state this one left.
    for (int j = 0; recovers && j < kMaxSteps; ++j) {
      SCOPED_TRACE("then after step " + std::to_string(j) + " of its completion");
      if (j > 0) Restore();
      if (Start(j)) {
        Stop(SIGKILL);
        break;
      }
      ASSERT_EQ(server_->Wait(), -1);
      ASSERT_NE(server_->Err().find("killed after move step " + std::to_string(j) + ":"), std::string::npos)
          << server_->Err();
      server_.reset();
      ASSERT_NO_FATAL_FAILURE(Check(from, to, false, files));
      ++runs;
    }
    if (recovers || both) Restore();
    ASSERT_NO_FATAL_FAILURE(Check(from, to, acked, files));
    ++runs;
    if (acked || HasFailure()) break;
  }
  std::printf("%d kills checked\n", runs);
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveProcess,
                         ::testing::Values(Case{"fs_mp", true, false, false, true}, Case{"fs", true, true, true, true},
                                           Case{"fs_mp", false, true, true, true}, Case{"fs", false, true, false, false},
                                           Case{"fs_mp", true, true, false, false}),
                         CaseName);

}  // namespace
}  // namespace vel
