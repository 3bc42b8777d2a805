#pragma once
// Test support for backup and restore runs: the task-status events of a
// run as short texts, a run's channel, a base to back up, an encoder of
// backup-file bytes written independently of the engine's, and file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "common/event_hub.h"
#include "engine/backup/backup.h"
#include "engine/backup/task_channel.h"
#include "engine/base/quillbase.h"
#include "engine/series/rec.h"
#include "engine/testing/quillbase_testing.h"

namespace vel::engine::testing {

// Collects the type-14 events a run publishes on a hub of its own: "Start",
// "Tick 33", "Error <text>", "End", "Stop", "Pause"; the error form as
// "error <code> <text>".
class EventLog {
 public:
  EventLog() : hub_(EventHubOptions{std::chrono::milliseconds(0), 1000, true, {}}) {
    hub_.Attach([this](const std::vector<EventT>& list, bool) {
      for (const EventT& e : list) got_.push_back(Text(e));
    });
  }
  EventSystemT& Hub() { return hub_; }
  std::vector<std::string> Take() {
    while (hub_.DeliverIfDue()) {
    }
    return std::move(got_);
  }

 private:
  static std::string Text(const EventT& e) {
    if (e.Type != event::TaskStatus) return "type " + std::to_string(e.Type);
    const auto* pk = std::get_if<OutPacketT>(&e.Event);
    if (!pk) return "?";
    if (!pk->Param) return "error " + std::to_string(pk->Code) + " " + pk->Description;
    const ValueMap& p = *pk->Param;
    std::string s = *p.at("Status").If<std::string>();
    if (auto it = p.find("P"); it != p.end()) s += " " + std::to_string(*it->second.If<int64_t>());
    if (auto it = p.find("E"); it != p.end()) s += " " + *it->second.If<std::string>();
    return s;
  }

  EventSystemT hub_;
  std::vector<std::string> got_;
};

// Every message a run sent, in order: "result <t>", "state <s>".
inline std::vector<std::string> Messages(RunMessages& m) {
  std::vector<std::string> out;
  while (std::optional<RunMessage> x = m.TryReceive()) {
    if (const auto* r = std::get_if<RunResult>(&*x)) out.push_back("result " + std::to_string(r->Time));
    if (const auto* s = std::get_if<RunState>(&*x)) out.push_back("state " + std::to_string(s->State));
  }
  return out;
}

inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr Quality kGood{0, 0, 0, 192};

// One run's commands, messages and events, with the name templates' clock
// at 5 March 2026, 09:05.
struct Channel {
  CommandQueue cmds;
  RunMessages out;
  EventLog log;
  RunOptions opt;
  Channel() {
    opt.hub = &log.Hub();
    opt.clock = [] { return NameTime{2026, 3, 5, 9, 5}; };
    opt.pauseWait = std::chrono::milliseconds(5);
  }
};

// A series without retention.
inline SeriesT Def(int64_t id, std::string name, int64_t type, int64_t viewTimeMod = 0) {
  SeriesT s;
  s.Id = id;
  s.Name = std::move(name);
  s.Type = type;
  s.ViewTimeMod = viewTimeMod;
  s.Looping.Type = LoopNone;
  return s;
}

// A base with an engine open; 4 rows per block by default (backup pages
// of 8 rows). Backups go to its folder's "bk/".
struct BackupBase {
  EngineFixture f;
  std::shared_ptr<Quillbase> q;
  explicit BackupBase(int64_t dataSize = 4) : f(dataSize) {
    EXPECT_FALSE(f.Open());
    q = QuillbaseOf(*f.base);
  }
  void Make(const SeriesT& s) { ASSERT_FALSE(testing::QuillbaseInside::Series(*q).Add(s)); }
  // Rows at k * step for k in [from, to], value k * 10.
  void Rows(int64_t id, int64_t from, int64_t to, int64_t step = kSec) {
    for (int64_t k = from; k <= to; ++k) ASSERT_TRUE(q->Add(id, k * step, V(k * 10), kGood).ok());
  }
  std::vector<SeriesT> List(std::initializer_list<int64_t> ids) {
    std::vector<SeriesT> out;
    for (int64_t id : ids) out.push_back(*testing::QuillbaseInside::Series(*q).Load(id));
    return out;
  }
  BackupParams Params(std::vector<SeriesT> series, std::string name = "out.bin") {
    BackupParams p;
    p.taskId = 7;
    p.folder = f.Folder() + "bk";
    p.fileName = std::move(name);
    p.series = std::move(series);
    return p;
  }
  std::string Out(const std::string& name = "out.bin") { return f.Folder() + "bk/" + name; }
};

// Backup-file bytes, big-endian, built field by field.
class FileBytes {
 public:
  FileBytes& I64(int64_t v) {
    uint8_t b[8];
    StoreBE64(b, static_cast<uint64_t>(v));
    s.append(reinterpret_cast<const char*>(b), 8);
    return *this;
  }
  FileBytes& U32(uint32_t v) {
    uint8_t b[4];
    StoreBE32(b, v);
    s.append(reinterpret_cast<const char*>(b), 4);
    return *this;
  }
  FileBytes& U8(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  FileBytes& Text(std::string_view t) {
    U32(static_cast<uint32_t>(t.size()));
    s.append(t);
    return *this;
  }
  FileBytes& Q(const Quality& q) {
    s.append(reinterpret_cast<const char*>(q.data()), 4);
    return *this;
  }
  // A section head with its three closing fields.
  FileBytes& Head(std::string_view name, std::string_view comment, uint8_t cls, int64_t type, int64_t id,
                  uint8_t loop, std::string_view lt, int64_t first, int64_t last, int64_t dataLen) {
    return Text(name).Text(comment).U8(cls).I64(type).I64(id).U8(loop).Text(lt).I64(first).I64(last).I64(dataLen);
  }
  // A fixed record with an integer value stored big-endian.
  FileBytes& Row(int64_t t, int64_t v, const Quality& q = {}) { return I64(t).I64(v).Q(q); }
  FileBytes& Blob(int64_t t, std::string_view v, const Quality& q = {}) {
    I64(t).Text(v);
    return Q(q);
  }

  std::string s;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace vel::engine::testing
