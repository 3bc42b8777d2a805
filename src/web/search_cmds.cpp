/*
 * Answers two queries: an aggregate over one series, and a name search over bases and their
 * series. The handlers return their errors to the Answered wrapper instead of writing them to the
 * reply, and put data in the reply only once the whole result is ready. The search looks at the
 * session's cancel flag as it walks, so it can stop early.
 */
#include "web/search_cmds.h"

#include "common/errors.h"
#include "common/logger.h"
#include "engine/reads/aggregates.h"
#include "web/lower_text.h"
#include "web/series_access.h"
#include "web/web_time.h"

namespace vel::web {
namespace {

Error GetMath(CommandCtx& c) {
  const engine::Deadline ctx = CommandDeadline(c);
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  const ParamsT p = h->p;
  Result<engine::BasePtr> b = LookupBase(h->name);
  if (!b) return b.error();
  t.base = std::move(*b);
  Result<std::shared_ptr<engine::Quillbase>> db = CommandEngine(c, t.base, true);
  if (!db) return db.error();
  t.db = std::move(*db);
  Result<SpanParamsT> span = SpanParams(p);
  if (!span) return span.error();
  // LoadSeries is given t alone, so the id, the base and the engine have to be in it by now.
  if (Error e = LoadSeries(t)) return e;
  std::optional<int64_t> bits = NumberParam(p, "algorithm");
  if (!bits) return errs::IncorrectParamAlgorithms;
  // Milliseconds whatever the series' rule.
  Result<SpanParamsT::Stored> range = span->FromMs();
  if (!range) return range.error();
  engine::MathResult r = t.db->GetRangeForMath(t.id, range->min, range->max, *bits, ctx);
  if (r.Err) return r.Err;
  ValueMap data = r.Values ? std::move(*r.Values) : ValueMap{};
  // Both durations come in nanoseconds and go out in milliseconds: 2'500'000 becomes 2.5. A key
  // that is absent or holds no double is left as it is.
  for (const char* key : {"work_time", "stop_time"}) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (const double* ns = it->second.If<double>()) it->second = Value::F64(*ns / 1'000'000);
  }
  c.reply.PutWith("Data", [&](JsonWriter& w) { engine::WriteMathResult(w, data); });
  return {};
}

// One hit: {"type": 0 a base, 1 a series, "name", "path"}.
void WriteHit(JsonWriter& w, int type, std::string_view name, std::string_view base) {
  w.BeginObject();
  w.Key("type"), w.Int(type);
  w.Key("name"), w.String(name);
  w.Key("path");
  if (type == 0) {
    w.String(base);
  } else {
    // Base "plant" and series "temp" give "plant/temp".
    std::string path;
    path.reserve(base.size() + 1 + name.size());
    path.append(base).append("/").append(name);
    w.String(path);
  }
  w.EndObject();
}

Error FindItems(CommandCtx& c) {
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const std::string* text = TextParam(p, "findString");
  if (!text) return errs::IncorrectSearchString;
  const std::string needle = ToLower(*text);
  const engine::CancelFlag& ended = c.session.Ctx();
  auto canceled = [&] {
    // Relaxed order is enough, as the flag guards no other data. A canceled search returns no
    // error and puts no "FindItems" in the reply.
    if (!ended->load(std::memory_order_relaxed)) return false;
    VLOG_DEBUG("FindItems canceled");
    return true;
  };
  JsonWriter w;
  w.BeginArray();
  std::string lower;
  auto matches = [&](std::string_view name) {
    // One buffer serves all names, so its capacity is reused. An empty needle would be found in
    // every name.
    lower.clear();
    AppendLower(lower, name);
    return lower.find(needle) != std::string::npos;
  };
  for (const engine::BasePtr& b : engine::Bases.GetList()) {
    if (canceled()) return {};
    const std::string base = b->Name();
    if (matches(base)) WriteHit(w, 0, base, base);
    const std::shared_ptr<engine::Quillbase> db = b->Db();
    // A base that is not open can still be a hit by its own name; only its series are passed over.
    if (!db || db->IsClose()) continue;
    // A snapshot of the table, taken under its lock: series added or
    // removed meanwhile do not disturb the walk.
    for (const engine::SeriesPtr& s : db->Series().GetAll()) {
      if (canceled()) return {};
      if (matches(s->Name)) WriteHit(w, 1, s->Name, base);
    }
  }
  w.EndArray();
  c.reply.PutWith("FindItems", [&](JsonWriter& out) { out.RawJson(w.str()); });
  return {};
}

}  // namespace

void AddSearchCommands(CommandTableT& t) {
  t.Add({"getMath", nullptr, -1, EventWhen::Never, false, Answered<GetMath>});
  t.Add({"findItems", nullptr, -1, EventWhen::Never, false, Answered<FindItems>});
}

}  // namespace vel::web
