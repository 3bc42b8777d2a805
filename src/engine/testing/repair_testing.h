#pragma once
// Test support for the quick check and the full repair: a base whose files
// a test writes block by block (and damages on purpose), a record over it,
// and the repair-status events a run sends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event_hub.h"
#include "common/path.h"
#include "engine/base/base.h"
#include "engine/file/side_file.h"
#include "engine/repair/check_base.h"
#include "engine/series/srd.h"
#include "engine/testing/blocks_testing.h"
#include "support/scratch.h"

namespace vel::engine::testing {

inline bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
inline std::string FileBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void AppendBytes(const std::string& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}
// The times of rows, and the times from .. to.
inline std::vector<int64_t> Times(const std::vector<RowT>& rows) {
  std::vector<int64_t> out;
  for (const RowT& r : rows) out.push_back(r.Time);
  return out;
}
inline std::vector<int64_t> Span(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; ++t) out.push_back(t);
  return out;
}

// One repair-status event as observers get it.
struct RepairEvent {
  std::string base, path, desc;
  int64_t errors = 0, repairs = 0, state = 0, code = 0;
};

// Collects the repair-status events of a hub in manual mode (status events
// stay queued; repair-status events arrive at once).
class RepairEvents {
 public:
  RepairEvents() : hub_(Manual()) {
    hub_.Attach([this](const std::vector<EventT>& list, bool) {
      for (const EventT& e : list) {
        if (e.Type != event::BaseRepairStatus) continue;
        const OutPacketT& p = std::get<OutPacketT>(e.Event);
        RepairEvent r;
        r.code = p.Code;
        r.desc = p.Description;
        if (p.Param) {
          r.base = Text(*p.Param, "base");
          r.path = Text(*p.Param, "path");
          r.errors = Int(*p.Param, "errors");
          r.repairs = Int(*p.Param, "repairs");
          r.state = Int(*p.Param, "state");
        }
        got.push_back(std::move(r));
      }
    });
  }
  EventSystemT& Hub() { return hub_; }
  RepairOptions Options(RepairOptions o = {}) {
    o.hub = &hub_;
    return o;
  }

  std::vector<RepairEvent> got;

 private:
  static EventHubOptions Manual() {
    EventHubOptions o;
    o.manual = true;
    return o;
  }
  static std::string Text(const ValueMap& m, const char* k) {
    auto it = m.find(k);
    const std::string* s = it == m.end() ? nullptr : it->second.If<std::string>();
    return s ? *s : std::string();
  }
  static int64_t Int(const ValueMap& m, const char* k) {
    auto it = m.find(k);
    const int64_t* v = it == m.end() ? nullptr : it->second.If<int64_t>();
    return v ? *v : INT64_MIN;
  }
  EventSystemT hub_;
};

// A base "b" (fs "fs", dataSize rows per block) whose block file a test
// builds raw, its record and the events of its runs.
class RawBase {
 public:
  explicit RawBase(int64_t dataSize = 4) : dir_("repair"), dataSize(dataSize), files(dir_.path(), "b", "fs", dataSize) {
    BasePropsT p;
    p.Name = "b";
    p.Path = dir_.path();
    p.DataSize = dataSize;
    p.FsType = "fs";
    record = std::make_unique<BaseT>(p);
    record->SetEventHub(&events.Hub());
    files.Info();
  }

  std::string Folder() const { return dir_.path(); }
  std::string Stem() const { return CleanPath(dir_.path()) + "/b"; }
  int64_t Off(int64_t k) const { return files.Off(k); }

  // Block k: a rows block of series id with rows t0 .. t0 + n - 1.
  void Rows(int64_t k, int64_t id, int64_t prev, int64_t next, int64_t t0, int64_t n) {
    files.Block(k, RawHeader{Link(prev), Link(next), t0, t0 + n - 1, n, id, 0, ClassRows}, BaseFiles::Rows(t0, n));
  }
  // Block k: chunk c of a blob value of `stored` bytes at time t; max as
  // the layout wants it (chunk 1: the block after the value; later: chunk 1).
  void Chunk(int64_t k, int64_t id, int64_t prev, int64_t next, int64_t t, uint32_t stored, uint32_t c,
             int64_t max) {
    files.Block(k, RawHeader{Link(prev), Link(next), t, Link(max), BlobOffset(stored, c), id, 0, ClassBlob});
  }
  // Block k: the empty block that ends a blob chain.
  void EmptyBlob(int64_t k, int64_t id, int64_t prev) {
    files.Block(k, RawHeader{Link(prev), -1, kMaxTime, kMinTime, 0, id, 0, ClassBlob});
  }
  // Block k: a freed block.
  void Freed(int64_t k) { files.Block(k, RawHeader{-1, -1, kMaxTime, kMinTime, 0, 0, 1, ClassRows}); }
  RawHeader Header(int64_t k) { return files.Header(Off(k)); }

  Error Index(const std::vector<std::pair<int64_t, BlockIndexFields>>& idx) {
    files.Close();
    return WriteIndex(Stem(), idx);
  }

  Error Check() {
    files.Close();
    return CheckBase(*record, events.Options());
  }
  Error Repair(RepairOptions o = {}) {
    files.Close();
    return RepairBase(*record, events.Options(std::move(o)));
  }

  // The block index as ".bmi" holds it; null for a series it lacks.
  std::shared_ptr<BlockIndexT> Loaded(int64_t id) {
    auto m = std::make_shared<MapIndexBlockT>();
    if (Error e = m->Open(Stem())) {
      ADD_FAILURE() << e.Text();
      return nullptr;
    }
    maps_.push_back(m);
    return m->Load(id);
  }
  // The freed blocks ".dmi" lists, in file order.
  std::vector<int64_t> FreedList() {
    DeleteBlockT d;
    std::vector<int64_t> out;
    if (Error e = d.Open(Stem())) {
      ADD_FAILURE() << e.Text();
      return out;
    }
    while (d.Check()) {
      Result<int64_t> r = d.Get();
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
  // The live records of ".srd".
  std::vector<SeriesT> SrdRecords() {
    std::vector<SeriesT> out;
    Result<SideFileT> f = OpenSideFile(Stem() + ".srd");
    if (!f || f->size == 0) return out;
    RecordReaderT rd;
    if (rd.Start(f->fd.get(), f->size)) return out;
    for (;;) {
      Result<bool> more = rd.Next();
      if (!more || !*more) break;
      SeriesT s;
      if (!decodeSRD(rd.Payload(), s) && !s.deleted) out.push_back(s);
    }
    return out;
  }
  int64_t FileSize() {
    files.Close();
    return files.Size();
  }

 private:
  // -1 stays "no block"; any other value k names block k.
  int64_t Link(int64_t k) const { return k < 0 ? k : files.Off(k); }

  vel::testing::ScratchDir dir_;
  std::vector<std::shared_ptr<MapIndexBlockT>> maps_;

 public:
  const int64_t dataSize;
  BaseFiles files;
  RepairEvents events;
  std::unique_ptr<BaseT> record;
};

}  // namespace vel::engine::testing
