// Cached row writes: a block taken at once and stored by the connection's
// worker (code 29), and the errors of the rows it could not store (35).

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "common/tide_buf.h"
#include "tcp/commands/cache_writer.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/handles.h"
#include "tcp/commands/reply_texts.h"
#include "tcp/commands/row_block.h"

namespace vel::tcp {

Error fAddRowCache(ConnT& c) {
  Result<int32_t> n = c.GetLenPacket();
  if (!n) return n.error();
  // Counted before a byte of it is read: over the budget, the client waits
  // behind its socket. A connection shut down meanwhile ends at its next read.
  CacheBudgetT::Share share;
  if (!ProcessCacheBudget().Take(*n, share, [&c] { return c.IsShut(); })) return {};
  std::unique_ptr<CachePackT> p = TakeCachePack(*n);
  p->Budget = std::move(share);
  if (Error e = c.GetBuff(p->Pack, static_cast<size_t>(*n))) {
    GiveCachePack(std::move(p));
    return e;
  }
  std::optional<int64_t> handle = RowBlockReader(p->Pack).Handle();
  if (!handle) {
    // No handle to resolve: nothing can be stored from it.
    GiveCachePack(std::move(p));
    return c.SendError(texts::BrokenPacket(c.Remote()));
  }
  if (FindHandle(c, *handle) == nullptr) {
    GiveCachePack(std::move(p));
    return c.SendError(errs::BaseIdNotFound);
  }
  TideBufT pkt = TideBufT::NewFlow(0, 8);
  pkt.AddInt(*n);
  if (Error e = c.SendPacket(pkt)) {
    GiveCachePack(std::move(p));
    return e;
  }
  p->RemoteIp = c.Remote();
  if (DetailLog()) VLOG_DEBUG("AddRowCache", *handle, *n);
  if (c.cache == nullptr) {
    GiveCachePack(std::move(p));
    return {};
  }
  c.cache->Put(std::move(p));
  return {};
}

Error fGetAddRowCacheErrors(ConnT& c) {
  std::vector<ErrorInfoT> list = c.Buf().ErrorStack.Get();
  size_t size = 8;
  for (const ErrorInfoT& e : list) size += 12 + e.Name.size();
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(list.size()));
  for (const ErrorInfoT& e : list) {
    pkt.AddInt(e.Number);
    pkt.AddString(e.Name);
  }
  return c.LogWrite(c.SendPacket(pkt));
}

}  // namespace vel::tcp
