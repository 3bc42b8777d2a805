#include "store/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>

namespace vel::store {
namespace {

using Keys = std::vector<std::string>;

TEST(StoreCache, EmptyCacheAndFirstPut) {
  CacheT<int> c(3);
  EXPECT_FALSE(c.Get("a"));
  EXPECT_FALSE(c.Remove("a"));
  EXPECT_TRUE(c.Put("a", 1));
  EXPECT_EQ(c.KeysByRecency(), Keys{"a"});
  EXPECT_EQ(*c.Get("a"), 1);
}

TEST(StoreCache, GetAndPutBothCountAsUse) {
  CacheT<int> c(3);
  c.Put("a", 1);
  c.Put("b", 2);
  c.Put("c", 3);
  ASSERT_TRUE(c.Get("a"));  // a is now the most recent; b the least
  c.Put("d", 4);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.KeysByRecency(), (Keys{"d", "a", "c"}));
  c.Put("c", 30);  // replacing makes it most recent, evicts nothing
  EXPECT_EQ(c.KeysByRecency(), (Keys{"c", "d", "a"}));
  EXPECT_EQ(*c.Get("c"), 30);
  EXPECT_EQ(c.Count(), 3);
}

TEST(StoreCache, RemoveAtEitherEndAndReuse) {
  CacheT<int> c(4);
  for (const char* k : {"a", "b", "c"}) c.Put(k, 0);
  EXPECT_TRUE(c.Remove("c"));  // most recent
  EXPECT_EQ(c.KeysByRecency(), (Keys{"b", "a"}));
  EXPECT_TRUE(c.Remove("a"));  // least recent
  EXPECT_EQ(c.KeysByRecency(), Keys{"b"});
  EXPECT_TRUE(c.Remove("b"));  // only entry
  EXPECT_TRUE(c.KeysByRecency().empty());
  c.Put("x", 1);
  c.Put("y", 2);
  EXPECT_EQ(c.KeysByRecency(), (Keys{"y", "x"}));
}

TEST(StoreCache, RemoveAllInIsAPlainPrefix) {
  CacheT<int> c(10);
  for (const char* k : {"/r/grp/b1", "/r/grp/b1/g", "/r/grp/b10/g", "/r/grp/b2", "/r/tasks/1"})
    c.Put(k, 0);
  EXPECT_EQ(c.RemoveAllIn("/r/grp/b1"), 3);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_TRUE(c.Get("/r/grp/b2"));
}

// Random operations against a plain list model: the slot bookkeeping must
// never lose, duplicate or mis-order a key, and a full cache must evict
// exactly the least recent key.
// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(StoreCache, MatchesAnLruModelUnderRandomOperations) {
  for (int size : {1, 2, 7, 64}) {
    CacheT<int> c(size);
    std::list<std::pair<std::string, int>> model;  // front = most recent
    std::mt19937 rng(size);
    auto find = [&](const std::string& k) {
      return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
    };
    for (int step = 0; step < 5000; ++step) {
      std::string key = "k" + std::to_string(rng() % (size * 2 + 3));
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        int v = static_cast<int>(rng());
        c.Put(key, v);
        if (auto it = find(key); it != model.end()) model.erase(it);
        model.emplace_front(key, v);
        if (static_cast<int>(model.size()) > size) model.pop_back();
      } else if (op < 8) {
        auto got = c.Get(key);
        auto it = find(key);
        ASSERT_EQ(got.has_value(), it != model.end()) << key;
        if (got) {
          ASSERT_EQ(*got, it->second);
          model.splice(model.begin(), model, it);
        }
      } else if (op < 9) {
        auto it = find(key);
        ASSERT_EQ(c.Remove(key), it != model.end());
        if (it != model.end()) model.erase(it);
      } else {
        std::string prefix = key.substr(0, 2);
        int n = 0;
        for (auto it = model.begin(); it != model.end();) {
          if (it->first.starts_with(prefix)) it = model.erase(it), ++n;
          else ++it;
        }
        ASSERT_EQ(c.RemoveAllIn(prefix), n);
      }
      Keys want;
      for (auto& e : model) want.push_back(e.first);
      ASSERT_EQ(c.KeysByRecency(), want) << "step " << step;
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace vel::store
