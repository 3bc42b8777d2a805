/*
 * Answers these read commands with the error text "unknown packet" and returns the result of
 * sending it. No handler reads its arguments from the connection, so whatever the client sent
 * after the command code is left unread here.
 */
#include "tcp/handlers.h"

// Placeholder until the handlers are written.
namespace vel::tcp {

Error fDataGetBoundary(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fDataGetCP(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fDataGetFromCP(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fDataGetRangeFromCP(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fGetRangeDirection(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fGetValueAtTime(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fGetLastValue(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }

}  // namespace vel::tcp
