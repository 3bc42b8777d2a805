#pragma once
// The data commands of the JSON protocol: the newest row ("getLastValue"),
// the row at a time ("getValue"), rows of a range ("getRange",
// "getRangeMulti"), rows from a continuation point ("getFromCP",
// "getRangeFromCP"), a series' boundaries ("getBoundary"), the point for a
// time ("getCP"), one row written ("addRow", needs CreateSeries) and the
// rows of a span deleted ("deleteRow", needs DeleteSeries). None publishes
// an event.
//
// Times follow the series' rule (web_time.h); a time whose stored form does
// not fit is refused with the parameter's error. A continuation point must
// belong to the series the request names (IncorrectParamCP otherwise).
// Reads are bounded by the web time-out from the start of the command and
// end with the request (cancel, end of the session).

namespace vel::web {

class CommandTableT;

void AddDataCommands(CommandTableT& t);

}  // namespace vel::web
