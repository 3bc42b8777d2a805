/*
 * Builds the JSON text of the server's "info" reply and of its list of connections, each with a
 * fresh JsonWriter whose finished text goes to the caller.
 */
#include "web/routes.h"

#include "common/json_writer.h"
#include "web/http_text.h"

namespace vel::web {

std::string InfoBody(std::string_view version, std::string_view build) {
  JsonWriter w;
  w.BeginObject();
  w.Key("product"), w.String(kProductName);
  w.Key("protocol"), w.Int(1);
  w.Key("server-version"), w.String(std::string(version) + "." + std::string(build));
  w.EndObject();
  return w.Take();
}

std::string ConnectsBody(const std::vector<server::ConnectT>& list) {
  // Read once, so the live times of the whole list are measured to the same instant, and from the
  // steady clock, so a change of the system time does not shift them.
  const auto now = std::chrono::steady_clock::now();
  JsonWriter w;
  w.BeginObject();
  w.Key("connects");
  w.BeginArray();
  for (const server::ConnectT& c : list) {
    w.BeginObject();
    w.Key("ip"), w.String(c.Ip);
    w.Key("service"), w.String(c.Src);
    w.Key("user"), w.String(c.User);
    w.Key("time_connect"), w.String(TimeConnectText(c.Time, c.Mono));
    w.Key("live_time"), w.String(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.Mono)));
    w.Key("last_command"), w.String(c.LastCommand);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace vel::web
