#pragma once
// The fixture of the real-process web tests: a server with the web
// interface on a free port beside its TCP port, the two test users
// ("admin" holding every permission, "reader" none), and sessions opened
// through the whole login exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "process/installation.h"
#include "process/tcp_requests.h"
#include "support/web_client.h"

namespace vel::testing {

class WebProcessTest : public ::testing::Test {
 protected:
  // What the main folder needs beyond the users before the server starts.
  virtual void Prepare() {}
  // The server's environment.
  virtual Env Environment() const { return inst.Environment(); }

  void SetUp() override {
    WriteTestUsers(inst);
    Prepare();
    inst.Config("{" + inst.PortField() + R"(, "db_path": ")" + inst.dir.path() +
                R"(bases", "web_client_api": {"enable": true, "port": )" + std::to_string(web) + "}}");
    server = inst.Start({}, Environment());
    WaitForListeners();
  }

  void WaitForListeners() {
    const auto until = std::chrono::steady_clock::now() + kProcessPatience;
    while (!HttpGet(web, "/info")) {
      if (std::chrono::steady_clock::now() > until)
        FAIL() << "no web listener on " << web << "\n" << server->Out() << server->Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    server->Send(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << server->Out() << server->Err();
    EXPECT_EQ(server->Err(), "");  // sanitizer reports land here
  }

  // A login session key of one of the test users.
  std::string Key(std::string_view login = "admin") {
    return KeyFor(login, login == "admin" ? kAdminPassword : kReaderPassword);
  }
  std::string KeyFor(std::string_view login, std::string_view password) {
    Result<std::string> k = WebLogin(web, login, password);
    EXPECT_TRUE(k.ok()) << (k ? "" : k.error().Text());
    return k ? *k : std::string();
  }
  std::unique_ptr<WsClient> Session(std::string_view login = "admin") { return SessionWith(Key(login)); }
  std::unique_ptr<WsClient> SessionWith(const std::string& key) {
    auto c = std::make_unique<WsClient>();
    if (Error e = c->Connect(web, key)) ADD_FAILURE() << e.Text();
    return c;
  }

  Installation inst;
  const uint16_t web = FreeTcpPort();
  std::unique_ptr<ServerProcess> server;
};

// A web test whose server holds a write to a client that stopped reading
// far beyond the clients' patience (the web's test setting; 10 s when
// unset), so that what it shows never hangs on how fast the machine is.
template <class Fixture>
class HeldWrites : public Fixture {
 protected:
  Env Environment() const override {
    Env env = this->inst.Environment();
    env["VELMAR_WEB_WRITE_TIMEOUT_MS"] = "3600000";
    return env;
  }
};

}  // namespace vel::testing
