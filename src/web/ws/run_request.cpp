#include "web/ws/run_request.h"

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"

namespace vel::web {
namespace {

std::shared_ptr<const std::string> BadPacketReply(const InPacketT& req) {
  ReplyT r(req.Command, req.Id);
  r.FillError(errs::BadPacket);
  Result<std::string> text = r.Encode();
  return std::make_shared<const std::string>(text ? std::move(*text) : std::string());
}

}  // namespace

void RunRequest(const DispatchDeps& deps, SessionT& session, InPacketT& req, bool text,
                engine::CancelFlag cancel, uint64_t seq, bool defer) {
  if (session.Closed()) {
    session.FinishJob(req.Id, seq);
    return;
  }
  ReplyT reply(req.Command, req.Id);
  // The flags of the user's current record decide, not those at login.
  Result<server::LoginsT::UserPtr> user = deps.svc.users.Get(session.User());
  if (!user) {
    session.FinishJob(req.Id, seq);
    return;
  }
  const CommandT* cmd = req.Refused ? nullptr : deps.table.Find(req.Command);  // refused: BadPacket
  Error err;
  if (!cmd) {
    reply.FillError(errs::BadPacket);
  } else if (cmd->perm && (!((*user)->Permission.*(cmd->perm)) || (*user)->Disabled)) {
    // A user disabled since the login keeps no right to change anything.
    // The refusal is the command's failure: it publishes nothing.
    err = errs::IncorrectAccesDenied;
    reply.FillError(err);
  } else {
    if (!cmd->flat) req.TreeParams();
    CommandCtx ctx{req, reply, session, **user, deps.svc, std::move(cancel)};
    const Outcome out = cmd->fn(ctx);
    err = out.error();
    reply.FillError(err, out.Code(cmd->defCode));
  }
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<void> hold = reply.TakeHold();
  if (Result<std::string> encoded = std::move(reply).Encode()) {
    bytes = ShareReply(std::move(*encoded), std::move(hold));
  } else {
    VLOG_ERROR("parse out pack:", encoded.error());
    bytes = BadPacketReply(req);
  }
  if (cmd && cmd->event >= 0 &&
      (cmd->when == EventWhen::Always || (cmd->when == EventWhen::OnSuccess && !err))) {
    // The event carries the reply as sent; its bytes are shared, never changed.
    deps.svc.hub.Publish(cmd->event, RawJsonT{bytes});
  }
  session.FinishJob(req.Id, seq, std::move(bytes), text, defer);
}

}  // namespace vel::web
