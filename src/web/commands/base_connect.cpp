#include "web/commands/base_connect.h"

#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/engine.h"

namespace vel::web {
namespace {

// Connects and records under the session's connect lock (held by the
// caller). The session that began to end records nothing more: the
// connection goes back at once.
Error ConnectHeld(engine::BasesT& bases, CommandSessionT& s, const std::string& name, std::string_view label) {
  if (Error e = bases.Connect(name, s.EventKey(), label)) return e;
  if (s.AddBase(name)) return {};
  if (Error e = bases.Disconnect(name, s.EventKey())) VLOG_ERROR("base disconnect error;", e);
  return ErrCanceled;
}

}  // namespace

Result<engine::BasePtr> getBaseFromPack(engine::BasesT& bases, const Value& p) {
  const std::string* name = TextParam(Object(p), "baseName");
  if (!name) return errs::IncorrectBaseName;
  Result<engine::BasePtr> b = bases.Get(*name);
  if (!b) return errs::IncorrectBaseName;
  return b;
}

Error doBaseConnect(engine::BasesT& bases, CommandSessionT& s, const engine::Engine* db, std::string_view name,
                    std::string_view label) {
  const std::string key(name);
  std::lock_guard lk(s.BaseConnectLock());
  Error e;
  if (!s.HoldsBase(key)) {
    e = ConnectHeld(bases, s, key, label);
  } else if (!db || db->IsClose()) {
    // The session holds the base but its engine went away (a shutdown
    // closing every base): Connect opens it again, and the extra count is
    // given back so the session keeps one connection per entry.
    e = bases.Connect(key, s.EventKey(), label);
    if (!e) {
      if (Error d = bases.Disconnect(key, s.EventKey())) VLOG_ERROR("base disconnect error;", d);
    }
  }
  return e;
}

// The text "baseName" of a connect or release: BadPacket for a p that is
// no object, IncorrectBaseName for a missing name. The reply's p is {}.
Result<std::string> BaseNameOf(const InPacketT& req, ReplyT& reply) {
  reply.MakeP();
  const ValueMap* p = Object(req.Param);
  if (!p) return errs::BadPacket;
  const std::string* name = TextParam(p, "baseName");
  if (!name) return errs::IncorrectBaseName;
  return *name;
}

Error doConnect(engine::BasesT& bases, CommandSessionT& s, const InPacketT& req, ReplyT& reply, std::string_view label) {
  Result<std::string> name = BaseNameOf(req, reply);
  if (!name) return name.error();
  std::lock_guard lk(s.BaseConnectLock());
  return s.HoldsBase(*name) ? Error(errs::BaseAlreadyConnect) : ConnectHeld(bases, s, *name, label);
}

Error doDisconnect(engine::BasesT& bases, CommandSessionT& s, const InPacketT& req, ReplyT& reply) {
  Result<std::string> name = BaseNameOf(req, reply);
  if (!name) return name.error();
  if (!bases.Get(*name)) return errs::BaseNotFound;
  std::lock_guard lk(s.BaseConnectLock());
  if (!s.RemoveBase(*name)) return errs::BaseNotOpened;
  return bases.Disconnect(*name, s.EventKey());
}

}  // namespace vel::web
