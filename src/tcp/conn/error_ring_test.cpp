#include "tcp/conn/error_ring.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace vel::tcp {
namespace {

// "e<n>", appended: GCC 12 reports a false -Wrestrict for "e" + text.
std::string Entry(int n) {
  std::string s = "e";
  s += std::to_string(n);
  return s;
}

TEST(StackT, KeepsTheNewest1000OldestFirstAndEmptiesOnGet) {
  const struct {
    int adds;
    int first;  // number of the oldest entry kept
  } cases[] = {{0, 0}, {1, 0}, {999, 0}, {1000, 0}, {1001, 1}, {1500, 500}, {2999, 1999}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.adds);
    StackT s;
    for (int i = 0; i < k.adds; ++i) s.Add(i, Entry(i));
    const std::vector<ErrorInfoT> got = s.Get();
    ASSERT_EQ(static_cast<int>(got.size()), k.adds - k.first);
    for (size_t i = 0; i < got.size(); ++i) {
      const int n = k.first + static_cast<int>(i);
      ASSERT_EQ(got[i], (ErrorInfoT{n, Entry(n)}));
    }
    EXPECT_TRUE(s.Get().empty());
    // Entries after a Get start where the cursor stood.
    s.Add(7, "after");
    EXPECT_EQ(s.Get(), (std::vector<ErrorInfoT>{{7, "after"}}));
  }
}

TEST(StackT, AnErrorBecomesItsCodeAndText) {
  StackT s;
  s.Add(errs::BaseNotOpened);
  s.Add(Error::Text("plain failure"));
  EXPECT_EQ(s.Get(), (std::vector<ErrorInfoT>{{10009, "#10009 base not opened"}, {0, "plain failure"}}));
}

}  // namespace
}  // namespace vel::tcp
