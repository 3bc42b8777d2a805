#pragma once
// What the client servers and their commands work on: the registry of
// bases, the user, task, schedule and tag-group registries, the list of
// client connections, the configuration, the event hub and the link to the
// TCP listener. The process builds one at start-up over its own objects
// (ProcessServices) and hands it to both servers; tests build their own
// over theirs. Every member outlives the servers given it.

#include <functional>
#include <memory>
#include <string>

#include "engine/base/base.h"
#include "server/process/tcp_link.h"

namespace vel {
class CfgT;
class EventSystemT;
}  // namespace vel

namespace vel::engine {
class BasesT;
}

namespace vel::server {

class LoginsT;
class TasksT;
class SchedulesT;
class TagGroupsT;
class Con;

struct ServicesT {
  engine::BasesT& bases;
  LoginsT& users;
  TasksT& tasks;
  SchedulesT& schedules;
  TagGroupsT& groups;
  Con& connects;
  CfgT& cfg;
  EventSystemT& hub;
  // Through it the web's property commands reach the TCP listener; empty
  // functions do nothing and count no connection.
  TcpLinkT tcp;
  // The main folder, ending in "/" ("" for none).
  std::string mainPath{};
  // The default size of a new base (the -size option, as SizeDB gives it).
  std::function<std::string()> defaultDbSize = [] { return std::string(engine::kDefaultSizeDB); };
  // Starts the full repair of a base as a task of its own and returns at
  // once (StartRepairTask): its refusal of a base busy or open, else no
  // error; empty: a repair is not started.
  std::function<Error(std::shared_ptr<engine::BaseT>)> startRepair{};
};

// The process's own objects (the configuration must be loaded) and link.
ServicesT ProcessServices(TcpLinkT link);

}  // namespace vel::server
