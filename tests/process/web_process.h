#pragma once
// The fixture of the real-process web tests: a server with the web
// interface on a free port, two users ("admin" holding every permission,
// "reader" none), and WebSocket sessions logged in as either.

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
  void SetUp() override {
    WriteTestUsers(inst);
    inst.Config("{" + inst.PortField() + R"(, "db_path": ")" + inst.dir.path() +
                R"(bases", "web_client_api": {"enable": true, "port": )" + std::to_string(web) + "}}");
    server = inst.Start();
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

  std::string Key(std::string_view login = "admin") {
    Result<std::string> k = WebLogin(web, login, login == "admin" ? kAdminPassword : kReaderPassword);
    EXPECT_TRUE(k.ok()) << (k ? "" : k.error().Text());
    return k ? *k : std::string();
  }

  std::unique_ptr<WsClient> Session(std::string_view login = "admin") {
    auto c = std::make_unique<WsClient>();
    if (Error e = c->Connect(web, Key(login))) ADD_FAILURE() << e.Text();
    return c;
  }

  Installation inst;
  const uint16_t web = FreeTcpPort();
  std::unique_ptr<ServerProcess> server;
};

}  // namespace vel::testing
