#include "common/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

TEST(CrcTest, X25CheckValues) {
  EXPECT_EQ(CalculateCRC(X25, "123456789"), 0x906Eu);
  EXPECT_EQ(CalculateCRC(X25, "0110341a033e83"), 0x52f4u);
  EXPECT_EQ(CalculateCRC(X25, ""), 0x0000u);
}

// A copy of X25 that is not equal to it takes the bitwise path; both paths
// must agree on every length.
TEST(CrcTest, TableMatchesBitwise) {
  Parameters slow = X25;
  slow.Init |= 0x10000;  // bit above Width: ignored by the bitwise register
  std::vector<uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(CalculateCRC(X25, data), CalculateCRC(slow, data)) << i;
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

TEST(CrcTest, OtherDefinitions) {
  struct Case {
    Parameters p;
    uint64_t check;
  } cases[] = {
      {{16, 0x1021, false, false, 0xFFFF, 0}, 0x29B1},                           // CCITT-FALSE
      {{32, 0x04C11DB7, true, true, 0xFFFFFFFF, 0xFFFFFFFF}, 0xCBF43926},        // CRC-32
      {{64, 0x42F0E1EBA9EA3693, false, false, 0, 0}, 0x6C40DF5F0B497347},        // CRC-64/ECMA
      {{64, 0x42F0E1EBA9EA3693, true, true, ~0ull, ~0ull}, 0x995DC9BBDF1939FA},  // CRC-64/XZ
      {{8, 0x07, false, false, 0, 0}, 0xF4},                                     // CRC-8
      {{0, 0x07, false, false, 0, 0}, 0},
      {{65, 0x07, false, false, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CalculateCRC(c.p, "123456789"), c.check) << c.p.Width;
}

}  // namespace
}  // namespace vel
