// Commands 2 and 7: a client handle bound to a base through the pool of
// opened bases, and the lookup of a handle by the data commands.

#include "tcp/commands/handles.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/engine.h"
#include "engine/registry/bases.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"
#include "tcp/conn/pool.h"

namespace vel::tcp {

DbPair* FindHandle(ConnT& c, int64_t handle) {
  auto& dbs = c.Buf().Dbs;
  auto it = dbs.find(handle);
  return it == dbs.end() ? nullptr : &it->second;
}

bool EngineOpen(const DbPair& p) { return p.Db != nullptr && !p.Db->IsClose(); }

Result<DbPair*> LookupHandle(ConnT& c, TideBufT& rd) {
  std::optional<int64_t> h = rd.GetInt();
  DbPair* p = h ? FindHandle(c, *h) : nullptr;
  if (p == nullptr) return c.SendError(errs::BaseIdNotFound);
  if (!EngineOpen(*p)) return c.SendError(errs::BaseNotOpened);
  return p;
}

Result<DataRequest> ReadDataRequest(ConnT& c) {
  auto pkt = c.GetPacket();
  if (!pkt) return pkt.error();
  DataRequest req{TideBufT(*pkt), nullptr};
  Result<DbPair*> p = LookupHandle(c, req.rd);
  if (!p) return p.error();
  req.db = (*p)->Db.get();
  return req;
}

Result<SeriesRequest> ReadSeriesRequest(ConnT& c) {
  Result<DataRequest> req = ReadDataRequest(c);
  if (!req) return req.error();
  std::optional<int64_t> id = req->rd.GetInt();
  if (!id) return c.SendError(errs::SeriesIdNotFound);
  SeriesRequest out;
  static_cast<DataRequest&>(out) = std::move(*req);
  out.id = *id;
  return out;
}

Result<TimeRequest> ReadTimeRequest(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  std::optional<int64_t> t = req->rd.GetInt();
  if (!t) return c.SendError(texts::InvalidTime);
  TimeRequest out;
  static_cast<SeriesRequest&>(out) = std::move(*req);
  out.time = *t;
  return out;
}

bool DetailLog() { return logger::DebugLevel.load(std::memory_order_relaxed) >= 3; }

Error fBaseOpen(ConnT& c) {
  auto pkt = c.GetPacket();
  if (!pkt) return pkt.error();
  TideBufT rd(*pkt);
  std::optional<int64_t> handle = rd.GetInt();
  if (!handle) return c.SendError(errs::BaseIncorrectId);
  std::optional<std::string> name = rd.GetString();
  if (!name) return c.SendError(errs::BaseIncorrectName);

  BufferT& buf = c.Buf();
  if (buf.Dbs.contains(*handle)) return c.SendError(errs::BaseIdBusy);
  VLOG_DEBUG("tcp: open base - " + c.Remote() + "->" + *name);

  DBs& pool = c.Pool();
  int64_t key = 0;
  auto held = buf.dbName.find(*name);
  const bool shared = held != buf.dbName.end() && held->second != 0;
  if (shared) {
    // Further handles on a base share the connection's one pool reference.
    Result<int64_t> k = pool.GetIndex(*name);
    if (!k) return c.SendError(k.error());
    key = *k;
  } else {
    Result<int64_t> k = pool.Connect(*name, c.Remote());
    if (!k) {
      VLOG_ERROR(k.error());
      return c.SendError(k.error());
    }
    key = *k;
  }

  Result<std::shared_ptr<engine::Engine>> db = pool.Get(key);
  if (!db) {
    // Never leave a reference behind that no handle accounts for.
    VLOG_ERROR(db.error());
    if (!shared) (void)pool.Disconnect(key);
    return c.SendError(db.error());
  }

  {
    std::lock_guard lk(buf.mu);
    if (shared)
      ++held->second;
    else
      buf.dbName[*name] = 1;
    DbPair pair;
    pair.Db = std::move(*db);
    pair.key = key;
    pair.name = std::move(*name);
    buf.Dbs.emplace(*handle, std::move(pair));
  }
  return c.LogWrite(c.SendAck());
}

Error fBaseClose(ConnT& c) {
  auto pkt = c.GetPacket();
  if (!pkt) return pkt.error();
  TideBufT rd(*pkt);
  std::optional<int64_t> handle = rd.GetInt();
  DbPair* p = handle ? FindHandle(c, *handle) : nullptr;
  if (p == nullptr) return c.SendError(errs::BaseIncorrectId);
  // An idle hold (a series made while nobody held the base) goes first, so
  // that the close of the last handle writes the rows back and answers its
  // error.
  if (c.deps.bases) c.deps.bases->EndIdleUse(p->name);

  BufferT& buf = c.Buf();
  std::unique_lock lk(buf.mu);
  // The cached-write worker stores a block with the lock held; a count seen
  // under the lock belongs to a worker that does not, so wait it out.
  while (p->use->load() != 0) {
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lk.lock();
  }

  // A share whose close failed is released again: that close writes back.
  if (EngineOpen(*p) || (p->Db != nullptr && p->Db->CloseFailed())) {
    VLOG_DEBUG("tcp: close base - " + c.Remote() + "->" + p->name);
    Error e;
    auto held = buf.dbName.find(p->name);
    if (held == buf.dbName.end()) {
      e = c.Pool().Disconnect(p->key);
    } else if (--held->second <= 0) {
      e = c.Pool().Disconnect(p->key);
      if (e)
        held->second = 1;  // the handle stays, and so does its share
      else
        buf.dbName.erase(held);
    }
    if (e) {
      lk.unlock();
      VLOG_ERROR(e);
      return c.SendError(e);
    }
  } else {
    VLOG_DEBUG("tcp: close base - " + c.Remote() + "-> nil");
  }
  buf.Dbs.erase(*handle);
  lk.unlock();
  return c.LogWrite(c.SendAck());
}

}  // namespace vel::tcp
