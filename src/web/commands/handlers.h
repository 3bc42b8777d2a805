#pragma once
// The handlers of the JSON protocol, one per command (the table that names
// them is command_table.cpp). Each fills its reply's "p" and returns how it
// ended; the dispatcher writes the error into the reply.

#include "web/commands/command.h"

namespace vel::web::cmd {

// The session's own commands (session_cmds.cpp): "ping", "cancel" (the
// request with the id given), "sendEvent" (an object under "event", at most
// kMaxEventBytes as JSON, published as "type", the custom event when
// absent).
Outcome Ping(CommandCtx& c);
Outcome Cancel(CommandCtx& c);
Outcome SendEvent(CommandCtx& c);

// Bases (base_cmds.cpp): connect and release a base for the session, read,
// create, change, remove and repair bases (a repair keeps the base busy,
// refused to everyone, for its whole run), and a base's transit values.
Outcome GetBaseList(CommandCtx& c);
Outcome ConnectBase(CommandCtx& c);
Outcome DisconnectBase(CommandCtx& c);
Outcome GetBase(CommandCtx& c);
Outcome GetBaseStat(CommandCtx& c);
Outcome RepairBase(CommandCtx& c);
Outcome AddBase(CommandCtx& c);
Outcome UpdateBase(CommandCtx& c);
Outcome RemoveBase(CommandCtx& c);
Outcome BaseGetTransitValue(CommandCtx& c);
Outcome BaseSetTransitValue(CommandCtx& c);
Outcome BaseRemoveTransitValue(CommandCtx& c);

// Rows (data_cmds.cpp): the newest row, the row at a time, rows of a range,
// rows from a continuation point, a series' boundaries, the point for a
// time, one row written and the rows of a span deleted. Times follow the
// series' rule (web_time.h); a time whose stored form does not fit is
// refused with the parameter's error. A continuation point must belong to
// the series the request names (IncorrectParamCP otherwise). Reads are
// bounded by the web time-out from the start of the command and end with
// the request (cancel, end of the session).
Outcome GetLastValue(CommandCtx& c);
Outcome GetValue(CommandCtx& c);
Outcome GetRange(CommandCtx& c);  // also "getRangeMulti"
Outcome GetBoundary(CommandCtx& c);
Outcome GetFromCP(CommandCtx& c);
Outcome GetRangeFromCP(CommandCtx& c);
Outcome GetCP(CommandCtx& c);
Outcome AddRow(CommandCtx& c);
Outcome DeleteRow(CommandCtx& c);
// The aggregates of one series over a time range, always given in
// milliseconds whatever the series' time rule; it leaves the base held by
// the session (math_cmds.cpp).
Outcome GetMath(CommandCtx& c);

// The search of the names of every base and of the series of open bases
// for a text, in Unicode lower case (find_cmds.cpp).
Outcome FindItems(CommandCtx& c);

// Series (series_cmds.cpp): read, create, change and remove the series of a
// base, and a series' transit values. Each connects the base for the
// session first, so the base stays open for the session until it releases
// it or ends.
Outcome GetSeries(CommandCtx& c);
Outcome GetSeriesById(CommandCtx& c);
Outcome GetSeriesList(CommandCtx& c);
Outcome AddSeries(CommandCtx& c);
Outcome UpdateSeries(CommandCtx& c);
Outcome RemoveSeries(CommandCtx& c);
Outcome SeriesGetTransitValues(CommandCtx& c);
Outcome SeriesGetTransitValue(CommandCtx& c);
Outcome SeriesSetTransitValues(CommandCtx& c);
Outcome SeriesSetTransitValue(CommandCtx& c);
Outcome SeriesRemoveTransitValue(CommandCtx& c);
Outcome SeriesRemoveTransitValues(CommandCtx& c);

// Tasks (task_cmds.cpp), over the task registry.
Outcome GetTaskList(CommandCtx& c);
Outcome GetTask(CommandCtx& c);
Outcome AddTask(CommandCtx& c);
Outcome UpdateTask(CommandCtx& c);
Outcome RemoveTask(CommandCtx& c);
Outcome StateTask(CommandCtx& c);

// Schedules (schedule_cmds.cpp), over the schedule registry.
Outcome GetScheduleList(CommandCtx& c);
Outcome GetSchedule(CommandCtx& c);
Outcome AddSchedule(CommandCtx& c);
Outcome UpdateSchedule(CommandCtx& c);
Outcome RemoveSchedule(CommandCtx& c);
Outcome StateSchedule(CommandCtx& c);

// Tag groups and their references (group_cmds.cpp). "getGroup" reads
// nothing; the changes publish their own events.
Outcome GetGroup(CommandCtx& c);
Outcome GetTagGroups(CommandCtx& c);
Outcome AddTagGroup(CommandCtx& c);
Outcome UpdateTagGroup(CommandCtx& c);
Outcome RemoveTagGroup(CommandCtx& c);  // also "removeGroup"
Outcome GetTagRefs(CommandCtx& c);
Outcome AddTagRefs(CommandCtx& c);
Outcome RemoveTagRefs(CommandCtx& c);

// Users (user_cmds.cpp). Logins are lower-cased before any lookup and
// stored so. A user's token goes only to that user and to holders of
// CreateUser; every other reply, and the events of addUser and updateUser
// (which the handlers publish themselves for that reason), carry "" in its
// place. The user with id 0 can be neither changed nor removed here. A new
// user and a changed login or token are checked once more inside the
// registry's lock as they are stored, so two requests that claim one login
// or one token at the same time cannot both succeed; a login change stores
// the new record before the old one goes, so a failure keeps the user.
Outcome GetUserList(CommandCtx& c);
Outcome GetUser(CommandCtx& c);
Outcome AddUser(CommandCtx& c);
Outcome UpdateUser(CommandCtx& c);
Outcome RemoveUser(CommandCtx& c);

// Server properties and state (props.cpp).
Outcome GetPropsList(CommandCtx& c);
Outcome GetServerInfo(CommandCtx& c);
Outcome UpdateProps(CommandCtx& c);

}  // namespace vel::web::cmd
