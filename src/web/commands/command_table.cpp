/*
 * Maps the command names clients send to constant rows and finds a row by binary search. The rows
 * sit in a constexpr array whose order is checked at compile time, because Find depends on it;
 * IsQuick goes through Find, and Names walks the rows as they stand. Commands gives out one table
 * that only views the array, so no row is copied and a row pointer from it stays valid until the
 * program ends. Two names may share a handler, as getRange and getRangeMulti do.
 */
#include "web/commands/command_table.h"

#include <algorithm>

#include "common/event_hub.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

using P = server::PermissionT;
using W = EventWhen;

// Errors outside the table come only from the store for the user and
// group commands; the series commands name their own at each step.
constexpr int64_t kUserCode = 11000;
// A row's code is only the fallback: Outcome::Code prefers the one a handler returned with its
// error. An outcome built from an error alone gives 18000 for these rows, while one built with the
// code 5 gives 5.
constexpr int64_t kGroupCode = 18000;

// By name, in ascending byte order (Find searches it). The data commands
// read their parameters flat.
constexpr CommandT kRows[] = {
    {.name = "addBase", .fn = cmd::AddBase, .perm = &P::CreateBase, .event = event::AddBase, .when = W::OnSuccess},
    {.name = "addRow", .fn = cmd::AddRow, .perm = &P::CreateSeries, .flat = true},
    {.name = "addSchedule", .fn = cmd::AddSchedule, .perm = &P::CreateBackup, .event = event::AddSchedule, .when = W::OnSuccess},
    {.name = "addSeries", .fn = cmd::AddSeries, .perm = &P::CreateSeries, .event = event::AddSeries, .when = W::OnSuccess},
    {.name = "addTagGroup", .fn = cmd::AddTagGroup, .defCode = kGroupCode},
    {.name = "addTagRefs", .fn = cmd::AddTagRefs, .defCode = kGroupCode},
    {.name = "addTask", .fn = cmd::AddTask, .perm = &P::CreateBackup, .event = event::AddTask, .when = W::OnSuccess},
    // addUser and updateUser publish their events themselves, with the
    // token blanked.
    {.name = "addUser", .fn = cmd::AddUser, .perm = &P::CreateUser, .defCode = kUserCode},
    {.name = "baseGetTransitValue", .fn = cmd::BaseGetTransitValue},
    {.name = "baseRemoveTransitValue", .fn = cmd::BaseRemoveTransitValue, .event = event::RemoveBaseTransit, .when = W::OnSuccess},
    {.name = "baseSetTransitValue", .fn = cmd::BaseSetTransitValue, .event = event::SetBaseTransit, .when = W::OnSuccess},
    {.name = "cancel", .fn = cmd::Cancel, .quick = true},
    {.name = "connectBase", .fn = cmd::ConnectBase},
    {.name = "deleteRow", .fn = cmd::DeleteRow, .perm = &P::DeleteSeries, .flat = true},
    {.name = "disconnectBase", .fn = cmd::DisconnectBase},
    {.name = "findItems", .fn = cmd::FindItems},
    {.name = "getBase", .fn = cmd::GetBase},
    {.name = "getBaseList", .fn = cmd::GetBaseList},
    {.name = "getBaseStat", .fn = cmd::GetBaseStat},
    {.name = "getBoundary", .fn = cmd::GetBoundary, .flat = true},
    {.name = "getCP", .fn = cmd::GetCP, .flat = true},
    {.name = "getFromCP", .fn = cmd::GetFromCP, .flat = true},
    // Reads nothing; the other group commands read the store.
    {.name = "getGroup", .fn = cmd::GetGroup, .defCode = kGroupCode, .quick = true},
    {.name = "getLastValue", .fn = cmd::GetLastValue, .flat = true},
    {.name = "getMath", .fn = cmd::GetMath, .flat = true},
    {.name = "getPropsList", .fn = cmd::GetPropsList},
    {.name = "getRange", .fn = cmd::GetRange, .flat = true},
    {.name = "getRangeFromCP", .fn = cmd::GetRangeFromCP, .flat = true},
    {.name = "getRangeMulti", .fn = cmd::GetRange, .flat = true},
    {.name = "getSchedule", .fn = cmd::GetSchedule},
    {.name = "getScheduleList", .fn = cmd::GetScheduleList},
    {.name = "getSeries", .fn = cmd::GetSeries},
    {.name = "getSeriesById", .fn = cmd::GetSeriesById},
    {.name = "getSeriesList", .fn = cmd::GetSeriesList},
    {.name = "getServerInfo", .fn = cmd::GetServerInfo},
    {.name = "getTagGroups", .fn = cmd::GetTagGroups, .defCode = kGroupCode},
    {.name = "getTagRefs", .fn = cmd::GetTagRefs, .defCode = kGroupCode},
    {.name = "getTask", .fn = cmd::GetTask},
    {.name = "getTaskList", .fn = cmd::GetTaskList},
    {.name = "getUser", .fn = cmd::GetUser, .defCode = kUserCode, .quick = true},
    {.name = "getUserList", .fn = cmd::GetUserList, .defCode = kUserCode},
    {.name = "getValue", .fn = cmd::GetValue, .flat = true},
    {.name = "ping", .fn = cmd::Ping, .quick = true},
    {.name = "removeBase", .fn = cmd::RemoveBase, .perm = &P::DeleteBase, .event = event::RemoveBase, .when = W::OnSuccess},
    {.name = "removeGroup", .fn = cmd::RemoveTagGroup, .defCode = kGroupCode},
    {.name = "removeSchedule", .fn = cmd::RemoveSchedule, .perm = &P::DeleteBackup, .event = event::RemoveSchedule, .when = W::OnSuccess},
    {.name = "removeSeries", .fn = cmd::RemoveSeries, .perm = &P::DeleteSeries, .event = event::RemoveSeries, .when = W::OnSuccess},
    {.name = "removeTagGroup", .fn = cmd::RemoveTagGroup, .defCode = kGroupCode},
    {.name = "removeTagRefs", .fn = cmd::RemoveTagRefs, .defCode = kGroupCode},
    {.name = "removeTask", .fn = cmd::RemoveTask, .perm = &P::DeleteBackup, .event = event::RemoveTask, .when = W::OnSuccess},
    {.name = "removeUser", .fn = cmd::RemoveUser, .perm = &P::DeleteUser, .defCode = kUserCode, .event = event::RemoveUser, .when = W::OnSuccess},
    // A repair keeps the base busy, refused to everyone, for its whole run.
    {.name = "repairBase", .fn = cmd::RepairBase, .perm = &P::CreateBase},
    {.name = "sendEvent", .fn = cmd::SendEvent},
    {.name = "seriesGetTransitValue", .fn = cmd::SeriesGetTransitValue},
    {.name = "seriesGetTransitValues", .fn = cmd::SeriesGetTransitValues},
    {.name = "seriesRemoveTransitValue", .fn = cmd::SeriesRemoveTransitValue, .event = event::RemoveSeriesTransit, .when = W::Always},
    {.name = "seriesRemoveTransitValues", .fn = cmd::SeriesRemoveTransitValues, .event = event::RemoveSeriesTransit, .when = W::Always},
    {.name = "seriesSetTransitValue", .fn = cmd::SeriesSetTransitValue, .event = event::SetSeriesTransit, .when = W::Always},
    {.name = "seriesSetTransitValues", .fn = cmd::SeriesSetTransitValues, .event = event::SetSeriesTransit, .when = W::Always},
    {.name = "stateSchedule", .fn = cmd::StateSchedule, .perm = &P::ControlBackup},
    {.name = "stateTask", .fn = cmd::StateTask, .perm = &P::ControlBackup},
    {.name = "updateBase", .fn = cmd::UpdateBase, .perm = &P::CreateBase, .event = event::UpdateBase, .when = W::OnSuccess},
    // Can take the binary service off its port and changes the retention of
    // every base that inherits it: the administrator's.
    {.name = "updateProps", .fn = cmd::UpdateProps, .perm = &P::CreateUser, .event = event::UpdateProps, .when = W::OnSuccess},
    {.name = "updateSchedule", .fn = cmd::UpdateSchedule, .perm = &P::CreateBackup, .event = event::UpdateSchedule, .when = W::OnSuccess},
    {.name = "updateSeries", .fn = cmd::UpdateSeries, .perm = &P::CreateSeries, .event = event::UpdateSeries, .when = W::OnSuccess},
    {.name = "updateTagGroup", .fn = cmd::UpdateTagGroup, .defCode = kGroupCode},
    {.name = "updateTask", .fn = cmd::UpdateTask, .perm = &P::CreateBackup, .event = event::UpdateTask, .when = W::OnSuccess},
    {.name = "updateUser", .fn = cmd::UpdateUser, .perm = &P::CreateUser, .defCode = kUserCode},
};

