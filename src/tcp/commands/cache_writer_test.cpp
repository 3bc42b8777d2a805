#include "tcp/commands/cache_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/endian.h"

namespace vel::tcp {
namespace {

using namespace std::chrono_literals;

// A block of n bytes naming the handle (the rest are not looked at when the
// handle is unknown).
std::unique_ptr<CachePackT> BlockFor(int64_t handle, int32_t n) {
  std::unique_ptr<CachePackT> p = TakeCachePack(n);
  StoreBE64(p->Pack.data(), static_cast<uint64_t>(handle));
  p->RemoteIp = "127.0.0.1:1";
  return p;
}

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(StoreCachedBlock, AGoneHandleOrEngineLeavesOneRingEntry) {
  BufferT b;
  b.Dbs.emplace(1, DbPair{});  // a handle without an engine
  auto gone = BlockFor(5, 8 + 29);
  auto closed = BlockFor(1, 8 + 29);
  std::lock_guard lk(b.mu);
  EXPECT_FALSE(StoreCachedBlock(b, *gone));
  EXPECT_FALSE(StoreCachedBlock(b, *closed));
  EXPECT_EQ(b.ErrorStack.Get(), (std::vector<ErrorInfoT>{{10008, "#10008 base id not found"},
                                                          {10009, "#10009 base not opened"}}));
  EXPECT_EQ(b.Dbs.at(1).use->load(), 0);
}

TEST(StoreCachedBlock, ABlockTornBeforeItsFirstRowIsBroken) {
  BufferT b;
  b.Dbs.emplace(1, DbPair{});
  auto torn = BlockFor(1, 8 + 25);  // fewer than 26 bytes before a row
  std::lock_guard lk(b.mu);
  Error e = StoreCachedBlock(b, *torn);
  EXPECT_EQ(e.Text(), "broken packet from 127.0.0.1:1");
  EXPECT_EQ(b.ErrorStack.Size(), 0);
}

TEST(TakeCachePack, AReusedRecordIsSizedToItsBlock) {
  auto big = TakeCachePack(4096);
  GiveCachePack(std::move(big));
  auto small = TakeCachePack(100);
  EXPECT_EQ(small->Len, 100);
  EXPECT_EQ(small->Pack.size(), 100u);
}

// The worker is held at the connection lock while the producer fills the
// queue: the bounds hold, and every block is taken in order once it goes on.
TEST(CacheWriterT, QueueIsBoundedInBlocksAndBytesAndDrainsOnClose) {
  const struct {
    const char* name;
    int64_t maxBytes;
    int32_t blockLen;
    int blocks;
    size_t waitingCap;
  } cases[] = {
      {"200 blocks", int64_t{1} << 30, 8, 230, CacheWriterT::kCapacity},
      {"bytes", 10'000, 1000, 30, 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto buf = std::make_shared<BufferT>();
    CacheWriterT w(buf, k.maxBytes);
    std::unique_lock held(buf->mu);
    // The worker takes a first block and waits for the lock with it.
    ASSERT_TRUE(w.Put(BlockFor(99, k.blockLen)));
    ASSERT_TRUE(Eventually([&] { return w.Waiting() == 0; }));
    std::thread producer([&] {
      for (int i = 0; i < k.blocks; ++i) ASSERT_TRUE(w.Put(BlockFor(100 + i, k.blockLen)));
    });
    // The queue full behind it.
    ASSERT_TRUE(Eventually([&] { return w.Waiting() == k.waitingCap; })) << w.Waiting();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.Waiting(), k.waitingCap);
    EXPECT_LE(w.QueuedBytes(), k.maxBytes);
    held.unlock();
    producer.join();
    w.Close();
    EXPECT_EQ(w.Waiting(), 0u);
    EXPECT_EQ(buf->ErrorStack.Size(), k.blocks + 1);
    EXPECT_FALSE(w.Put(BlockFor(1, 8)));
  }
}

TEST(CacheWriterT, ABlockLargerThanTheByteBoundIsStillTaken) {
  auto buf = std::make_shared<BufferT>();
  CacheWriterT w(buf, 100);
  ASSERT_TRUE(w.Put(BlockFor(1, 1000)));
  w.Close();
  EXPECT_EQ(buf->ErrorStack.Size(), 1);
}

}  // namespace
}  // namespace vel::tcp
