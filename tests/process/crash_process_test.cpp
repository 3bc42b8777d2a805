// The server killed with SIGKILL at random moments while a client appends
// rows, inserts them out of order, creates series and creates bases; then
// started again and every row checked against what was acknowledged:
//  - every base opens, a base acknowledged longer ago than the auto-save
//    window is there, and so is every acknowledged series, whatever its age;
//  - every series listed reads back, and every row of a written block is
//    there, whatever the age of its series: a series made just before the
//    kill that had a whole block of rows reads back with that block;
//  - no row twice, none out of order, none that was never sent, each with
//    the value it was sent with;
//  - a row found after one restart is there after every later one;
//  - every row of a series left idle longer than the window is there (the
//    bases auto-save changed blocks idle for a second);
//  - a series that only had rows appended loses at most its newest rows;
//  - the name of a base whose creation was not acknowledged can be used
//    again.
//
// VELMAR_CRASH_ROUNDS sets the number of kills (default 4).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "process/installation.h"
#include "process/tcp_requests.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using namespace testing;  // the shared requests and checks
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rows of a block idle for more than a second (counted in whole seconds)
// are written at the next pass, one a second: three seconds, and a margin
// for a loaded machine.
constexpr milliseconds kWindow{4500};
constexpr int64_t kRowsPerBlock = 200;  // a base's default
constexpr size_t kMaxBases = 5;
constexpr int64_t kMaxSeriesPerBase = 24;

uint64_t ValueOf(int64_t series, int64_t t) { return static_cast<uint64_t>(t) * 3 + static_cast<uint64_t>(series); }

int64_t Rounds() {
  const char* v = std::getenv("VELMAR_CRASH_ROUNDS");
  return v && *v ? std::strtoll(v, nullptr, 10) : 4;
}

struct SeriesModel {
  bool acked = false;  // the creation was acknowledged
  Clock::time_point created;
  std::set<int64_t> sent;                        // may be there
  std::map<int64_t, Clock::time_point> pending;  // acknowledged since the last check
  std::set<int64_t> sure;                        // found at a check
  Clock::time_point lastWrite;
  bool appendOnly = true;  // since the last check
  Clock::time_point activeUntil;
  int64_t newest = 0;
  int64_t oldest = 0;
};

struct BaseModel {
  bool acked = false;
  Clock::time_point created;
  int64_t handle = 0;  // 0: not open on this connection
  int64_t nextId = 1;
  std::map<int64_t, SeriesModel> series;
};

class CrashProcess : public ::testing::Test {
 protected:
  // Rounds of the workload, each ended by a kill, then the check after a
  // last start.
  void Run();

  void SetUp() override {
    WriteTestUsers(inst_);
    inst_.Config("{" + inst_.PortField() + ", \"db_path\": \"" + inst_.dir.path() + "bases\"}");
  }

