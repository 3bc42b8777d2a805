#pragma once
// Test helpers of the server's tests: a scoped environment setting, a store
// in a scratch folder, and legacy user files built field by field.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/endian.h"
#include "common/file_util.h"
#include "server/users/legacy_users.h"
#include "server/users/legacy_users_writer.h"
#include "store/project.h"

namespace vel::server::testing {

// Sets (or with nullptr clears) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { had_ ? ::setenv(name_.c_str(), old_.c_str(), 1) : ::unsetenv(name_.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

inline constexpr const char* kTestUdlKey = "0123456789abcdef0123456789abcdef";

// A store below a main folder, as the start opens it.
inline void OpenStore(store::ProjectT& prj, const std::string& mainPath) {
  Error e = prj.OpenWithKey(mainPath + "cfg/main.cfg", kTestUdlKey);
  if (e) std::abort();
}

// One record of a legacy file, before sealing. Flags are given by the
// offset of their byte, so tests check the file's layout independently of
// the writer's own mapping.
struct LegacyRec {
  uint64_t id = 0;
  std::string login, name, token, salt, password;
  bool disabled = false, deleted = false;
  std::vector<size_t> flags;  // offsets of the flag bytes to set (570...)
  std::string ip;
};

// The opened form of a record of version 1 or 2.
// A text longer than its field would be cut by the writer, and the fixture
// would hold a user other than the test means (a long token that never
// logs in): such a fixture stops the test program.
inline std::vector<uint8_t> LegacyPlain(const LegacyRec& r, uint64_t version) {
  const std::pair<const std::string*, size_t> widths[] = {
      {&r.login, 255}, {&r.name, 255}, {&r.token, 9}, {&r.salt, 9}, {&r.password, 32}, {&r.ip, 15}};
  for (const auto& [text, width] : widths)
    if (text->size() > width) {
      std::fprintf(stderr, "legacy fixture: \"%s\" is longer than its field of %zu bytes\n", text->c_str(), width);
      std::abort();
    }
  UserT u;
  u.ID = r.id;
  u.Login = r.login;
  u.Name = r.name;
  u.Token = r.token;
  u.Salt = r.salt;
  u.Password = r.password;
  u.Disabled = r.disabled;
  u.Permission.Ip = r.ip;
  std::vector<uint8_t> p = LegacyPlainRecord(u, r.deleted, version);
  for (size_t f : r.flags) p.at(f) = 1;
  return p;
}

// A whole legacy file: header, then each record sealed under key.
inline std::string LegacyFile(uint64_t version, uint64_t lastId, const std::string& key,
                              const std::vector<LegacyRec>& recs) {
  std::vector<std::vector<uint8_t>> plains;
  for (const LegacyRec& r : recs) plains.push_back(LegacyPlain(r, version == 1 ? 1 : 2));
  Result<std::string> file = SealLegacyUserFile(version, lastId, key, plains);
  if (!file) std::abort();
  return *file;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  if (WriteFileAtomic(path, data, 0644)) std::abort();
}

}  // namespace vel::server::testing
