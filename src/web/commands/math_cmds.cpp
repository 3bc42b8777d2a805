/*
 * Answers the aggregates of one series over a time range. The request is resolved step by step
 * into a base, its engine and a series, then one aggregate read runs and its values go into the
 * reply as "Data". The first step that fails decides the error.
 */
#include "common/errors.h"
#include "engine/base/read_query.h"
#include "engine/reads/aggregates.h"
#include "web/commands/handlers.h"
#include "web/commands/series_access.h"
#include "web/protocol/web_time.h"

namespace vel::web::cmd {

Outcome GetMath(CommandCtx& c) {
  // Taken before anything is parsed or opened, so that work counts against the time-out too.
  const engine::Deadline ctx = CommandDeadline(c);
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  const ParamsT p = h->p;
  Result<engine::BasePtr> b = LookupBase(c, h->name);
  if (!b) return b.error();
  t.base = std::move(*b);
  Result<std::shared_ptr<engine::Engine>> db = CommandEngine(c, t.base, true);
  if (!db) return db.error();
  t.db = std::move(*db);
  Result<SpanParamsT> span = SpanParams(p);
  if (!span) return span.error();
  if (Error e = LoadSeries(t)) return e;
  std::optional<int64_t> bits = NumberParam(p, "algorithm");
  if (!bits) return errs::IncorrectParamAlgorithms;
  // Milliseconds whatever the series' rule.
  Result<SpanParamsT::Stored> range = span->FromMs();
  if (!range) return range.error();
  engine::ReadResult r;
  if (Error e = t.db->Read(engine::ReadQuery::Aggregate(t.id, range->min, range->max, *bits), r, ctx)) return e;
  ValueMap data = r.values ? std::move(*r.values) : ValueMap{};
  // These two values arrive in nanoseconds and leave in milliseconds: 1500000 becomes 1.5. An
  // absent key or a value that is not a double is left alone.
  for (const char* key : {"work_time", "stop_time"}) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (const double* ns = it->second.If<double>()) it->second = Value::F64(*ns / 1'000'000);
  }
  c.reply.PutWith("Data", [&](JsonWriter& w) { engine::WriteMathResult(w, data); });
  return {};
}

}  // namespace vel::web::cmd
