#pragma once
// One request of a WebSocket session through the command table: look up
// the user, check the permission, call the handler, write its error into
// the reply, publish the command's event, queue the reply.

#include <cstdint>

#include "common/deadline.h"
#include "web/commands/command_table.h"
#include "web/ws/session.h"

namespace vel::web {

struct DispatchDeps {
  const server::ServicesT& svc;
  const CommandTableT& table;
};

// One request, start to end (the caller has registered it with AddJob,
// which gave seq): the reply goes to the session's queue, or nowhere when
// the session's user no longer exists; FinishJob is called last (with
// defer, the caller flushes the session's replies).
void RunRequest(const DispatchDeps& deps, SessionT& session, InPacketT& req, bool text,
                engine::CancelFlag cancel, uint64_t seq, bool defer = false);

}  // namespace vel::web
