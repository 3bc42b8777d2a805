#pragma once
// One server installation below a scratch folder: the main folder with a
// configuration file, the lock folder and the log root, and a TCP port that
// was free when the installation was made (so that tests run side by side).

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process/server_process.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "support/scratch.h"
#include "support/tcp_client.h"

namespace vel::testing {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Installation {
 public:
  Installation() {
    std::filesystem::create_directories(main);
    std::filesystem::create_directories(lockDir);
    // Appended: GCC 12 reports a false -Wrestrict for "{" + text.
    Config(std::string("{").append(PortField()).append("}"));
  }

  // The configuration file as given; a configuration that the server loads
  // should hold PortField(), or the server listens on the default port.
  void Config(const std::string& json) { server::testing::WriteFile(main + "config.db.json", json); }
  // "\"port\": <port>", for a configuration's JSON object.
  std::string PortField() const { return "\"port\": " + std::to_string(port); }

  Env Environment() const {
    return {{"VELMAR_DB_ROOT", main},
            {"TMPDIR", dir.path() + "lock"},
            {"VEX_ROOT", dir.path() + "logs"},
            {"VELMAR_UDL_KEY", server::testing::kTestUdlKey}};
  }

  std::unique_ptr<ServerProcess> Start(const Args& args = {}) { return Start(args, Environment()); }
  std::unique_ptr<ServerProcess> Start(const Args& args, const Env& env) {
    return std::make_unique<ServerProcess>(VELMAR_BIN, args, env, dir.path());
  }

  std::string LockFile() const { return lockDir + "v.qb.lock"; }

  // The legacy user file of two users, imported at the first start:
  // "admin" (salt adminSalt) holding every permission and "reader" holding
  // none.
  void TwoUsers(std::string_view adminSalt, std::string_view adminPassword, std::string_view readerPassword) const {
    server::testing::LegacyRec admin, reader;
    admin.id = 1;
    admin.login = "admin";
    admin.salt = std::string(adminSalt);
    admin.password = server::PasswordHash(adminPassword, admin.salt);
    for (size_t f = 570; f < 583; ++f) admin.flags.push_back(f);
    reader.id = 2;
    reader.login = "reader";
    reader.salt = "f87654321";
    reader.password = server::PasswordHash(readerPassword, reader.salt);
    server::testing::WriteFile(main + "db.udl", server::testing::LegacyFile(2, 3, "legacy key", {admin, reader}));
  }

  // Every day's log file of a log folder, joined.
  static std::string Logs(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("db.") && name.ends_with(".log")) all += ReadFile(e.path().string());
    }
    return all;
  }
  std::string Logs() const { return Logs(dir.path() + "logs/log/"); }

  ScratchDir dir;
  const std::string main = dir.path() + "main/";
  const std::string lockDir = dir.path() + "lock/";
  const uint16_t port = FreeTcpPort();
};

}  // namespace vel::testing
