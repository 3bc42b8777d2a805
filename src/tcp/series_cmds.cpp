/*
 * Answers the series commands with the error "unknown packet" and passes on the result of
 * SendError, so a caller learns only whether the reply was sent, not anything about a series.
 */
#include "tcp/handlers.h"

// Placeholder until the handlers are written.
namespace vel::tcp {

Error fSeriesCreate(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fSeriesRemove(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fSeriesUpdate(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fSeriesGetAll(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fSeriesGetInfo(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fSeriesGetInfoById(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }

}  // namespace vel::tcp
