// GCC 12 at -O2 reports false -Wrestrict overlaps in std::string's inlined
// copy for the "text" + string joins of this file.
#pragma GCC diagnostic ignored "-Wrestrict"
// The web API's administration commands through their handlers, as the
// dispatcher runs them: "getUserList" over 10 000 users (target: under
// 50 ms), and "addTagRefs" of 1 000 references in one command into a group
// holding 1 000 (target: O(n + m) store reads; the counters report what
// one command asks of the store); and the login's answer step with 1 024
// first steps of the same login and address pending, wrong against right
// (target: a wrong answer costs no more than a right one).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_bases.h"
#include "bench_support.h"
#include "common/config.h"
#include "common/convert.h"
#include "common/event_hub.h"
#include "common/file_util.h"
#include "common/json_reader.h"
#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"
#include "server/groups/tag_groups.h"
#include "server/jobs/schedules.h"
#include "server/jobs/tasks.h"
#include "server/process/connects.h"
#include "server/process/services.h"
#include "server/users/users.h"
#include "store/project.h"
#include "web/commands/command_table.h"
#include "web/http/login.h"
#include "web/ws/session.h"

namespace {

using namespace vel;

constexpr int kUsers = 10'000;
constexpr int kRefs = 1'000;

vel::bench::ScratchFolder& Folder() {
  static vel::bench::ScratchFolder f("web-admin-bench");
  return f;
}

// The process-wide objects the handlers use, over a scratch main folder:
// the store, the user registry and the registry of bases with one base of
// 2 000 series. Never destroyed (engines stay open).
struct World {
  EventSystemT hub{[] {
    EventHubOptions o;
    o.manual = true;  // events pile up unread: nothing delivers them
    o.earlyCount = size_t{1} << 40;
    return o;
  }()};
  server::UserT admin;

  World() {
    const std::string root = Folder().root;
    MainPath = root;
    if (WriteFileAtomic(root + "config.db.json", R"({"db_path": ")" + root + R"(db"})", 0644)) std::abort();
    if (!NewOptions(root + "config.db.json").ok()) std::abort();
    if (store::Prj.OpenWithKey(root + "cfg/main.cfg", std::string(32, 'k'))) std::abort();
    if (server::Users.Load(*store::Prj.DB, root)) std::abort();
    engine::Bases.SetEnv(engine::EngineEnv{
        .settings = [] { return static_cast<const CfgT*>(Cfg); }, .mainPath = MainPath, .store = &store::Prj});
    if (engine::Bases.Init()) std::abort();
    admin.Login = "admin";
    admin.Permission.CreateUser = true;
  }

  void Users() {
    for (int i = server::Users.GetLogins().size(); i < kUsers; ++i) {
      server::UserT u;
      u.Login = "user" + std::to_string(i);
      u.Name = "User " + std::to_string(i);
      u.Salt = server::LoginsT::NewSalt();
      u.Password = server::PasswordHash("pw", u.Salt);
      u.Token = "token" + std::to_string(i);
      u.Permission.CreateSeries = true;
      u.Permission.Ip = "*";
      if (!server::Users.Create(std::move(u)).ok()) std::abort();
    }
  }

  void Base() { (void)bench::MakeBenchBase(engine::Bases, "tags", 2 * kRefs); }

