#include "web/commands/base_cmds.h"

#include <memory>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/path.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "engine/repair/check_base.h"
#include "web/commands/base_connect.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

constexpr int64_t kMinIndexCacheSize = 100;
constexpr std::string_view kDefaultAutoSave = "1m";

std::string TextOr(const ValueMap* p, std::string_view key, std::string_view dflt, bool emptyToo = false) {
  const std::string* t = TextParam(p, key);
  if (!t || (emptyToo && t->empty())) return std::string(dflt);
  return *t;
}

// Sizes below the least are raised to it; one the cache could not be made
// with is refused.
Result<int64_t> IndexCacheSize(int64_t n) {
  if (n > engine::kMaxCacheSlots) return errs::BaseIncorrectIndexCacheSize;
  return n < kMinIndexCacheSize ? kMinIndexCacheSize : n;
}

// A command whose error replies carry p {} (most of them), with p an object
// and the named base looked up.
Result<engine::BasePtr> NamedBase(CommandCtx& c, bool emptyP) {
  if (emptyP) c.reply.MakeP();
  if (!Object(c.req.Param)) return errs::BadPacket;
  return getBaseFromPack(c.svc.bases, c.req.Param);
}

// The changes of "updateBase", each checked before anything changes.
struct BaseChange {
  std::optional<std::string> comment, name, path, dbSize, saveDuration, saveInterval;
  std::optional<bool> autoSave, useIndexCache;
  std::optional<int64_t> indexCacheSize;
  std::optional<LoopingT> looping;
};

Result<BaseChange> ReadBaseChange(const ValueMap* inst, const engine::BasePropsT& cur) {
  BaseChange ch;
  if (const std::string* t = TextParam(inst, "comment")) ch.comment = *t;
  const std::string* name = TextParam(inst, "name");
  const std::string* path = TextParam(inst, "path");
  if (name || path) {
    ch.name = name ? *name : cur.Name;
    ch.path = path ? *path : cur.Path;
    if (!ValidName(*ch.name)) return errs::IncorrectBaseName;
  }
  // The size and durations are tried on a copy, so that a refusal leaves
  // the base as it was.
  engine::BaseT trial(cur);
  if (const std::string* t = TextParam(inst, "db_size")) {
    if (Error e = trial.SetDbSize(*t)) return e;
    ch.dbSize = *t;
  }
  ch.autoSave = BoolParam(inst, "auto_save");
  if (const std::string* t = TextParam(inst, "auto_save_duration")) {
    if (Error e = trial.SetAutoSaveDuration(*t)) return e;
    ch.saveDuration = *t;
  }
  if (const std::string* t = TextParam(inst, "auto_save_interval")) {
    if (Error e = trial.SetAutoSaveInterval(*t)) return e;
    ch.saveInterval = *t;
  }
  ch.useIndexCache = BoolParam(inst, "use_index_cache");
  if (auto n = NumberParam(inst, "index_cache_size")) {
    Result<int64_t> size = IndexCacheSize(*n);
    if (!size) return size.error();
    ch.indexCacheSize = *size;
  }
  if (const ValueMap* l = ObjectParam(inst, "looping")) {
    Result<LoopingT> lp = LoopingParam(l);
    if (!lp) return errs::IncorrectPropLoopingDuration;
    ch.looping = std::move(*lp);
  }
  return ch;
}

// The base and the text "key" of a transit-value command, whose error
// replies carry p null.
struct TransitArgs {
  engine::BasePtr base;
  std::string key;
};

Result<TransitArgs> ReadTransitArgs(CommandCtx& c) {
  Result<engine::BasePtr> b = NamedBase(c, false);
  if (!b) return b.error();
  const std::string* key = TextParam(Object(c.req.Param), "key");
  if (!key) return errs::IncorrectBaseTransitValueKey;
  return TransitArgs{std::move(*b), *key};
}

}  // namespace

void PutBaseInst(ReplyT& r, const engine::BaseT& b) {
  const engine::BasePropsT p = b.Props();
  r.PutWith("BaseInst", [&](JsonWriter& w) { WriteJson(w, p); });
}