// Compares neighbours with a strict less-than, so a name entered twice fails just as a misplaced
// one does. The comparison is by bytes and a prefix goes first: getRange, then getRangeFromCP,
// then getRangeMulti, since F is below M.
constexpr bool Sorted() {
  // Starts at 1 because each step looks back at the row before it.
  for (size_t i = 1; i < std::size(kRows); ++i)
    if (!(kRows[i - 1].name < kRows[i].name)) return false;
  return true;
}
// Stops the build when a row is added out of place. Without this, the binary search could step
// past an existing row and its command would be treated as unknown.
static_assert(Sorted(), "the command table is sorted by name, each name once");

}  // namespace

// Gives the row with exactly this name, or null, which callers must check before use. The pointer
// leads into the rows the table was built on, so it is valid as long as they are and must not be
// freed.
const CommandT* CommandTableT::Find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandT& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first row not below the name, which need not be a match: "getRang" lands
  // on getRange and is turned down by the comparison. A name above every row gives end(), so that
  // is tested before the row is read.
  return it != rows_.end() && it->name == name ? &*it : nullptr;
}

// Copies the names into strings of their own, so the result does not depend on the rows. The
// ascending order comes from the table itself; nothing is sorted here.
std::vector<std::string> CommandTableT::Names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const CommandT& c : rows_) out.emplace_back(c.name);
  return out;
}

bool CommandTableT::IsQuick(std::string_view name) const {
  const CommandT* c = Find(name);
  // The null test must come first, as it keeps an unknown name from being read through. So "ping"
  // gives true by its mark, "getRange" false, and a name not in the table true.
  return !c || c->quick;
}

const CommandTableT& Commands() {
  // Built on the first call, which the language makes safe when several threads arrive together.
  // The table keeps only a span, and kRows has static storage, so the rows outlive it as its
  // constructor requires.
  static const CommandTableT table(kRows);
  return table;
}

}  // namespace vel::web
