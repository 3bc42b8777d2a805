#pragma once
// The JSON command protocol: the table of commands with the permission each
// needs and the event it publishes, and the worker that runs one request of
// a session (look up the user, check the permission, call the handler,
// publish, encode the reply).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/error.h"
#include "common/event_hub.h"
#include "server/users.h"
#include "web/packet.h"
#include "web/session.h"

namespace vel::web {

// What a handler gets: the request, the reply to fill, the session, the
// user's current record and the request's own cancel signal.
struct CommandCtx {
  const InPacketT& req;
  ReplyT& reply;
  SessionT& session;
  const server::UserT& user;
  EventSystemT& hub;
  engine::CancelFlag cancel;
};

// A handler fills the reply (normally through FillError on failure) and
// returns its error, which decides whether an on-success event goes out.
using HandlerFn = std::function<Error(CommandCtx&)>;

enum class EventWhen : uint8_t { Never, OnSuccess, Always };

struct CommandT {
  std::string name;
  // The permission flag the user must hold; null: none.
  bool server::PermissionT::*perm = nullptr;
  int64_t event = -1;
  EventWhen when = EventWhen::Never;
  // Never waits (no engine work, no lock held long): run on the session's
  // reader instead of a worker thread.
  bool quick = false;
  HandlerFn fn;
};

// Commands by exact name (case matters). Filled at start-up, read-only
// afterwards: Add is not thread safe against Find.
class CommandTableT {
 public:
  void Add(CommandT c);
  const CommandT* Find(std::string_view name) const;
  // Every name, in ascending order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, CommandT, std::less<>> list_;
};

// The process's table, with the commands answered by the dispatcher itself
// (ping, cancel, sendEvent, getBaseList) and the server property commands.
CommandTableT& Commands();

struct DispatchDeps {
  server::LoginsT& users;
  EventSystemT& hub;
  const CommandTableT& table;
};

// One request, start to end (the caller has registered it with AddJob):
// the reply goes to the session's queue, or nowhere when the session's user
// no longer exists; FinishJob is called last.
void RunRequest(const DispatchDeps& deps, SessionT& session, const InPacketT& req, bool text,
                engine::CancelFlag cancel);

// Publishes a reply as one event of `type`, encoded as it is sent; for
// handlers that publish their own events. A reply that cannot be encoded is
// never sent, so it publishes nothing.
void PublishReply(EventSystemT& hub, int64_t type, const ReplyT& reply);

// Whether the command runs on the reader (a quick command or an unknown
// name, which only gets its error).
bool IsQuick(const CommandTableT& table, std::string_view name);

}  // namespace vel::web
