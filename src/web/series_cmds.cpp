/*
 * Runs the series commands of the JSON protocol, from the request's parameters to the reply. A
 * handler fills a SeriesCall in steps: Start checks p, the handler may check keys of its own, then
 * Connect finds the base, connects it for the session and leaves its engine in call.db for the
 * actual work. StartWithId joins these steps for commands that name a series by "seriesId". These
 * helpers write an error into the reply and also return it, so a handler just passes it on.
 * AddSeriesCommands binds the handlers to their command names, permissions and events.
 */
#include "web/series_cmds.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"
#include "engine/series/map_series.h"
#include "engine/series/series.h"
#include "web/base_cmds.h"
#include "web/base_connect.h"
#include "web/dispatch.h"

namespace vel::web {
namespace {

using engine::SeriesPtr;
using engine::SeriesT;
using DbPtr = std::shared_ptr<engine::Quillbase>;

constexpr int64_t kDefaultSeriesType = 27;  // SANY
// Default codes of errors outside the table.
constexpr int64_t kTransitReadCode = 16000;
constexpr int64_t kConnectReadCode = 11000;
constexpr int64_t kLoopingParseCode = 11000;

// A series id as clients send it: an optional sign and decimal digits in
// the 64-bit range, nothing else.
std::optional<int64_t> ParseSeriesId(std::string_view t) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed here. What follows
  // may then not start with a minus, or "+-5" would pass as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return std::nullopt;
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x. A number
  // beyond the 64-bit range sets ec.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return id;
}

std::optional<int64_t> SeriesIdParam(const ValueMap* p, std::string_view key) {
  // A missing key and a malformed id both give nullopt, so the caller reports them alike.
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
  // Set by Connect near its end. AddSeries tests it for null to learn whether it has connected
  // yet. The shared pointer keeps the engine object alive for the length of the command.
  DbPtr db;
};

// The base lookup and its connection for the session; the error is in the
// reply (connectCode: the default code of a failed connection).
Error Connect(CommandCtx& c, SeriesCall& call, int64_t connectCode = -1) {
  Result<engine::BasePtr> b = getBaseFromPack(c.req.Param);
  if (!b) return c.reply.Fail(b.error());
  call.base = std::move(*b);
  // The engine as it stands before the connection, possibly none. Holding the shared pointer keeps
  // it alive while doBaseConnect uses the raw one.
  const DbPtr seen = call.base->Db();
  if (Error e = doBaseConnect(c.session, seen.get(), call.base->Name(), c.reply, c.session.Remote())) {
    c.reply.FillError(e, connectCode);
    return e;
  }
  // Read again, since connecting may have given the base an engine that seen does not hold. The
  // engine can also be closed by now, hence the check that follows.
  call.db = call.base->Db();
  if (!call.db || call.db->IsClose()) return c.reply.Fail(errs::BaseNotOpened, connectCode);
  return {};
}

// p an object whose "baseName" is a text, then the lookup and connection.
Error Start(CommandCtx& c, SeriesCall& call) {
  // Only the shape of p is checked here. No base is looked up, so call.base and call.db stay null
  // and the caller still has to run Connect, after any key checks that should come before a base
  // is connected.
  call.p = Object(c.req.Param);
  if (!call.p) return c.reply.Fail(errs::BadPacket);
  if (!TextParam(call.p, "baseName")) return c.reply.Fail(errs::IncorrectBaseName);
  return {};
}

// The series found, or IncorrectSeriesName with p {} for none.
Error ReplyFound(CommandCtx& c, const SeriesPtr& s) {
  if (!s) {
    c.reply.MakeP();
    return c.reply.Fail(errs::IncorrectSeriesName);
  }
  PutSeries(c.reply, *s);
  return {};
}

Error GetSeries(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  // Checked before Connect, so a request without a series name does not connect the base.
  const std::string* name = TextParam(call.p, "seriesName");
  if (!name) return c.reply.Fail(errs::IncorrectSeriesName);
  if (Error e = Connect(c, call)) return e;
  return ReplyFound(c, call.db->FindSeriesByName(*name));
}

Error GetSeriesById(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  const std::string* idText = TextParam(call.p, "seriesId");
  if (!idText) return c.reply.Fail(errs::IncorrectSeriesId);
  if (Error e = Connect(c, call)) return e;
  // Only the presence of the id is checked before the connection. For an id such as "12x" a
  // failure to connect is therefore reported ahead of IncorrectSeriesId.
  std::optional<int64_t> id = ParseSeriesId(*idText);
  if (!id) return c.reply.Fail(errs::IncorrectSeriesId);
  return ReplyFound(c, call.db->FindSeries(*id));
}

Error GetSeriesList(CommandCtx& c) {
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

// The lowest id from 0 upward that no normal series of the table has.
int64_t LowestFreeId(const engine::Quillbase& db) {
  std::vector<int64_t> ids;
  // Negative ids are left out, as the search starts at 0. Sorting then lets one pass find the
  // first gap.
  for (const SeriesPtr& s : db.AllSeries())
    if (s->Id >= 0) ids.push_back(s->Id);
  std::sort(ids.begin(), ids.end());
  // With ids 0, 1 and 3, next rises to 1 and 2, then 3 lies above it and ends the search with 2.
  // An empty table gives 0, and ids 0, 1, 2 give 3. A repeated id would be below next and change
  // nothing.
  int64_t next = 0;
  for (int64_t id : ids) {
    if (id > next) break;
    if (id == next) ++next;
  }
  return next;
}

// Checks the request in full before anything is created, filling s on the way. The base is
// connected at one of two points: early if the client gave no id, because a free one has to be
// looked for in the table, otherwise only after the properties have passed, so a refused request
// with an id of its own connects nothing.
Error AddSeries(CommandCtx& c) {
  SeriesCall call;
  if (Error e = Start(c, call)) return e;
  // Start has made sure that "baseName" is there, so the pointer can be dereferenced. Connect
  // would refuse an unknown base too, but it may run last; this check lets a wrong base name win
  // over errors in the properties.
  if (!engine::Bases.Get(*TextParam(call.p, "baseName"))) return c.reply.Fail(errs::IncorrectBaseName);
  const ValueMap* inst = ObjectParam(call.p, "SeriesInst");
  if (!inst) return c.reply.Fail(errs::IncorrectNewSeriesPropertes);
  SeriesT s;
  if (const std::string* idText = TextParam(inst, "id")) {
    std::optional<int64_t> id = ParseSeriesId(*idText);
    if (!id) return c.reply.Fail(errs::IncorrectNewSeriesId);
    s.Id = *id;
  } else {
    if (Error e = Connect(c, call)) return e;
    s.Id = LowestFreeId(*call.db);
  }
  // A reserved id would make a series no client write could ever reach.
  if (Error e = engine::CheckClientSeriesId(s.Id)) return c.reply.Fail(e);
  const std::string* name = TextParam(inst, "name");
  // Without a name the series is called by its id: id 42 gives the name "42".
  s.Name = name ? *name : std::to_string(s.Id);
  s.Type = NumberParam(inst, "type").value_or(kDefaultSeriesType);
  // The class is not taken from the client but derived from the type, which also proves the type
  // valid.
  Result<uint8_t> cls = engine::ValidSeriesType(s.Type);
  if (!cls) return c.reply.Fail(errs::IncorrectNewSeriesType);
  s.Class = *cls;
  s.ViewTimeMod = NumberParam(inst, "view_time_mod").value_or(0);
  if (const std::string* comment = TextParam(inst, "comment")) s.Comment = *comment;
  if (const ValueMap* l = ObjectParam(inst, "looping")) {
    Result<LoopingT> lp = LoopingParam(l);
    if (!lp) return c.reply.Fail(lp.error(), kLoopingParseCode);
    if (lp->Type == LoopDuration && lp->Lt.empty()) return c.reply.Fail(errs::IncorrectPropLoopingDuration);
    s.Looping = std::move(*lp);
  }
  // Null here means that the client gave the id and no connection was needed so far.
  if (!call.db) {
    if (Error e = Connect(c, call)) return e;
  }
  // Registered, stored and given its storage, or taken out again: a failed
  // add leaves no series that could take no row and would block its id.
  if (Error e = call.db->CreateSeries(s)) return c.reply.Fail(e);
  // Read back, so the reply shows the series as registered. If it is already gone again, the reply
  // falls back to the values put together here.
  SeriesPtr made = call.db->FindSeries(s.Id);
  PutBaseInst(c.reply, *call.base);
  PutSeries(c.reply, made ? *made : s);
  return {};
}

// The changes of "updateSeries" applied to a copy of the series; the first
// refused one, with nothing changed.
Error ApplySeriesChange(const ValueMap* inst, SeriesT& next) {
  // An absent key leaves its field as it was. The fields are set in turn, so after an error next
  // may hold some of the changes and the caller has to drop it, as UpdateSeries does.
  if (const std::string* name = TextParam(inst, "name")) {
    if (name->empty()) return errs::IncorrectNewSeriesName;
    next.Name = *name;
  }
  if (auto v = NumberParam(inst, "view_time_mod")) next.ViewTimeMod = *v;
  if (auto type = NumberParam(inst, "type")) {
    // The type may change, but not the class derived from it: a valid type of another class is
    // refused like an unknown one.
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
Error StartWithId(CommandCtx& c, SeriesCall& call, int64_t& id, Own&& own, int64_t connectCode = -1) {
  if (Error e = Start(c, call)) return e;
  std::optional<int64_t> sid = SeriesIdParam(call.p, "seriesId");
  if (!sid) return c.reply.Fail(errs::IncorrectSeriesId);
  id = *sid;
  // own only returns its error; it is written to the reply here. Running it before Connect means a
  // missing or bad key is answered without connecting the base, and running it after the id check
  // means an id error comes first.
  if (Error e = own()) return c.reply.Fail(e);
  return Connect(c, call, connectCode);
}

// For commands without keys of their own, or that check them after connecting: an empty Error
// stands for success.
Error NoKeys() { return {}; }

Error UpdateSeries(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Error e = StartWithId(c, call, id, NoKeys)) return e;
  engine::Quillbase& q = *call.db;
  // This lookup can return a system series as well. Such a series is refused further down, after
  // the requested changes have been checked, so an error in those is reported first.
  SeriesPtr old = q.FindAnySeries(id);
  if (!old) return c.reply.Fail(errs::IncorrectSeriesId);
  const ValueMap* inst = ObjectParam(call.p, "SeriesInst");
  if (!inst) return c.reply.Fail(errs::IncorrectNewSeriesPropertes);
  // The changes go into a copy, so a refused one leaves the registered series untouched.
  SeriesT next = *old;
  if (Error e = ApplySeriesChange(inst, next)) return c.reply.Fail(e);
  if (old->System) return c.reply.Fail(errs::IncorrectSeriesIdExist);
  // Update carries the stored transit values over under the table's write
  // lock, so a transit change between this read and the write is kept; the
  // read stands for a record that cannot be read at all.
  Result<std::optional<engine::TransitMap>> transit = q.GetTransitValues(id);
  if (!transit) return c.reply.Fail(transit.error());
  next.TransitValues = std::move(*transit);
  if (Error e = q.UpdateSeries(next)) return c.reply.Fail(e);
  // Only a changed looping calls for new retention settings; a new name or comment does not.
  if (next.Looping != old->Looping) call.db->RefreshRetentionSettings();
  SeriesPtr now = q.FindSeries(id);
  PutBaseInst(c.reply, *call.base);
  PutSeries(c.reply, now ? *now : next);
  return {};
}

Error RemoveSeries(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Error e = StartWithId(c, call, id, NoKeys)) return e;
  if (Error e = call.db->DelSeries(id)) return c.reply.Fail(e);
  // On success the reply repeats the request's parameters, among them the base name and series id
  // of what was removed.
  for (const auto& [k, v] : *call.p) c.reply.Put(k, v);
  return {};
}

// --- transit values -------------------------------------------------------

Error SeriesGetTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  // The two kinds of failure carry different default codes: 11000 for the connection, 16000 for
  // the read itself.
  if (Error e = StartWithId(c, call, id, NoKeys, kConnectReadCode)) return e;
  Result<std::optional<engine::TransitMap>> v = call.db->GetTransitValues(id);
  if (!v) return c.reply.Fail(v.error(), kTransitReadCode);
  c.reply.PutWith("Values", [&](JsonWriter& w) {
    // A series with no stored map is answered with null, one with an empty map with {}.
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

// The own check of the commands naming one transit value by "key".
auto TransitKey(CommandCtx& c, const std::string*& key) {
  return [&c, &key]() -> Error {
    key = TextParam(Object(c.req.Param), "key");
    return key ? Error() : Error(errs::IncorrectSeriesTransitValueKey);
  };
}

Error SeriesGetTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string* key = nullptr;
  if (Error e = StartWithId(c, call, id, TransitKey(c, key))) return e;
  Result<std::string> v = call.db->GetTransitValue(id, *key);
  if (!v) return c.reply.Fail(v.error(), kTransitReadCode);
  c.reply.Put("Value", Value::Str(std::move(*v)));
  return {};
}

// The writers answer IncorrectSeriesTransitValue whatever the call's cause.
Error TransitWritten(CommandCtx& c, const Error& e) {
  if (!e) return {};
  return c.reply.Fail(errs::IncorrectSeriesTransitValue);
}

Error SeriesSetTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  engine::TransitMap vals;
  auto own = [&]() -> Error {
    const ValueMap* m = ObjectParam(Object(c.req.Param), "vals");
    if (!m) return errs::IncorrectSetSeriesTransitValue;
    // One value that is not a text refuses the whole set before the base is connected, so the
    // engine is not given a partly filled map.
    for (const auto& [k, v] : *m) {
      const std::string* t = v.If<std::string>();
      if (!t) return errs::IncorrectSetSeriesTransitValue;
      vals.emplace(k, *t);
    }
    return {};
  };
  if (Error e = StartWithId(c, call, id, own)) return e;
  return TransitWritten(c, call.db->SetTransitValues(id, std::move(vals)));
}

Error SeriesSetTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string *key = nullptr, *val = nullptr;
  auto own = [&]() -> Error {
    const ValueMap* p = Object(c.req.Param);
    // The key is checked first, so a request that lacks both is answered with the key's error.
    key = TextParam(p, "key");
    if (!key) return errs::IncorrectSeriesTransitValueKey;
    val = TextParam(p, "val");
    return val ? Error() : Error(errs::IncorrectSetSeriesTransitValue);
  };
  // Once this has passed, key and val are both set, which the dereferences in the next step rely
  // on.
  if (Error e = StartWithId(c, call, id, own)) return e;
  return TransitWritten(c, call.db->SetTransitValue(id, *key, *val));
}

Error SeriesRemoveTransitValue(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  const std::string* key = nullptr;
  if (Error e = StartWithId(c, call, id, TransitKey(c, key))) return e;
  return TransitWritten(c, call.db->RemoveTransitValue(id, *key));
}

Error SeriesRemoveTransitValues(CommandCtx& c) {
  SeriesCall call;
  int64_t id = 0;
  if (Error e = StartWithId(c, call, id, NoKeys)) return e;
  return TransitWritten(c, call.db->RemoveTransitValues(id));
}

}  // namespace

