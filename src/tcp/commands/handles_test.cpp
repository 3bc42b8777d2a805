/*
 * Drives the open and close commands and the data commands' handle lookup over connection pairs,
 * and checks the reply as well as the state left behind. The first fixture registers bases in the
 * process-wide registry and opens them through its own pool, so a test can compare the reply, the
 * connection's tables (Dbs by handle, dbName by base) and the pool's count after each step. The
 * second binds engines to handles directly and asks only how a handle is resolved. Replies are
 * compared as exact texts, so a changed code or wording fails here.
 */
#include "tcp/commands/handles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"
#include "engine/testing/bases_testing.h"
#include "store/project.h"
#include "support/scratch.h"
#include "support/stdout_capture.h"
#include "tcp/commands/handlers.h"
#include "tcp/conn/pool.h"
#include "tcp/testing/data_testing.h"

namespace vel::tcp {
namespace {

using namespace vel::tcp::data_testing;

// "mem_fs" bases in the process-wide registry, over a store and
// configuration of a scratch main folder, opened through a pool of the
// fixture's own; removed again at the end.
class TcpHandles : public engine::testing::MainFolderTest {
 protected:
  TcpHandles() : MainFolderTest("tcp-handles") {}
  void SetUp() override {
    MainFolderTest::SetUp();
    // The process-wide registry, as the start hands it its surroundings.
    engine::Bases.SetEnv(engine::testing::ScopedMainFolder::Env());
  }
  void TearDown() override {
    // The pool goes first, as a test that stopped early may still hold references in it to the
    // bases the loop removes. Remove's error is dropped so that one failure does not keep the
    // remaining bases from being tried.
    pool_.Reset();
    for (const std::string& n : made_) (void)engine::Bases.Remove(n);
    MainFolderTest::TearDown();
  }
  // The name is noted only after Add succeeded, so TearDown removes just what was registered. A
  // failed assertion leaves this helper, not the test that called it.
  void MakeBase(const std::string& name) {
    engine::BasePropsT p;
    p.Name = name;
    p.Path = dir_.path() + name;
    p.FsType = "mem_fs";
    p.DbSize = "16mb";
    ASSERT_FALSE(engine::Bases.Add(p));
    made_.push_back(name);
  }
  // Null when the registry does not know the name.
  engine::BasePtr Base(const std::string& name) {
    Result<engine::BasePtr> b = engine::Bases.Get(name);
    return b.ok() ? *b : nullptr;
  }
  // The connection must point at the fixture's pool before the handler runs, so it is set on each
  // call. Returns the raw reply: the acknowledgement or an error.
  Bytes Open(ConnPair& p, int64_t h, const std::string& name) {
    p.conn->deps.pool = &pool_;
    return Exchange(p, fBaseOpen, Req().Int(h).Text(name).b).out;
  }
  Bytes Close(ConnPair& p, int64_t h) {
    p.conn->deps.pool = &pool_;
    return Exchange(p, fBaseClose, Req().Int(h).b).out;
  }
  // -1 stands for a base the pool has no entry for, which the tests tell apart from a count.
  int64_t PoolCount(const std::string& name) {
    Result<int64_t> k = pool_.GetIndex(name);
    return k.ok() ? pool_.Count(*k) : -1;
  }

