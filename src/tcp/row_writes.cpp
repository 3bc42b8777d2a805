/*
 * Answers the commands that add or delete rows with the error "unknown packet"; no row is changed
 * and no argument is read.
 */
#include "tcp/handlers.h"

// Placeholder until the handlers are written.
namespace vel::tcp {

Error fDataAddRow(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fDataDeleteRow(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fDataDeleteRows(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }
Error fAddRows(ConnT& c) { return c.SendError(std::string_view("unknown packet")); }

}  // namespace vel::tcp
