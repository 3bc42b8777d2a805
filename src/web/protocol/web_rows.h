#pragma once
// The web forms of what the engine reads: a row as RecWebT
// {"Time","NsOfTime","Value","Q"} and a read result as RecWitchWebCP
// {"Recs","StartCP","EndCP","HasContinuation"}, with the times split by the
// series' time rule (web_time.h), and the HTTP range query's form of a read
// result. Written straight from the engine's result, so a page of rows costs
// no allocation per row; the values and byte forms are those of
// WriteJson(RecWebT) and WriteJson(RecWitchCP) (rec.h).

#include "common/json_writer.h"
#include "engine/series/rec.h"

namespace vel::web {

// One row; ms: the series' times go out in milliseconds.
void WriteWebRec(JsonWriter& w, const engine::RecT& r, bool ms);
// A read result; an absent row list is written as [].
void WriteWebRecs(JsonWriter& w, const engine::RecWitchCP& r, bool ms);

// A read result in the HTTP range query's form: the rows in their own form
// (AppendJson, rec.h), an absent row list as null; the bytes of
// engine::WriteJson(RecWitchCP). Never fails.
void WriteRangeRecs(JsonWriter& w, const engine::RecWitchCP& r);

}  // namespace vel::web
