// Base management commands: create, read, list, remove, change, repair and
// statistics of bases named in the request. They work on the registry
// directly, never through the connection's handles.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/path.h"
#include "common/tide_buf.h"
#include "engine/base/base.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "engine/repair/check_base.h"
#include "store/record.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

// The fixed part of a base record: status int, looping type byte, two bools
// and the lengths of its eight texts.
constexpr size_t kBaseRecordFixed = 8 + 1 + 2 + 8 * 4;

size_t BaseRecordSize(const engine::BasePropsT& p) {
  return kBaseRecordFixed + p.Name.size() + p.Path.size() + p.Comment.size() + p.Looping.Lt.size() +
         p.DbSize.size() + p.FsType.size() + p.AutoSaveDuration.size() + p.AutoSaveInterval.size();
}

void AddBaseRecord(TideBufT& pkt, const engine::BasePropsT& p) {
  pkt.AddString(p.Name);
  pkt.AddString(p.Path);
  pkt.AddString(p.Comment);
  pkt.AddInt(p.StatusFlag);
  pkt.AddByte(p.Looping.Type);
  pkt.AddString(p.Looping.Lt);
  pkt.AddString(p.DbSize);
  pkt.AddString(p.FsType);
  pkt.AddBool(p.AutoAddSeries);
  pkt.AddBool(p.AutoSave);
  pkt.AddString(p.AutoSaveDuration);
  pkt.AddString(p.AutoSaveInterval);
}

// The keys of the base record that events 0 and 2 carry, in its order;
// event 0 adds its file system as "fs".
constexpr store::KeyAs kUpdatedKeys[] = {{"name"},     {"comment"},         {"path"},
                                         {"looping"},  {"db_size"},         {"auto_add_series"},
                                         {"auto_save"}, {"auto_save_duration"}, {"auto_save_interval"}};
constexpr store::KeyAs kAddedKeys[] = {{"name"},          {"comment"},   {"path"},
                                       {"looping"},       {"db_size"},   {"fs_type", "fs"},
                                       {"auto_add_series"}, {"auto_save"}, {"auto_save_duration"},
                                       {"auto_save_interval"}};

std::string OrDefault(std::optional<std::string> v, std::string_view dflt) {
  if (!v || v->empty()) return std::string(dflt);
  return std::move(*v);
}

}  // namespace

Error fBaseCreate(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  if (r.name.empty() || !ValidName(r.name)) return c.SendError(errs::BaseIncorrectName);
  TideBufT& rd = *r.rd;

  engine::BasePropsT p;
  p.Name = std::move(r.name);
  p.Comment = rd.GetString().value_or("");
  p.Path = OrDefault(rd.GetString(), c.deps.cfg != nullptr ? c.deps.cfg->DbPath() : std::string());
  p.FsType = OrDefault(rd.GetString(), engine::kDefaultFsType);
  // The server's default (-size), so that a fresh install on a small disk
  // can create bases without naming a size.
  p.DbSize = OrDefault(rd.GetString(), engine::SizeDB());
  const uint8_t loopType = rd.GetByte().value_or(LoopInherit);
  Result<LoopingT> loop = MakeLooping(loopType, rd.GetString().value_or(""));
  if (!loop) return c.SendError(loop.error());
  p.Looping = std::move(*loop);
  p.AutoAddSeries = rd.GetBool().value_or(false);
  p.AutoSave = rd.GetBool().value_or(false);
  // Taken unchecked, as a creation always took them.
  p.AutoSaveDuration = rd.GetString().value_or("");
  p.AutoSaveInterval = rd.GetString().value_or("");

  if (Error e = c.Bases().Add(p); !e.ok()) return c.SendError(e);

  return AckAndPublish(c, event::AddBase, "addBase", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("BaseInst");
    store::WriteRecord(w, p, kAddedKeys);
    w.EndObject();
  });
}

Error fBaseGetInfo(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  Result<engine::BasePtr> b = c.Bases().Get(r.name);
  if (!b) return c.SendError(texts::Uncoded(errs::BaseNotFound));
  const engine::BasePropsT p = (*b)->Props();
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(BaseRecordSize(p)));
  AddBaseRecord(pkt, p);
  return SendLogged(c, pkt);
}

Error fBaseGetList(ConnT& c) {
  std::vector<engine::BasePtr> list = c.Bases().GetList();
  std::vector<engine::BasePropsT> props;
  props.reserve(list.size());
  size_t size = 8;
  for (const engine::BasePtr& b : list) {
    props.push_back(b->Props());
    size += BaseRecordSize(props.back());
  }
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(props.size()));
  for (const engine::BasePropsT& p : props) AddBaseRecord(pkt, p);
  return SendLogged(c, pkt);
}

Error fBaseRemove(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  if (Error e = c.Bases().Remove(r.name); !e.ok()) {
    return c.SendError(e.Is(errs::BaseInUsed) ? errs::BaseInUsed : errs::BaseIncorrectName);
  }
  return AckAndPublish(c, event::RemoveBase, "removeBase", {{"baseName", Value::Str(std::move(r.name))}});
}

