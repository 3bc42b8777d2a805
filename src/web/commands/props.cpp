/*
 * Reports the server's state and settings and changes the settings on request. An update first
 * checks the web settings, then applies the given keys one by one to the shared configuration, and
 * saves it only when every key was accepted. A TCP port or address must also be taken up by the
 * listener, or the old value is put back. The state is gathered anew for each request into one
 * record kept under a mutex, and a copy of it is written to the reply.
 */
#include "web/commands/props.h"

#include <malloc.h>

#include "common/config.h"
#include "common/data_size.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "engine/registry/bases.h"
#include "web/commands/handlers.h"

namespace vel::web {

// Atomic, so counting a connection needs no stateMu; GetServerInfo loads it into the state.
std::atomic<int64_t> WebApiConnections{0};

namespace {

// Guards stateInfo and firstMemReading.
std::mutex stateMu;
StateInfoT stateInfo;
uint64_t firstMemReading = 0;  // kept from the start; no reply shows it

// The bytes allocated from the arenas plus those in blocks mapped on their own, which the first
// figure leaves out.
uint64_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

// The web settings refused before anything changes: a port or address the
// listener could not open at the next start would lock remote
// administration out.
Error CheckWebSettings(const ValueMap* web) {
  // Null when the request has no web settings object, so there is nothing to check.
  if (!web) return {};
  // 0 and 65535 pass, -1 and 65536 are refused; an absent port passes, since the current one is
  // kept.
  if (auto port = NumberParam(web, "port"); port && (*port < 0 || *port > 65535)) return errs::IncorrectPropIpPort;
  if (const std::string* a = TextParam(web, "address"); a && !a->empty() && !ValidIp(*a))
    return errs::IncorrectPropIpAddres;
  return {};
}

// Merges the given keys over the current web settings: a key left out keeps its value from the
// snapshot, and all four are stored in one call.
Error ApplyWebSettings(CfgT& cfg, const ValueMap* web) {
  const CfgT::Data d = cfg.Snapshot();
  const WebClientApiT& cur = d.WebClientApi;
  const bool enable = BoolParam(web, "enable").value_or(cur.Enable);
  const int64_t port = NumberParam(web, "port").value_or(cur.Port);
  const std::string* a = TextParam(web, "address");
  const std::string address = a ? *a : cur.Address;
  const std::string* t = TextParam(web, "timeout");
  if (t) {
    // A time-out that does not parse changes nothing of the time-out.
    if (auto dur = ParseDuration(*t, false); !dur) {
      // The other three settings are stored with the old time-out, and then the parse error is
      // returned, which ends the update before Save. An error of the setter itself takes
      // precedence.
      if (Error e = cfg.SetWebClientApi(enable, port, address, cur.Timeout)) return e;
      return Error::Text(dur.error().Text());
    }
  }
  return cfg.SetWebClientApi(enable, port, address, t ? *t : cur.Timeout);
}

// Moves the TCP listener to the configuration's address; true when the new
// address cannot be listened on (the listener stays on the old one), so a
// setting that would leave the server unreachable is neither kept nor saved.
bool ListenerRefused(const server::ServicesT& svc) {
  // Without a listener hook there is nothing to move, and the setting counts as accepted.
  if (!svc.tcp.UpdateSets) return false;
  return static_cast<bool>(svc.tcp.UpdateSets());
}

// Applies one setting and returns the error that stops the update. A key that matches no branch
// changes nothing and succeeds.
Error ApplyKey(const server::ServicesT& svc, const std::string& key, const Value& v) {
  CfgT& cfg = svc.cfg;
  // The parameter readers look a value up by key in a map, so the single value is wrapped in one.
  // It must outlive the text pointers read from it below.
  const ValueMap one{{key, v}};
  const ValueMap* m = &one;
  if (key == "cpu") {
    auto n = NumberParam(m, key);
    if (!n) return errs::IncorrectPropCPU;
    cfg.SetCPU(*n);
  } else if (key == "port") {
    auto n = NumberParam(m, key);
    if (!n) return errs::IncorrectPropIpPort;
    // An unchanged port leaves the listener alone. A new one is stored first, because the listener
    // moves to what the configuration holds, and is undone if the move is refused.
    if (const int64_t old = cfg.Port(); *n != old) {
      VLOG_DEBUG("Updating Props Port to", *n);
      if (Error e = cfg.SetPort(*n)) return e;
      if (ListenerRefused(svc)) {
        IgnoreError(cfg.SetPort(old), "the port it held before was valid");
        return errs::IncorrectPropIpPort;
      }
    }
  } else if (key == "address") {
    const std::string* a = TextParam(m, key);
    if (!a) return errs::IncorrectPropIpAddres;
    // Same order as for the port: store, move the listener, restore on refusal.
    if (const std::string old = cfg.Address(); *a != old) {
      VLOG_DEBUG("Updating Props Address to", *a);
      if (Error e = cfg.SetAddress(*a)) return e;
      if (ListenerRefused(svc)) {
        IgnoreError(cfg.SetAddress(old), "the address it held before was valid");
        return errs::IncorrectPropIpAddres;
      }
    }
  } else if (key == "db_path") {
    const std::string* a = TextParam(m, key);
    if (!a) return errs::IncorrectPropDbPath;
    if (Error e = cfg.SetDbPath(*a)) return e;
  } else if (key == "looping") {
    const ValueMap* l = v.IfMap();
    // A value that is not an object is skipped without an error, as it is for "web_client_api"; an
    // object must have both "type" and "lt".
    if (!l) return {};
    auto type = NumberParam(l, "type");
    if (!type) return errs::IncorrectPropLoopingType;
    const std::string* lt = TextParam(l, "lt");
    if (!lt) return errs::IncorrectPropLoopingDuration;
    if (Error e = cfg.SetLooping(*type, *lt)) return e;
  } else if (key == "web_client_api") {
    if (const ValueMap* web = v.IfMap()) return ApplyWebSettings(cfg, web);
  } else if (key == "read_cache_size") {
    auto n = NumberParam(m, key);
    if (!n) return errs::IncorrectPropReadCacheSize;
    if (Error e = cfg.SetReadCacheSize(*n)) return e;
  } else if (key == "base_auto_repair") {
    auto b = BoolParam(m, key);
    if (!b) return errs::IncorrectAutoRepair;
    if (Error e = cfg.SetBaseAutoRepair(*b)) return e;
  }
  return {};
}

}  // namespace

void WriteJson(JsonWriter& w, const StateInfoT& s) {
  w.BeginObject();
  w.Key("CacheMemSize"), w.String(s.CacheMemSize);
  w.Key("IndexMemSize"), w.String(s.IndexMemSize);
  w.Key("TotalBaseMemUsage"), w.String(s.TotalBaseMemUsage);
  w.Key("TotalBaseMemBytesUsage"), w.Uint(s.TotalBaseMemBytesUsage);
  w.Key("CountOpenedBases"), w.Int(s.CountOpenedBases);
  w.Key("ConnectionsToBases"), w.Int(s.ConnectionsToBases);
  w.Key("TcpConnectionsCount"), w.Int(s.TcpConnectionsCount);
  w.Key("WebApiConnections"), w.Int(s.WebApiConnections);
  w.EndObject();
}

void InitStateInfo() {
  std::lock_guard lk(stateMu);
  firstMemReading = HeapInUse();
}

// Recounts everything under the lock and returns a copy, so the caller can write its reply without
// holding stateMu.
StateInfoT GetServerInfo(const server::ServicesT& svc) {
  std::lock_guard lk(stateMu);
  // The record outlives the call, so without this reset the counts would add up from one request
  // to the next.
  stateInfo.CountOpenedBases = 0;
  stateInfo.ConnectionsToBases = 0;
  for (const auto& b : svc.bases.GetList()) {
    if (!b->IsOpen()) continue;
    ++stateInfo.CountOpenedBases;
    stateInfo.ConnectionsToBases += b->GetConnectionsCount();
  }
  // Reads 0 when no connection counter is set.
  stateInfo.TcpConnectionsCount = svc.tcp.Connections ? svc.tcp.Connections() : 0;
  stateInfo.WebApiConnections = WebApiConnections.load();
  stateInfo.TotalBaseMemBytesUsage = HeapInUse();
  stateInfo.TotalBaseMemUsage =
      LenReadable(static_cast<int64_t>(std::min<uint64_t>(stateInfo.TotalBaseMemBytesUsage, INT64_MAX)), 2);
  return stateInfo;
}

namespace cmd {

Outcome GetServerInfo(CommandCtx& c) {
  // The qualifier is needed: inside cmd the plain name finds this handler and hides the function
  // that gathers the state.
  const StateInfoT s = web::GetServerInfo(c.svc);
  c.reply.PutWith("ServerInfo", [&](JsonWriter& w) { WriteJson(w, s); });
  return {};
}

Outcome GetPropsList(CommandCtx& c) {
  // One copy for the whole reply, so its fields belong to the same moment even if another request
  // changes the settings meanwhile.
  const CfgT::Data d = c.svc.cfg.Snapshot();
  c.reply.PutWith("PropsList", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("address"), w.String(d.Address);
    w.Key("base_auto_repair"), w.Bool(d.BaseAutoRepair);
    w.Key("cpu"), w.Int(d.CPU);
    w.Key("db_path"), w.String(d.DbPath);
    w.Key("looping"), WriteJson(w, d.Looping);
    w.Key("port"), w.Int(d.Port);
    w.Key("read_cache_size"), w.Int(d.ReadCacheSize);
    w.Key("web_client_api"), WriteJson(w, d.WebClientApi);
    w.EndObject();
  });
  return {};
}

Outcome UpdateProps(CommandCtx& c) {
  // Made before the first check, so that a refusal carries its "p" too.
  c.reply.MakeP();
  const ValueMap* p = Object(c.req.Param);
  if (!p) return errs::BadPacket;
  const ValueMap* inst = ObjectParam(p, "PropsInst");
  if (!inst) return errs::IncorrectPropInst;
  // Has to stay ahead of the loop: a bad web port found halfway would come after other keys were
  // already applied.
  if (Error e = CheckWebSettings(ObjectParam(inst, "web_client_api"))) return e;
  for (const auto& [key, v] : *inst) {
    if (Error e = ApplyKey(c.svc, key, v)) return e;
  }
  if (Error e = c.svc.cfg.Save()) return e;
  // Echoes the object as the request gave it, keys without effect included, and not the resulting
  // configuration.
  c.reply.Put("PropsInst", Value::Map(*inst));
  return {};
}

}  // namespace cmd

}  // namespace vel::web
