/*
 * Carries a command from its request to its reply and change event. The reader that yields the
 * base name stays in the request for the handler's further fields, and the event goes out after
 * the reply is written, so listeners never hear of a change whose reply failed.
 */
#include "tcp/commands/admin_common.h"

#include <utility>

#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "server/groups/record_event.h"

namespace vel::tcp {

// *out is set on failure alone. An empty name passes, as only an absent field is refused here;
// fBaseCreate tests for emptiness itself.
bool ReadNamedRequest(ConnT& c, NamedRequest& r, Error* out) {
  auto pk = c.GetPacket();
  if (!pk) {
    *out = pk.error();
    return false;
  }
  r.rd.emplace(*pk);
  std::optional<std::string> name = r.rd->GetString();
  if (!name) {
    *out = c.SendError(errs::BaseIncorrectName);
    return false;
  }
  r.name = std::move(*name);
  return true;
}

namespace {

void Publish(ConnT& c, int64_t type, std::string cmd, ValueMap p) {
  OutPacketT ev;
  ev.Command = std::move(cmd);
  ev.Param = std::move(p);
  c.Hub().Publish(type, std::move(ev));
}

}  // namespace

Error AckAndPublish(ConnT& c, int64_t type, std::string cmd, ValueMap p) {
  if (Error e = c.LogWrite(c.SendAck()); !e.ok()) return e;
  Publish(c, type, std::move(cmd), std::move(p));
  return {};
}

Error AckAndPublish(ConnT& c, int64_t type, std::string_view cmd, const PWriter& p) {
  if (Error e = c.LogWrite(c.SendAck()); !e.ok()) return e;
  c.Hub().Publish(type, server::RecordEvent(cmd, p));
  return {};
}

Error SendLogged(ConnT& c, TideBufT& pkt) { return c.LogWrite(c.SendPacket(pkt)); }

Error SendAndPublish(ConnT& c, TideBufT& pkt, int64_t type, std::string cmd, ValueMap p) {
  if (Error e = SendLogged(c, pkt); !e.ok()) return e;
  Publish(c, type, std::move(cmd), std::move(p));
  return {};
}

Error SendAndPublish(ConnT& c, TideBufT& pkt, int64_t type, std::string_view cmd, const PWriter& p) {
  if (Error e = SendLogged(c, pkt); !e.ok()) return e;
  c.Hub().Publish(type, server::RecordEvent(cmd, p));
  return {};
}

// The type is taken unchecked. LifeTime counts nanoseconds, so "2h" becomes 7200000000000, while
// Lt keeps the text as sent.
Result<LoopingT> MakeLooping(uint8_t type, std::string lt) {
  LoopingT l;
  l.Type = type;
  if (!lt.empty()) {
    Result<int64_t> d = ParseDuration(lt);
    if (!d) return d.error();
    l.LifeTime = *d;
  }
  // Moved last, since the parse above still needs the text.
  l.Lt = std::move(lt);
  return l;
}

Value LoopingValue(const LoopingT& l) {
  return Value::Map({{"lt", Value::Str(l.Lt)}, {"type", Value::I64(l.Type)}});
}

}  // namespace vel::tcp
