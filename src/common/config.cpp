/*
 * Loads the JSON settings file into a live record, lets setters change it and writes it back.
 * NewOptions parses the text, decodes it into a plain Data, fills in defaults, copies that into a
 * CfgT and publishes it through Cfg. Setters change memory alone, under mu_. Save takes saveMu_
 * first, encodes a snapshot copied under mu_, and then replaces the file. Published records are
 * owned by a list that is never freed, so a pointer from an earlier load outlives later ones.
 */
#include "common/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/cpu_limit.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "common/path.h"

namespace vel {

std::string MainPath;
CfgT* Cfg = nullptr;

namespace {

using Json = Value;

// Folds A to Z by hand, so the locale has no influence; other bytes, those of UTF-8 letters
// included, must be identical.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The JSON reader gives every number as a double.
const char* JsonKind(const Json& j) {
  switch (j.kind()) {
    case Kind::Text: return "string";
    case Kind::Bool: return "bool";
    case Kind::F64: return "number";
    case Kind::List: return "array";
    case Kind::Map: return "object";
    default: return "null";
  }
}

std::string NumberText(double v) {
  JsonWriter w;
  w.Double(v);
  return w.Take();
}

// Decodes one object into fields matched by key without regard to ASCII
// case; unknown keys are ignored, null leaves a field as it is, and the first
// type mismatch is kept as the decoding error (later fields still decode).
class Decoder {
 public:
  Error err;

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  void TypeError(const Json& j, std::string_view key, std::string_view want) {
    if (err) return;
    std::string t = "json: cannot unmarshal ";
    t += JsonKind(j);
    // Only a number shows its value in the message, which tells a fraction from a value out of
    // range.
    if (const double* d = j.If<double>()) t += " " + NumberText(*d);
    t += " into field ";
    t += key;
    t += " of type ";
    t += want;
    err = Error::Text(std::move(t));
  }
#pragma GCC diagnostic pop

