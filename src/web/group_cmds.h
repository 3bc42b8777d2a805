#pragma once
// The tag-group commands of the web API over the process's tag groups:
// "getGroup", "getTagGroups", "addTagGroup", "updateTagGroup",
// "removeGroup" and "removeTagGroup" (one command under two names),
// "getTagRefs", "addTagRefs" and "removeTagRefs". None needs a permission
// flag. Every reply carries a "p" object, empty on failure; a change
// publishes its event itself after a success, with the reply as it is sent.
// The base name is checked by the groups (a valid name of a registered
// base) before any store path is built from it.

namespace vel::web {

class CommandTableT;

void AddGroupCommands(CommandTableT& t);

}  // namespace vel::web
