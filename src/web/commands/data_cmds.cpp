#include <array>
#include <limits>
#include <optional>
#include <span>

#include "common/errors.h"
#include "engine/base/read_query.h"
#include "engine/series/series.h"
#include "web/commands/handlers.h"
#include "web/commands/series_access.h"
#include "web/protocol/page_budget.h"
#include "web/protocol/web_rows.h"
#include "web/protocol/web_time.h"

namespace vel::web {
namespace {

using engine::RecordPointerT;
using engine::RecWitchCP;

// lookup and connect: the base and the engine the command works on.
Error Open(CommandCtx& c, const std::string& name, SeriesTargetT& t) {
  Result<engine::BasePtr> b = LookupBase(c, name);
  if (!b) return b.error();
  t.base = std::move(*b);
  Result<std::shared_ptr<engine::Engine>> db = CommandEngine(c, t.base, false);
  if (!db) return db.error();
  t.db = std::move(*db);
  return {};
}

// lookup, connect and series, with nothing checked in between.
Error OpenSeries(CommandCtx& c, const std::string& name, SeriesTargetT& t) {
  if (Error e = Open(c, name, t)) return e;
  return LoadSeries(t);
}

// The whole opening of the commands that check nothing between the series id
// and the series.
Result<CommandHead> OpenSeriesCmd(CommandCtx& c, SeriesTargetT& t) {
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h;
  if (Error e = OpenSeries(c, h->name, t)) return e;
  return h;
}

// A client time by the series' rule; err when its stored form does not fit.
Result<int64_t> Stored(const SeriesTargetT& t, double time, double ns, const PrjError& err) {
  std::optional<int64_t> s = StoredTime(t.ms, time, ns);
  if (!s) return err;
  return *s;
}

// The stored time of the parameters `key` and `nsKey` (its nanoseconds, 0
// when absent): IncorrectParamTime when the time is missing or its stored
// form does not fit.
Result<int64_t> TimeParam(const SeriesTargetT& t, ParamsT p, std::string_view key, std::string_view nsKey) {
  std::optional<double> time = DoubleParam(p, key);
  if (!time) return errs::IncorrectParamTime;
  return Stored(t, *time, DoubleParam(p, nsKey).value_or(0), errs::IncorrectParamTime);
}

// The continuation point of "cp": a text (IncorrectParamCP) that decodes
// (DataIncorrectCP).
Result<RecordPointerT> CpParam(ParamsT p) {
  const std::string* text = TextParam(p, "cp");
  if (!text) return errs::IncorrectParamCP;
  RecordPointerT cp;
  if (Error e = cp.Decode(*text)) return e;
  return cp;
}

// "direct" (1 when absent) by the low byte of its integer part, and "limit".
struct Paging {
  uint8_t dir = engine::toMax;
  int64_t limit = 0;
};
Result<Paging> PagingParams(ParamsT p) {
  Paging g;
  g.dir = static_cast<uint8_t>(static_cast<uint64_t>(NumberParam(p, "direct").value_or(1)) & 0xff);
  if (g.dir != engine::toMin && g.dir != engine::toMax) return errs::DataIncorrectDirection;
  g.limit = NumberParam(p, "limit").value_or(0);
  if (g.limit < 1) return errs::DataIncorrectLimit;
  return g;
}

// A read from a point over the whole time axis.
engine::ReadParams PointRead(const Paging& g, Decoder dec) {
  engine::ReadParams p;
  p.limit = g.limit, p.direction = g.dir, p.conv = dec;
  return p;
}

// The page budget's grant for a page read of the series, taken before the
// read (waiting for room).
std::shared_ptr<PageBudgetT::GrantT> PageGrant(const SeriesTargetT& t) {
  return PageBudget().Take(t.series && t.series->Class == engine::ClassBlob ? BlobPageBytes() : 0);
}

// A page goes into the reply's text as the reply is encoded, in one buffer
// sized to it; the rows stay with the reply until then, and the grant,
// fitted to the page, with its text until it is written.
void PutRecs(CommandCtx& c, RecWitchCP&& r, bool ms, std::shared_ptr<PageBudgetT::GrantT> grant) {
  grant->Fit(PageBytes(r));
  c.reply.Hold(std::move(grant));
  const size_t rows = r.Recs ? r.Recs->size() : 0;
  auto page = std::make_shared<const RecWitchCP>(std::move(r));
  c.reply.PutDeferred("Data", 160 + rows * 72, [page, ms](JsonWriter& w) { WriteWebRecs(w, *page, ms); });
}

// getFromCP and getRangeFromCP: the point must be of the series named, so
// that its rows are decoded and timed by their own series' rules.
Error SameSeries(const RecordPointerT& cp, int64_t id) {
  return cp.Id == id ? Error() : Error(errs::IncorrectParamCP);
}

// The 8 value bytes of a rows series from a value typed as the series'
// type, in the base's byte order, a shorter form right-aligned behind zero
// bytes.
Result<Bytes> RowValue(const SeriesTargetT& t, const Value& typed) {
  Result<Bytes> b = t.base->Converter.ValToBinary(typed);
  if (!b) return b.error();
  if (b->size() < 8) b->insert(b->begin(), 8 - b->size(), 0);
  return b;
}

}  // namespace

namespace cmd {

Outcome GetLastValue(CommandCtx& c) {
  SeriesTargetT t;
  Result<CommandHead> h = OpenSeriesCmd(c, t);
  if (!h) return h.error();
  engine::ReadResult r;
  if (Error e = t.db->Read(engine::ReadQuery::Last(t.id, t.dec), r)) return e;
  c.reply.PutWith("Data", [&](JsonWriter& w) { WriteWebRec(w, r.row, t.ms); });
  return {};
}

Outcome GetValue(CommandCtx& c) {
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  if (Error e = Open(c, h->name, t)) return e;
  std::optional<double> time = DoubleParam(h->p, "time");
  if (!time) return errs::IncorrectParamTime;
  if (Error e = LoadSeries(t)) return e;
  Result<int64_t> at = Stored(t, *time, 0, errs::IncorrectParamTime);
  if (!at) return at.error();
  engine::ReadResult r;
  if (Error e = t.db->Read(engine::ReadQuery::AtTime(t.id, *at, t.dec, false), r)) return e;
  c.reply.PutWith("Data", [&](JsonWriter& w) { WriteWebRec(w, r.row, t.ms); });
  return {};
}

Outcome GetRange(CommandCtx& c) {
  const engine::Deadline ctx = CommandDeadline(c);
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  if (Error e = Open(c, h->name, t)) return e;
  Result<SpanParamsT> span = SpanParams(h->p);
  if (!span) return span.error();
  if (Error e = LoadSeries(t)) return e;
  Result<SpanParamsT::Stored> range = span->ByRule(t.ms);
  if (!range) return range.error();
  engine::ReadParams rp;
  rp.min = range->min, rp.max = range->max, rp.conv = t.dec;
  rp.dpi = NumberParam(h->p, "dpi").value_or(0);
  rp.outer = BoolParam(h->p, "outerRange").value_or(false);
  engine::ReadResult out;
  auto grant = PageGrant(t);
  if (Error e = t.db->Read(engine::ReadQuery::Range(t.id, rp), out, ctx)) return e;
  PutRecs(c, std::move(out.rows), t.ms, std::move(grant));
  return {};
}

Outcome GetFromCP(CommandCtx& c) {
  const engine::Deadline ctx = CommandDeadline(c);
  Result<CommandHead> h = ReadHead(c);
  if (!h) return h.error();
  Result<RecordPointerT> cp = CpParam(h->p);
  if (!cp) return cp.error();
  SeriesTargetT t;
  if (Error e = ReadId(h->p, t)) return e;
  if (Error e = SameSeries(*cp, t.id)) return e;
  if (Error e = OpenSeries(c, h->name, t)) return e;
  Result<Paging> g = PagingParams(h->p);
  if (!g) return g.error();
  engine::ReadResult out;
  auto grant = PageGrant(t);
  if (Error e = t.db->Read(engine::ReadQuery::FromPoint(*cp, PointRead(*g, t.dec)), out, ctx)) return e;
  PutRecs(c, std::move(out.rows), t.ms, std::move(grant));
  return {};
}

Outcome GetRangeFromCP(CommandCtx& c) {
  const engine::Deadline ctx = CommandDeadline(c);
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  Result<RecordPointerT> cp = CpParam(h->p);
  if (!cp) return cp.error();
  if (Error e = SameSeries(*cp, t.id)) return e;
  if (Error e = Open(c, h->name, t)) return e;
  Result<SpanParamsT> span = SpanParams(h->p);
  if (!span) return span.error();
  if (Error e = LoadSeries(t)) return e;
  Result<SpanParamsT::Stored> range = span->ByRule(t.ms);
  if (!range) return range.error();
  Result<Paging> g = PagingParams(h->p);
  if (!g) return g.error();
  engine::ReadParams rp = PointRead(*g, t.dec);
  rp.min = range->min, rp.max = range->max;
  // A "dpi" sent thins the read (0 reads every row).
  rp.dpi = NumberParam(h->p, "dpi").value_or(0);
  engine::ReadResult out;
  auto grant = PageGrant(t);
  if (Error e = t.db->Read(engine::ReadQuery::FromPoint(*cp, rp), out, ctx)) return e;
  PutRecs(c, std::move(out.rows), t.ms, std::move(grant));
  return {};
}

Outcome GetBoundary(CommandCtx& c) {
  SeriesTargetT t;
  // A series the base does not know is refused like in the other reads.
  Result<CommandHead> h = OpenSeriesCmd(c, t);
  if (!h) return h.error();
  engine::ReadResult b;
  if (Error e = t.db->Read(engine::ReadQuery::Ends(t.id, errs::IncorrectSeriesEmptyData), b)) return e;
  c.reply.PutWith("Data", [&](JsonWriter& w) { WriteBoundary(w, *t.db, b.ends, t.ms ? 1000000 : 1); });
  return {};
}

Outcome GetCP(CommandCtx& c) {
  SeriesTargetT t;
  Result<CommandHead> h = ReadHeadAndId(c, t);
  if (!h) return h.error();
  // A missing time is refused before the series is looked up.
  if (!DoubleParam(h->p, "time")) return errs::IncorrectParamTime;
  if (Error e = OpenSeries(c, h->name, t)) return e;
  Result<int64_t> at = TimeParam(t, h->p, "time", "nsOfTime");
  if (!at) return at.error();
  engine::ReadResult cp;
  if (Error e = t.db->Read(engine::ReadQuery::Point(t.id, *at), cp)) return e;
  c.reply.Put("CP", Value::Str(cp.point.String()));
  return {};
}

Outcome AddRow(CommandCtx& c) {
  SeriesTargetT t;
  Result<CommandHead> h = OpenSeriesCmd(c, t);
  if (!h) return h.error();
  Result<int64_t> at = TimeParam(t, h->p, "time", "nsOfTime");
  if (!at) return at.error();
  std::optional<int64_t> q = NumberParam(h->p, "q");
  if (!q) return errs::IncorrectParamQuality;
  const Value* value = h->p.Find("value");
  if (!value || value->empty()) return errs::IncorrectParamValue;
  const uint32_t qn = static_cast<uint32_t>(static_cast<uint64_t>(*q));
  const engine::Quality quality{static_cast<uint8_t>(qn >> 24), static_cast<uint8_t>(qn >> 16),
                                static_cast<uint8_t>(qn >> 8), static_cast<uint8_t>(qn)};
  Result<uint8_t> cls = engine::ValidSeriesType(t.series->Type);
  if (!cls) return cls.error();
  if (*cls == engine::ClassRows) {
    Result<Value> typed = t.base->Converter.InterfaceToType(t.series->Type, *value);
    if (!typed) return typed.error();
    // A number goes to the engine as the 8 bytes it stores, with no value
    // object between; a text keeps its own right-aligned form.
    std::array<uint8_t, 8> raw{};
    if (!typed->If<std::string>() && !typed->If<Bytes>() && !t.base->Converter.ValToBinaryAs(*typed, raw)) {
      if (Error e = t.db->Put(t.id, *at, raw, quality)) return e;
    } else {
      Result<Bytes> v = RowValue(t, *typed);
      if (!v) return v.error();
      if (Error e = t.db->Put(t.id, *at, *v, quality)) return e;
    }
  } else {
    // A blob series takes a text's bytes; any other kind is refused as the
    // engine refuses it.
    const std::string* text = value->If<std::string>();
    if (!text) return errs::IncorrectParamValueType;
    if (Error e = t.db->Put(t.id, *at, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), quality))
      return e;
  }
  c.reply.MakeP();
  return {};
}

Outcome DeleteRow(CommandCtx& c) {
  SeriesTargetT t;
  Result<CommandHead> h = OpenSeriesCmd(c, t);
  if (!h) return h.error();
  Result<int64_t> from = TimeParam(t, h->p, "timeStart", "nsOfTimeStart");
  if (!from) return from.error();
  int64_t to = *from;
  if (DoubleParam(h->p, "timeEnd")) {
    Result<int64_t> e = TimeParam(t, h->p, "timeEnd", "nsOfTimeEnd");
    if (!e) return e.error();
    to = *e;
  }
  Result<int64_t> r = t.db->DelRows(t.id, *from, to);
  if (!r) return r.error();
  c.reply.PutWith("Data", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("count"), w.Int(*r);
    w.EndObject();
  });
  return {};
}

}  // namespace cmd
}  // namespace vel::web