  // A failed run leaves its folder beside the scratch folders, for a look
  // with the repair tools.
  void TearDown() override {
    if (!HasFailure()) return;
    if (server_) {
      server_->Send(SIGKILL);
      (void)server_->Wait();  // no write lands during the copy
    }
    const std::string kept = inst_.dir.path().substr(0, inst_.dir.path().size() - 1) + "-kept";
    std::error_code ec;
    std::filesystem::copy(inst_.dir.path(), kept, std::filesystem::copy_options::recursive, ec);
    std::printf("folder kept at %s%s\n", kept.c_str(), ec ? (" (" + ec.message() + ")").c_str() : "");
  }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(inst_, inst_.Environment(), server_, client_));
    for (auto& [name, b] : bases_) b.handle = 0;
  }

  Clock::time_point Now() const { return Clock::now(); }
  milliseconds Ms(int64_t a, int64_t b) { return milliseconds(a + static_cast<int64_t>(rng_() % static_cast<uint64_t>(b - a + 1))); }
  // Acknowledged long enough before the kill that the window holds.
  bool Old(Clock::time_point t) const { return t + kWindow < killedAt_; }

  // --- the workload, until the server is gone -----------------------------

  // False once the server no longer answers; a refusal is a fault.
  bool Call(uint8_t code, const TcpFields& f, const std::string& what) {
    Result<TcpReply> r = client_.CallAck(code, f);
    if (!r) return false;
    EXPECT_TRUE(IsAck(r)) << what;
    return r->kind == TcpReply::Kind::Ack;
  }

  bool OpenHandle(const std::string& name, BaseModel& b) {
    const int64_t h = ++handles_;
    if (!Call(2, Open(h, name), "open " + name)) return false;
    b.handle = h;
    return true;
  }

  bool CreateBase() {
    const std::string name = "b" + std::to_string(baseNames_++);
    BaseModel& b = bases_[name];
    if (!Call(1, BaseFields(name, "fs_mp", true, "1s", "1s"), "create " + name)) return false;
    b.acked = true;
    b.created = Now();
    return OpenHandle(name, b) && CreateSeries(name, b);
  }

  bool CreateSeries(const std::string& name, BaseModel& b) {
    const int64_t id = b.nextId++;
    SeriesModel& s = b.series[id];
    if (!Call(8, SeriesFields(name, id, "s" + std::to_string(id), kLINT), "series " + std::to_string(id) + " of " + name))
      return false;
    s.acked = true;
    s.created = s.lastWrite = Now();
    s.activeUntil = s.created + Ms(300, 2500);
    // Half the new series get more than a block of rows at once, so that
    // kills come soon after a new series' first block was written.
    if (b.handle != 0 && rng_() % 2 == 0) {
      while (s.sent.size() < static_cast<size_t>(kRowsPerBlock) + 50) {
        if (!WriteRows(b, id, s)) return false;
      }
    }
    return true;
  }

  // A row block into series id: appends past its newest row, or rows at
  // earlier times.
  bool WriteRows(BaseModel& b, int64_t id, SeriesModel& s) {
    const bool ooo = s.newest > 0 && rng_() % 10 < 3;
    std::vector<int64_t> times;
    if (ooo) {
      for (int64_t n = 1 + static_cast<int64_t>(rng_() % 10); n > 0; --n)
        times.push_back(s.oldest - 20 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(s.newest - s.oldest + 20)));
      std::sort(times.begin(), times.end());
      times.erase(std::unique(times.begin(), times.end()), times.end());
      // New times only: a row written again at its own time is the model
      // test's case.
      std::erase_if(times, [&](int64_t t) { return s.sent.contains(t); });
      if (times.empty()) return true;
    } else {
      int64_t t = s.newest;
      for (int64_t n = 1 + static_cast<int64_t>(rng_() % 30); n > 0; --n) times.push_back(t += 1 + static_cast<int64_t>(rng_() % 5));
    }
    TcpFields f;
    f.Int(b.handle);
    for (int64_t t : times) {
      f.Row(id, t, ValueOf(id, t), kGood);
      s.sent.insert(t);
    }
    if (ooo) s.appendOnly = false;
    s.oldest = s.sent.size() == times.size() ? times.front() : std::min(s.oldest, times.front());
    s.newest = std::max(s.newest, times.back());
    if (!Call(32, f, "rows of series " + std::to_string(id))) return false;
    s.lastWrite = Now();
    for (int64_t t : times) s.pending[t] = s.lastWrite;
    return true;
  }

  // Writes until the server is killed at `killAt` from now.
  void Workload(milliseconds killAt) {
    const Clock::time_point start = Now();
    for (auto& [name, b] : bases_)
      for (auto& [id, s] : b.series)
        if (rng_() % 2 == 0) s.activeUntil = start + Ms(0, 2500);
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_until(start + killAt);
      killedAt_ = Now();
      server_->Send(SIGKILL);
      killed = true;
    });
    Clock::time_point nextSeries = start + Ms(0, 900), nextBase = start + Ms(0, 2500);
    for (;;) {
      const Clock::time_point now = Now();
      bool alive = true;
      if (bases_.empty() || (now >= nextBase && bases_.size() < kMaxBases)) {
        alive = CreateBase();
        nextBase = now + Ms(1000, 3000);
      } else if (now >= nextSeries) {
        // A steady stream of series, each less than a second after the last.
        auto it = std::prev(bases_.end());
        if (rng_() % 3 == 0) std::advance(it, -static_cast<int64_t>(rng_() % bases_.size()));
        if (it->second.handle == 0 && it->second.acked) alive = OpenHandle(it->first, it->second);
        if (alive && it->second.acked && it->second.nextId <= kMaxSeriesPerBase) alive = CreateSeries(it->first, it->second);
        nextSeries = now + Ms(100, 900);
      } else {
        std::vector<std::pair<BaseModel*, int64_t>> active;
        for (auto& [name, b] : bases_)
          for (auto& [id, s] : b.series)
            if (b.handle != 0 && s.acked && s.activeUntil > now) active.emplace_back(&b, id);
        if (active.empty()) {
          std::this_thread::sleep_for(milliseconds(5));
        } else {
          auto [b, id] = active[rng_() % active.size()];
          alive = WriteRows(*b, id, b->series[id]);
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
      if (!alive || killed || HasFailure()) break;
    }
    killer.join();
    ASSERT_TRUE(killed);
    EXPECT_EQ(server_->Wait(), -1);
    EXPECT_EQ(server_->Err().find("Sanitizer"), std::string::npos) << server_->Err();
    client_.Close();
  }

  // --- the checks after a restart -----------------------------------------

  std::set<std::string> ListBases() {
    std::set<std::string> names;
    Result<TcpReply> r = client_.CallData(4);
    EXPECT_TRUE(IsData(r));
    if (!r || !r->ok()) return names;
    TcpFieldReader f(r->payload);
    const int64_t n = f.Int().value_or(0);
    for (int64_t i = 0; i < n; ++i) {
      std::optional<std::string_view> name = f.Text();
      bool ok = name && f.Text() && f.Text() && f.Int() && f.Byte() && f.Text() && f.Text() && f.Text() && f.Bool() &&
                f.Bool() && f.Text() && f.Text();
      EXPECT_TRUE(ok) << "base record " << i;
      if (!ok) break;
      names.emplace(*name);
    }
    return names;
  }

  std::set<int64_t> ListSeries(const std::string& base) {
    std::set<int64_t> ids;
    Result<TcpReply> r = client_.CallData(11, Name(base));
    EXPECT_TRUE(IsData(r)) << "series of " << base;
    if (!r || !r->ok()) return ids;
    TcpFieldReader f(r->payload);
    const int64_t n = f.Int().value_or(0);
    for (int64_t i = 0; i < n; ++i) {
      std::optional<int64_t> id = f.Int();
      bool ok = id && f.Text() && f.Byte() && f.Int() && f.Byte() && f.Text() && f.Byte() && f.Text();
      EXPECT_TRUE(ok) << "series record " << i << " of " << base;
      if (!ok) break;
      if (*id > 0) ids.insert(*id);  // the system's own series are not ours
    }
    return ids;
  }

  // Every row of a series, oldest first: the first page by range, the next
  // ones from the end point of the one before (which comes back first).
  Result<std::vector<std::pair<int64_t, uint64_t>>> ReadAll(int64_t handle, int64_t id) {
    std::vector<std::pair<int64_t, uint64_t>> rows;
    TcpRecordSet rs;
    Result<TcpReply> r = client_.CallData(
        25, Range(handle, id, 1, 10000, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
    for (int pages = 0;; ++pages) {
      if (!r) return r.error();
      if (!r->ok()) return Error::Text(r->error);
      if (Error e = ParseRecordSet(r->payload, 0, rs)) return e;
      bool first = true;
      for (const TcpRow& row : rs.rows) {
        if (row.quality != kGood) return Error::Text("row " + std::to_string(row.time) + " of a wrong quality");
        const bool resumed = first && pages > 0 && !rows.empty() && rows.back().first == row.time;
        first = false;
        if (!resumed) rows.emplace_back(row.time, LoadBE64(row.value.data()));
      }
      if (!rs.more) return rows;
      if (pages > 1000) return Error::Text("paging does not end");
      r = client_.CallData(23, FromCP(handle, rs.end, 1, 10000));
    }
  }

  void CheckSeries(const std::string& base, BaseModel& b, int64_t id, SeriesModel& s) {
    SCOPED_TRACE("series " + std::to_string(id) + " of " + base);
    // A series is named in the block index before its first block and its
    // record are written: whatever its age, a listed series reads.
    auto rows = ReadAll(b.handle, id);
    ASSERT_TRUE(rows) << "a listed series does not read: " << rows.error().Text();
    std::set<int64_t> present;
    for (size_t i = 0; i < rows->size(); ++i) {
      const auto [t, v] = (*rows)[i];
      if (i > 0) {
        ASSERT_LT((*rows)[i - 1].first, t) << "rows twice or out of order";
      }
      ASSERT_TRUE(s.sent.contains(t)) << "row " << t << " was never sent";
      ASSERT_EQ(v, ValueOf(id, t)) << "row " << t;
      present.insert(t);
    }
    for (int64_t t : s.sure) ASSERT_TRUE(present.contains(t)) << "row " << t << " was there after an earlier restart";
    const bool idle = Old(s.lastWrite);
    stats_.rows += static_cast<int64_t>(present.size());
    if (idle) stats_.held += static_cast<int64_t>(s.pending.size());
    int64_t missing = 0;
    for (const auto& [t, ackedAt] : s.pending) {
      if (present.contains(t)) continue;
      ++missing;
      ASSERT_FALSE(idle) << "row " << t << " acknowledged, and the series idle past the window";
      if (s.appendOnly) {
        ASSERT_TRUE(present.empty() || t > *present.rbegin()) << "appended row " << t << " lost below a kept row";
      }
    }
    if (s.appendOnly) {
      EXPECT_LE(missing, kRowsPerBlock) << "more lost than the write block holds";
    }
    stats_.lost += missing;
    s.sure = s.sent = present;
    s.pending.clear();
    s.appendOnly = true;
    s.newest = present.empty() ? 0 : *present.rbegin();
    s.oldest = present.empty() ? 0 : *present.begin();
  }

  void Check() {
    stats_ = {};
    const std::set<std::string> listed = ListBases();
    for (auto it = bases_.begin(); it != bases_.end();) {
      const std::string& name = it->first;
      BaseModel& b = it->second;
      SCOPED_TRACE("base " + name);
      if (!listed.contains(name)) {
        ASSERT_FALSE(b.acked && Old(b.created)) << "an acknowledged base is gone";
        // The name of a base whose creation did not finish is free again.
        ASSERT_TRUE(IsAck(client_.CallAck(1, BaseFields(name, "fs_mp", true, "1s", "1s"))));
        ASSERT_TRUE(IsAck(client_.CallAck(5, Name(name))));
        it = bases_.erase(it);
        continue;
      }
      ASSERT_TRUE(OpenHandle(name, b)) << "the base does not open";
      if (!b.acked) b.created = killedAt_;
      b.acked = true;
      const std::set<int64_t> ids = ListSeries(name);
      for (auto s = b.series.begin(); s != b.series.end();) {
        if (!ids.contains(s->first)) {
          ASSERT_FALSE(s->second.acked) << "acknowledged series " << s->first << " is gone";
          s = b.series.erase(s);
          continue;
        }
        if (!s->second.acked) s->second.created = killedAt_;
        s->second.acked = true;
        ASSERT_NO_FATAL_FAILURE(CheckSeries(name, b, s->first, s->second));
        ++s;
      }
      for (int64_t id : ids)
        if (!b.series.contains(id)) ADD_FAILURE() << "series " << id << " was never created";
      b.nextId = std::max(b.nextId, ids.empty() ? 1 : *ids.rbegin() + 1);
      ++it;
    }
    for (const std::string& name : listed)
      if (!bases_.contains(name)) ADD_FAILURE() << "base " << name << " was never created";
    size_t series = 0;
    for (const auto& [name, b] : bases_) series += b.series.size();
    std::printf("after the kill: %zu bases, %zu series, %lld rows; %lld rows held by the window, %lld lost\n",
                bases_.size(), series, static_cast<long long>(stats_.rows), static_cast<long long>(stats_.held),
                static_cast<long long>(stats_.lost));
  }

  Installation inst_;
  std::unique_ptr<ServerProcess> server_;
  TcpClient client_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, BaseModel> bases_;
  int64_t baseNames_ = 0, handles_ = 0;
  Clock::time_point killedAt_;
  struct {
    int64_t rows = 0, held = 0, lost = 0;
  } stats_;
};

void CrashProcess::Run() {
  const uint64_t seed = std::random_device{}();
  rng_.seed(seed);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  for (int64_t round = 0, rounds = Rounds(); round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Start());
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(Check());
    }
    if (HasFailure()) return;
    // Half the kills come early, among the first creations; half after the
    // window, when some series have been idle long enough.
    ASSERT_NO_FATAL_FAILURE(Workload(rng_() % 2 ? Ms(200, 2500) : Ms(5500, 7500)));
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Check());
  client_.Close();
  server_->Send(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Out() << server_->Err();
  EXPECT_EQ(server_->Err(), "");
}

TEST_F(CrashProcess, EveryAcknowledgedRowOutlivesAKill) { Run(); }

// Rows inserted out of order into older blocks of an auto-saved base, then
// a kill later than the window: each change is written by the first pass
// whose Unix second lies more than the duration's whole seconds after the
// change's, and passes come an interval apart, so the window is the
// duration in whole seconds, one second more, and the interval.
TEST_F(CrashProcess, RowsInsertedIntoOlderBlocksOutliveAKillPastTheAutoSaveWindow) {
  struct Case {
    const char* duration;
    const char* interval;
    milliseconds window;
  };
  const Case cases[] = {{"1s", "1s", milliseconds(3000)}, {"2500ms", "1s", milliseconds(4000)}};
  // Past the window by a margin for a loaded machine.
  constexpr milliseconds kMargin{1500};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("auto_save_duration ") + c.duration + ", auto_save_interval " + c.interval);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string name = "w" + std::to_string(n++);
    ASSERT_TRUE(IsAck(client_.CallAck(1, BaseFields(name, "fs_mp", true, c.duration, c.interval))));
    BaseModel& b = bases_[name];
    ASSERT_TRUE(OpenHandle(name, b));
    ASSERT_TRUE(IsAck(client_.CallAck(8, SeriesFields(name, 1, "s1", kLINT))));
    // Four full blocks written and a write block of 150 rows.
    std::set<int64_t> sent;
    auto write = [&](const std::vector<int64_t>& times) {
      TcpFields f;
      f.Int(b.handle);
      for (int64_t t : times) {
        f.Row(1, t, ValueOf(1, t), kGood);
        sent.insert(t);
      }
      return IsAck(client_.CallAck(32, f));
    };
    for (int64_t block = 0; block < 5; ++block) {
      std::vector<int64_t> times;
      for (int64_t k = 0; k < (block < 4 ? kRowsPerBlock : 150); ++k) times.push_back(10 * (block * kRowsPerBlock + k + 1));
      ASSERT_TRUE(write(times));
    }
    // Into every older block, twice: full blocks first, then the blocks
    // the first inserts left behind.
    for (int64_t shift : {5, 7}) {
      std::vector<int64_t> times;
      for (int64_t block = 0; block < 4; ++block)
        for (int64_t k : {3, 100, 190}) times.push_back(10 * (block * kRowsPerBlock + k) + shift);
      ASSERT_TRUE(write(times));
    }
    const Clock::time_point acked = Now();
    std::this_thread::sleep_until(acked + c.window + kMargin);
    server_->Send(SIGKILL);
    EXPECT_EQ(server_->Wait(), -1);
    client_.Close();

    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(OpenHandle(name, b));
    auto rows = ReadAll(b.handle, 1);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::set<int64_t> got;
    for (const auto& [t, v] : *rows) {
      EXPECT_EQ(v, ValueOf(1, t)) << "row " << t;
      got.insert(t);
    }
    std::vector<int64_t> lost;
    std::set_difference(sent.begin(), sent.end(), got.begin(), got.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " rows lost, the first at time " << (lost.empty() ? 0 : lost[0]);
    EXPECT_EQ(got.size(), sent.size());
    client_.Close();
    server_->Send(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    bases_.clear();
  }
}

}  // namespace
}  // namespace vel
