#include "server/users/challenge_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vel::server {
namespace {

using namespace std::chrono_literals;

bool LowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return s.size() == 32;
}

struct FakeClock {
  ChallengeKeysT::Clock::time_point t{};
  std::function<ChallengeKeysT::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// The check a login makes: the answer is the key itself here.
std::string TakeKey(ChallengeKeysT& keys, std::string_view login, std::string_view address,
                    std::string_view answer) {
  return keys.Take(login, address, [&](std::string_view key) { return key == answer; });
}

TEST(ChallengeKeys, KeyIsFreshAndGoodOnce) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 100, clock.fn());
  const std::string k1 = keys.Issue("Admin", "10.0.0.1");
  const std::string k2 = keys.Issue("admin", "10.0.0.2");
  EXPECT_TRUE(LowerHex(k1)) << k1;
  EXPECT_NE(k1, k2);

  // Logins are compared lower-cased, addresses exactly.
  EXPECT_EQ(TakeKey(keys, "ADMIN", "10.0.0.3", k1), "");
  EXPECT_EQ(TakeKey(keys, "admin", "10.0.0.2", k1), "");
  EXPECT_EQ(TakeKey(keys, "admin", "10.0.0.1", k1), k1);
  EXPECT_EQ(TakeKey(keys, "admin", "10.0.0.1", k1), "");
  EXPECT_EQ(TakeKey(keys, "admin", "10.0.0.2", k2), k2);
}

TEST(ChallengeKeys, FirstStepsOfOnePairDoNotVoidEachOther) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 100, clock.fn(), 4);
  std::vector<std::string> issued;
  for (int i = 0; i < 4; ++i) issued.push_back(keys.Issue("admin", "[::1]"));
  // A wrong answer uses none of them; each right one only its own, in any order.
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", "wrong"), "");
  for (int i : {2, 0, 3, 1}) EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[i]), issued[i]);
  EXPECT_EQ(keys.Pending(), 0u);

  // Past the pair's bound its oldest key goes, and no other pair's.
  const std::string other = keys.Issue("admin", "[::2]");
  issued.clear();
  for (int i = 0; i < 5; ++i) issued.push_back(keys.Issue("admin", "[::1]"));
  EXPECT_EQ(keys.Pending(), 5u);
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[0]), "");
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[1]), issued[1]);
  EXPECT_EQ(TakeKey(keys, "admin", "[::2]", other), other);
}

TEST(ChallengeKeys, KeysExpireAndStayBounded) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 3, clock.fn());
  const std::string k = keys.Issue("a", "h");
  clock.t += 59s;
  const std::string k2 = keys.Issue("b", "h");
  clock.t += 1s;
  EXPECT_EQ(TakeKey(keys, "a", "h", k), "");  // 60 s old
  EXPECT_EQ(TakeKey(keys, "b", "h", k2), k2);

  // The oldest keys go when more than the bound are issued.
  for (int i = 0; i < 10; ++i) keys.Issue("c", "h");
  EXPECT_EQ(keys.Pending(), 3u);
  const std::string d = keys.Issue("d", "h");
  const std::string e = keys.Issue("e", "h");
  const std::string c = keys.Issue("c", "h");
  EXPECT_EQ(keys.Pending(), 3u);
  EXPECT_EQ(TakeKey(keys, "d", "h", d), d);
  EXPECT_EQ(TakeKey(keys, "e", "h", e), e);
  EXPECT_EQ(TakeKey(keys, "c", "h", c), c);
  EXPECT_EQ(keys.Pending(), 0u);
}

TEST(ChallengeKeys, OneAnswerUsesItsKeyOnceUnderConcurrentChecks) {
  ChallengeKeysT keys;
  const std::string k = keys.Issue("admin", "h");
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) keys.Issue("admin", "h");
      if (TakeKey(keys, "admin", "h", k) == k) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace vel::server
