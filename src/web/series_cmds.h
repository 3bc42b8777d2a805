#pragma once
// The series commands of the JSON protocol: read, create, change and remove
// the series of a base, and the transit values of a series. Each connects
// the base for the session first (doBaseConnect), so the base stays open
// for the session until it releases it or ends.

namespace vel::web {

class CommandTableT;

// "getSeries", "getSeriesById", "getSeriesList", "addSeries",
// "updateSeries", "removeSeries" and the six series transit-value commands.
void AddSeriesCommands(CommandTableT& t);

}  // namespace vel::web
