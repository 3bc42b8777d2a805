#include "common/errors.h"
#include "common/event_hub.h"
#include "web/commands/handlers.h"

namespace vel::web::cmd {

Outcome Ping(CommandCtx&) { return {}; }

Outcome Cancel(CommandCtx& c) {
  const std::string* id = TextParam(Object(c.req.Param), "id");
  return c.session.CancelJob(id ? *id : std::string_view{});
}

Outcome SendEvent(CommandCtx& c) {
  const ValueMap* p = Object(c.req.Param);
  if (!p) return {};
  const ValueMap* ev = ObjectParam(p, "event");
  if (!ev) return errs::BadPacket;
  // Encoded once here: its size is bounded, counted against the session's
  // pace, and every session gets these bytes.
  JsonWriter w;
  w.WriteValue(p->find("event")->second);
  if (w.error() || w.str().size() > kMaxEventBytes) return errs::BadPacket;
  c.session.ChargeEvent(w.str().size());
  const int64_t type = NumberParam(p, "type").value_or(event::CustomEvent);
  c.svc.hub.Publish(type, RawJsonT{std::make_shared<const std::string>(w.Take())});
  return {};
}

}  // namespace vel::web::cmd
