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

// The answer is the key itself here.
const ChallengeKeysT::AnswerFor Self = [](std::string_view key) { return std::string(key); };

std::string TakeKey(ChallengeKeysT& keys, std::string_view login, std::string_view address,
                    std::string_view answer) {
  return keys.Take(login, address, answer);
}

TEST(ChallengeKeys, KeyIsFreshAndGoodOnce) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 100, clock.fn());
  const std::string k1 = keys.Issue("Admin", "10.0.0.1", Self);
  const std::string k2 = keys.Issue("admin", "10.0.0.2", Self);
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
  for (int i = 0; i < 4; ++i) issued.push_back(keys.Issue("admin", "[::1]", Self));
  // A wrong answer uses none of them; each right one only its own, in any order.
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", "wrong"), "");
  for (int i : {2, 0, 3, 1}) EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[i]), issued[i]);
  EXPECT_EQ(keys.Pending(), 0u);

  // Past the pair's bound its oldest key goes, and no other pair's.
  const std::string other = keys.Issue("admin", "[::2]", Self);
  issued.clear();
  for (int i = 0; i < 5; ++i) issued.push_back(keys.Issue("admin", "[::1]", Self));
  EXPECT_EQ(keys.Pending(), 5u);
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[0]), "");
  EXPECT_EQ(TakeKey(keys, "admin", "[::1]", issued[1]), issued[1]);
  EXPECT_EQ(TakeKey(keys, "admin", "[::2]", other), other);
}

TEST(ChallengeKeys, EachPendingKeyIsFoundByItsOwnAnswerAlone) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 100000, clock.fn());
  int asked = 0;
  const ChallengeKeysT::AnswerFor answer = [&](std::string_view key) {
    ++asked;
    return "answer of " + std::string(key);
  };
  std::vector<std::string> issued;
  for (int i = 0; i < 1024; ++i) issued.push_back(keys.Issue("op", "10.0.0.1", answer));
  keys.Issue("nobody", "10.0.0.1", [](std::string_view) { return std::string(); });
  EXPECT_EQ(asked, 1024);
  // Wrong answers, the key instead of its answer, another pair's answer and
  // an empty one take nothing and ask for no answer again.
  for (std::string_view wrong : {std::string_view("wrong"), std::string_view(issued[5]), std::string_view()})
    EXPECT_EQ(TakeKey(keys, "op", "10.0.0.1", wrong), "");
  EXPECT_EQ(TakeKey(keys, "op", "10.0.0.2", "answer of " + issued[5]), "");
  EXPECT_EQ(TakeKey(keys, "nobody", "10.0.0.1", ""), "");
  EXPECT_EQ(asked, 1024);
  EXPECT_EQ(keys.Pending(), 1025u);
  // Each right answer, in any order, takes its own key once.
  for (size_t i = 0; i < issued.size(); ++i) {
    const size_t at = (i * 389) % issued.size();
    EXPECT_EQ(TakeKey(keys, "OP", "10.0.0.1", "answer of " + issued[at]), issued[at]) << at;
    EXPECT_EQ(TakeKey(keys, "op", "10.0.0.1", "answer of " + issued[at]), "") << at;
  }
  EXPECT_EQ(keys.Pending(), 1u);
  EXPECT_EQ(asked, 1024);

  // A key pushed out by the pair's bound or gone with its age is no longer
  // found by its answer.
  ChallengeKeysT few(60s, 100000, clock.fn(), 2);
  const std::string k1 = few.Issue("op", "h", answer);
  const std::string k2 = few.Issue("op", "h", answer);
  clock.t += 30s;
  const std::string k3 = few.Issue("op", "h", answer);
  EXPECT_EQ(TakeKey(few, "op", "h", "answer of " + k1), "");
  clock.t += 30s;
  EXPECT_EQ(TakeKey(few, "op", "h", "answer of " + k2), "");
  EXPECT_EQ(TakeKey(few, "op", "h", "answer of " + k3), k3);
  EXPECT_EQ(few.Pending(), 0u);
}

TEST(ChallengeKeys, KeysExpireAndStayBounded) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 3, clock.fn());
  const std::string k = keys.Issue("a", "h", Self);
  clock.t += 59s;
  const std::string k2 = keys.Issue("b", "h", Self);
  clock.t += 1s;
  EXPECT_EQ(TakeKey(keys, "a", "h", k), "");  // 60 s old
  EXPECT_EQ(TakeKey(keys, "b", "h", k2), k2);

  // The oldest keys go when more than the bound are issued.
  for (int i = 0; i < 10; ++i) keys.Issue("c", "h", Self);
  EXPECT_EQ(keys.Pending(), 3u);
  const std::string d = keys.Issue("d", "h", Self);
  const std::string e = keys.Issue("e", "h", Self);
  const std::string c = keys.Issue("c", "h", Self);
  EXPECT_EQ(keys.Pending(), 3u);
  EXPECT_EQ(TakeKey(keys, "d", "h", d), d);
  EXPECT_EQ(TakeKey(keys, "e", "h", e), e);
  EXPECT_EQ(TakeKey(keys, "c", "h", c), c);
  EXPECT_EQ(keys.Pending(), 0u);
}

TEST(ChallengeKeys, OneAnswerUsesItsKeyOnceUnderConcurrentChecks) {
  ChallengeKeysT keys;
  const std::string k = keys.Issue("admin", "h", Self);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) keys.Issue("admin", "h", Self);
      if (TakeKey(keys, "admin", "h", k) == k) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace vel::server
