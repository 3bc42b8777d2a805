/*
 * Answers seven base commands with one and the same error reply, "unknown packet". No handler
 * reads its request or touches a base, and each returns the result of writing that reply.
 */
#include "tcp/handlers.h"

// Placeholder until the handlers are written.
namespace vel::tcp {

Error fBaseCreate(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseGetInfo(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseGetList(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseRemove(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseUpdate(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseRepair(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseStat(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }

}  // namespace vel::tcp
