#pragma once
// "getMath", the aggregates of one series over a time range (always given
// in milliseconds, whatever the series' time rule), which leaves the base
// held by the session; and "findItems", the search of the names of every
// base and of the series of open bases for a text, in Unicode lower case.
// Neither needs a permission or publishes an event.

namespace vel::web {

class CommandTableT;

void AddSearchCommands(CommandTableT& t);

}  // namespace vel::web
