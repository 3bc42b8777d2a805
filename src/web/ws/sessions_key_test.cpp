/*
 * Checks the key table through its public calls, with a clock the tests set by hand, so expiry and
 * eviction are exact and nothing sleeps. Keys go through Issue, Take and Release; Find and Size
 * then show which records are left after ClearUidConnect or an Issue past the bound.
 */
#include "web/ws/sessions_key.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vel::web {
namespace {

struct Fixture {
  // Must start at 60000 or more: a held key has DisconnectTime 0, and Take refuses it only because
  // now - 0 is not below 60000.
  int64_t now = 1'000'000;
  SessionsKeyT keys{[this] { return now; }};
  server::UserT user(std::string login) {
    server::UserT u;
    u.Login = std::move(login);
    return u;
  }
};

TEST(SessionsKey, KeysAreUniqueLongDecimalTexts) {
  Fixture f;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string k = f.keys.Issue(f.user("a"));
    // The letter f and 19 digits.
    ASSERT_EQ(k.size(), 20u);
    EXPECT_EQ(k[0], 'f');
    EXPECT_NE(k[1], '0');
    EXPECT_TRUE(seen.insert(k).second);
  }
  EXPECT_EQ(f.keys.Size(), 2000u);
}

TEST(SessionsKey, ReleasedKeysExpireAfterTenMinutesHeldOnesNever) {
  Fixture f;
  const std::string unused = f.keys.Issue(f.user("a"));
  const std::string held = f.keys.Issue(f.user("b"));
  ASSERT_TRUE(f.keys.Take(held)->Taken);
  f.now += 600;
  f.keys.ClearUidConnect();
  EXPECT_TRUE(f.keys.Find(unused));  // exactly 600 s: kept
  f.now += 1;
  f.keys.ClearUidConnect();
  EXPECT_FALSE(f.keys.Find(unused));
  EXPECT_TRUE(f.keys.Find(held));
  // Held keys are not in the time index, so no amount of time expires them.
  f.now += 3600;
  f.keys.ClearUidConnect();
  EXPECT_TRUE(f.keys.Find(held));
  f.keys.Release(held);
  f.now += 601;
  f.keys.ClearUidConnect();
  EXPECT_FALSE(f.keys.Find(held));
  // A removed key is not made again by a late release.
  f.keys.Release(held);
  EXPECT_FALSE(f.keys.Find(held));
}

TEST(SessionsKey, AKeyInUseIsNotTakenTwice) {
  Fixture f;
  const std::string k = f.keys.Issue(f.user("op"));
  auto first = f.keys.Take(k);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Taken);
  EXPECT_EQ(first->Login, "op");
  auto second = f.keys.Take(k);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Taken);
  EXPECT_EQ(second->Login, "op");
  f.keys.Release(k);
  EXPECT_TRUE(f.keys.Take(k)->Taken);
  // An unknown key gives nullopt, unlike a held one, which still names its user.
  EXPECT_FALSE(f.keys.Take("f123"));
}

TEST(SessionsKey, TableIsBoundedOldestUnusedKeysGoFirst) {
  int64_t now = 1'000'000;
  SessionsKeyT keys([&] { return now; }, 3);
  server::UserT u;
  u.Login = "a";
  const std::string held = keys.Issue(u);
  ASSERT_TRUE(keys.Take(held)->Taken);
  const std::string released = keys.Issue(u);
  ASSERT_TRUE(keys.Take(released)->Taken);
  ++now;
  const std::string unused = keys.Issue(u);
  ++now;
  keys.Release(released);  // released after `unused` was issued
  std::vector<std::string> later;
  // The first Issue makes four keys and evicts unused (1000001); the second evicts released
  // (1000002), which sorts before the keys issued in that second.
  for (int i = 0; i < 2; ++i) later.push_back(keys.Issue(u));
  EXPECT_EQ(keys.Size(), 3u);
  EXPECT_TRUE(keys.Find(held));
  EXPECT_FALSE(keys.Find(unused));
  EXPECT_FALSE(keys.Find(released));
  EXPECT_TRUE(keys.Find(later[0]) && keys.Find(later[1]));

  // Keys held by sessions are never removed; a new key is always kept.
  for (const std::string& k : later) ASSERT_TRUE(keys.Take(k)->Taken);
  // The only key not held is the new one, so eviction stops at once and the table exceeds its
  // bound of 3.
  const std::string over = keys.Issue(u);
  EXPECT_TRUE(keys.Find(over));
  EXPECT_EQ(keys.Size(), 4u);
  for (const std::string& k : later) EXPECT_TRUE(keys.Find(k));
}

}  // namespace
}  // namespace vel::web
