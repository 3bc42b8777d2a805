#include "web/protocol/web_rows.h"

#include "engine/series/web_row.h"
#include "web/protocol/web_time.h"

namespace vel::web {

namespace {
void WriteRec(JsonWriter& w, const engine::RecT& r, bool ms, std::string& scratch) {
  const WebTimeT t = ToWebTime(ms, r.Time);
  engine::WriteWebRow(w, t.Time, t.NsOfTime, r.Value, engine::QualityNumber(r.Q), scratch);
}
}  // namespace

void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms) {
  std::string scratch;
  WriteRec(w, r, ms, scratch);
}

void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms) {
  w.BeginObject();
  w.Key("Recs");
  w.BeginArray();
  std::string scratch;  // one row's text at a time, for the whole page
  scratch.reserve(128);
  if (r.Recs)
    for (const engine::RecT& x : *r.Recs) WriteRec(w, x, ms, scratch);
  w.EndArray();
  w.Key("StartCP"), engine::WriteJson(w, r.StartCP);
  w.Key("EndCP"), engine::WriteJson(w, r.EndCP);
  w.Key("HasContinuation"), w.Bool(r.HasContinuation);
  w.EndObject();
}

}  // namespace vel::web
