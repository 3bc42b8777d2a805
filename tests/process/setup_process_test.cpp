// velmar-setup run as a real process into a fresh main folder, then the
// server started on that folder the way scripts/run.sh starts it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/server_process.h"
#include "server/process/start.h"
#include "server/users/server_testing.h"
#include "server/users/users.h"
#include "store/project.h"
#include "support/scratch.h"
#include "support/tcp_client.h"

namespace vel {
namespace {

using testing::ServerProcess;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text after "<label>" up to the line end on the first line holding it.
std::string Field(const std::string& out, std::string_view label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

struct Finished {
  int status;
  std::string out, err;
};

Finished RunSetup(const std::vector<std::string>& args, const std::string& cwd) {
  ServerProcess p(VELMAR_SETUP_BIN, args, {}, cwd);
  const int status = p.Wait();
  return {status, p.Out(), p.Err()};
}

TEST(SetupProcess, TheFirstStartImportsTheGeneratedAdministratorOnce) {
  testing::ScratchDir dir;
  const std::string main = dir.path() + "main/";
  std::filesystem::create_directories(dir.path() + "lock");

  Finished setup = RunSetup({main}, dir.path());
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  const std::string password = Field(setup.out, "    password: ");
  EXPECT_EQ(Field(setup.out, "    login:    "), "admin") << setup.out;
  ASSERT_EQ(password.size(), 20u) << setup.out;
  ASSERT_TRUE(std::filesystem::exists(main + "db.udl"));
  std::string config = ReadFile(main + "config.db.json");
  EXPECT_NE(config.find("\"enable\": true"), std::string::npos) << config;
  // Free ports in place of the default ones, so that tests run side by side.
  nlohmann::json j = nlohmann::json::parse(config);
  j["port"] = testing::FreeTcpPort();
  j["web_client_api"]["port"] = testing::FreeTcpPort();
  config = j.dump(2);
  server::testing::WriteFile(main + "config.db.json", config);

  Finished size = RunSetup({"-size", main}, dir.path());
  ASSERT_EQ(size.status, 0) << size.err;
  ASSERT_TRUE(size.out.ends_with("b\n")) << size.out;
  size.out.pop_back();

  // As scripts/run.sh starts it (but for the ports): logs below the main
  // folder, the built-in sealing key, the size limit for this disk.
  const std::map<std::string, std::string> env{
      {"VELMAR_DB_ROOT", main}, {"VEX_ROOT", main}, {"TMPDIR", dir.path() + "lock"}};
  {
    ServerProcess server(VELMAR_BIN, {"-size", size.out}, env, dir.path());
    ASSERT_TRUE(server.WaitForOutput(server::StartLine())) << server.Out() << server.Err();
    server.Send(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Out() << server.Err();
    const std::string out = server.Out();
    EXPECT_EQ(out.find("ERROR: "), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(main + "db.udl"));
  for (const auto& e : std::filesystem::directory_iterator(main + "log/"))
    EXPECT_EQ(ReadFile(e.path().string()).find(password), std::string::npos);

  store::ProjectT prj;
  ASSERT_FALSE(prj.OpenWithKey(main + "cfg/main.cfg", std::string(store::kDefaultUdlKey)));
  server::LoginsT users;
  ASSERT_FALSE(users.Load(*prj.DB, main));
  EXPECT_EQ(users.GetLogins().size(), 1u);
  auto admin = users.Get("admin");
  ASSERT_TRUE(admin) << admin.error().Text();
  const server::PermissionT& p = (*admin)->Permission;
  EXPECT_TRUE(p.UrlGet && p.UrlSet && p.CreateUser && p.DeleteUser && p.CreateSeries &&
              p.DeleteSeries && p.CreateBase && p.DeleteBase && p.CreateTask && p.DeleteTask &&
              p.CreateBackup && p.ControlBackup && p.DeleteBackup);
  EXPECT_FALSE((*admin)->Disabled);
  // The printed password is the one that logs in.
  const std::string key = server::NewChallengeKey();
  const std::string answer =
      server::LoginAnswer(server::PasswordHash(password, (*admin)->Salt), key);
  EXPECT_TRUE(users.ValidateLogin("admin", answer, key, "127.0.0.1:5000"));

  // A second run finds the stored user and makes no new administrator.
  Finished again = RunSetup({main}, dir.path());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("password"), std::string::npos) << again.out;
  EXPECT_FALSE(std::filesystem::exists(main + "db.udl"));
  EXPECT_EQ(ReadFile(main + "config.db.json"), config);
}

TEST(SetupProcess, ChecksTheFolderAgainstThePathRule) {
  testing::ScratchDir dir;
  EXPECT_EQ(RunSetup({"-check", dir.path() + "main"}, dir.path()).status, 0);
  EXPECT_EQ(RunSetup({"-check", "/tmp/velmar/run"}, dir.path()).status, 1);
  Finished refused = RunSetup({"/tmp/velmar-never/run"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velmar-setup: invalid main folder '/tmp/velmar-never/run/'\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmar-never"));
  EXPECT_EQ(RunSetup({}, dir.path()).status, 2);
}

TEST(SetupProcess, PrintsItsUsageOnHelp) {
  testing::ScratchDir dir;
  for (const char* h : {"-h", "--help"}) {
    Finished f = RunSetup({h}, dir.path());
    EXPECT_EQ(f.status, 0) << h;
    EXPECT_TRUE(f.out.starts_with("usage: velmar-setup ")) << f.out;
    EXPECT_EQ(f.err, "");
  }
}

}  // namespace
}  // namespace vel
