#include "web/commands/lower_text.h"

#include <gtest/gtest.h>

namespace vel::web {
namespace {

TEST(LowerText, SimpleLowerCaseOfEveryScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pressure PUMP 7", "pressure pump 7"},
      {"ДАВЛЕНИЕ Насоса Ёж", "давление насоса ёж"},
      {"ΣΩΜΑ", "σωμα"},  // simple mapping: no final sigma
      {"Straße İ", "straße i"},  // simple mapping: İ alone, not i and a dot
      {"", ""},
      // Bytes that start no character stay as they are.
      {std::string("A\xff\xd0Z", 4), std::string("a\xff\xd0z", 4)},
      {std::string("\xd0\x94\xd0", 3), std::string("\xd0\xb4\xd0", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ToLower(in), out) << in;
}

}  // namespace
}  // namespace vel::web
