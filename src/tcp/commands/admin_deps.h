#pragma once
// What the base, series, user and tag-group commands work on: the registry
// of bases, the user registry, the tag groups and the event hub their
// change events (and the repair's status events) go to. The server uses the
// process-wide ones; tests put their own in.

namespace vel {
class EventSystemT;
}

namespace vel::engine {
class BasesT;
}

namespace vel::server {
class LoginsT;
class TagGroupsT;
}

namespace vel::tcp {

struct AdminDeps {
  engine::BasesT* bases = nullptr;  // null: engine::Bases
  EventSystemT* hub = nullptr;      // null: Event()
  server::LoginsT* users = nullptr;  // null: server::Users
  server::TagGroupsT* groups = nullptr;  // null: server::TagGroups()
};

// Replaces the dependencies; empty members restore the defaults. Call it
// while no command runs (start-up, test set-up).
void SetAdminDeps(AdminDeps deps);

// The current ones, defaults filled in. Thread safe once set.
engine::BasesT& AdminBases();
EventSystemT& AdminHub();
server::LoginsT& AdminUsers();
server::TagGroupsT& AdminGroups();

}  // namespace vel::tcp
