#include "server/challenge_keys.h"

#include <gtest/gtest.h>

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

TEST(ChallengeKeys, KeyIsFreshAndGoodOnce) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 100, clock.fn());
  const std::string k1 = keys.Issue("Admin", "10.0.0.1");
  const std::string k2 = keys.Issue("admin", "10.0.0.2");
  EXPECT_TRUE(LowerHex(k1)) << k1;
  EXPECT_NE(k1, k2);

  // Logins are compared lower-cased, addresses exactly.
  EXPECT_EQ(keys.Take("ADMIN", "10.0.0.3"), "");
  EXPECT_EQ(keys.Take("admin", "10.0.0.1"), k1);
  EXPECT_EQ(keys.Take("admin", "10.0.0.1"), "");

  // A new exchange replaces the pending key of the pair.
  const std::string k3 = keys.Issue("admin", "10.0.0.2");
  EXPECT_NE(k3, k2);
  EXPECT_EQ(keys.Take("admin", "10.0.0.2"), k3);
}

TEST(ChallengeKeys, KeysExpireAndStayBounded) {
  FakeClock clock;
  ChallengeKeysT keys(60s, 3, clock.fn());
  const std::string k = keys.Issue("a", "h");
  clock.t += 59s;
  const std::string k2 = keys.Issue("b", "h");
  clock.t += 1s;
  EXPECT_EQ(keys.Take("a", "h"), "");  // 60 s old
  EXPECT_EQ(keys.Take("b", "h"), k2);

  // Re-issuing one pair again and again keeps one key pending, and the
  // oldest keys go when more than the bound are issued.
  for (int i = 0; i < 10; ++i) keys.Issue("c", "h");
  EXPECT_EQ(keys.Pending(), 1u);
  const std::string d = keys.Issue("d", "h");
  keys.Issue("e", "h");
  keys.Issue("f", "h");
  EXPECT_LE(keys.Pending(), 3u);
  EXPECT_EQ(keys.Take("c", "h"), "");
  EXPECT_EQ(keys.Take("d", "h"), d);
  (void)k;
}

}  // namespace
}  // namespace vel::server