  // Runs one command as the dispatcher does, by the administrator.
  Error Run(const std::string& cmd, std::string_view params, web::ReplyT& reply) {
    web::InPacketT req;
    req.Command = cmd;
    req.Id = "1";
    Result<Value> p = ParseJson(params);
    if (!p) std::abort();
    req.Param = std::move(*p);
    reply = web::ReplyT(cmd, "1");
    web::SessionT session("admin", "127.0.0.1:1");
    const server::ServicesT svc{engine::Bases, server::Users, server::Tasks, server::Schedules, server::TagGroups(),
                                 server::Connects, *Cfg, hub, {}};
    web::CommandCtx ctx{req, reply, session, admin, svc, engine::NewCancelFlag()};
    const web::CommandT* c = web::Commands().Find(cmd);
    const web::Outcome out = c->fn(ctx);
    reply.FillError(out.error(), out.Code(c->defCode));
    return out.error();
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_WebUserList(benchmark::State& state) {
  TheWorld().Users();
  size_t bytes = 0;
  for (auto _ : state) {
    web::ReplyT reply;
    if (TheWorld().Run("getUserList", "null", reply)) std::abort();
    Result<std::string> text = reply.Encode();
    if (!text) std::abort();
    bytes = text->size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_WebUserList)->Unit(benchmark::kMillisecond);

// The salt and key of a first step's reply body.
std::pair<std::string, std::string> SaltAndKey(const std::string& body) {
  auto field = [&](std::string_view name) {
    const size_t at = body.find("\"" + std::string(name) + "\":\"");
    if (at == std::string::npos) std::abort();
    const size_t from = at + name.size() + 4;
    return body.substr(from, body.find('"', from) - from);
  };
  return {field("salt"), field("key")};
}

void BM_WebLoginAnswer(benchmark::State& state) {
  TheWorld().Users();
  const bool right = state.range(0) == 1;
  web::SessionsKeyT sessionKeys;
  server::ChallengeKeysT challenges;
  web::LoginT login(server::Users, sessionKeys, challenges);
  const std::string remote = "10.0.0.9:5000";
  web::LoginQueryT first;
  first.login = "user1";
  auto firstStep = [&] { return SaltAndKey(login.Authorize(first, remote).body); };
  std::string salt;
  for (int i = 0; i < 1024; ++i) salt = firstStep().first;
  const std::string hash = server::PasswordHash("pw", salt);
  web::LoginQueryT answer;
  answer.login = "user1";
  answer.pass = std::string(32, '0');
  for (auto _ : state) {
    if (right) {
      state.PauseTiming();
      answer.pass = server::LoginAnswer(hash, firstStep().second);
      state.ResumeTiming();
    }
    const web::LoginReplyT r = login.Authorize(answer, remote);
    if (r.sessionUid.empty() == right) std::abort();
  }
}
BENCHMARK(BM_WebLoginAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::string RefList(int from, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",{\"seriesId\":\"" : "{\"seriesId\":\"") + std::to_string(from + i) + "\"}";
  return s + "]";
}

void BM_WebAddTagRefs(benchmark::State& state) {
  static bool made = [] {
    TheWorld().Base();
    return true;
  }();
  (void)made;
  store::VellumT& db = *store::Prj.DB;
  store::VellumT::IoCountsT before, after;
  for (auto _ : state) {
    state.PauseTiming();
    web::ReplyT reply;
    if (TheWorld().Run("addTagGroup", R"({"baseName":"tags","GroupInst":{"name":"bench"}})", reply)) std::abort();
    Result<Value> made = ParseJson(*reply.Encode());
    const std::string gid = *made->IfMap()->at("p").IfMap()->at("GroupInst").IfMap()->at("id").If<std::string>();
    const std::string key = R"({"baseName":"tags","groupId":")" + gid + R"(","refInst":)";
    if (TheWorld().Run("addTagRefs", key + RefList(1, kRefs) + "}", reply)) std::abort();
    const std::string second = key + RefList(kRefs + 1, kRefs) + "}";
    before = db.IoCounts();
    state.ResumeTiming();
    if (TheWorld().Run("addTagRefs", second, reply)) std::abort();
    state.PauseTiming();
    after = db.IoCounts();
    state.ResumeTiming();
  }
  // Of the last command: what it asked of the store.
  state.counters["doc_gets"] = static_cast<double>(after.docGets - before.docGets);
  state.counters["file_reads"] = static_cast<double>(after.fileReads - before.fileReads);
  state.counters["listings"] = static_cast<double>(after.listings - before.listings);
  state.counters["file_writes"] = static_cast<double>(after.writes - before.writes);
  state.SetItemsProcessed(state.iterations() * kRefs);
}
BENCHMARK(BM_WebAddTagRefs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
