// Server-property commands: the main properties (code 18), one property by
// name (19) and its change (20). Changes go through the configuration's
// setters and stay in memory: the file is not written and the listener does
// not move.

#include <optional>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/tide_buf.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

// The name field of 19 and 20; false when the command has ended (*out holds
// what the handler returns).
bool ReadPropName(ConnT& c, std::optional<TideBufT>& rd, std::string& name, Error* out) {
  auto pk = c.GetPacket();
  // After a failed read no reply is sent; the read error itself becomes the handler's result.
  if (!pk) {
    *out = pk.error();
    return false;
  }
  // The reader is built in the caller's optional because the change command goes on reading its
  // value fields right after the name.
  rd.emplace(*pk);
  std::optional<std::string> n = rd->GetString();
  // An empty name is refused like a missing one.
  if (!n || n->empty()) {
    *out = c.SendError(texts::IncorrectPropName);
    return false;
  }
  name = std::move(*n);
  return true;
}

}  // namespace

Error fPropsGetList(ConnT& c) {
  // One snapshot serves the whole reply, so its fields belong to the same state even if a setter
  // runs meanwhile.
  const CfgT::Data d = c.Config().Snapshot();
  const WebClientApiT& w = d.WebClientApi;
  // The fixed part comes to 40 + 16 + 2 = 58 bytes, to which the lengths of the four texts are
  // added.
  TideBufT pkt = TideBufT::NewFlow(
      0, static_cast<int64_t>(8 * 5 + 4 * 4 + 2 + d.Address.size() + d.DbPath.size() + w.Address.size() +
                              d.Looping.Lt.size()));
  // The fields carry no names, so a client tells them apart by position alone; their order and
  // types are the format.
  pkt.AddString(d.Address);
  pkt.AddInt(d.Port);
  pkt.AddString(d.DbPath);
  pkt.AddInt(d.CPU);
  pkt.AddInt(d.ReadCacheSize);
  pkt.AddString(w.Address);
  pkt.AddInt(w.Port);
  pkt.AddBool(w.Enable);
  pkt.AddByte(d.Looping.Type);
  pkt.AddString(d.Looping.Lt);
  return SendLogged(c, pkt);
}

Error fPropsGetInfo(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string name;
  Error err;
  if (!ReadPropName(c, rd, name, &err)) return err;
  // Taken after the name was read, so the answer shows the configuration as it is once the request
  // has arrived.
  const CfgT::Data d = c.Config().Snapshot();
  // Room for the largest answer's fixed part; never 0, which would make a
  // type-only packet where an empty payload is meant.
  TideBufT pkt = TideBufT::NewFlow(0, 32);
  if (name == "cpu") {
    pkt.AddInt(d.CPU);
  } else if (name == "port") {
    pkt.AddInt(d.Port);
  } else if (name == "address") {
    pkt.AddString(d.Address);
  } else if (name == "db_path") {
    pkt.AddString(d.DbPath);
  } else if (name == "looping") {
    pkt.AddByte(d.Looping.Type);
    pkt.AddString(d.Looping.Lt);
  } else if (name == "web_client_api") {
    pkt.AddString(d.WebClientApi.Address);
    pkt.AddInt(d.WebClientApi.Port);
    pkt.AddBool(d.WebClientApi.Enable);
  } else if (name == "read_cache_size") {
    pkt.AddInt(d.ReadCacheSize);
  }
  // A name that matches no branch also ends here and is answered with an empty payload, not with
  // an error.
  return SendLogged(c, pkt);
}

