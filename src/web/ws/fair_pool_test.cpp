/*
 * Checks a client's limit on threads and the turns between clients. A gate parks jobs inside the
 * workers, so each test queues its work against a known state instead of relying on timing.
 */
#include "web/ws/fair_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace vel::web {
namespace {

// A job that holds its thread until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Pass() {
    std::unique_lock lk(mu);
    // Counted before the wait, so WaitEntered(n) returns once n jobs have reached the gate.
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
};

TEST(FairPool, OneClientHoldsItsShareOfThreadsAndNoMore) {
  FairPoolT pool(4, 2);
  auto flood = pool.NewClient(), other = pool.NewClient();
  Gate gate;
  for (int i = 0; i < 20; ++i) pool.Post(flood, [&] { gate.Pass(); });
  gate.WaitEntered(2);
  std::promise<void> ran;
  pool.Post(other, [&] { ran.set_value(); });
  ran.get_future().wait();
  {
    std::lock_guard lk(gate.mu);
    // Of four threads two are parked and two stay free, so the other client's job ran although 18
    // flood jobs were waiting.
    EXPECT_EQ(gate.entered, 2);
  }
  gate.Open();
  pool.Stop();
}

TEST(FairPool, ClientsTakeTurns) {
  FairPoolT pool(1, 1);
  auto hold = pool.NewClient(), a = pool.NewClient(), b = pool.NewClient();
  Gate gate;
  // Occupies the only thread until both queues are filled; otherwise the order would depend on
  // when the worker woke.
  pool.Post(hold, [&] { gate.Pass(); });
  gate.WaitEntered(1);
  std::string order;
  std::promise<void> done;
  for (char c : std::string("123")) pool.Post(a, [&order, c] { order += 'a', order += c; });
  for (char c : std::string("12")) pool.Post(b, [&order, c] { order += 'b', order += c; });
  // As b's third job it comes after a3 in the ring, so order is complete when the test reads it.
  pool.Post(b, [&] { done.set_value(); });
  gate.Open();
  done.get_future().wait();
  EXPECT_EQ(order, "a1b1a2b2a3");
}

}  // namespace
}  // namespace vel::web
