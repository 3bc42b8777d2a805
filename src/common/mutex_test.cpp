#include "common/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vel {
namespace {

// Threads that each add to a plain counter under the lock, taking it in
// turns with readers (for the shared lock) that check the writers' pair.
template <class M, class Take>
int64_t CountUnder(M& mu, Take take) {
  constexpr int kThreads = 4, kRounds = 20000;
  int64_t count = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) take(mu, count);
    });
  for (std::thread& t : ts) t.join();
  return count;
}

TEST(InlineMutex, KeepsOthersOutWhileHeld) {
  InlineMutex mu;
  EXPECT_EQ(CountUnder(mu, [](InlineMutex& m, int64_t& c) {
              LockGuard g(m);
              ++c;
            }),
            80000);
  mu.lock();
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> got{false};
  std::thread t([&] {
    LockGuard g(mu);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  mu.unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST(SharedMutex, WritersAloneReadersTogether) {
  SharedMutex mu;
  int64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::thread reader([&] {
    for (int r = 0; r < 20000; ++r) {
      SharedLockGuard g(mu);
      if (a != b) ++torn;
    }
  });
  EXPECT_EQ(CountUnder(mu, [&](SharedMutex& m, int64_t& c) {
              LockGuard g(m);
              ++c;
              ++a;
              ++b;
            }),
            80000);
  reader.join();
  EXPECT_EQ(torn, 0);

  // Two readers at once; a writer waits for both to leave.
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    LockGuard g(mu);
    wrote = true;
  });
  mu.unlock_shared();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);

  // A reader waits for the writer.
  mu.lock();
  EXPECT_FALSE(mu.try_lock_shared());
  std::atomic<bool> read{false};
  std::thread late([&] {
    SharedLockGuard g(mu);
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(read);
  mu.unlock();
  late.join();
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace vel
