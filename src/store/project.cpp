/*
 * Turns a path and a sealing key into an open store handle. Open takes the key from UdlKeySetting
 * and passes it to OpenWithKey, which checks its length, builds the table with ServerOptions and
 * hands both to VellumT::Open. A failure also drops the handle of an earlier successful call, so
 * DB and Opened change together.
 */
#include "store/project.h"

#include <cstdlib>

namespace vel::store {

ProjectT Prj;

namespace {

// Names the length only: the key itself never goes into a text.
Error CheckKeyLength(size_t n) {
  if (n == 16 || n == 24 || n == 32) return {};
  return Error::Text(std::string(kUdlKeyEnv) + " must be 16, 24 or 32 bytes long, not " + std::to_string(n));
}

}  // namespace

Result<UdlKey> UdlKeySetting() {
  const char* env = std::getenv(std::string(kUdlKeyEnv).c_str());
  if (!env || !*env) return UdlKey{std::string(kDefaultUdlKey), true};
  std::string key(env);
  if (Error e = CheckKeyLength(key.size())) return e;
  const bool isDefault = key == kDefaultUdlKey;
  return UdlKey{std::move(key), isDefault};
}

OptionsT ServerOptions(std::string udlKey) {
  OptionsT o;
  auto entry = [&](const char* pattern, const char* pk, const char* tag) -> OptionsInstT& {
    OptionsInstT& e = o.Direct[pattern];
    e.PK = pk;
    e.Tag = tag;
    return e;
  };
  entry("bases", "name", "bases");
  entry("tasks", "ID", "tasks");
  entry("schedules", "Id", "schedules");
  OptionsInstT& udl = entry("udl", "HashLogin", "users");
  udl.Encryption = true;
  udl.SecureKey = std::move(udlKey);
  udl.Encoder = &Msg;
  entry("grp", "id", "group");
  entry("wchecker", "start_time", "wchecker");
  o.Opt.PK = "id";
  o.Opt.Tag = "prj";
  o.Opt.Encoder = &Json;
  o.Opt.Ident = true;
  return o;
}

Error ProjectT::Open(std::string_view path) {
  Result<UdlKey> key = UdlKeySetting();
  if (!key) {
    DB.reset();
    Opened = false;
    return key.error();
  }
  return OpenWithKey(path, std::move(key->key));
}

Error ProjectT::OpenWithKey(std::string_view path, std::string udlKey) {
  // Compared before the key is moved into ServerOptions below; after that move udlKey can no
  // longer be relied on to hold it.
  defaultKey_ = udlKey == kDefaultUdlKey;
  Error e = CheckKeyLength(udlKey.size());
  // A key of bad length becomes an error result here, so VellumT::Open is not called with it and
  // both failures leave by the one branch below.
  Result<std::unique_ptr<VellumT>> db = e ? Result<std::unique_ptr<VellumT>>(e)
                                          : VellumT::Open(path, ServerOptions(std::move(udlKey)));
  if (!db) {
    DB.reset();
    Opened = false;
    defaultKey_ = false;
    return db.error();
  }
  DB = std::move(*db);
  Opened = true;
  return {};
}

}  // namespace vel::store
