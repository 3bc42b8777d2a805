// Base transit values: read (code 37), set (38) and remove (39) one value
// of a base's table. The table is the base record's, in memory; it reaches
// the store with the record's next save, and the base need not be open.

#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/tide_buf.h"
#include "engine/base/base.h"
#include "engine/registry/bases.h"
#include "store/record.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/handlers.h"

namespace vel::tcp {

namespace {

// The base and key of a transit-value request; false when the command has
// ended (*out holds what the handler returns).
struct TransitRequest {
  NamedRequest r;
  engine::BasePtr base;
  std::string key;
};
bool ReadTransitRequest(ConnT& c, TransitRequest& t, Error* out) {
  if (!ReadNamedRequest(c, t.r, out)) return false;
  Result<engine::BasePtr> b = c.Bases().Get(t.r.name);
  if (!b) {
    *out = c.SendError(b.error());
    return false;
  }
  t.base = std::move(*b);
  std::optional<std::string> key = t.r.rd->GetString();
  if (!key) {
    *out = c.SendError(errs::IncorrectBaseTransitValueKey);
    return false;
  }
  t.key = std::move(*key);
  return true;
}

}  // namespace

Error fBaseGetTransitValue(ConnT& c) {
  TransitRequest t;
  Error err;
  if (!ReadTransitRequest(c, t, &err)) return err;
  Result<Value> v = t.base->GetTransitValue(t.key);
  if (!v) return c.SendError(v.error());
  TideBufT pkt = TideBufT::NewFlow(0, 100);
  if (Error e = pkt.AddAny(*v)) return c.SendError(e);
  return SendLogged(c, pkt);
}

Error fBaseSetTransitValue(ConnT& c) {
  TransitRequest t;
  Error err;
  if (!ReadTransitRequest(c, t, &err)) return err;
  std::optional<Value> v = t.r.rd->GetAny();
  if (!v) return c.SendError(errs::IncorrectBaseTransitValue);
  t.base->SetTransitValue(t.key, *v);
  const engine::BasePropsT props = t.base->Props();
  return AckAndPublish(c, event::SetBaseTransit, "baseSetTransitValue", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("BaseInst");
    WriteJson(w, props);
    w.Key("baseName");
    w.String(t.r.name);
    w.Key("key");
    w.String(t.key);
    w.Key("val");
    w.WriteValue(*v);
    w.EndObject();
  });
}

Error fBaseRemoveTransitValue(ConnT& c) {
  TransitRequest t;
  Error err;
  if (!ReadTransitRequest(c, t, &err)) return err;
  t.base->RemoveTransitValue(t.key);
  return AckAndPublish(c, event::RemoveBaseTransit, "baseRemoveTransitValue",
                       {{"baseName", Value::Str(std::move(t.r.name))}, {"key", Value::Str(std::move(t.key))}});
}

}  // namespace vel::tcp
