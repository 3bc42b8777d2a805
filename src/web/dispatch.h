#pragma once
// The JSON command protocol: the table of commands with the permission each
// needs and the event it publishes, and the worker that runs one request of
// a session (look up the user, check the permission, call the handler,
// publish, encode the reply).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // Never waits (no engine work, no lock held long): run as soon as it is
  // decoded, in the order read, before the slower requests read with it.
  bool quick = false;
  HandlerFn fn;
  // Reads its parameters through CommandCtx::req.Params(), so they stay as
  // read, with no tree (the others find the tree in req.Param).
  bool flat = false;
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

// One request, start to end (the caller has registered it with AddJob,
// which gave seq): the reply goes to the session's queue, or nowhere when
// the session's user no longer exists; FinishJob is called last (with
// defer, the caller flushes the session's replies).
void RunRequest(const DispatchDeps& deps, SessionT& session, InPacketT& req, bool text,
                engine::CancelFlag cancel, uint64_t seq, bool defer = false);

// The largest event object sendEvent publishes, as JSON.
inline constexpr size_t kMaxEventBytes = size_t{256} << 10;

// Worker threads shared by clients (each session, and the anonymous
// queries as one) so that none starves another: each client has its own
// queue of jobs, clients with work are served round-robin one job at a
// time, and one client holds at most perClient threads at once. A
// sleeping thread is woken only for work no awake thread will take.
class FairPoolT {
 public:
  class ClientT {
    friend class FairPoolT;
    std::deque<std::function<void()>> jobs_;
    size_t active_ = 0;
    bool ready_ = false;
  };

  FairPoolT(size_t threads, size_t perClient);
  ~FairPoolT();
  FairPoolT(const FairPoolT&) = delete;
  FairPoolT& operator=(const FairPoolT&) = delete;

  std::shared_ptr<ClientT> NewClient() { return std::make_shared<ClientT>(); }
  // Jobs of one client start in the order posted. Dropped once stopped.
  void Post(const std::shared_ptr<ClientT>& c, std::function<void()> job);
  // Runs no more jobs, joins the threads and drops what is queued.
  void Stop();
  size_t Threads() const { return threads_.size(); }

 private:
  void Run();
  void readyLocked(const std::shared_ptr<ClientT>& c);

  const size_t perClient_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ClientT>> ready_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Publishes a reply as one event of `type`, encoded as it is sent; for
// handlers that publish their own events. A reply that cannot be encoded is
// never sent, so it publishes nothing.
void PublishReply(EventSystemT& hub, int64_t type, const ReplyT& reply);

// Whether the command runs as soon as it is decoded (a quick command, or an
// unknown name, which only gets its error).
bool IsQuick(const CommandTableT& table, std::string_view name);

}  // namespace vel::web
