#pragma once
// Test helpers of the server's tests: a scoped environment setting, a store
// in a scratch folder, and a writer of legacy user files.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/endian.h"
#include "common/file_util.h"
#include "server/legacy_users.h"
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

// One record of a legacy file, before sealing.
struct LegacyRec {
  uint64_t id = 0;
  std::string login, name, token, salt, password;
  bool disabled = false, deleted = false;
  std::vector<size_t> flags;  // offsets of the flag bytes to set (570...)
  std::string ip;
};

inline void PutText(std::vector<uint8_t>& p, size_t at, size_t width, const std::string& s) {
  std::memcpy(p.data() + at, s.data(), std::min(width, s.size()));
}

// The opened form of a record of version 1 or 2.
inline std::vector<uint8_t> LegacyPlain(const LegacyRec& r, uint64_t version) {
  std::vector<uint8_t> p(version == 1 ? kLegacyPlainSizeV1 : kLegacyPlainSizeV2, 0);
  StoreBE64(p.data(), r.id);
  PutText(p, 8, 255, r.login);
  PutText(p, 263, 255, r.name);
  PutText(p, 518, 9, r.token);
  PutText(p, 527, 9, r.salt);
  PutText(p, 536, 32, r.password);
  p[568] = r.disabled;
  p[569] = r.deleted;
  for (size_t f : r.flags) p[f] = 1;
  PutText(p, version == 1 ? 580 : 583, 15, r.ip);
  return p;
}

// A whole legacy file: header, then each record sealed under key.
inline std::string LegacyFile(uint64_t version, uint64_t lastId, const std::string& key,
                              const std::vector<LegacyRec>& recs) {
  std::vector<uint8_t> head(kLegacyHeaderSize, 0);
  StoreBE64(head.data(), version);
  StoreBE64(head.data() + 8, lastId);
  PutText(head, 16, kLegacyKeySize, key);
  std::string out(head.begin(), head.end());
  for (const LegacyRec& r : recs) {
    auto sealed = Encrypt(LegacyPlain(r, version == 1 ? 1 : 2), key);
    if (!sealed) std::abort();
    out.append(sealed->begin(), sealed->end());
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  if (WriteFileAtomic(path, data, 0644)) std::abort();
}

}  // namespace vel::server::testing
