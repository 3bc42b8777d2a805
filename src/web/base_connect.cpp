#include "web/base_connect.h"

#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/quillbase.h"

namespace vel::web {
namespace {

// Connects and records under the session's connect lock (held by the
// caller). The session that began to end records nothing more: the
// connection goes back at once.
Error ConnectHeld(SessionT& s, const std::string& name, std::string_view label) {
  if (Error e = engine::Bases.Connect(name, s.EventKey(), label)) return e;
  if (s.AddBase(name)) return {};
  if (Error e = engine::Bases.Disconnect(name, s.EventKey())) VLOG_ERROR("base disconnect error;", e);
  return ErrCanceled;
}

}  // namespace

Result<engine::BasePtr> getBaseFromPack(const Value& p) {
  const std::string* name = TextParam(Object(p), "baseName");
  if (!name) return errs::IncorrectBaseName;
  Result<engine::BasePtr> b = engine::Bases.Get(*name);
  if (!b) return errs::IncorrectBaseName;
  return b;
}

Error doBaseConnect(SessionT& s, const engine::Quillbase* db, std::string_view name, ReplyT& reply,
                    std::string_view label) {
  const std::string key(name);
  std::lock_guard lk(s.BaseConnectLock());
  Error e;
  if (!s.HoldsBase(key)) {
    e = ConnectHeld(s, key, label);
  } else if (!db || db->IsClose()) {
    // The session holds the base but its engine went away (a shutdown
    // closing every base): Connect opens it again, and the extra count is
    // given back so the session keeps one connection per entry.
    e = engine::Bases.Connect(key, s.EventKey(), label);
    if (!e) {
      if (Error d = engine::Bases.Disconnect(key, s.EventKey())) VLOG_ERROR("base disconnect error;", d);
    }
  }
  reply.FillError(e);
  return e;
}

Error doConnect(SessionT& s, const InPacketT& req, ReplyT& reply, std::string_view label) {
  reply.MakeP();
  const std::string* name = TextParam(Object(req.Param), "baseName");
  Error e;
  if (!Object(req.Param)) {
    e = errs::BadPacket;
  } else if (!name) {
    e = errs::IncorrectBaseName;
  } else {
    std::lock_guard lk(s.BaseConnectLock());
    e = s.HoldsBase(*name) ? Error(errs::BaseAlreadyConnect) : ConnectHeld(s, *name, label);
  }
  reply.FillError(e);
  return e;
}

Error doDisconnect(SessionT& s, const InPacketT& req, ReplyT& reply) {
  reply.MakeP();
  const std::string* name = TextParam(Object(req.Param), "baseName");
  Error e;
  if (!Object(req.Param)) {
    e = errs::BadPacket;
  } else if (!name) {
    e = errs::IncorrectBaseName;
  } else if (!engine::Bases.Get(*name)) {
    e = errs::BaseNotFound;
  } else {
    std::lock_guard lk(s.BaseConnectLock());
    if (!s.RemoveBase(*name)) e = errs::BaseNotOpened;
    else e = engine::Bases.Disconnect(*name, s.EventKey());
  }
  reply.FillError(e);
  return e;
}

}  // namespace vel::web