void AddSeriesCommands(CommandTableT& t) {
  using server::PermissionT;
  // The reading commands need no permission and publish no event.
  t.Add({"getSeries", nullptr, -1, EventWhen::Never, false, GetSeries});
  t.Add({"getSeriesById", nullptr, -1, EventWhen::Never, false, GetSeriesById});
  t.Add({"getSeriesList", nullptr, -1, EventWhen::Never, false, GetSeriesList});
  // The commands that change the table of series need a permission, updateSeries the same one as
  // addSeries, and publish their event on success only.
  t.Add({"addSeries", &PermissionT::CreateSeries, event::AddSeries, EventWhen::OnSuccess, false, AddSeries});
  t.Add({"updateSeries", &PermissionT::CreateSeries, event::UpdateSeries, EventWhen::OnSuccess, false, UpdateSeries});
  t.Add({"removeSeries", &PermissionT::DeleteSeries, event::RemoveSeries, EventWhen::OnSuccess, false, RemoveSeries});
  t.Add({"seriesGetTransitValues", nullptr, -1, EventWhen::Never, false, SeriesGetTransitValues});
  t.Add({"seriesGetTransitValue", nullptr, -1, EventWhen::Never, false, SeriesGetTransitValue});
  // The transit writers are registered without a permission and with EventWhen::Always, so their
  // event does not hang on success. The single-value and whole-set forms share one event code.
  t.Add({"seriesSetTransitValues", nullptr, event::SetSeriesTransit, EventWhen::Always, false, SeriesSetTransitValues});
  t.Add({"seriesSetTransitValue", nullptr, event::SetSeriesTransit, EventWhen::Always, false, SeriesSetTransitValue});
  t.Add({"seriesRemoveTransitValue", nullptr, event::RemoveSeriesTransit, EventWhen::Always, false,
         SeriesRemoveTransitValue});
  t.Add({"seriesRemoveTransitValues", nullptr, event::RemoveSeriesTransit, EventWhen::Always, false,
         SeriesRemoveTransitValues});
}

}  // namespace vel::web
