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
constexpr int64_t kGroupCode = 18000;

// By name, in ascending byte order (Find searches it). The data commands
// read their parameters flat.
constexpr CommandT kRows[] = {
    {"addBase", cmd::AddBase, &P::CreateBase, -1, event::AddBase, W::OnSuccess},
    {.name = "addRow", .fn = cmd::AddRow, .perm = &P::CreateSeries, .flat = true},
    {"addSchedule", cmd::AddSchedule, &P::CreateBackup, -1, event::AddSchedule, W::OnSuccess},
    {"addSeries", cmd::AddSeries, &P::CreateSeries, -1, event::AddSeries, W::OnSuccess},
    {"addTagGroup", cmd::AddTagGroup, nullptr, kGroupCode},
    {"addTagRefs", cmd::AddTagRefs, nullptr, kGroupCode},
    {"addTask", cmd::AddTask, &P::CreateBackup, -1, event::AddTask, W::OnSuccess},
    // addUser and updateUser publish their events themselves, with the
    // token blanked.
    {"addUser", cmd::AddUser, &P::CreateUser, kUserCode},
    {"baseGetTransitValue", cmd::BaseGetTransitValue},
    {"baseRemoveTransitValue", cmd::BaseRemoveTransitValue, nullptr, -1, event::RemoveBaseTransit, W::OnSuccess},
    {"baseSetTransitValue", cmd::BaseSetTransitValue, nullptr, -1, event::SetBaseTransit, W::OnSuccess},
    {"cancel", cmd::Cancel, nullptr, -1, -1, W::Never, true},
    {"connectBase", cmd::ConnectBase},
    {.name = "deleteRow", .fn = cmd::DeleteRow, .perm = &P::DeleteSeries, .flat = true},
    {"disconnectBase", cmd::DisconnectBase},
    {"findItems", cmd::FindItems},
    {"getBase", cmd::GetBase},
    {"getBaseList", cmd::GetBaseList},
    {"getBaseStat", cmd::GetBaseStat},
    {.name = "getBoundary", .fn = cmd::GetBoundary, .flat = true},
    {.name = "getCP", .fn = cmd::GetCP, .flat = true},
    {.name = "getFromCP", .fn = cmd::GetFromCP, .flat = true},
    // Reads nothing; the other group commands read the store.
    {"getGroup", cmd::GetGroup, nullptr, kGroupCode, -1, W::Never, true},
    {.name = "getLastValue", .fn = cmd::GetLastValue, .flat = true},
    {.name = "getMath", .fn = cmd::GetMath, .flat = true},
    {"getPropsList", cmd::GetPropsList},
    {.name = "getRange", .fn = cmd::GetRange, .flat = true},
    {.name = "getRangeFromCP", .fn = cmd::GetRangeFromCP, .flat = true},
    {.name = "getRangeMulti", .fn = cmd::GetRange, .flat = true},
    {"getSchedule", cmd::GetSchedule},
    {"getScheduleList", cmd::GetScheduleList},
    {"getSeries", cmd::GetSeries},
    {"getSeriesById", cmd::GetSeriesById},
    {"getSeriesList", cmd::GetSeriesList},
    {"getServerInfo", cmd::GetServerInfo},
    {"getTagGroups", cmd::GetTagGroups, nullptr, kGroupCode},
    {"getTagRefs", cmd::GetTagRefs, nullptr, kGroupCode},
    {"getTask", cmd::GetTask},
    {"getTaskList", cmd::GetTaskList},
    {"getUser", cmd::GetUser, nullptr, kUserCode, -1, W::Never, true},
    {"getUserList", cmd::GetUserList, nullptr, kUserCode},
    {.name = "getValue", .fn = cmd::GetValue, .flat = true},
    {"ping", cmd::Ping, nullptr, -1, -1, W::Never, true},
    {"removeBase", cmd::RemoveBase, &P::DeleteBase, -1, event::RemoveBase, W::OnSuccess},
    {"removeGroup", cmd::RemoveTagGroup, nullptr, kGroupCode},
    {"removeSchedule", cmd::RemoveSchedule, &P::DeleteBackup, -1, event::RemoveSchedule, W::OnSuccess},
    {"removeSeries", cmd::RemoveSeries, &P::DeleteSeries, -1, event::RemoveSeries, W::OnSuccess},
    {"removeTagGroup", cmd::RemoveTagGroup, nullptr, kGroupCode},
    {"removeTagRefs", cmd::RemoveTagRefs, nullptr, kGroupCode},
    {"removeTask", cmd::RemoveTask, &P::DeleteBackup, -1, event::RemoveTask, W::OnSuccess},
    {"removeUser", cmd::RemoveUser, &P::DeleteUser, kUserCode, event::RemoveUser, W::OnSuccess},
    // A repair keeps the base busy, refused to everyone, for its whole run.
    {"repairBase", cmd::RepairBase, &P::CreateBase},
    {"sendEvent", cmd::SendEvent},
    {"seriesGetTransitValue", cmd::SeriesGetTransitValue},
    {"seriesGetTransitValues", cmd::SeriesGetTransitValues},
    {"seriesRemoveTransitValue", cmd::SeriesRemoveTransitValue, nullptr, -1, event::RemoveSeriesTransit, W::Always},
    {"seriesRemoveTransitValues", cmd::SeriesRemoveTransitValues, nullptr, -1, event::RemoveSeriesTransit, W::Always},
    {"seriesSetTransitValue", cmd::SeriesSetTransitValue, nullptr, -1, event::SetSeriesTransit, W::Always},
    {"seriesSetTransitValues", cmd::SeriesSetTransitValues, nullptr, -1, event::SetSeriesTransit, W::Always},
    {"stateSchedule", cmd::StateSchedule, &P::ControlBackup},
    {"stateTask", cmd::StateTask, &P::ControlBackup},
    {"updateBase", cmd::UpdateBase, &P::CreateBase, -1, event::UpdateBase, W::OnSuccess},
    // Can take the binary service off its port and changes the retention of
    // every base that inherits it: the administrator's.
    {"updateProps", cmd::UpdateProps, &P::CreateUser, -1, event::UpdateProps, W::OnSuccess},
    {"updateSchedule", cmd::UpdateSchedule, &P::CreateBackup, -1, event::UpdateSchedule, W::OnSuccess},
    {"updateSeries", cmd::UpdateSeries, &P::CreateSeries, -1, event::UpdateSeries, W::OnSuccess},
    {"updateTagGroup", cmd::UpdateTagGroup, nullptr, kGroupCode},
    {"updateTask", cmd::UpdateTask, &P::CreateBackup, -1, event::UpdateTask, W::OnSuccess},
    {"updateUser", cmd::UpdateUser, &P::CreateUser, kUserCode},
};

constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kRows); ++i)
    if (!(kRows[i - 1].name < kRows[i].name)) return false;
  return true;
}
static_assert(Sorted(), "the command table is sorted by name, each name once");

}  // namespace

const CommandT* CommandTableT::Find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandT& c, std::string_view n) { return c.name < n; });
  return it != rows_.end() && it->name == name ? &*it : nullptr;
}

std::vector<std::string> CommandTableT::Names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const CommandT& c : rows_) out.emplace_back(c.name);
  return out;
}

bool CommandTableT::IsQuick(std::string_view name) const {
  const CommandT* c = Find(name);
  return !c || c->quick;
}

const CommandTableT& Commands() {
  static const CommandTableT table(kRows);
  return table;
}

}  // namespace vel::web
