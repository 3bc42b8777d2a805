#include "common/lower_case.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(LowerCase, SimpleMappingOfEveryScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Admin_01@Plant", "admin_01@plant"},
      {"ÀÉÎÕÜÝÞ àß÷×", "àéîõüýþ àß÷×"},          // Latin-1; × and ÷ are no letters
      {"ŁĄŻŚĆŃĘŐŰĲŸŹ", "łążśćńęőűĳÿź"},          // Latin Extended-A, Ÿ maps into Latin-1
      {"İ", "i"},                                // simple mapping: one code point
      {"ΣΑΣ ΆΈΉΊΌΎΏ", "σασ άέήίόύώ"},            // no final-sigma rule
      {"ПРИВЕТ Ёж ЂЉЊЋЏ Ѣ Ґ", "привет ёж ђљњћџ ѣ ґ"},  // Cyrillic and its supplement
      {"ẞ Ω K Å", "ß ω k å"},                    // U+1E9E, Ohm, Kelvin, Angstrom
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret: four-byte forms
      {"Ǆ ǅ ǆ", "ǆ ǆ ǆ"},                        // title-case digraph
      {"日本語", "日本語"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerText(c.in), c.want) << c.in;
}

TEST(LowerCase, BytesOutsideUtf8StayAsTheyAre) {
  // A lone continuation byte, a cut sequence, an overlong "A", a surrogate.
  const std::string in = "A\x80" "B\xD0" "C\xC1\x81" "D\xED\xA0\x80";
  EXPECT_EQ(LowerText(in), "a\x80" "b\xD0" "c\xC1\x81" "d\xED\xA0\x80");
  // A cut sequence at the end does not read past it.
  EXPECT_EQ(LowerText("\xD0"), "\xD0");
  EXPECT_EQ(LowerText("Ж\xE2\x82"), "ж\xE2\x82");
}

}  // namespace
}  // namespace vel