namespace cmd {

Outcome GetBaseList(CommandCtx& c) {
  auto list = c.svc.bases.GetList();
  c.reply.PutWith("BaseList", [&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& b : list) WriteJson(w, b->Props());
    w.EndArray();
  });
  return {};
}

Outcome ConnectBase(CommandCtx& c) { return doConnect(c.svc.bases, c.session, c.req, c.reply, c.session.Remote()); }

Outcome DisconnectBase(CommandCtx& c) { return doDisconnect(c.svc.bases, c.session, c.req, c.reply); }

Outcome GetBase(CommandCtx& c) {
  Result<engine::BasePtr> b = NamedBase(c, true);
  if (!b) return b.error();
  PutBaseInst(c.reply, **b);
  return {};
}

Outcome GetBaseStat(CommandCtx& c) {
  Result<engine::BasePtr> b = NamedBase(c, true);
  if (!b) return b.error();
  Result<engine::BaseStatT> st = (*b)->GetInfo();
  if (!st) {
    c.reply.Put("BaseInfo", Value());
    return st.error();
  }
  c.reply.PutWith("BaseInfo", [&](JsonWriter& w) { WriteJson(w, *st); });
  return {};
}

Outcome RepairBase(CommandCtx& c) {
  Result<engine::BasePtr> b = NamedBase(c, true);
  if (!b) return b.error();
  c.svc.bases.EndIdleUse((*b)->Name());  // an HTTP query's idle hold goes first
  if ((*b)->IsStatus(engine::BASE_CONNECTED) || (*b)->IsStatus(engine::BASE_BUSY))
    return errs::IncorrectBaseStatus;
  // The start tests and sets busy in one step under the base lock: a base
  // opened or taken since the test above is refused here, never after the
  // reply.
  if (c.svc.startRepair && c.svc.startRepair(*b)) return errs::IncorrectBaseStatus;
  return {};
}

Outcome AddBase(CommandCtx& c) {
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const std::string* name = TextParam(p, "baseName");
  if (!name || !ValidName(*name)) return errs::IncorrectBaseName;

  engine::BasePropsT props;
  props.Name = *name;
  props.FsType = TextOr(p, "fs_type", engine::kDefaultFsType);
  props.Comment = TextOr(p, "comment", "");
  props.Path = TextOr(p, "path", "");
  // The server's default size (-size), as over TCP.
  props.DbSize = TextOr(p, "db_size", c.svc.defaultDbSize(), true);
  props.AutoSave = BoolParam(p, "auto_save").value_or(false);
  props.AutoSaveDuration = TextOr(p, "auto_save_duration", kDefaultAutoSave, true);
  props.AutoSaveInterval = TextOr(p, "auto_save_interval", kDefaultAutoSave, true);
  props.UseIndexCache = BoolParam(p, "use_index_cache").value_or(false);
  Result<int64_t> cacheSize = IndexCacheSize(NumberParam(p, "index_cache_size").value_or(kMinIndexCacheSize));
  if (!cacheSize) return cacheSize.error();
  props.IndexCacheSize = *cacheSize;
  if (props.AutoSave &&
      (!ParseDuration(props.AutoSaveDuration).ok() || !ParseDuration(props.AutoSaveInterval).ok()))
    return errs::IncorrectNewBaseProperties;
  if (Error e = c.svc.bases.Add(props)) return e;

  Result<engine::BasePtr> made = c.svc.bases.Get(props.Name);
  if (!made) return made.error();
  engine::BaseT& b = **made;
  LoopingT looping;
  if (const ValueMap* l = ObjectParam(p, "looping")) {
    // A given "lt", the empty text too, must be a duration; the base stays
    // made without retention when it is not.
    if (const std::string* lt = TextParam(l, "lt"); lt && lt->empty()) return ParseDuration(*lt).error();
    Result<LoopingT> lp = LoopingParam(l);
    if (!lp) return lp.error();
    looping = std::move(*lp);
  }
  b.Edit([&](engine::BasePropsT& bp) { bp.Looping = looping; });
  // Stored at once: a base that fell back to inheriting after a restart
  // would lose rows it was meant to keep.
  if (Error e = b.Update()) return e;
  PutBaseInst(c.reply, b);
  return {};
}

