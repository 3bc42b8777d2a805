/*
 * Pins down ParseDecimal's grammar and int64_t range, then checks that DecimalTextParam gives
 * nullopt for malformed text, another value kind or a missing key.
 */
#include "web/packet.h"

#include <gtest/gtest.h>

namespace vel::web {
namespace {

TEST(Packet, DecimalIntegersAreStrict) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Result<int64_t> v = ParseDecimal(text);
    EXPECT_EQ(v.ok(), want.has_value()) << text;
    // A mismatch in success is already reported above; both are tested here because dereferencing
    // an empty optional is undefined.
    if (v && want) {
      EXPECT_EQ(*v, *want) << text;
    }
  }
  EXPECT_EQ(ParseDecimal("12a").error().Text(), "invalid decimal integer \"12a\"");
  // Twenty nines pass the digits-only check, so from_chars reports the overflow and the error text
  // differs from the malformed case.
  EXPECT_EQ(ParseDecimal("-99999999999999999999").error().Text(),
            "decimal integer out of range \"-99999999999999999999\"");
  const ValueMap p{{"id", Value::Str("42")}, {"n", Value::F64(42)}, {"bad", Value::Str("4 2")}};
  EXPECT_EQ(DecimalTextParam(&p, "id"), 42);
  EXPECT_EQ(DecimalTextParam(&p, "n"), std::nullopt);  // a number is no id text
  EXPECT_EQ(DecimalTextParam(&p, "bad"), std::nullopt);
  EXPECT_EQ(DecimalTextParam(&p, "none"), std::nullopt);
}

}  // namespace
}  // namespace vel::web
