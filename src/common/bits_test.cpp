/*
 * Checks the bit helpers at both ends of the word and at positions outside it, and the byte
 * helpers on empty, short and overlong input.
 */
#include "common/bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel {
namespace {

TEST(BitsTest, SetClearGet) {
  EXPECT_EQ(SetBit(0, 0), 1);
  EXPECT_EQ(SetBit(0, 5), 32);
  EXPECT_EQ(SetBit(0, 63), INT64_MIN);
  EXPECT_EQ(ClearBit(-1, 63), INT64_MAX);
  // 7 is binary 111, so clearing bit 1 leaves 101, which is 5.
  EXPECT_EQ(ClearBit(7, 1), 5);
  for (int pos : {-1, 64, 65, 1000}) {
    EXPECT_EQ(SetBit(5, pos), 5) << pos;
    EXPECT_EQ(ClearBit(5, pos), 5) << pos;
    EXPECT_FALSE(GetBit(-1, pos)) << pos;
  }
  EXPECT_TRUE(GetBit(4, 2));
  EXPECT_FALSE(GetBit(4, 1));
  EXPECT_TRUE(GetBit(-1, 62));
  EXPECT_FALSE(GetBit(-1, 63));  // the masked value is negative
}

TEST(BitsTest, ByteSlices) {
  // The fifth byte must stay out of the result: the first four alone give 0x102.
  const std::vector<uint8_t> be{0x00, 0x00, 0x01, 0x02, 0xff};
  EXPECT_EQ(ByteSliceToInt32(be), 0x102);
  EXPECT_EQ(ByteSliceToInt32(std::vector<uint8_t>{0xff, 0xff, 0xff, 0xfe}), -2);
  EXPECT_EQ(ByteSliceToInt32(std::vector<uint8_t>{1, 2, 3}), 0);
  EXPECT_EQ(ByteSliceToInt32({}), 0);

  EXPECT_FALSE(ByteSliceToBool({}));
  EXPECT_FALSE(ByteSliceToBool(std::vector<uint8_t>(8, 0)));
  EXPECT_TRUE(ByteSliceToBool(std::vector<uint8_t>{0, 0, 1}));
  EXPECT_TRUE(ByteSliceToBool(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  // Only the ninth byte is set, one past the eight that are looked at.
  std::vector<uint8_t> ninth(9, 0);
  ninth[8] = 1;
  EXPECT_FALSE(ByteSliceToBool(ninth));
}

}  // namespace
}  // namespace vel
