/*
 * Runs a table of list texts against a base with ids 1 to 7 and compares either the resulting ids
 * or a part of the error text. A last check compares one error by identity, which a text search
 * cannot prove.
 */
#include "server/jobs/series_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"

namespace vel::server {
namespace {

// The series carry an id and otherwise default fields, as the parser looks at nothing else.
std::vector<engine::SeriesPtr> Base(std::initializer_list<int64_t> ids) {
  std::vector<engine::SeriesPtr> out;
  for (int64_t id : ids) {
    engine::SeriesT s;
    s.Id = id;
    out.push_back(std::make_shared<const engine::SeriesT>(s));
  }
  return out;
}

TEST(SeriesList, Pieces) {
  const auto base = Base({1, 2, 3, 4, 5, 6, 7});
  struct Case {
    const char* text;
    std::vector<int64_t> ids;  // sorted; empty: an error
    const char* error;
  } cases[] = {
      {"1-3,-2", {1, 3}, nullptr},
      {"*,-4", {1, 2, 3, 5, 6, 7}, nullptr},
      {"3-1", {1, 2, 3}, nullptr},
      {"1-3,5-7", {1, 2, 3, 5, 6, 7}, nullptr},
      {"1-3, 5-7", {}, "strconv.ParseInt: parsing \"5-7\": invalid syntax"},
      {"1,x", {}, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"a-b", {}, "strconv.ParseInt: parsing \"a-b\": invalid syntax"},
      {"1-", {}, "#11036 incorrect series list"},
      {"-", {}, "#11036 incorrect series list"},
      {"7", {7}, nullptr},
      {"9", {}, "#11036 incorrect series list"},
      {" +2 ,002, 9", {2, 2}, nullptr},
      {"2 - 4", {2, 3, 4}, nullptr},
      {"1,1,-1", {}, "#11036 incorrect series list"},
      {" * ", {}, "strconv.ParseInt: parsing \"*\": invalid syntax"},
      {"", {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999", {}, "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<engine::SeriesT>> got = ParseSeriesList(c.text, base);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      // Searched as a part of the text, because the parser wraps a number error of a single id in
      // a "series list" prefix.
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<int64_t> ids;
    for (const engine::SeriesT& s : *got) ids.push_back(s.Id);
    // Sorting hides the order of the pieces but keeps repeats: " +2 ,002, 9" must give 2 twice,
    // with nothing for the unknown 9.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_TRUE(ParseSeriesList("1-", base).error().Is(errs::IncorrectSeriesList));
}

}  // namespace
}  // namespace vel::server
