/*
 * Writes engine records as web JSON: each becomes a row with its time split in two by ToWebTime,
 * and a batch adds its two CP values and the continuation flag.
 */
#include "web/web_rows.h"

#include "web/web_time.h"

namespace vel::web {

void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms) {
  const WebTimeT t = ToWebTime(ms, r.Time);
  engine::WriteWebRow(w, t.Time, t.NsOfTime, r.Value, engine::QualityNumber(r.Q));
}

void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms) {
  w.BeginObject();
  w.Key("Recs");
  w.BeginArray();
  // A null Recs still gives an empty array.
  if (r.Recs)
    for (const engine::RecT& x : *r.Recs) WriteWebRec(w, x, ms);
  w.EndArray();
  w.Key("StartCP"), engine::WriteJson(w, r.StartCP);
  w.Key("EndCP"), engine::WriteJson(w, r.EndCP);
  w.Key("HasContinuation"), w.Bool(r.HasContinuation);
  w.EndObject();
}

}  // namespace vel::web
