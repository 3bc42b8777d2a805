// Series commands: create, remove, change, list and read the series of a
// base named in the request. Each holds one registry connection of the base
// for its length, so a base no one else holds is opened and closed again;
// a creation into a base nobody holds holds it through an idle lease
// instead, so that a tool making a plant's series one by one opens it once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "common/tide_buf.h"
#include "engine/base/base.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "engine/registry/leased_engine.h"
#include "engine/series/series.h"
#include "store/record.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

using engine::SeriesPtr;
using engine::SeriesT;

// The fixed part of a series record: id, class, type, time mode, looping
// type and the lengths of its three texts.
constexpr size_t kSeriesRecordFixed = 8 + 1 + 8 + 1 + 1 + 3 * 4;

size_t SeriesRecordSize(const SeriesT& s) {
  return kSeriesRecordFixed + s.Name.size() + s.Comment.size() + s.Looping.Lt.size();
}

void AddSeriesRecord(TideBufT& pkt, const SeriesT& s) {
  pkt.AddInt(s.Id);
  pkt.AddString(s.Name);
  pkt.AddByte(s.Class);
  pkt.AddInt(s.Type);
  pkt.AddByte(static_cast<uint8_t>(s.ViewTimeMod & 0xff));
  pkt.AddString(s.Comment);
  pkt.AddByte(s.Looping.Type);
  pkt.AddString(s.Looping.Lt);
}

// {"BaseInst", "SeriesInst"} of events 3 and 5: the base's name, comment,
// path and looping in its record's order, and the whole series record.
PWriter SeriesEvent(const engine::BaseT& b, const SeriesT& s) {
  static constexpr store::KeyAs kBaseKeys[] = {{"name"}, {"comment"}, {"path"}, {"looping"}};
  return [p = b.Props(), &s](JsonWriter& w) {
    w.BeginObject();
    w.Key("BaseInst");
    store::WriteRecord(w, p, kBaseKeys);
    w.Key("SeriesInst");
    WriteJson(w, s);
    w.EndObject();
  };
}

// One registry connection of a base, dropped again on every way out.
class BaseHold {
 public:
  explicit BaseHold(engine::BasesT& bases) : bases_(bases) {}
  ~BaseHold() {
    if (!held_) return;
    if (Error e = bases_.Disconnect(name_, -1); !e.ok()) VLOG_ERROR(e);
  }
  BaseHold(const BaseHold&) = delete;
  BaseHold& operator=(const BaseHold&) = delete;

  // Connects the base under the caller's label; the registry's error
  // (BaseBusy, the open's), or BaseNotOpened when no engine came of it.
  Error Take(const engine::BasePtr& b, std::string_view label) {
    base_ = b;
    name_ = b->Name();
    if (Error e = bases_.Connect(name_, -1, label); !e.ok()) return e;
    held_ = true;
    db_ = b->Db();
    if (!db_) return errs::BaseNotOpened;
    return {};
  }
  // Looks the base up first: BaseNotFound, or Take's errors.
  Error Open(std::string_view name, std::string_view label) {
    Result<engine::BasePtr> b = bases_.Get(name);
    return b ? Take(*b, label) : b.error();
  }
  engine::Engine& Q() { return *db_; }
  engine::BaseT& Base() { return *base_; }

 private:
  engine::BasePtr base_;
  engine::BasesT& bases_;
  std::string name_;
  std::shared_ptr<engine::Engine> db_;
  bool held_ = false;
};

// The series fields of codes 8 and 10, in order, each missing one answered
// with its own error. checkType tests the class rule as the type is read
// and sets the class.
std::optional<SeriesT> ReadSeriesFields(ConnT& c, TideBufT& rd, bool emptyNameRefused, bool checkType, Error* out) {
  SeriesT s;
  auto fail = [&](const Error& e) {
    *out = c.SendError(e);
    return std::nullopt;
  };
  std::optional<std::string> name = rd.GetString();
  if (!name || (emptyNameRefused && name->empty())) return fail(errs::SeriesIncorrectName);
  s.Name = std::move(*name);
  std::optional<int64_t> type = rd.GetInt();
  if (!type) return fail(errs::SeriesIncorrectType);
  s.Type = *type;
  if (checkType) {
    Result<uint8_t> cls = engine::ValidSeriesType(s.Type);
    if (!cls) return fail(errs::SeriesIncorrectType);
    s.Class = *cls;
  }
  // Present but not used: this protocol always gives time mode 0.
  if (!rd.GetByte()) return fail(errs::SeriesIncorrectTimeMode);
  std::optional<std::string> comment = rd.GetString();
  if (!comment) return fail(texts::IncorrectSeriesComment);
  s.Comment = std::move(*comment);
  std::optional<uint8_t> loopType = rd.GetByte();
  if (!loopType) return fail(texts::IncorrectSeriesLoopingType);
  std::optional<std::string> lt = rd.GetString();
  if (!lt) return fail(texts::IncorrectSeriesLoopingDuration);
  s.Looping.Type = *loopType;
  s.Looping.Lt = std::move(*lt);
  return s;
}

// The lifetime of the looping text in s; the parse error answered.
bool ParseLifetime(ConnT& c, SeriesT& s, Error* out) {
  Result<LoopingT> l = MakeLooping(s.Looping.Type, std::move(s.Looping.Lt));
  if (!l) {
    *out = c.SendError(l.error());
    return false;
  }
  s.Looping = std::move(*l);
  return true;
}

// A data reply holding one series record.
Error SendSeries(ConnT& c, const SeriesT& s) {
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(SeriesRecordSize(s)));
  AddSeriesRecord(pkt, s);
  return SendLogged(c, pkt);
}

}  // namespace

