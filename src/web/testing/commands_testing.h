#pragma once
// Test fixture of the web command handlers: the engine's registry fixture
// (the real engine over a store in a scratch folder, the manual hub whose
// events are kept as JSON texts) with registries of users, tasks,
// schedules and tag groups of its own, all handed to the commands in one
// services object, and a handler call as the dispatcher makes it (the
// reply with the command's error written in) for a session of its own.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "engine/testing/bases_testing.h"
#include "server/groups/tag_groups.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/process/connects.h"
#include "server/process/services.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "store/project.h"
#include "support/scratch.h"
#include "web/commands/command_table.h"

namespace vel::web::testing {

// A session that only holds bases.
class TestSession final : public CommandSessionT {
 public:
  const std::string& Remote() const override { return remote_; }
  int64_t EventKey() const override { return 7; }
  const engine::CancelFlag& Ctx() const override { return ctx_; }
  Error CancelJob(std::string_view) override { return errs::RequestNotFound; }
  void ChargeEvent(size_t bytes) override { charged += bytes; }
  bool AddBase(const std::string& name) override {
    std::lock_guard lk(mu_);
    bases_.insert(name);
    return true;
  }
  bool RemoveBase(std::string_view name) override {
    std::lock_guard lk(mu_);
    auto it = bases_.find(name);
    if (it == bases_.end()) return false;
    bases_.erase(it);
    return true;
  }
  bool HoldsBase(std::string_view name) const override {
    std::lock_guard lk(mu_);
    return bases_.contains(name);
  }
  std::mutex& BaseConnectLock() override { return connectMu_; }

  size_t charged = 0;

 private:
  const std::string remote_ = "127.0.0.1:1";
  const engine::CancelFlag ctx_ = engine::NewCancelFlag();
  mutable std::mutex mu_;
  std::mutex connectMu_;
  std::set<std::string, std::less<>> bases_;
};

class CommandsTest : public engine::testing::BasesTestBase {
 protected:
  void SetUp() override {
    KeepEvents();
    BasesTestBase::SetUp();
    if (HasFatalFailure()) return;
    server::testing::OpenStore(userStore_, userDir_.path());
    ASSERT_FALSE(users_.Load(*userStore_.DB, userDir_.path()));
    tasks_ = std::make_unique<server::TasksT>();
    server::SchedulesOptions so;
    so.tasks = tasks_.get();
    so.hub = &hub_;
    schedules_ = std::make_unique<server::SchedulesT>(so);
    groups_ = std::make_unique<server::TagGroupsT>(*reg_, [] { return store::Prj.DB.get(); });
    server::TcpLinkT link{[this] {
                            ++listenerReopens_;
                            return Error();
                          },
                          [] { return int64_t{3}; }};
    svc_.emplace(server::ServicesT{*reg_, users_, *tasks_, *schedules_, *groups_, connects_, *Cfg, hub_, link});
    admin_.Login = "admin";
    for (bool server::PermissionT::*f :
         {&server::PermissionT::CreateUser, &server::PermissionT::DeleteUser, &server::PermissionT::CreateSeries,
          &server::PermissionT::DeleteSeries, &server::PermissionT::CreateBase, &server::PermissionT::DeleteBase,
          &server::PermissionT::CreateBackup, &server::PermissionT::ControlBackup, &server::PermissionT::DeleteBackup})
      admin_.Permission.*f = true;
    reader_.Login = "reader";
  }
  void TearDown() override {
    svc_.reset();
    groups_.reset();
    schedules_.reset();
    tasks_.reset();
    BasesTestBase::TearDown();
  }

  // The reply of one command with parameters p (JSON) for user, as the
  // dispatcher writes it; the permission is the dispatcher's, not tested
  // here.
  std::string Run(std::string_view cmd, std::string_view p, const server::UserT* user = nullptr) {
    const CommandT* c = Commands().Find(cmd);
    if (!c) {
      ADD_FAILURE() << "no command " << cmd;
      return {};
    }
    InPacketT req;
    req.Command = std::string(cmd);
    req.Id = "1";
    Result<Value> v = ParseJson(p);
    if (!v) {
      ADD_FAILURE() << p;
      return {};
    }
    req.Param = std::move(*v);
    ReplyT reply(req.Command, req.Id);
    CommandCtx ctx{req, reply, session_, user ? *user : admin_, *svc_, engine::NewCancelFlag()};
    const Outcome out = c->fn(ctx);
    reply.FillError(out.error(), out.Code(c->defCode));
    Result<std::string> text = reply.Encode();
    EXPECT_TRUE(text.ok());
    return text ? *text : std::string();
  }
  // The reply's "code".
  static int64_t Code(const std::string& reply) {
    const size_t at = reply.rfind("\"code\":");
    return at == std::string::npos ? 0 : std::stoll(reply.substr(at + 7));
  }

  TestSession session_;
  server::UserT admin_, reader_;
  int listenerReopens_ = 0;

 private:
  vel::testing::ScratchDir userDir_;
  store::ProjectT userStore_;
  server::LoginsT users_;
  std::unique_ptr<server::TasksT> tasks_;
  std::unique_ptr<server::SchedulesT> schedules_;
  std::unique_ptr<server::TagGroupsT> groups_;
  server::Con connects_;
  std::optional<server::ServicesT> svc_;
};

}  // namespace vel::web::testing
