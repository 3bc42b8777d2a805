// The base and session commands over a registry of the test's own.

#include <gtest/gtest.h>

#include "web/testing/commands_testing.h"

namespace vel::web {
namespace {

using testing::CommandsTest;

// The steps run in order on one base, each relying on the state the one before left. The first
// check is an ASSERT because nothing after it means anything without the base.
TEST_F(CommandsTest, ABaseIsMadeListedHeldAndRemoved) {
  const std::string made = Run("addBase", R"({"baseName":"b","db_size":"64mb","comment":"c"})");
  ASSERT_EQ(Code(made), 0) << made;
  EXPECT_NE(made.find(R"("comment":"c")"), std::string::npos) << made;
  EXPECT_NE(Run("getBaseList", "null").find(R"("name":"b")"), std::string::npos);
  // The whole reply is compared: `p` is {} because BaseNameOf calls MakeP before its checks, and a
  // successful connect puts nothing into it.
  EXPECT_EQ(Run("connectBase", R"({"baseName":"b"})"), R"({"cmd":"connectBase","id":"1","p":{},"code":0,"desc":""})");
  EXPECT_TRUE(session_.HoldsBase("b"));
  EXPECT_EQ(Users("b"), 1);
  // A second connect of a base the session holds changes no count.
  EXPECT_EQ(Code(Run("connectBase", R"({"baseName":"b"})")), errs::BaseAlreadyConnect.Code);
  EXPECT_EQ(Users("b"), 1);
  EXPECT_EQ(Code(Run("disconnectBase", R"({"baseName":"b"})")), 0);
  // The base is still registered, so the lookup in doDisconnect passes. The session's own entry is
  // gone, which gives BaseNotOpened rather than BaseNotFound, and the registry's Disconnect is not
  // reached a second time.
  EXPECT_EQ(Code(Run("disconnectBase", R"({"baseName":"b"})")), errs::BaseNotOpened.Code);
  EXPECT_EQ(Code(Run("removeBase", R"({"baseName":"b"})")), 0);
  EXPECT_FALSE(Base("b"));
}

// Replies are compared as whole text, so the shape of `p` counts too: {} where the handler calls
// MakeP before it fails, null where NamedBase is called with emptyP false, as for the transit
// values.
TEST_F(CommandsTest, EachCommandAnswersItsOwnErrorCodes) {
  // ReadTransitArgs looks up the base before the key, so without this base the baseGetTransitValue
  // case would answer 11002 instead of 11052.
  MakeBase("b");
  struct Case {
    const char* cmd;
    const char* p;
    const char* reply;
  } cases[] = {
      // The row's default: an error outside the table is -1 with its text.
      {"addBase", R"({"baseName":"x","db_size":"zz"})",
       R"({"cmd":"addBase","id":"1","p":{},"code":-1,"desc":"UnmarshalText: parsing \"zz\": invalid syntax"})"},
      // A removal's failure is -1 whatever its cause, the table's too.
      {"removeBase", R"({"baseName":"zz"})",
       R"({"cmd":"removeBase","id":"1","p":{},"code":-1,"desc":"#10001 base not found"})"},
      {"getBase", "5", R"({"cmd":"getBase","id":"1","p":{},"code":11001,"desc":"#11001 bad packet"})"},
      {"getBaseStat", R"({"baseName":"zz"})",
       R"({"cmd":"getBaseStat","id":"1","p":{},"code":11002,"desc":"#11002 incorrect base name"})"},
      {"baseGetTransitValue", R"({"baseName":"b"})",
       R"({"cmd":"baseGetTransitValue","id":"1","p":null,"code":11052,"desc":"#11052 incorrect base transit value key"})"},
      {"cancel", R"({"id":"x"})", R"({"cmd":"cancel","id":"1","p":null,"code":11057,"desc":"#11057 request id not found"})"},
      {"sendEvent", R"({"event":1})", R"({"cmd":"sendEvent","id":"1","p":null,"code":11001,"desc":"#11001 bad packet"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.cmd, c.p), c.reply) << c.cmd << " " << c.p;
}

TEST_F(CommandsTest, ASentEventGoesToTheHubChargedToTheSession) {
  (void)Events();
  EXPECT_EQ(Code(Run("sendEvent", R"({"type":77,"event":{"a":[1,"x"]}})")), 0);
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":77,"event":{"a":[1,"x"]}})"});
  // Only the event's own JSON is charged, here 13 bytes, without the "type" wrapper that the hub's
  // text carries.
  EXPECT_EQ(session_.charged, std::string(R"({"a":[1,"x"]})").size());
}

TEST_F(CommandsTest, PropertiesAreTheServicesConfigurationAndReachTheTcpListener) {
  const std::string before = Run("getPropsList", "null");
  // The path is pasted in unescaped, so the match needs a path without characters that JSON
  // escapes.
  EXPECT_NE(before.find(R"("db_path":")" + Cfg->DbPath() + "\""), std::string::npos) << before;
  EXPECT_EQ(Code(Run("updateProps", R"({"PropsInst":{"port":"x"}})")), errs::IncorrectPropIpPort.Code);
  // A refused update must leave the listener alone; the accepted one below reopens it exactly
  // once.
  EXPECT_EQ(listenerReopens_, 0);
  EXPECT_EQ(Code(Run("updateProps", R"({"PropsInst":{"port":17001}})")), 0);
  EXPECT_EQ(Cfg->Port(), 17001);
  EXPECT_EQ(listenerReopens_, 1);
  EXPECT_NE(Run("getServerInfo", "null").find(R"("TcpConnectionsCount":3)"), std::string::npos);
}

}  // namespace
}  // namespace vel::web
