// One byte of a closed base flipped on the disk (every bit of it): in the
// block index ".bmi", the freed-block list ".dmi", the read hints ".cdi",
// the heads of the write journal's files, and in the header and rows of a
// block of the block file. The real server
// (automatic repair on) then opens and reads the base: it answers a clear
// error or repairs the base, and never crashes, hangs or passes a wrong row
// as good where a check exists. Without a checksum, a flipped value or
// quality byte, or a low time byte that keeps the rows in order, cannot be
// seen: only the row holding it may read back changed.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "process/installation.h"
#include "process/prepared_base.h"
#include "process/tcp_requests.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using namespace testing;  // the shared requests and checks
namespace fs = std::filesystem;

constexpr int64_t kRows = 450;  // two full blocks and a write block of 50
constexpr int64_t kBlockSize = 50 + 200 * 20;

struct Flip {
  std::string suffix;
  int64_t at;
  int64_t row = -1;  // the row whose bytes these are, which may read back changed
  std::string what;
};

class FlippedByte : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTestUsers(inst_);
    inst_.Config("{" + inst_.PortField() + ", \"db_path\": \"" + inst_.dir.path() + "bases\", \"baseAutoRepair\": true}");
    ASSERT_NO_FATAL_FAILURE(PrepareBases(inst_, {{"b", kRows}}));
    // A clean open and close leaves every side file, the read hints too.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(IsAck(client_.CallAck(2, Open(1, "b"))));
    ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
    Stop();
    for (const auto& e : fs::directory_iterator(Folder())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("b.")) pristine_[name.substr(1)] = ReadFile(e.path().string());
    }
    for (const char* s : {".db", ".bmi", ".dmi", ".cdi", ".rws", ".rwt"}) ASSERT_TRUE(pristine_.contains(s)) << s;
  }
  void TearDown() override {
    if (server_) {
      server_->Send(SIGKILL);
      server_->Wait();
    }
  }

  // PrepareBases puts a base in a folder of its name below db_path.
  std::string Folder() const { return inst_.dir.path() + "bases/b"; }
  std::string Stem() const { return Folder() + "/b"; }

  void Start() { StartLoggedIn(inst_, inst_.Environment(), server_, client_); }
  void Stop() {
    client_.Close();
    server_->Send(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    EXPECT_EQ(server_->Err(), "");  // no sanitizer report
    server_.reset();
  }

  // Offsets of the blocks of series 1, in file order.
  std::vector<int64_t> SeriesBlocks() const {
    std::vector<int64_t> out;
    const std::string& db = pristine_.at(".db");
    for (int64_t off = kBlockSize; off + kBlockSize <= static_cast<int64_t>(db.size()); off += kBlockSize) {
      const auto* h = reinterpret_cast<const uint8_t*>(db.data() + off);
      if (LoadBE64(h + 40) == 1 && h[49] == 0) out.push_back(off);
    }
    return out;
  }

  // Every row of series 1 through pages of code 25 and 23; nullopt and the
  // text when a reply is an error.
  std::optional<std::vector<TcpRow>> ReadRows(std::string& error) {
    std::vector<TcpRow> rows;
    TcpRecordSet rs;
    Result<TcpReply> r = client_.CallData(
        25, Range(1, 1, 1, 10000, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
    for (int pages = 0;; ++pages) {
      if (!r) {
        ADD_FAILURE() << "no reply: " << r.error().Text();
        return std::nullopt;
      }
      if (!r->ok()) {
        error = r->error;
        return std::nullopt;
      }
      if (Error e = ParseRecordSet(r->payload, 0, rs)) {
        ADD_FAILURE() << e.Text();
        return std::nullopt;
      }
      for (const TcpRow& row : rs.rows)
        if (rows.empty() || row.time != rows.back().time || pages == 0) rows.push_back(row);
      if (!rs.more) return rows;
      if (pages > 100) {
        ADD_FAILURE() << "paging does not end";
        return std::nullopt;
      }
      r = client_.CallData(23, FromCP(1, rs.end, 1, 10000));
    }
  }

  // The flip made, the server started: what it answers, then the files put
  // back as they were.
  void Try(const Flip& f) {
    SCOPED_TRACE(f.suffix + " byte " + std::to_string(f.at) + " " + f.what);
    std::string bytes = pristine_.at(f.suffix);
    ASSERT_LT(f.at, static_cast<int64_t>(bytes.size()));
    bytes[static_cast<size_t>(f.at)] = static_cast<char>(~bytes[static_cast<size_t>(f.at)]);
    server::testing::WriteFile(Stem() + f.suffix, bytes);

    const size_t logged = inst_.Logs().size();
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string error;
    // A refused open starts the repair: the base opens once it is done.
    Result<TcpReply> opened = client_.CallAck(2, Open(1, "b"));
    for (int tries = 0; opened && opened->kind == TcpReply::Kind::Error && tries < 200; ++tries) {
      if (error.empty()) error = opened->error;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      opened = client_.CallAck(2, Open(1, "b"));
    }
    ASSERT_TRUE(opened) << opened.error().Text();
    if (opened->kind == TcpReply::Kind::Ack) {
      std::string readError;
      std::optional<std::vector<TcpRow>> rows = ReadRows(readError);
      if (!rows) {
        EXPECT_FALSE(readError.empty());
        ++outcomes_["a read error"];
      } else {
        // In time order, each an original row but the one holding the flip.
        int64_t last = std::numeric_limits<int64_t>::min(), changed = 0, missing = kRows;
        for (const TcpRow& row : *rows) {
          EXPECT_GT(row.time, last) << "rows out of order";
          last = row.time;
          const int64_t k = (row.time - kPreparedT0) / kPreparedStep;
          const bool original = (row.time - kPreparedT0) % kPreparedStep == 0 && k >= 0 && k < kRows &&
                                LoadBE64(row.value.data()) == static_cast<uint64_t>(3 * row.time) &&
                                row.quality == kGood;
          if (original) {
            --missing;
          } else {
            ++changed;
          }
        }
        EXPECT_LE(changed, f.row >= 0 ? 1 : 0) << "rows passed as good that were never written";
        const bool repaired =
            !error.empty() || inst_.Logs().find("repair base \"b\" end", logged) != std::string::npos;
        if (missing > changed) {
          EXPECT_TRUE(repaired) << missing << " rows missing in silence";
          ++outcomes_["rows dropped by the repair"];
        } else {
          ++outcomes_[repaired ? "repaired" : changed ? "the flipped row unseen" : "all rows"];
        }
      }
      ASSERT_TRUE(IsAck(client_.CallAck(7, TcpFields().Int(1))));
    } else {
      ++outcomes_["the open refused"];
    }
    EXPECT_TRUE(IsData(client_.CallData(4))) << "the server no longer answers";
    Stop();
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(Folder()))
      if (e.path().filename().string().starts_with("b.")) left.push_back(e.path());
    for (const fs::path& p : left) fs::remove(p);
    for (const auto& [s, b] : pristine_) server::testing::WriteFile(Stem() + s, b);
  }

  Installation inst_;
  std::unique_ptr<ServerProcess> server_;
  TcpClient client_;
  std::map<std::string, std::string> pristine_;
  std::map<std::string, int> outcomes_;
};

TEST_F(FlippedByte, InASideFileAClearErrorOrTheRepairNeverHiddenRows) {
  std::vector<Flip> flips;
  for (const char* s : {".bmi", ".dmi", ".cdi"}) {
    const int64_t n = static_cast<int64_t>(pristine_.at(s).size());
    const int64_t stride = std::max<int64_t>(1, n / 28);  // some 28 bytes of each, the ends included
    for (int64_t at = 0; at < n; at += stride) flips.push_back({s, at, -1, ""});
    flips.push_back({s, n - 1, -1, "the last"});
  }
  // The write journal's two files, emptied by the stop: a head no write
  // leaves sends the base to the full repair.
  for (const char* s : {".rws", ".rwt"}) {
    for (const int64_t at : {0, 9, 47}) flips.push_back({s, at, -1, "journal head"});
  }
  for (const Flip& f : flips) ASSERT_NO_FATAL_FAILURE(Try(f));
  for (const auto& [what, n] : outcomes_) std::printf("%4d %s\n", n, what.c_str());
}

TEST_F(FlippedByte, InABlockAClearErrorOrTheRepairNeverAWrongRowPassedAsGood) {
  std::vector<Flip> flips;
  const std::vector<int64_t> blocks = SeriesBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  const std::pair<int64_t, const char*> fields[] = {{7, "previous block"}, {15, "next block"}, {16, "min"},
                                                    {31, "max"},          {39, "offset"},     {47, "id"},
                                                    {48, "delete"},       {49, "class"}};
  for (const int64_t b : blocks) {
    const int64_t first = (b == blocks[0] ? 0 : b == blocks[1] ? 200 : 400);
    const std::string which = b == blocks[2] ? "of the write block" : "of a full block";
    for (const auto& [at, name] : fields) flips.push_back({".db", b + at, -1, std::string(name) + " " + which});
    for (const int64_t i : {int64_t{0}, int64_t{20}, (b == blocks[2] ? int64_t{49} : int64_t{199})}) {
      const int64_t row = b + 50 + 20 * i;
      const std::string where = ", row " + std::to_string(i) + " " + which;
      flips.push_back({".db", row, -1, "time high byte" + where});
      flips.push_back({".db", row + 7, first + i, "time low byte" + where});
      flips.push_back({".db", row + 12, first + i, "value byte" + where});
      flips.push_back({".db", row + 16, first + i, "quality byte" + where});
    }
  }
  for (const Flip& f : flips) ASSERT_NO_FATAL_FAILURE(Try(f));
  for (const auto& [what, n] : outcomes_) std::printf("%4d %s\n", n, what.c_str());
}

}  // namespace
}  // namespace vel
