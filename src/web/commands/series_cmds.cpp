#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "engine/series/series.h"
#include "web/commands/base_cmds.h"
#include "web/commands/base_connect.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

using engine::SeriesPtr;
using engine::SeriesT;
using DbPtr = std::shared_ptr<engine::Engine>;

constexpr int64_t kDefaultSeriesType = 27;  // SANY
// Default codes of errors outside the table.
constexpr int64_t kTransitReadCode = 16000;
constexpr int64_t kConnectReadCode = 11000;
constexpr int64_t kLoopingParseCode = 11000;

// A series id as clients send it: an optional sign and decimal digits in
// the 64-bit range, nothing else.
std::optional<int64_t> ParseSeriesId(std::string_view t) {
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return std::nullopt;
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return id;
}

std::optional<int64_t> SeriesIdParam(const ValueMap* p, std::string_view key) {
  const std::string* t = TextParam(p, key);
  return t ? ParseSeriesId(*t) : std::nullopt;
}

void PutSeries(ReplyT& r, const SeriesT& s) {
  r.PutWith("SeriesInst", [&](JsonWriter& w) { WriteJson(w, s); });
}

// What every series command starts with: p an object, its base and the
// base's engine once connected for the session.
struct SeriesCall {
  const ValueMap* p = nullptr;
  engine::BasePtr base;
  DbPtr db;
};

// The base lookup and its connection for the session.
Error Connect(CommandCtx& c, SeriesCall& call) {
  Result<engine::BasePtr> b = getBaseFromPack(c.svc.bases, c.req.Param);
  if (!b) return b.error();
  call.base = std::move(*b);
  const DbPtr seen = call.base->Db();
  if (Error e = doBaseConnect(c.svc.bases, c.session, seen.get(), call.base->Name(), c.session.Remote())) return e;
  call.db = call.base->Db();
  if (!call.db || call.db->IsClose()) return errs::BaseNotOpened;
  return {};
}

// p an object whose "baseName" is a text, then the lookup and connection.
Error Start(CommandCtx& c, SeriesCall& call) {
  call.p = Object(c.req.Param);
  if (!call.p) return errs::BadPacket;
  if (!TextParam(call.p, "baseName")) return errs::IncorrectBaseName;
  return {};
}

// The series found, or IncorrectSeriesName with p {} for none.
Outcome ReplyFound(CommandCtx& c, const SeriesPtr& s) {
  if (!s) {
    c.reply.MakeP();
    return errs::IncorrectSeriesName;
  }
  PutSeries(c.reply, *s);
  return {};
}

// The lowest id from 0 upward that no normal series of the table has.
int64_t LowestFreeId(const engine::Engine& db) {
  std::vector<int64_t> ids;
  for (const SeriesPtr& s : db.AllSeries())
    if (s->Id >= 0) ids.push_back(s->Id);
  std::sort(ids.begin(), ids.end());
  int64_t next = 0;
  for (int64_t id : ids) {
    if (id > next) break;
    if (id == next) ++next;
  }
  return next;
}

// The changes of "updateSeries" applied to a copy of the series; the first
// refused one, with nothing changed.
Error ApplySeriesChange(const ValueMap* inst, SeriesT& next) {
  if (const std::string* name = TextParam(inst, "name")) {
    if (name->empty()) return errs::IncorrectNewSeriesName;
    next.Name = *name;
  }
  if (auto v = NumberParam(inst, "view_time_mod")) next.ViewTimeMod = *v;
  if (auto type = NumberParam(inst, "type")) {
    Result<uint8_t> cls = engine::ValidSeriesType(*type);
    if (!cls || *cls != next.Class) return errs::IncorrectNewSeriesType;
    next.Type = *type;
  }
  if (const std::string* comment = TextParam(inst, "comment")) next.Comment = *comment;
  if (const ValueMap* l = ObjectParam(inst, "looping")) {
    Result<LoopingT> lp = LoopingParam(l);
    if (!lp) return lp.error();
    next.Looping = std::move(*lp);
  }
  return {};
}