Error fBaseUpdate(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  Result<engine::BasePtr> found = c.Bases().Get(r.name);
  if (!found) return c.SendError(found.error());
  engine::BaseT& base = **found;
  const engine::BasePropsT cur = base.Props();
  TideBufT& rd = *r.rd;

  // Every check runs on a trial record holding the new values, so that a
  // refusal leaves the base as it was; only the fields the request holds
  // are written back, so that changes others made meanwhile to the rest stay.
  engine::BasePropsT next = cur;
  if (std::optional<std::string> v = rd.GetString(); v && !v->empty()) {
    if (!ValidName(*v)) return c.SendError(errs::BaseIncorrectName);
    next.Name = std::move(*v);
  }
  std::optional<std::string> comment = rd.GetString();
  if (std::optional<std::string> v = rd.GetString(); v && !v->empty()) next.Path = std::move(*v);
  engine::BaseT trial(next);

  std::optional<std::string> dbSize = rd.GetString();
  if (dbSize && *dbSize != cur.DbSize) {
    if (dbSize->empty()) *dbSize = engine::SizeDB();
    if (Error e = trial.SetDbSize(*dbSize); !e.ok()) return c.SendError(e);
  } else {
    dbSize.reset();
  }
  std::optional<LoopingT> looping;
  if (std::optional<uint8_t> t = rd.GetByte()) {
    Result<LoopingT> l = MakeLooping(*t, rd.GetString().value_or(""));
    if (!l) return c.SendError(l.error());
    looping = std::move(*l);
  }
  const std::optional<bool> autoAdd = rd.GetBool();
  const std::optional<bool> autoSave = rd.GetBool();
  std::optional<std::string> saveDuration = rd.GetString();
  if (saveDuration) {
    if (Error e = trial.SetAutoSaveDuration(*saveDuration); !e.ok()) return c.SendError(e);
  }
  std::optional<std::string> saveInterval = rd.GetString();
  if (saveInterval) {
    if (Error e = trial.SetAutoSaveInterval(*saveInterval); !e.ok()) return c.SendError(e);
  }

  if (next.Name != cur.Name || next.Path != cur.Path) {
    if (Error e = c.Bases().Move(cur.Name, next.Name, next.Path); !e.ok()) return c.SendError(e);
  }
  base.Edit([&](engine::BasePropsT& p) {
    if (comment) p.Comment = std::move(*comment);
    if (dbSize) p.DbSize = std::move(*dbSize);
    if (looping) p.Looping = std::move(*looping);
    if (autoAdd) p.AutoAddSeries = *autoAdd;
    if (autoSave) p.AutoSave = *autoSave;
    if (saveDuration) p.AutoSaveDuration = std::move(*saveDuration);
    if (saveInterval) p.AutoSaveInterval = std::move(*saveInterval);
  });
  if (looping) {
    if (std::shared_ptr<engine::Engine> db = base.Db()) db->RefreshRetentionSettings();
  }
  if (Error e = base.Update(); !e.ok()) return c.SendError(e);

  const engine::BasePropsT now = base.Props();
  return AckAndPublish(c, event::UpdateBase, "updateBase", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("baseName");
    w.String(r.name);
    w.Key("BaseInst");
    store::WriteRecord(w, now, kUpdatedKeys);
    w.EndObject();
  });
}

Error fBaseRepair(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  Result<engine::BasePtr> b = c.Bases().Get(r.name);
  if (!b) return c.SendError(errs::IncorrectBaseName);
  // The repair tests "not open, not busy" and sets busy in one step under
  // the base lock, so no client can open the base between the test and the
  // run; only that refusal is answered, any other outcome is the repair's
  // own to log and announce.
  engine::RepairOptions opt;
  opt.hub = &c.Hub();
  opt.registry = &c.Bases();
  Error e = engine::RepairBase(**b, opt);
  if (e.Is(errs::BaseIdBusy) || e.Is(errs::BaseInUsed) || e.Is(engine::ErrRepairStarted)) {
    return c.SendError(errs::IncorrectBaseStatus);
  }
  return c.LogWrite(c.SendAck());
}

Error fBaseStat(ConnT& c) {
  NamedRequest r;
  Error err;
  if (!ReadNamedRequest(c, r, &err)) return err;
  Result<engine::BasePtr> b = c.Bases().Get(r.name);
  if (!b) return c.SendError(texts::Uncoded(errs::BaseNotFound));
  Result<engine::BaseStatT> st = (*b)->GetInfo();
  if (!st) return c.SendError(st.error());
  TideBufT pkt = TideBufT::NewFlow(0, 72);
  pkt.AddInt(st->BaseSize);
  for (const engine::UnitStat* u : {&st->DiskStat, &st->MemStat}) {
    pkt.AddUInt64(u->Total);
    pkt.AddUInt64(u->Free);
    pkt.AddUInt64(u->Used);
    pkt.AddFloat(u->UsedPercent);
  }
  return SendLogged(c, pkt);
}

}  // namespace vel::tcp
