// The kept names of a base's series: taken once, kept while the table stays
// as it was, taken again after any change and for another engine of the
// base.

#include "web/commands/series_names.h"

#include <gtest/gtest.h>

#include <set>

#include "web/testing/commands_testing.h"

namespace vel::web {
namespace {

using testing::CommandsTest;

std::set<std::pair<std::string, std::string>> Forms(const SeriesNames& n) {
  std::set<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < n.size(); ++i) out.emplace(n.Lower(i), n.Json(i));
  return out;
}

TEST_F(CommandsTest, SeriesNamesAreKeptUntilTheTableChanges) {
  MakeBase("b");
  std::shared_ptr<engine::Quillbase> q = Hold("b");
  auto add = [&](int64_t id, std::string name) {
    engine::SeriesT s;
    s.Id = id;
    s.Name = std::move(name);
    s.Type = karo::LINT;
    ASSERT_FALSE(q->CreateSeries(s));
  };
  add(1, "Tag.ТЕМП");
  add(2, "a\"<b>\\");
  const auto never = [] { return false; };
  std::shared_ptr<const SeriesNames> first = SeriesNames::Of("b", q, never);
  ASSERT_TRUE(first);
  EXPECT_EQ(Forms(*first), (std::set<std::pair<std::string, std::string>>{
                               {"tag.темп", "Tag.ТЕМП"}, {"a\"<b>\\", R"(a\"\u003cb\u003e\\)"}}));
  EXPECT_EQ(SeriesNames::Of("b", q, never), first);

  struct Change {
    const char* what;
    std::function<void()> make;
    size_t names;
  };
  const std::vector<Change> changes = {
      {"added", [&] { add(3, "x"); }, 3},
      {"renamed",
       [&] {
         engine::SeriesT s = **q->FindSeries(3);
         s.Name = "Y";
         ASSERT_FALSE(q->UpdateSeries(s));
       },
       3},
      {"removed", [&] { ASSERT_FALSE(q->DelSeries(1)); }, 2},
  };
  for (const Change& c : changes) {
    c.make();
    std::shared_ptr<const SeriesNames> now = SeriesNames::Of("b", q, never);
    ASSERT_TRUE(now);
    EXPECT_NE(now, first) << c.what;
    EXPECT_EQ(now->size(), c.names) << c.what;
    first = now;
  }
  EXPECT_EQ(Forms(*first), (std::set<std::pair<std::string, std::string>>{
                               {"y", "Y"}, {"a\"<b>\\", R"(a\"\u003cb\u003e\\)"}}));

  // Another engine of the base, its table as the last one left it.
  q.reset();
  Release("b");
  q = Hold("b");
  std::shared_ptr<const SeriesNames> reopened = SeriesNames::Of("b", q, never);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, first);
  EXPECT_EQ(Forms(*reopened), Forms(*first));
  // A stop asked for ends the taking.
  add(4, "z");
  EXPECT_FALSE(SeriesNames::Of("b", q, [] { return true; }));
  q.reset();
  Release("b");
}

}  // namespace
}  // namespace vel::web