// The commands on one series: baseName, seriesId, then the command's own
// keys (own), then the base.
template <class Own>
Outcome StartWithId(CommandCtx& c, SeriesCall& call, int64_t& id, Own&& own, int64_t connectCode = -1) {
  if (Error e = Start(c, call)) return e;
  std::optional<int64_t> sid = SeriesIdParam(call.p, "seriesId");
  if (!sid) return errs::IncorrectSeriesId;
  id = *sid;
  if (Error e = own()) return e;
  if (Error e = Connect(c, call)) return {e, connectCode};
  return {};
}

Error NoKeys() { return {}; }

// The own check of the commands naming one transit value by "key".
auto TransitKey(CommandCtx& c, const std::string*& key) {
  return [&c, &key]() -> Error {
    key = TextParam(Object(c.req.Param), "key");
    return key ? Error() : Error(errs::IncorrectSeriesTransitValueKey);
  };
}

// The writers answer IncorrectSeriesTransitValue whatever the call's cause.
Outcome TransitWritten(const Error& e) {
  if (!e) return {};
  return errs::IncorrectSeriesTransitValue;
}

}  // namespace

namespace cmd {

Outcome GetSeries(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  const std::string* name = TextParam(call.p, "seriesName");
  if (!name) return errs::IncorrectSeriesName;
  if (Error e = Connect(c, call)) return e;
  return ReplyFound(c, call.db->FindSeriesByName(*name));
}

Outcome GetSeriesById(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  const std::string* idText = TextParam(call.p, "seriesId");
  if (!idText) return errs::IncorrectSeriesId;
  if (Error e = Connect(c, call)) return e;
  std::optional<int64_t> id = ParseSeriesId(*idText);
  if (!id) return errs::IncorrectSeriesId;
  Result<SeriesPtr> s = call.db->FindSeries(*id);
  return ReplyFound(c, s ? *s : nullptr);
}

Outcome GetSeriesList(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  if (Error e = Connect(c, call)) return e;
  const std::vector<SeriesPtr> all = call.db->AllSeries();
  c.reply.PutWith("SeriesList", [&](JsonWriter& w) {
    w.BeginArray();
    for (const SeriesPtr& s : all) WriteJson(w, *s);
    w.EndArray();
  });
  return {};
}

Outcome AddSeries(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  if (!c.svc.bases.Get(*TextParam(call.p, "baseName"))) return errs::IncorrectBaseName;
  const ValueMap* inst = ObjectParam(call.p, "SeriesInst");
  if (!inst) return errs::IncorrectNewSeriesPropertes;
  SeriesT s;
  if (const std::string* idText = TextParam(inst, "id")) {
    std::optional<int64_t> id = ParseSeriesId(*idText);
    if (!id) return errs::IncorrectNewSeriesId;
    s.Id = *id;
  } else {
    if (Error e = Connect(c, call)) return e;
    s.Id = LowestFreeId(*call.db);
  }
  // A reserved id would make a series no client write could ever reach.
  if (Error e = engine::CheckClientSeriesId(s.Id)) return e;
  const std::string* name = TextParam(inst, "name");
  s.Name = name ? *name : std::to_string(s.Id);
  s.Type = NumberParam(inst, "type").value_or(kDefaultSeriesType);
  Result<uint8_t> cls = engine::ValidSeriesType(s.Type);
  if (!cls) return errs::IncorrectNewSeriesType;
  s.Class = *cls;
  s.ViewTimeMod = NumberParam(inst, "view_time_mod").value_or(0);
  if (const std::string* comment = TextParam(inst, "comment")) s.Comment = *comment;
  if (const ValueMap* l = ObjectParam(inst, "looping")) {
    Result<LoopingT> lp = LoopingParam(l);
    if (!lp) return {lp.error(), kLoopingParseCode};
    if (lp->Type == LoopDuration && lp->Lt.empty()) return errs::IncorrectPropLoopingDuration;
    s.Looping = std::move(*lp);
  }
  if (!call.db) {
    if (Error e = Connect(c, call)) return e;
  }
  // Registered, stored and given its storage, or taken out again: a failed
  // add leaves no series that could take no row and would block its id.
  if (Error e = call.db->CreateSeries(s)) return e;
  Result<SeriesPtr> made = call.db->FindSeries(s.Id);
  PutBaseInst(c.reply, *call.base);
  PutSeries(c.reply, made && *made ? **made : s);
  return {};
}

Outcome UpdateSeries(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Outcome e = StartWithId(c, call, id, NoKeys)) return e;
  engine::Engine& q = *call.db;
  SeriesPtr old = q.FindAnySeries(id);
  if (!old) return errs::IncorrectSeriesId;
  const ValueMap* inst = ObjectParam(call.p, "SeriesInst");
  if (!inst) return errs::IncorrectNewSeriesPropertes;
  SeriesT next = *old;
  if (Error e = ApplySeriesChange(inst, next)) return e;
  if (old->System) return errs::IncorrectSeriesIdExist;
  // Update carries the stored transit values over under the table's write
  // lock, so a transit change between this read and the write is kept; the
  // read stands for a record that cannot be read at all.
  Result<std::optional<engine::TransitMap>> transit = q.GetTransitValues(id);
  if (!transit) return transit.error();
  next.TransitValues = std::move(*transit);
  if (Error e = q.UpdateSeries(next)) return e;
  if (next.Looping != old->Looping) call.db->RefreshRetentionSettings();
  Result<SeriesPtr> now = q.FindSeries(id);
  PutBaseInst(c.reply, *call.base);
  PutSeries(c.reply, now && *now ? **now : next);
  return {};
}