Outcome UpdateBase(CommandCtx& c) {
  Result<engine::BasePtr> found = NamedBase(c, false);
  if (!found) return found.error();
  engine::BaseT& b = **found;
  const ValueMap* inst = ObjectParam(Object(c.req.Param), "BaseInst");
  if (!inst) return errs::IncorrectNewBaseProperties;
  const engine::BasePropsT cur = b.Props();
  Result<BaseChange> ch = ReadBaseChange(inst, cur);
  if (!ch) return ch.error();

  if (ch->name && (*ch->name != cur.Name || *ch->path != cur.Path)) {
    // Moves the files, the record and the tag groups, or nothing.
    if (Error e = c.svc.bases.Move(cur.Name, *ch->name, *ch->path)) return e;
  }
  if (ch->dbSize) {
    if (Error e = b.SetDbSize(*ch->dbSize)) return e;
  }
  b.Edit([&](engine::BasePropsT& p) {
    if (ch->comment) p.Comment = *ch->comment;
    if (ch->dbSize) p.DbSize = *ch->dbSize;
    if (ch->autoSave) p.AutoSave = *ch->autoSave;
    if (ch->saveDuration) p.AutoSaveDuration = *ch->saveDuration;
    if (ch->saveInterval) p.AutoSaveInterval = *ch->saveInterval;
    if (ch->useIndexCache) p.UseIndexCache = *ch->useIndexCache;
    if (ch->indexCacheSize) p.IndexCacheSize = *ch->indexCacheSize;
    if (ch->looping) p.Looping = *ch->looping;
    if (!p.TransitValues) p.TransitValues.emplace();
  });
  if (std::shared_ptr<engine::Engine> db = b.Db(); db && !db->IsClose()) {
    if (ch->useIndexCache && ch->indexCacheSize) {
      if (Error e = db->SetIndexCache(*ch->useIndexCache, *ch->indexCacheSize)) return e;
    }
    if (ch->looping) db->RefreshRetentionSettings();
  }
  if (Error e = b.Update()) return e;
  c.reply.Put("baseName", Value::Str(b.Name()));
  PutBaseInst(c.reply, b);
  return {};
}

Outcome RemoveBase(CommandCtx& c) {
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const std::string* name = TextParam(p, "baseName");
  if (!name) return errs::IncorrectBaseName;
  // Clients have always had -1 here, whatever the cause: the error goes
  // out as its text alone.
  if (Error e = c.svc.bases.Remove(*name)) return Error::Text(e.Text());
  for (const auto& [k, v] : *p) c.reply.Put(k, v);
  return {};
}

Outcome BaseGetTransitValue(CommandCtx& c) {
  Result<TransitArgs> a = ReadTransitArgs(c);
  if (!a) return a.error();
  Result<Value> v = a->base->GetTransitValue(a->key);
  if (!v) return v.error();
  PutBaseInst(c.reply, *a->base);
  c.reply.Put("TransitionValue", Value::Map(ValueMap{{a->key, std::move(*v)}}));
  return {};
}

Outcome BaseSetTransitValue(CommandCtx& c) {
  Result<TransitArgs> a = ReadTransitArgs(c);
  if (!a) return a.error();
  const ValueMap* p = Object(c.req.Param);
  auto it = p->find("val");
  if (it == p->end()) return errs::IncorrectBaseTransitValue;
  a->base->SetTransitValue(a->key, it->second);
  return {};
}

Outcome BaseRemoveTransitValue(CommandCtx& c) {
  Result<TransitArgs> a = ReadTransitArgs(c);
  if (!a) return a.error();
  a->base->RemoveTransitValue(a->key);
  return {};
}

}  // namespace cmd
}  // namespace vel::web
