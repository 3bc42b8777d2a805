#pragma once
// What a command of the JSON protocol is: its handler, the context the
// handler gets, the outcome it returns, and the row of the command table
// that names it with its permission, its event and its default error code.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/error.h"
#include "server/process/services.h"
#include "server/users/users.h"
#include "web/protocol/packet.h"

namespace vel {
class EventSystemT;
}

namespace vel::web {

// What a command sees of the session it runs for (the WebSocket session
// implements it). Thread safe.
class CommandSessionT {
 public:
  virtual ~CommandSessionT() = default;
  // The client's address, for log lines and the registry's connect label.
  virtual const std::string& Remote() const = 0;
  // The session's key in the event hub, also handed to Connect/Disconnect.
  virtual int64_t EventKey() const = 0;
  // Fired when the session ends; long walks watch it.
  virtual const engine::CancelFlag& Ctx() const = 0;
  // "cancel": RequestNotFound when no request with the id is in progress.
  virtual Error CancelJob(std::string_view id) = 0;
  // Counts an event the session sends against its pace.
  virtual void ChargeEvent(size_t bytes) = 0;
  // The bases the session holds: AddBase records one just connected (false
  // when the session is ending: the caller disconnects it again);
  // RemoveBase forgets one (false when not held).
  virtual bool AddBase(const std::string& name) = 0;
  virtual bool RemoveBase(std::string_view name) = 0;
  virtual bool HoldsBase(std::string_view name) const = 0;
  // Serialises the session's connects and releases of bases (outermost:
  // taken before the registry's lock).
  virtual std::mutex& BaseConnectLock() = 0;
};

// What a handler gets: the request, the reply to fill, the session, the
// user's current record, what the commands work on (registries, the
// configuration, the event hub) and the request's own cancel signal.
struct CommandCtx {
  const InPacketT& req;
  ReplyT& reply;
  CommandSessionT& session;
  const server::UserT& user;
  const server::ServicesT& svc;
  engine::CancelFlag cancel;
};

// How a command ended: its error (none on success), which the dispatcher
// puts into the reply's "code" and "desc" and which decides whether an
// on-success event goes out, and the code a reply gives an error outside
// the errors' table when the command's row does not decide it.
class Outcome {
 public:
  Outcome() = default;
  Outcome(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design
  Outcome(const PrjError& e) : err_(e) {}   // NOLINT
  Outcome(const Sentinel& e) : err_(e) {}   // NOLINT
  Outcome(Error e, int64_t code) : err_(std::move(e)), code_(code) {}

  const Error& error() const { return err_; }
  explicit operator bool() const { return static_cast<bool>(err_); }
  int64_t Code(int64_t rowCode) const { return code_.value_or(rowCode); }

 private:
  Error err_;
  std::optional<int64_t> code_;
};

// A handler fills the reply's "p" and returns how it ended; it never writes
// "code" or "desc" itself.
using HandlerFn = Outcome (*)(CommandCtx&);

enum class EventWhen : uint8_t { Never, OnSuccess, Always };

// The code a reply gives an error outside the errors' table when neither
// the handler nor the row names one.
inline constexpr int64_t kDefaultCode = -1;
// A row's event when the command publishes none.
inline constexpr int64_t kNoEvent = -1;

struct CommandT {
  std::string_view name;
  HandlerFn fn = nullptr;
  // The permission flag the user must hold; null: none.
  bool server::PermissionT::*perm = nullptr;
  // The code of a failure outside the errors' table.
  int64_t defCode = kDefaultCode;
  int64_t event = kNoEvent;
  EventWhen when = EventWhen::Never;
  // Never waits (no engine work, no lock held long): run as soon as it is
  // decoded, in the order read, before the slower requests read with it.
  bool quick = false;
  // Reads its parameters through req.Params(), so they stay as read, with
  // no tree (the others find the tree in req.Param).
  bool flat = false;
};

// Publishes a reply as one event of `type`, encoded as it is sent; for
// handlers that publish their own events. A reply that cannot be encoded is
// never sent, so it publishes nothing.
void PublishReply(EventSystemT& hub, int64_t type, const ReplyT& reply);

// The largest event object sendEvent publishes, as JSON.
inline constexpr size_t kMaxEventBytes = size_t{256} << 10;

}  // namespace vel::web
