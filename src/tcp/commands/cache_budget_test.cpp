#include "tcp/commands/cache_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vel::tcp {
namespace {

// Waits (without a bound on a loaded machine) until n takers wait.
void UntilWaiting(const CacheBudgetT& b, size_t n) {
  while (b.Waiters() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CacheBudget, ATakerOverTheBudgetWaitsForRoomInTurn) {
  CacheBudgetT b(100);
  CacheBudgetT::Share first, second;
  ASSERT_TRUE(b.Take(60, first, {}));
  ASSERT_TRUE(b.Take(40, second, {}));
  EXPECT_EQ(b.Held(), 100);

  // 50 waits first, then 10: when 40 is given back, 10 would fit but waits
  // its turn behind 50.
  CacheBudgetT::Share big, small;
  auto bigTaken = std::async(std::launch::async, [&] { return b.Take(50, big, {}); });
  UntilWaiting(b, 1);
  auto smallTaken = std::async(std::launch::async, [&] { return b.Take(10, small, {}); });
  UntilWaiting(b, 2);
  second.Reset();
  EXPECT_EQ(b.Held(), 60);
  EXPECT_EQ(b.Waiters(), 2u);
  first.Reset();
  EXPECT_TRUE(bigTaken.get());
  EXPECT_TRUE(smallTaken.get());
  EXPECT_EQ(b.Held(), 60);
  big.Reset();
  small.Reset();
  EXPECT_EQ(b.Held(), 0);

  // A block over the whole budget is taken alone.
  CacheBudgetT::Share huge;
  ASSERT_TRUE(b.Take(500, huge, {}));
  EXPECT_EQ(b.Held(), 500);
}

TEST(CacheBudget, AGoneTakerLeavesItsTurnAndCountsNothing) {
  CacheBudgetT b(100);
  CacheBudgetT::Share held;
  ASSERT_TRUE(b.Take(100, held, {}));
  std::atomic<bool> gone{false};
  CacheBudgetT::Share left, next;
  auto leaving = std::async(std::launch::async, [&] { return b.Take(80, left, [&] { return gone.load(); }); });
  UntilWaiting(b, 1);
  auto after = std::async(std::launch::async, [&] { return b.Take(30, next, {}); });
  UntilWaiting(b, 2);
  gone = true;
  EXPECT_FALSE(leaving.get());
  EXPECT_EQ(left.Bytes(), 0);
  held.Reset();
  EXPECT_TRUE(after.get());
  EXPECT_EQ(b.Held(), 30);
}

}  // namespace
}  // namespace vel::tcp
