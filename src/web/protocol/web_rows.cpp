#include "web/protocol/web_rows.h"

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
  // False (nothing written) for a row of another kind.
  bool Add(const engine::RecT& r, bool ms) {
    if (kRoom - used_ < engine::kMaxFixedWebRow + 1) Flush();
    const WebTimeT t = ToWebTime(ms, r.Time);
    char* at = buf_ + used_ + (used_ ? 1 : 0);
    char* end = engine::WriteFixedWebRow(at, t.Time, t.NsOfTime, r.Value, engine::QualityNumber(r.Q));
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
  static constexpr size_t kRoom = 8192;
  JsonWriter& w_;
  char buf_[kRoom];
  size_t used_ = 0;
};
}  // namespace

void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms) {
  std::string scratch;
  WriteRec(w, r, ms, scratch);
}

void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms) {
  w.BeginObject();
  w.Key("Recs");
  w.BeginArray();
  if (r.Recs) {
    std::string scratch;  // one row's text at a time, for rows of other kinds
    RowRun run(w);
    for (const engine::RecT& x : *r.Recs) {
      if (run.Add(x, ms)) continue;
      run.Flush();
      WriteRec(w, x, ms, scratch);
    }
  }
  w.EndArray();
  w.Key("StartCP"), engine::WriteJson(w, r.StartCP);
  w.Key("EndCP"), engine::WriteJson(w, r.EndCP);
  w.Key("HasContinuation"), w.Bool(r.HasContinuation);
  w.EndObject();
}

}  // namespace vel::web
