/*
 * Writes the event envelope key by key in a fixed order. The callback must write exactly one
 * value, as it fills the place after "p".
 */
#include "server/groups/record_event.h"

#include <memory>

namespace vel::server {

RawJsonT RecordEvent(std::string_view cmd, const std::function<void(JsonWriter&)>& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("cmd");
  w.String(cmd);
  w.Key("id");
  w.String("");
  w.Key("p");
  p(w);
  w.Key("code");
  w.Int(0);
  w.Key("desc");
  w.String("");
  w.EndObject();
  return RawJsonT{std::make_shared<const std::string>(w.Take())};
}

}  // namespace vel::server