  DBs pool_{engine::Bases};
  std::vector<std::string> made_;
};

TEST_F(TcpHandles, OnePoolReferencePerBaseAndConnection) {
  MakeBase("h1");
  ConnPair a, b("127.0.0.1:40001");
  ASSERT_EQ(Open(a, 1, "h1"), kAck);
  ASSERT_EQ(Open(a, 2, "h1"), kAck);
  // Handles 1 and 2 of one connection share a single pool reference: the pool counts 1 while
  // dbName counts 2. Only the second connection raises the pool's count to 2.
  EXPECT_EQ(PoolCount("h1"), 1);
  ASSERT_EQ(Open(b, 1, "h1"), kAck);
  EXPECT_EQ(PoolCount("h1"), 2);
  EXPECT_EQ(a.conn->Buf().dbName.at("h1"), 2);
  EXPECT_EQ(a.conn->Buf().Dbs.at(1).Db, a.conn->Buf().Dbs.at(2).Db);

  // The handle reaches the engine: a data command gets past the lookup.
  EXPECT_EQ(ErrorText(Exchange(a, fDataGetBoundary, Req().Int(2).Int(77).b).out), "#16020 series empty data");

  EXPECT_EQ(Close(a, 1), kAck);
  // Handle 2 still uses the connection's reference, so the count stays at 2; closing that handle
  // too brings it to 1, held by the other connection, and the engine stays open.
  EXPECT_EQ(PoolCount("h1"), 2);
  EXPECT_EQ(Close(a, 2), kAck);
  EXPECT_EQ(PoolCount("h1"), 1);
  EXPECT_TRUE(Base("h1")->IsOpen());
  EXPECT_EQ(ErrorText(Exchange(a, fDataGetBoundary, Req().Int(2).Int(77).b).out), "#10008 base id not found");
  EXPECT_EQ(Close(b, 1), kAck);
  // With the last reference the pool's entry goes altogether, hence -1 and not 0, and the engine
  // closes.
  EXPECT_EQ(PoolCount("h1"), -1);
  EXPECT_FALSE(Base("h1")->IsOpen());
  EXPECT_TRUE(a.conn->Buf().dbName.empty());

  // Opened again after the last close, the base gets a new reference.
  ASSERT_EQ(Open(a, 1, "h1"), kAck);
  EXPECT_EQ(PoolCount("h1"), 1);
  EXPECT_EQ(Close(a, 1), kAck);
}

TEST_F(TcpHandles, AnAcknowledgementThatCannotBeWrittenIsLogged) {
  MakeBase("w");
  struct Case {
    const char* name;
    Handler handler;
    Bytes payload;
  } cases[] = {
      {"open", fBaseOpen, Req().Int(1).Text("w").b},
      {"close", fBaseClose, Req().Int(1).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client gone before the ack: the request is still there to be read.
    ConnPair gone;
    gone.conn->deps.pool = &pool_;
    // A close needs a handle to release, so it is opened while the client can still receive the
    // reply.
    if (c.handler == fBaseClose) {
      ASSERT_EQ(Open(gone, 1, "w"), Bytes{0});
    }
    gone.SendPacket(c.payload);
    gone.CloseClient();
    // Capturing starts after the setup, so the text searched holds the tested handler's output and
    // not the open's.
    vel::testing::StdoutCapture cap(dir_.path() + "out");
    const Error e = c.handler(*gone.conn);
    const std::string out = cap.Stop();
    EXPECT_TRUE(e) << out;
    EXPECT_NE(out.find("error write response " + e.Text()), std::string::npos) << out;
    // The open stays made: its reference is the handle's until released.
    if (c.handler == fBaseOpen) {
      // Given back by hand through the handle's pool key, as this case sends no close command.
      EXPECT_FALSE(pool_.Disconnect(gone.conn->Buf().Dbs.at(1).key));
    }
  }
}

TEST_F(TcpHandles, RefusalsLeaveTheTablesAsTheyWere) {
  MakeBase("h2");
  ConnPair a;
  // Handle 5 is the one valid entry; the sizes and the count checked at the end must still be
  // those this open left.
  ASSERT_EQ(Open(a, 5, "h2"), kAck);
  EXPECT_EQ(ErrorText(Open(a, 5, "h2")), "#10017 base id is already used");
  // An empty payload lacks the handle, and the next one has a handle but no name: each missing
  // field has its own error.
  EXPECT_EQ(ErrorText(Exchange(a, fBaseOpen, {}).out), "#10011 incorrect base id");
  EXPECT_EQ(ErrorText(Exchange(a, fBaseOpen, Req().Int(6).b).out), "#10010 incorrect base name");
  EXPECT_EQ(ErrorText(Open(a, 6, "nobase")), "#11002 incorrect base name");
  EXPECT_EQ(PoolCount("nobase"), -1);
  EXPECT_EQ(ErrorText(Close(a, 6)), "#10011 incorrect base id");
  EXPECT_EQ(ErrorText(Exchange(a, fBaseClose, {}).out), "#10011 incorrect base id");
  EXPECT_EQ(a.conn->Buf().Dbs.size(), 1u);
  EXPECT_EQ(a.conn->Buf().dbName.size(), 1u);
  EXPECT_EQ(PoolCount("h2"), 1);
  EXPECT_EQ(Close(a, 5), kAck);
}

TEST_F(TcpHandles, CloseWaitsForABlockBeingStored) {
  MakeBase("h3");
  ConnPair a;
  ASSERT_EQ(Open(a, 1, "h3"), kAck);
  // A nonzero use count marks the handle as busy, and the close must not release it before the
  // count is back at 0.
  a.conn->Buf().Dbs.at(1).use->store(1);
  a.SendPacket(Req().Int(1).b);
  // The handler blocks while it waits, so it runs on a thread of its own.
  std::thread closer([&] { EXPECT_FALSE(fBaseClose(*a.conn)); });
  // A close that did not wait would normally have replied within this time. A slow thread can only
  // let the check pass, never make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(a.Received().empty());
  EXPECT_EQ(PoolCount("h3"), 1);
  // The waiting close must have left the table entry in place, or this lookup would throw.
  a.conn->Buf().Dbs.at(1).use->store(0);
  closer.join();
  EXPECT_EQ(a.Received(), kAck);
  EXPECT_EQ(PoolCount("h3"), -1);
}

TEST_F(TcpHandles, HandlesTakenOverWithoutTheirCountsReleaseTheirReference) {
  MakeBase("h4");
  ConnPair a, b;
  ASSERT_EQ(Open(a, 1, "h4"), kAck);
  // As a resumed connection holds a kept session's handles.
  b.conn->Buf().Dbs = std::move(a.conn->Buf().Dbs);
  // Only Dbs was moved, so this connection's dbName has no count for the base. The close must
  // still release the reference, and with it the engine.
  EXPECT_EQ(Close(b, 1), kAck);
  EXPECT_EQ(PoolCount("h4"), -1);
  EXPECT_FALSE(Base("h4")->IsOpen());
}

class TcpHandleLookup : public BaseOnHandle {};

TEST_F(TcpHandleLookup, EveryDataCommandResolvesItsHandleFirst) {
  // Handle 3 exists without an engine, handle 4 gets one that is closed after binding, and handle
  // 9 is never bound.
  Bind(3, nullptr);
  engine::testing::EngineFixture closed;
  ASSERT_FALSE(closed.Open());
  Bind(4, closed.base->Db());
  ASSERT_FALSE(closed.Close());
  for (Handler h : {fDataGetBoundary, fDataGetCP, fDataGetFromCP, fDataGetRangeFromCP, fGetRangeDirection,
                    fGetValueAtTime, fGetLastValue, fDataAddRow, fDataDeleteRow, fDataDeleteRows}) {
    // A missing handle field is answered just like an unknown handle.
    EXPECT_EQ(ErrorText(Do(h, {}).out), "#10008 base id not found");
    EXPECT_EQ(ErrorText(Do(h, Req().Int(9).Int(5).b).out), "#10008 base id not found");
    EXPECT_EQ(ErrorText(Do(h, Req().Int(3).Int(5).b).out), "#10009 base not opened");
    EXPECT_EQ(ErrorText(Do(h, Req().Int(4).Int(5).b).out), "#10009 base not opened");
  }
}

}  // namespace
}  // namespace vel::tcp
