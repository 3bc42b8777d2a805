#include "tcp/handlers.h"

// Placeholder until the handlers are written.
namespace vel::tcp {

Error fBaseOpen(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fBaseClose(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }

}  // namespace vel::tcp
