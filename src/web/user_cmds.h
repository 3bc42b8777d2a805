#pragma once
// The user commands of the web API over the process's user registry:
// "getUserList", "getUser", "addUser" (CreateUser), "updateUser"
// (CreateUser) and "removeUser" (DeleteUser). Logins are lower-cased before
// any lookup and stored so.
//
// A user's token goes only to that user and to holders of CreateUser; every
// other reply, and the events of addUser and updateUser (which the handlers
// publish themselves for that reason), carry "" in its place. The user with
// id 0 can be neither changed nor removed here.
//
// A new user and a changed login or token are checked once more inside the
// registry's lock as they are stored, so two requests that claim one login
// or one token at the same time cannot both succeed; a login change stores
// the new record before the old one goes, so a failure keeps the user.

namespace vel::web {

class CommandTableT;

void AddUserCommands(CommandTableT& t);

}  // namespace vel::web