// Each branch reads its fields, calls the setter and only then keeps what was sent for the event.
// A missing field or a setter's error returns from the branch, so a refused change is neither
// acknowledged nor announced.
Error fPropsSet(ConnT& c) {
  std::optional<TideBufT> rd;
  std::string name;
  Error err;
  if (!ReadPropName(c, rd, name, &err)) return err;
  TideBufT& r = *rd;
  // Generic because the branches pass two kinds of text: a Sentinel, or the string view of a coded
  // error without its code.
  auto missing = [&](const auto& text) { return c.SendError(text); };
  // The one property set: a plain value, or a record written by its own
  // writer (keys in declared order).
  std::optional<Value> value;
  std::optional<LoopingT> looping;
  std::optional<WebClientApiT> web;

  if (name == "cpu") {
    std::optional<int64_t> v = r.GetInt();
    if (!v) return missing(texts::IncorrectCpuValue);
    c.Config().SetCPU(*v);
    value = Value::I64(*v);
  } else if (name == "port") {
    std::optional<int64_t> v = r.GetInt();
    if (!v) return missing(texts::InvalidPortValue);
    if (Error e = c.Config().SetPort(*v)) return c.SendError(e);
    value = Value::I64(*v);
  } else if (name == "address" || name == "db_path") {
    // Both properties are a single text, so they share the branch and differ in setter and
    // refusal.
    const bool address = name == "address";
    std::optional<std::string> v = r.GetString();
    // Both arms must have one type, so the Sentinel gives its Message to match the string view
    // Uncoded returns.
    if (!v) return missing(address ? texts::Uncoded(errs::IncorrectPropIpAddres) : texts::IncorrectDbPath.Message);
    if (Error e = address ? c.Config().SetAddress(*v) : c.Config().SetDbPath(*v)) return c.SendError(e);
    value = Value::Str(std::move(*v));
  } else if (name == "looping") {
    std::optional<uint8_t> type = r.GetByte();
    if (!type) return missing(texts::Uncoded(errs::IncorrectPropLoopingType));
    std::optional<std::string> lt = r.GetString();
    if (!lt) return missing(texts::Uncoded(errs::IncorrectPropLoopingDuration));
    // The setter reads the duration before the next line moves it into the record; the other way
    // round it would get a moved-from string.
    if (Error e = c.Config().SetLooping(*type, *lt)) return c.SendError(e);
    looping = LoopingT{.Type = *type, .Lt = std::move(*lt)};
  } else if (name == "baseAutoRepair") {
    std::optional<bool> v = r.GetBool();
    if (!v) return missing(texts::IncorrectAutoRepairFlag);
    if (Error e = c.Config().SetBaseAutoRepair(*v)) return c.SendError(e);
    value = Value::Bool(*v);
  } else if (name == "web_client_api") {
    // The wire order is address, port, enable, timeout, while the setter takes enable first and
    // address third. All four are read before it is called, so a packet cut short changes nothing.
    std::optional<std::string> address = r.GetString();
    if (!address) return missing(texts::Uncoded(errs::IncorrectPropIpAddres));
    std::optional<int64_t> port = r.GetInt();
    if (!port) return missing(texts::InvalidPortValue);
    std::optional<bool> enable = r.GetBool();
    if (!enable) return missing(texts::InvalidEnabledValue);
    std::optional<std::string> timeout = r.GetString();
    if (!timeout) return missing(texts::InvalidTimeoutValue);
    if (Error e = c.Config().SetWebClientApi(*enable, *port, *address, *timeout)) return c.SendError(e);
    web = WebClientApiT{.Enable = *enable, .Port = *port, .Address = std::move(*address), .Timeout = std::move(*timeout)};
  } else if (name == "read_cache_size") {
    std::optional<int64_t> v = r.GetInt();
    if (!v) return missing(texts::Uncoded(errs::IncorrectPropReadCacheSize));
    if (Error e = c.Config().SetReadCacheSize(*v)) return c.SendError(e);
    value = Value::I64(*v);  // as sent, whatever was stored
  }
  // An unknown name comes through here as well: it is acknowledged and announced with an empty
  // PropsInst.
  return AckAndPublish(c, event::UpdateProps, "updateProps", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("PropsInst");
    w.BeginObject();
    // At most one of the three is set, and the key is written only when one is, so a key is always
    // followed by exactly one value.
    if (value || looping || web) w.Key(name);
    if (value) w.WriteValue(*value);
    if (looping) WriteJson(w, *looping);
    if (web) WriteJson(w, *web);
    w.EndObject();
    w.EndObject();
  });
}

}  // namespace vel::tcp
