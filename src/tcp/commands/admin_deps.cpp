/*
 * Keeps one process-wide set of overrides and chooses at each call between an override and its
 * default, so members can be replaced one by one.
 */
#include "tcp/commands/admin_deps.h"

#include <utility>

#include "common/event_hub.h"
#include "engine/registry/bases.h"
#include "server/groups/tag_groups.h"
#include "server/users/users.h"

namespace vel::tcp {

namespace {

// Never deleted, so it stays usable while other static objects are destroyed.
AdminDeps& Deps() {
  static AdminDeps* d = new AdminDeps;
  return *d;
}

}  // namespace

void SetAdminDeps(AdminDeps deps) { Deps() = std::move(deps); }

engine::BasesT& AdminBases() { return Deps().bases != nullptr ? *Deps().bases : engine::Bases; }

EventSystemT& AdminHub() { return Deps().hub != nullptr ? *Deps().hub : Event(); }

server::LoginsT& AdminUsers() { return Deps().users != nullptr ? *Deps().users : server::Users; }

server::TagGroupsT& AdminGroups() { return Deps().groups != nullptr ? *Deps().groups : server::TagGroups(); }

}  // namespace vel::tcp