  // Stores whole numbers within lo..hi and leaves out untouched otherwise: 8000 is taken, while
  // 1.5 fails the trunc test and becomes a type error.
  void Int(const Json& j, std::string_view key, int64_t& out, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
    if (j.empty()) return;
    // 2^63 is the first double past the int64 range.
    if (const double* d = j.If<double>();
        d && *d == std::trunc(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // The range test has to come first, since casting a double outside int64 is undefined
      // behaviour. -2^63 is exactly representable and allowed; 2^63 is not.
      const auto v = static_cast<int64_t>(*d);
      if (v >= lo && v <= hi) {
        out = v;
        return;
      }
    }
    // The bound doubles as the type's name: the caller that passes 255 decodes a uint8 field, so
    // 300 there is reported as uint8.
    TypeError(j, key, hi == 255 ? "uint8" : "int64");
  }
  void Bool(const Json& j, std::string_view key, bool& out) {
    if (j.empty()) return;
    if (const bool* b = j.If<bool>()) out = *b;
    else TypeError(j, key, "bool");
  }
  void Text(const Json& j, std::string_view key, std::string& out) {
    if (j.empty()) return;
    if (const std::string* s = j.If<std::string>()) out = *s;
    else TypeError(j, key, "string");
  }

  // Calls f(canonical key, value) for each member whose key matches one of
  // `keys`; an exact match wins over a case-insensitive one.
  template <class F>
  void Members(const Json& obj, std::string_view where, std::initializer_list<std::string_view> keys, F&& f) {
    if (obj.empty()) return;
    const ValueMap* m = obj.IfMap();
    if (!m) {
      TypeError(obj, where, "object");
      return;
    }
    // Members are handled one by one in the map's order, so if "port" and "PORT" are both present,
    // each reaches f and the later visit sets the field.
    for (const auto& [k, v] : *m) {
      std::string_view match;
      for (auto want : keys)
        if (k == want) match = want;
      // f receives the spelling from `keys`, not the file's, which lets the callers below choose a
      // field with a plain ==.
      if (match.empty())
        for (auto want : keys)
          if (IEquals(k, want)) {
            match = want;
            break;
          }
      if (!match.empty()) f(match, v);
    }
  }
};

// A new setting needs its name in the key list and in a branch: Members drops names missing from
// the list, and a listed name without a branch is passed over silently.
void DecodeInto(const Json& root, CfgT::Data& d, Decoder& dec) {
  dec.Members(root, "config",
              {"port", "address", "tryConnect", "db_path", "cpu", "read_cache_size", "baseAutoRepair",
               "web_client_api", "looping", "hot_start"},
              [&](std::string_view k, const Json& v) {
                if (k == "port") dec.Int(v, k, d.Port);
                else if (k == "address") dec.Text(v, k, d.Address);
                else if (k == "tryConnect") dec.Int(v, k, d.TryConnect);
                else if (k == "db_path") dec.Text(v, k, d.DbPath);
                else if (k == "cpu") dec.Int(v, k, d.CPU);
                else if (k == "read_cache_size") dec.Int(v, k, d.ReadCacheSize);
                else if (k == "baseAutoRepair") dec.Bool(v, k, d.BaseAutoRepair);
                else if (k == "hot_start") dec.Bool(v, k, d.HotStart);
                else if (k == "web_client_api")
                  dec.Members(v, k, {"enable", "port", "address", "timeout"}, [&](std::string_view wk, const Json& wv) {
                    auto& w = d.WebClientApi;
                    if (wk == "enable") dec.Bool(wv, wk, w.Enable);
                    else if (wk == "port") dec.Int(wv, wk, w.Port);
                    else if (wk == "address") dec.Text(wv, wk, w.Address);
                    else dec.Text(wv, wk, w.Timeout);
                  });
                else if (k == "looping")
                  dec.Members(v, k, {"type", "lt"}, [&](std::string_view lk, const Json& lv) {
                    if (lk == "type") {
                      // Int writes an int64_t, so the byte goes through a wider copy. The copy
                      // starts from the current type, so null or a mismatch changes nothing, and
                      // the bounds 0 and 255 make the narrowing lossless.
                      int64_t t = d.Looping.Type;
                      dec.Int(lv, lk, t, 0, 255);
                      d.Looping.Type = static_cast<uint8_t>(t);
                    } else {
                      dec.Text(lv, lk, d.Looping.Lt);
                    }
                  });
              });
}

// readlink writes no terminating NUL, so the string is built from the returned length. The last
// slash is kept in the cut: "/opt/x/server" hands "/opt/x/" to CleanPath. A failed call gives an
// empty string.
std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : CleanPath(p.substr(0, slash + 1));
}

std::string WorkingFolder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? CleanPath(buf) : std::string(".");
}

std::vector<std::unique_ptr<CfgT>>& Records() {
  // Never destroyed: every CfgT handed out stays valid until exit.
  static auto* records = new std::vector<std::unique_ptr<CfgT>>();
  return *records;
}

}  // namespace

