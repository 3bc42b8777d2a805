/*
 * Takes a request step by step to the engine and series it addresses, returning the error of the
 * first step that fails. Reading the head and id needs only the request; LookupBase and
 * CommandEngine then supply the base and engine that LoadSeries expects in its target. Time spans
 * are read as plain numbers first and converted later, because ByRule needs the time rule
 * LoadSeries finds.
 */
#include "web/commands/series_access.h"


#include "common/config.h"
#include "common/data_size.h"
#include "common/errors.h"
#include "engine/series/series.h"
#include "web/commands/base_connect.h"
#include "engine/registry/bases.h"
#include "web/protocol/web_time.h"

namespace vel::web {

std::chrono::nanoseconds WebTimeout(const CfgT& cfg) {
  const int64_t ns = cfg.DTimeout();
  // Zero and negative settings both give the one-minute default.
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(std::chrono::minutes(1));
}

engine::Deadline CommandDeadline(const CommandCtx& c) {
  return engine::Deadline::After(WebTimeout(c.svc.cfg), c.cancel);
}

Result<CommandHead> ReadHead(const CommandCtx& c) {
  CommandHead h;
  h.p = c.req.Params();
  if (!h.p) return errs::BadPacket;
  const std::string* name = TextParam(h.p, "baseName");
  if (!name) return errs::IncorrectBaseName;
  h.name = *name;
  return h;
}

Error ReadId(ParamsT p, SeriesTargetT& t) {
  std::optional<int64_t> id = DecimalTextParam(p, "seriesId");
  if (!id) return errs::IncorrectSeriesId;
  t.id = *id;
  return {};
}

Result<CommandHead> ReadHeadAndId(const CommandCtx& c, SeriesTargetT& t) {
  // The base name is checked first, so a request wrong in both gets IncorrectBaseName.
  Result<CommandHead> h = ReadHead(c);
  if (!h) return h;
  if (Error e = ReadId(h->p, t)) return e;
  return h;
}

Result<SpanParamsT> SpanParams(ParamsT p) {
  std::optional<double> min = DoubleParam(p, "timeMin");
  if (!min) return errs::IncorrectParamTimeMin;
  std::optional<double> max = DoubleParam(p, "timeMax");
  if (!max) return errs::IncorrectParamTimeMax;
  return SpanParamsT{*min, *max};
}

namespace {
// An empty side is a time whose conversion failed; min is reported first when both failed.
Result<SpanParamsT::Stored> Both(std::optional<int64_t> min, std::optional<int64_t> max) {
  if (!min) return errs::IncorrectParamTimeMin;
  if (!max) return errs::IncorrectParamTimeMax;
  return SpanParamsT::Stored{*min, *max};
}
}  // namespace

Result<SpanParamsT::Stored> SpanParamsT::ByRule(bool ms) const { return Both(StoredTime(ms, min), StoredTime(ms, max)); }
Result<SpanParamsT::Stored> SpanParamsT::FromMs() const { return Both(MsToNs(min), MsToNs(max)); }

Result<engine::BasePtr> LookupBase(const CommandCtx& c, const std::string& name) { return c.svc.bases.Get(name); }

Result<std::shared_ptr<engine::Engine>> CommandEngine(CommandCtx& c, const engine::BasePtr& b, bool hold) {
  std::shared_ptr<engine::Engine> db = b->Db();
  const bool open = db && !db->IsClose();
  // A lease on the base's name also forces the connect step, even with an open engine and hold
  // false.
  if (!open || hold || c.svc.bases.Leases().Holds(b->Name())) {
    // With an open engine this connects only when the session does not hold
    // the base yet.
    if (Error e = doBaseConnect(c.svc.bases, c.session, open ? db.get() : nullptr, b->Name(), c.session.Remote()))
      return e;
    // Read again, because the pointer taken before connecting may be null or a closed engine.
    db = b->Db();
  }
  if (!db) return errs::BaseNotOpened;
  return db;
}

// Needs t.db, t.base and t.id set by the earlier steps.
Error LoadSeries(SeriesTargetT& t) {
  // A reserved id is refused as a series the base does not hold.
  Result<engine::SeriesPtr> s = t.db->FindSeries(t.id);
  if (!s || !*s) return errs::IncorrectSeriesId;
  t.series = std::move(*s);
  t.dec = t.base->Converter.GetConverter(t.series->Type);
  t.ms = MsTimes(t.series->ViewTimeMod);
  return {};
}

void WriteBoundary(JsonWriter& w, const engine::Engine& db, const engine::Boundary& b, int64_t div) {
  w.BeginObject();
  // Integer division drops the remainder: 1999999 with div 1000000 gives 1. div must not be zero.
  w.Key("Min"), w.Int(b.Min / div);
  w.Key("Max"), w.Int(b.Max / div);
  w.Key("Count"), w.Int(b.Rows);
  // Blocks become bytes first: 3 blocks of 8192 are 24576 bytes.
  w.Key("Size"), w.String(LenReadable(b.Blocks * db.GetBlockSize(), 2));
  w.Key("StartCP"), w.String(b.Start.String());
  w.Key("EndCP"), w.String(b.End.String());
  w.EndObject();
}

}  // namespace vel::web
