#include "web/protocol/web_rows.h"

#include <algorithm>

#include "engine/series/web_row.h"
#include "web/protocol/web_time.h"

namespace vel::web {

namespace {
void WriteRec(JsonWriter& w, const engine::RecT& r, bool ms, std::string& scratch) {
  const WebTimeT t = ToWebTime(ms, r.Time);
  engine::WriteWebRow(w, t.Time, t.NsOfTime, r.Value, engine::QualityNumber(r.Q), scratch);
}

// Rows of fixed-size values laid out side by side and handed to the writer
// a run at a time (a run joined by commas is one raw value to it).
class RowRun {
 public:
  explicit RowRun(JsonWriter& w) : w_(w) {}
  ~RowRun() { Flush(); }
  // put(p, row) lays the row out at p (kMaxRow of room) and gives its end,
  // or null with nothing meant for a row of another kind; Add is then
  // false.
  template <class Put>
  bool Add(const engine::RecT& r, Put&& put) {
    if (kRoom - used_ < kMaxRow + 1) Flush();
    char* at = buf_ + used_ + (used_ ? 1 : 0);
    char* end = put(at, r);
    if (!end) return false;
    if (used_) buf_[used_] = ',';
    used_ = static_cast<size_t>(end - buf_);
    return true;
  }
  void Flush() {
    if (used_) w_.RawJson(std::string_view(buf_, used_));
    used_ = 0;
  }

 private:
  static constexpr size_t kMaxRow = std::max(engine::kMaxFixedWebRow, engine::kMaxFixedRec);
  static constexpr size_t kRoom = 8192;
  JsonWriter& w_;
  char buf_[kRoom];
  size_t used_ = 0;
};

template <class Recs>
void WriteResult(JsonWriter& w, const engine::RecWitchCP& r, Recs&& recs) {
  w.BeginObject();
  w.Key("Recs");
  recs();
  w.Key("StartCP"), engine::WriteJson(w, r.StartCP);
  w.Key("EndCP"), engine::WriteJson(w, r.EndCP);
  w.Key("HasContinuation"), w.Bool(r.HasContinuation);
  w.EndObject();
}
}  // namespace

void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms) {
  std::string scratch;
  WriteRec(w, r, ms, scratch);
}

void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms) {
  auto put = [ms](char* p, const engine::RecT& x) {
    const WebTimeT t = ToWebTime(ms, x.Time);
    return engine::WriteFixedWebRow(p, t.Time, t.NsOfTime, x.Value, engine::QualityNumber(x.Q));
  };
  WriteResult(w, r, [&] {
    w.BeginArray();
    if (r.Recs) {
      std::string scratch;  // one row's text at a time, for rows of other kinds
      RowRun run(w);
      for (const engine::RecT& x : *r.Recs) {
        if (run.Add(x, put)) continue;
        run.Flush();
        WriteRec(w, x, ms, scratch);
      }
    }
    w.EndArray();
  });
}

void WriteRangeRecs(JsonWriter& w, const engine::RecWitchCP& r) {
  WriteResult(w, r, [&] {
    if (!r.Recs) return w.Null();
    w.BeginArray();
    {
      RowRun run(w);
      for (const engine::RecT& x : *r.Recs) {
        if (run.Add(x, engine::WriteFixedRec)) continue;
        run.Flush();
        // Straight into the writer's text: a blob may be hundreds of megabytes.
        w.RawJsonWith(engine::JsonRoom(x.Value), [&x](std::string& out) { engine::AppendJson(out, x); });
      }
    }
    w.EndArray();
  });
}

}  // namespace vel::web