bool ValidIp(const std::string& ip) {
  if (HasNul(ip)) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::string CfgT::Address() const {
  std::lock_guard l(mu_);
  return address_;
}
std::string CfgT::DbPath() const {
  std::lock_guard l(mu_);
  return dbPath_;
}
std::string CfgT::WebAddress() const {
  std::lock_guard l(mu_);
  return webAddress_;
}
std::string CfgT::WebTimeout() const {
  std::lock_guard l(mu_);
  return webTimeout_;
}
LoopingT CfgT::Looping() const {
  std::lock_guard l(mu_);
  return looping_;
}

// The caller must hold mu_. Setters write under the same lock, so atomics and texts belong to one
// moment. The texts are read as members because Address() and the like would lock mu_ again, and
// std::mutex is not recursive.
CfgT::Data CfgT::SnapshotLocked() const {
  Data d;
  d.Port = Port();
  d.Address = address_;
  d.TryConnect = TryConnect();
  d.DbPath = dbPath_;
  d.CPU = CPU();
  d.ReadCacheSize = ReadCacheSize();
  d.BaseAutoRepair = BaseAutoRepair();
  // Filled by position, so this order must follow WebClientApiT's declaration; swapping the two
  // texts would still compile.
  d.WebClientApi = {WebEnable(), WebPort(), webAddress_, webTimeout_, DTimeout()};
  d.Looping = looping_;
  d.HotStart = HotStart();
  return d;
}

CfgT::Data CfgT::Snapshot() const {
  std::lock_guard l(mu_);
  return SnapshotLocked();
}

void CfgT::SetCPU(int64_t i) {
  std::lock_guard l(mu_);
  // Below 1 the process limit is left alone, though the value is still stored. Larger values are
  // capped at INT_MAX for the cast only; cpu_ keeps the number as given.
  if (i >= 1) SetProcessorLimit(static_cast<int>(std::min<int64_t>(i, INT_MAX)));
  cpu_ = i;
}

Error CfgT::SetAddress(const std::string& ip) {
  std::lock_guard l(mu_);
  // Empty text is accepted and clears the address.
  if (!ip.empty() && !ValidIp(ip)) return errs::IncorrectPropIpAddres;
  address_ = ip;
  return {};
}

Error CfgT::SetPort(int64_t p) {
  std::lock_guard l(mu_);
  if (p < 0 || p > 65535) return errs::IncorrectPropIpPort;
  port_ = p;
  return {};
}

Error CfgT::SetDbPath(const std::string& p) {
  std::lock_guard l(mu_);
  dbPath_ = p;
  return {};
}

Error CfgT::SetBaseAutoRepair(bool b) {
  std::lock_guard l(mu_);
  autoRepair_ = b;
  return {};
}

Error CfgT::SetReadCacheSize(int64_t r) {
  std::lock_guard l(mu_);
  // Here 0 becomes 100, whereas a 0 read from the file stays 0.
  readCacheSize_ = std::clamp<int64_t>(r, kMinReadCacheSize, kMaxReadCacheSize);
  return {};
}

Error CfgT::SetLooping(int64_t typ, const std::string& lt) {
  std::lock_guard l(mu_);
  if (typ < 0 || typ > 3) return errs::IncorrectPropLoopingType;
  int64_t life = 0;
  // Inheriting needs no lifetime, so lt is kept unparsed with a LifeTime of 0. The other types,
  // LoopNone included, need a readable duration, and nothing is stored until it has parsed.
  if (typ != LoopInherit) {
    auto d = ParseDuration(lt, true);
    if (!d) return errs::IncorrectPropLoopingDuration;
    life = *d;
  }
  looping_ = {static_cast<uint8_t>(typ), lt, life};
  return {};
}

Error CfgT::SetWebClientApi(bool enabled, int64_t p, const std::string& ip, const std::string& timeout) {
  std::lock_guard l(mu_);
  if (p < 0 || p > 65535) return errs::IncorrectPropIpPort;
  webPort_ = p;
  if (!ip.empty() && !ValidIp(ip)) return errs::IncorrectPropIpAddres;
  webAddress_ = ip;
  webEnable_ = enabled;
  auto d = ParseDuration(timeout, false);
  if (!d) return d.error();
  // Text and nanoseconds are replaced together after a successful parse, so the two stay in step
  // when the new text is refused.
  webTimeout_ = timeout;
  dTimeout_ = *d;
  return {};
}

void WriteJson(JsonWriter& w, const LoopingT& l) {
  w.BeginObject();
  w.Key("type"), w.Uint(l.Type);
  w.Key("lt"), w.String(l.Lt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WebClientApiT& a) {
  w.BeginObject();
  w.Key("enable"), w.Bool(a.Enable);
  w.Key("port"), w.Int(a.Port);
  w.Key("address"), w.String(a.Address);
  w.Key("timeout"), w.String(a.Timeout);
  w.EndObject();
}

std::string CfgT::Encode() const {
  // The lock is held for the copy alone; setters need not wait while the text is built.
  Data d = Snapshot();
  JsonWriter w(3);
  w.BeginObject();
  w.Key("port"), w.Int(d.Port);
  w.Key("address"), w.String(d.Address);
  w.Key("tryConnect"), w.Int(d.TryConnect);
  w.Key("db_path"), w.String(d.DbPath);
  w.Key("cpu"), w.Int(d.CPU);
  w.Key("read_cache_size"), w.Int(d.ReadCacheSize);
  w.Key("baseAutoRepair"), w.Bool(d.BaseAutoRepair);
  w.Key("web_client_api"), WriteJson(w, d.WebClientApi);
  w.Key("looping"), WriteJson(w, d.Looping);
  w.Key("hot_start"), w.Bool(d.HotStart);
  w.EndObject();
  return w.Take();
}

Error CfgT::Save() {
  // One save at a time, each encoded under the turn, so that the file
  // renamed last holds the newest settings; its temporary file is its own,
  // so no other writer (another save, another process) can mix into it.
  static std::atomic<uint64_t> seq{0};
  std::lock_guard turn(saveMu_);
  std::string text = Encode();
  // The process id separates processes and the counter separates saves within one. The counter is
  // shared by all records, so two records loaded from the same path also get different names.
  const std::string tmp = configPath_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  Error err = WriteFileAtomic(configPath_, text, DefaultConfig.FileMode, tmp);
  if (err) VLOG_ERROR(err);
  return err;
}

Result<CfgT*> NewOptions(const std::string& cfg) {
  std::string path = cfg;
  // With MainPath "/srv/", "./a.json" is joined to "/srv/./a.json" and then cleaned. Other names
  // are opened as given, so a relative one depends on the working folder.
  if (cfg.rfind("./", 0) == 0 || cfg.rfind(".\\", 0) == 0) path = CleanPath(MainPath + cfg);

  auto content = ReadWholeFile(path);
  if (!content) return content.error();

  // Owned locally until decoding has succeeded, so the early error returns free the record and
  // leave Cfg as it was.
  auto rec = std::make_unique<CfgT>();
  rec->runPath_ = ExecutableFolder();
  rec->appPath_ = WorkingFolder();
  rec->configPath_ = path;

  // The same reader as the store's documents: invalid UTF-8 inside a text
  // reads as U+FFFD, and errors carry no library tag.
  Result<Value> root = ParseJson(*content);
  if (!root) return root.error();
  CfgT::Data d;
  Decoder dec;
  DecodeInto(*root, d, dec);
  if (dec.err) return dec.err;

  // An unreadable lifetime does not fail the load: the text is kept and LifeTime becomes 0.
  if (!d.Looping.Lt.empty()) {
    auto life = ParseDuration(d.Looping.Lt, true);
    d.Looping.LifeTime = life ? *life : 0;
  }
  // Filled in before the parse below, so a missing, null or empty time-out becomes 60,000,000,000
  // ns.
  if (d.WebClientApi.Timeout.empty()) d.WebClientApi.Timeout = "1m";
  // Zero stands for a missing key as well as an explicit 0; both become 1.
  if (d.TryConnect == 0) d.TryConnect = 1;

  CfgT* r = rec.get();
  // These stores take no lock because no other thread can reach the record before Cfg points at
  // it.
  r->port_ = d.Port;
  r->address_ = d.Address;
  r->tryConnect_ = d.TryConnect;
  r->dbPath_ = d.DbPath;
  r->cpu_ = d.CPU;
  // A file cannot ask for more than a client may; 0 stays the default.
  r->readCacheSize_ = std::min(d.ReadCacheSize, kMaxReadCacheSize);
  r->autoRepair_ = d.BaseAutoRepair;
  r->webEnable_ = d.WebClientApi.Enable;
  r->webPort_ = d.WebClientApi.Port;
  r->webAddress_ = d.WebClientApi.Address;
  r->webTimeout_ = d.WebClientApi.Timeout;
  r->looping_ = d.Looping;
  r->hotStart_ = d.HotStart;
  // Moving the unique_ptr leaves the object at its address, so r stays valid after rec gives it
  // up.
  Records().push_back(std::move(rec));
  Cfg = r;

  // On failure the published record keeps a dTimeout_ of 0. Days are refused here, as in
  // SetWebClientApi.
  auto timeout = ParseDuration(r->webTimeout_, false);
  if (!timeout) return timeout.error();
  r->dTimeout_ = *timeout;
  return r;
}

}  // namespace vel
