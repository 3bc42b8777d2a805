#pragma once
// The base commands of the JSON protocol: connect and release a base for
// the session, read, create, change, remove and repair bases, and the
// transit values of a base.

#include "common/error.h"
#include "engine/base/base.h"
#include "web/packet.h"

namespace vel::web {

class CommandTableT;

// The base under "BaseInst" of the reply, in its JSON form.
void PutBaseInst(ReplyT& r, const engine::BaseT& b);

// "connectBase", "disconnectBase", "getBase", "getBaseStat", "repairBase"
// (needs CreateBase: a repair keeps the base busy, refused to everyone, for
// its whole run), "addBase", "updateBase", "removeBase" and the three base
// transit-value commands.
void AddBaseCommands(CommandTableT& t);

}  // namespace vel::web