Error fSeriesCreate(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  TideBufT& rd = *r.rd;
  Result<engine::BasePtr> b = c.Bases().Get(r.name);
  if (!b) return c.SendError(b.error());
  std::optional<int64_t> id = rd.GetInt();
  if (!id) return c.SendError(texts::IncorrectId);
  // A reserved id would make a series that no client write or deletion
  // could ever reach.
  if (Error e = engine::CheckClientSeriesId(*id)) return c.SendError(e);
  std::optional<SeriesT> s = ReadSeriesFields(c, rd, false, true, &out);
  if (!s) return out;
  if (!ParseLifetime(c, *s, &out)) return out;
  s->Id = *id;
  s->ViewTimeMod = 0;

  engine::LeasedEngine q(c.Bases());
  if (Error e = q.Hold(*b, c.Remote()); !e.ok()) return c.SendError(e);
  VLOG_DEBUG("tcp: create series " + s->Name + " on base - " + c.Remote() + "->" + r.name);
  if (Error e = q->CreateSeries(*s); !e.ok()) {
    VLOG_ERROR(e);
    return c.SendError(e);
  }
  Result<SeriesPtr> made = q->FindSeries(s->Id);
  return AckAndPublish(c, event::AddSeries, "addSeries", SeriesEvent(**b, made && *made ? **made : *s));
}

Error fSeriesRemove(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  std::optional<int64_t> id = r.rd->GetInt();
  if (!id) return c.SendError(errs::SeriesIncorrectName);
  BaseHold hold(c.Bases());
  if (Error e = hold.Open(r.name, c.Remote()); !e.ok()) return c.SendError(e);
  if (Error e = hold.Q().DelSeries(*id); !e.ok()) return c.SendError(e);
  return AckAndPublish(c, event::RemoveSeries, "removeSeries",
                       {{"baseName", Value::Str(std::move(r.name))}, {"seriesId", Value::Str(std::to_string(*id))}});
}

Error fSeriesUpdate(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  TideBufT& rd = *r.rd;
  std::optional<int64_t> id = rd.GetInt();
  if (!id) return c.SendError(errs::SeriesIncorrectName);
  Result<engine::BasePtr> b = c.Bases().Get(r.name);
  if (!b) return c.SendError(b.error());
  std::optional<SeriesT> req = ReadSeriesFields(c, rd, true, false, &out);
  if (!req) return out;

  BaseHold hold(c.Bases());
  if (Error e = hold.Take(*b, c.Remote()); !e.ok()) return c.SendError(e);
  engine::Engine& q = hold.Q();
  SeriesPtr old = q.FindAnySeries(*id);
  if (!old) return c.SendError(errs::SeriesIdNotFound);
  Result<uint8_t> cls = engine::ValidSeriesType(req->Type);
  if (!cls || *cls != old->Class) return c.SendError(errs::SeriesIncorrectType);
  if (!ParseLifetime(c, *req, &out)) return out;

  SeriesT next = *old;
  next.Name = std::move(req->Name);
  next.Type = req->Type;
  next.Comment = std::move(req->Comment);
  next.Looping = std::move(req->Looping);
  next.ViewTimeMod = 0;
  // Update itself carries the stored transit values over under the table's
  // write lock, so a change of them between this read and the write is not
  // lost; the read stands for a record that cannot be read at all.
  Result<std::optional<engine::TransitMap>> transit = q.GetTransitValues(*id);
  if (!transit) return c.SendError(transit.error());
  next.TransitValues = std::move(*transit);
  if (Error e = q.UpdateSeries(next); !e.ok()) return c.SendError(e);
  // The system series (a reserved id) is not among the series found.
  Result<SeriesPtr> now = q.FindSeries(*id);
  return AckAndPublish(c, event::UpdateSeries, "updateSeries", SeriesEvent(hold.Base(), now && *now ? **now : next));
}

Error fSeriesGetAll(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  BaseHold hold(c.Bases());
  if (Error e = hold.Open(r.name, c.Remote()); !e.ok()) return c.SendError(e);
  const std::vector<SeriesPtr> all = hold.Q().AllSeries();
  size_t size = 8;
  for (const SeriesPtr& s : all) size += SeriesRecordSize(*s);
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(all.size()));
  for (const SeriesPtr& s : all) AddSeriesRecord(pkt, *s);
  return SendLogged(c, pkt);
}

Error fSeriesGetInfo(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  std::optional<std::string> name = r.rd->GetString();
  if (!name) return c.SendError(errs::SeriesIncorrectName);
  BaseHold hold(c.Bases());
  if (Error e = hold.Open(r.name, c.Remote()); !e.ok()) return c.SendError(e);
  SeriesPtr s = hold.Q().FindSeriesByName(*name);
  if (!s) return c.SendError(errs::SeriesNotFound);
  return SendSeries(c, *s);
}

Error fSeriesGetInfoById(ConnT& c) {
  NamedRequest r;
  Error out;
  if (!ReadNamedRequest(c, r, &out)) return out;
  std::optional<int64_t> id = r.rd->GetInt();
  if (!id) return c.SendError(errs::SeriesIdNotFound);
  BaseHold hold(c.Bases());
  if (Error e = hold.Open(r.name, c.Remote()); !e.ok()) return c.SendError(e);
  Result<SeriesPtr> s = hold.Q().FindSeries(*id);
  if (!s || !*s) return c.SendError(errs::SeriesNotFound);
  return SendSeries(c, **s);
}

}  // namespace vel::tcp
