#pragma once
// How a WebSocket session holds bases: the lookup of the base a request
// names, "connectBase" and "disconnectBase", and the connect that the data,
// aggregate and series commands make before they use a base's engine.
//
// Every connection made here is recorded in the session's base list in the
// same step (under the session's BaseConnectLock) and released when the
// session ends, so a session never holds an unrecorded connection, and
// holds at most one per base: a second connect of a base it holds changes
// no registry count.

#include <string_view>

#include "common/error.h"
#include "engine/registry/bases.h"
#include "web/protocol/packet.h"
#include "web/commands/command.h"

namespace vel::engine {
class Engine;
}

namespace vel::web {

// The registry's record of the base named by the text "baseName" of p;
// IncorrectBaseName when p is not an object, or "baseName" is absent, not
// a text or names no registered base.
Result<engine::BasePtr> getBaseFromPack(engine::BasesT& bases, const Value& p);

// Makes sure the engine of the base `name` is open for a command of the
// session. db is the engine the caller last saw (null when none): the base
// is connected for the session when db is null or closed, or when the
// session does not hold the base yet; otherwise nothing happens. The
// caller reads the engine anew from the record afterwards (BaseT::Db()).
// The error: the registry's (IncorrectBaseName, BaseBusy, the open's), or
// ErrCanceled when the session is ending (the connection is given back
// then). label names the caller in the registry's
// debug line (the client's address).
Error doBaseConnect(engine::BasesT& bases, CommandSessionT& s, const engine::Engine* db, std::string_view name,
                    std::string_view label);

// "connectBase": p an object (else BadPacket) whose "baseName" is a text
// (else IncorrectBaseName); a base the session holds already gives
// BaseAlreadyConnect and changes no count; otherwise the registry's Connect
// and its error. The reply's p is {}.
Error doConnect(engine::BasesT& bases, CommandSessionT& s, const InPacketT& req, ReplyT& reply, std::string_view label);

// "disconnectBase": p an object (else BadPacket) whose "baseName" is a
// text (else IncorrectBaseName); BaseNotFound for a name the registry does
// not know. A base the session does not hold gives BaseNotOpened and
// releases nothing, so no connection of another session, the TCP pool or a
// task is ever dropped here. The reply's p is {}.
Error doDisconnect(engine::BasesT& bases, CommandSessionT& s, const InPacketT& req, ReplyT& reply);

}  // namespace vel::web
