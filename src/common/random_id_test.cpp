/*
 * Checks the shape of generated ids and keys: the prefix, digits only, the length, and no repeats
 * where one is practically impossible.
 */
#include "common/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vel {
namespace {

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Empty input is refused, so an id made of the prefix alone fails the check.
  return !s.empty();
}

TEST(RandomIdTest, GenSUidForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = GenSUid("b");
    ASSERT_EQ(id[0], 'b');
    const std::string num = id.substr(1);
    ASSERT_TRUE(AllDigits(num)) << id;
    ASSERT_LE(num.size(), 8u) << id;
    ASSERT_TRUE(num == "0" || num[0] != '0') << id;
    seen.insert(id);
  }
  // 200 draws from 10^8 values: a repeat means the source is broken.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomIdTest, GenSessionKeyForm) {
  const std::string k = GenSessionKey("f", 39);
  ASSERT_EQ(k.size(), 40u);
  EXPECT_EQ(k[0], 'f');
  EXPECT_TRUE(AllDigits(k.substr(1)));
  EXPECT_NE(GenSessionKey("q", 19), GenSessionKey("q", 19));
  EXPECT_EQ(GenSessionKey("q", 0), "q");
  // Every digit turns up across enough draws.
  std::set<char> digits;
  // A given digit is absent from 500 uniform draws with a chance of 0.9^500, about 1e-23.
  for (char c : GenSessionKey("", 500)) digits.insert(c);
  EXPECT_EQ(digits.size(), 10u);
}

}  // namespace
}  // namespace vel
