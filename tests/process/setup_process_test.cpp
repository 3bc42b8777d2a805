// velmar-setup run as a real process into a fresh main folder, then the
// server started on that folder the way scripts/run.sh starts it, and the
// README's first-row examples run against it as a new user runs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "process/server_process.h"
#include "server/process/start.h"
#include "server/testing/server_testing.h"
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

// A main folder that velmar-setup laid out, its ports then moved to free
// ones so that tests run side by side, and the default base size it gives.
struct SetUpMain {
  testing::ScratchDir dir;
  const std::string main = dir.path() + "main/";
  Finished setup, size;
  std::string password;
  std::string written;  // config.db.json as velmar-setup wrote it
  std::string config;   // with the free ports
  uint16_t tcpPort = testing::FreeTcpPort(), webPort = testing::FreeTcpPort();

  SetUpMain() {
    std::filesystem::create_directories(dir.path() + "lock");
    setup = RunSetup({main}, dir.path());
    password = Field(setup.out, "    password: ");
    written = ReadFile(main + "config.db.json");
    nlohmann::json j = nlohmann::json::parse(written, nullptr, false);
    if (j.is_discarded()) return;
    j["port"] = tcpPort;
    j["web_client_api"]["port"] = webPort;
    config = j.dump(2);
    server::testing::WriteFile(main + "config.db.json", config);
    size = RunSetup({"-size", main}, dir.path());
  }
  // The size limit as scripts/run.sh hands it to the server.
  std::string Size() const { return size.out.substr(0, size.out.size() - 1); }
  // As scripts/run.sh starts it (but for the ports): logs below the main
  // folder, the built-in sealing key, the size limit for this disk.
  std::map<std::string, std::string> Env() const {
    return {{"VELMAR_DB_ROOT", main}, {"VEX_ROOT", main}, {"TMPDIR", dir.path() + "lock"}};
  }
};

TEST(SetupProcess, TheFirstStartImportsTheGeneratedAdministratorOnce) {
  SetUpMain m;
  const std::string& main = m.main;
  const testing::ScratchDir& dir = m.dir;
  ASSERT_EQ(m.setup.status, 0) << m.setup.out << m.setup.err;
  const std::string& password = m.password;
  EXPECT_EQ(Field(m.setup.out, "    login:    "), "admin") << m.setup.out;
  ASSERT_EQ(password.size(), 20u) << m.setup.out;
  ASSERT_TRUE(std::filesystem::exists(main + "db.udl"));
  EXPECT_NE(m.written.find("\"enable\": true"), std::string::npos) << m.written;
  const std::string& config = m.config;
  ASSERT_FALSE(config.empty()) << m.written;

  ASSERT_EQ(m.size.status, 0) << m.size.err;
  ASSERT_TRUE(m.size.out.ends_with("b\n")) << m.size.out;
  const std::map<std::string, std::string> env = m.Env();
  {
    ServerProcess server(VELMAR_BIN, {"-size", m.Size()}, env, dir.path());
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

// The blocks of the README that the line "<!-- tested -->" marks: each a
// fenced "sh" block, run by bash as it stands.
std::vector<std::string> TestedReadmeBlocks() {
  std::istringstream in(ReadFile(VELMAR_README));
  std::vector<std::string> blocks;
  bool marked = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- tested -->") {
      marked = true;
      continue;
    }
    if (!marked) continue;
    marked = false;
    EXPECT_EQ(line, "```sh");
    std::string block;
    while (std::getline(in, line) && line != "```") block += line + "\n";
    blocks.push_back(block);
  }
  return blocks;
}

TEST(SetupProcess, TheReadmesFirstRowExamplesStoreARowAndReadItBack) {
  SetUpMain m;
  ASSERT_EQ(m.setup.status, 0) << m.setup.out << m.setup.err;
  ASSERT_FALSE(m.password.empty()) << m.setup.out;
  ASSERT_EQ(m.size.status, 0) << m.size.err;
  ServerProcess server(VELMAR_BIN, {"-size", m.Size()}, m.Env(), m.dir.path());
  ASSERT_TRUE(server.WaitForOutput(server::StartLine())) << server.Out() << server.Err();

  const std::vector<std::string> blocks = TestedReadmeBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  const char* home = std::getenv("HOME");
  const std::map<std::string, std::string> env{{"VELMAR_PASSWORD", m.password},
                                               {"VELMAR_TCP_PORT", std::to_string(m.tcpPort)},
                                               {"VELMAR_WEB_PORT", std::to_string(m.webPort)},
                                               {"HOME", home ? home : ""}};
  const char* expected[] = {"tcp: True 21.5\n", "web: True 21.5\n"};
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A hung example fails the test instead of holding it up.
    ServerProcess run("/usr/bin/timeout", {"120", "/bin/bash", "-c", blocks[i]}, env, m.dir.path());
    EXPECT_EQ(run.Wait(), 0) << blocks[i] << run.Out() << run.Err();
    const std::string out = run.Out();
    EXPECT_NE(out.find(expected[i]), std::string::npos) << out << run.Err();
    if (i == 1) {
      EXPECT_NE(out.find(R"("Value":21.5,"Q": 192}])"), std::string::npos) << out;
    }
  }
  server.Send(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Out();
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
