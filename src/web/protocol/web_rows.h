#pragma once
// The web forms of what the engine reads: a row as RecWebT
// {"Time","NsOfTime","Value","Q"} and a read result as RecWitchWebCP
// {"Recs","StartCP","EndCP","HasContinuation"}, with the times split by the
// series' time rule (web_time.h). Written straight from the engine's result,
// so a page of rows costs no allocation per row; the values and byte forms
// are those of WriteJson(RecWebT) (rec.h).

#include "common/json_writer.h"
#include "engine/series/rec.h"

namespace vel::web {

// One row; ms: the series' times go out in milliseconds.
void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms);
// A read result; an absent row list is written as [].
void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms);

}  // namespace vel::web