Outcome RemoveSeries(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Outcome e = StartWithId(c, call, id, NoKeys)) return e;
  if (Error e = call.db->DelSeries(id)) return e;
  for (const auto& [k, v] : *call.p) c.reply.Put(k, v);
  return {};
}

// --- transit values -------------------------------------------------------

Outcome SeriesGetTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Outcome e = StartWithId(c, call, id, NoKeys, kConnectReadCode)) return e;
  Result<std::optional<engine::TransitMap>> v = call.db->GetTransitValues(id);
  if (!v) return {v.error(), kTransitReadCode};
  c.reply.PutWith("Values", [&](JsonWriter& w) {
    if (!*v) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, val] : **v) w.Key(k), w.String(val);
    w.EndObject();
  });
  return {};
}

Outcome SeriesGetTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string* key = nullptr;
  if (Outcome e = StartWithId(c, call, id, TransitKey(c, key))) return e;
  Result<std::optional<engine::TransitMap>> all = call.db->GetTransitValues(id);
  if (!all) return {all.error(), kTransitReadCode};
  Result<std::string> v = engine::TransitValue(*all, *key);
  if (!v) return {v.error(), kTransitReadCode};
  c.reply.Put("Value", Value::Str(std::move(*v)));
  return {};
}

Outcome SeriesSetTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  engine::TransitMap vals;
  auto own = [&]() -> Error {
    const ValueMap* m = ObjectParam(Object(c.req.Param), "vals");
    if (!m) return errs::IncorrectSetSeriesTransitValue;
    for (const auto& [k, v] : *m) {
      const std::string* t = v.If<std::string>();
      if (!t) return errs::IncorrectSetSeriesTransitValue;
      vals.emplace(k, *t);
    }
    return {};
  };
  if (Outcome e = StartWithId(c, call, id, own)) return e;
  return TransitWritten(call.db->ChangeTransitValues(id, engine::TransitChange::Replace(std::move(vals))));
}

Outcome SeriesSetTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string *key = nullptr, *val = nullptr;
  auto own = [&]() -> Error {
    const ValueMap* p = Object(c.req.Param);
    key = TextParam(p, "key");
    if (!key) return errs::IncorrectSeriesTransitValueKey;
    val = TextParam(p, "val");
    return val ? Error() : Error(errs::IncorrectSetSeriesTransitValue);
  };
  if (Outcome e = StartWithId(c, call, id, own)) return e;
  return TransitWritten(call.db->ChangeTransitValues(id, engine::TransitChange::Set(*key, *val)));
}

Outcome SeriesRemoveTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string* key = nullptr;
  if (Outcome e = StartWithId(c, call, id, TransitKey(c, key))) return e;
  return TransitWritten(call.db->ChangeTransitValues(id, engine::TransitChange::Remove(*key)));
}

Outcome SeriesRemoveTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Outcome e = StartWithId(c, call, id, NoKeys)) return e;
  return TransitWritten(call.db->ChangeTransitValues(id, engine::TransitChange::Clear()));
}

}  // namespace cmd

}  // namespace vel::web
