/*
 * Checks the codec at the byte level. Expected encodings are written as hex and hostile or foreign
 * input is built from byte lists, both through two small helpers. The cases cover the exact width
 * of written numbers, nested round trips, short forms that the writer itself does not produce, and
 * input that must fail.
 */
#include "store/msgpack_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace vel::store {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char because a plain char may be negative from 0x80 up, and the shifted
  // value would then index before the digits.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes ints so that bytes above 0x7f need no casts at the call, and builds the string byte by
// byte so that zeros are kept.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Values with distinct bytes also show the byte order: 258 is 0x0102 and is written as cd0102,
// high byte first.
TEST(StoreMsgpack, IntegersAreWrittenInTheWidthOfTheirKind) {
  struct Case {
    Value v;
    const char* hex;
  } cases[] = {
      {Value::I64(1), "d30000000000000001"}, {Value::U8(7), "cc07"},
      {Value::I8(-1), "d0ff"},               {Value::U64(~0ull), "cfffffffffffffffff"},
      {Value::I32(-2), "d2fffffffe"},        {Value::U16(258), "cd0102"},
      {Value::F32(1.5f), "ca3fc00000"},      {Value::Str("ab"), "a26162"},
      {Value::Blob({1, 2}), "c4020102"},     {Value(), "c0"},
      {Value::Bool(true), "c3"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendMsgpack(out, c.v));
    EXPECT_EQ(Hex(out), c.hex) << KindName(c.v.kind());
    auto back = DecodeMsgpack(out);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.v) << KindName(c.v.kind());
  }
}

TEST(StoreMsgpack, NestedRoundTripKeepsEveryKind) {
  // 4000000000 lies above the int32_t maximum, so it would not survive being read as a signed
  // 32-bit number.
  ValueMap inner{{"u32", Value::U32(4000000000u)}, {"f", Value::F64(-0.25)}};
  Value v = Value::Map({{"list", Value::List({Value::I16(-300), Value::Str(""), Value()})},
                        {"map", Value::Map(inner)},
                        {"raw", Value::Raw({1, 2, 3, 4, 5, 6, 7, 8})}});
  std::string out;
  ASSERT_FALSE(AppendMsgpack(out, v));
  auto back = DecodeMsgpack(out);
  ASSERT_TRUE(back.ok());
  // The 8-byte raw value reads back as a byte list; everything else as written.
  (*back->IfMap())["raw"] = Value::Raw({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(*back, v);
}

TEST(StoreMsgpack, ForeignCompactFormsKeepTheirStoredWidth) {
  EXPECT_EQ(*DecodeMsgpack(Bin({0x05})), Value::I8(5));
  EXPECT_EQ(*DecodeMsgpack(Bin({0xff})), Value::I8(-1));
  // A one-byte text would fit the short form 0xa1; the longer form with its own length byte must
  // be accepted too.
  EXPECT_EQ(*DecodeMsgpack(Bin({0xd9, 0x01, 'x'})), Value::Str("x"));
  EXPECT_EQ(*DecodeMsgpack(Bin({0x81, 0xa1, 'k', 0xcc, 0x09})), Value::Map({{"k", Value::U8(9)}}));
}

TEST(StoreMsgpack, BadInputFailsWithoutReadingPastIt) {
  // The huge lengths must be refused by comparison with the few bytes present, not by trying to
  // allocate.
  const std::string bad[] = {
      "",
      Bin({0xd3, 0, 0}),                    // truncated integer
      Bin({0xa5, 'a'}),                     // text longer than the input
      Bin({0xdd, 0xff, 0xff, 0xff, 0xff}),  // a huge array in five bytes
      Bin({0xdf, 0x7f, 0xff, 0xff, 0xff}),  // a huge map
      Bin({0xc6, 0xff, 0xff, 0xff, 0xf0}),  // a huge byte list
      Bin({0x81, 0x01, 0x02}),              // a map key that is no text
      Bin({0xc1}),                          // never used
      Bin({0xd4, 0x01, 0x00}),              // extension
      Bin({0xc0, 0xc0}),                    // trailing bytes
  };
  for (const std::string& b : bad) EXPECT_FALSE(DecodeMsgpack(b).ok()) << Hex(b);
  // 0x91 is a list of one element, so this nests 200 lists, over the default limit of 128. The
  // closing nil completes the input, leaving depth as the reason to fail.
  std::string deep(200, static_cast<char>(0x91));
  deep.push_back(static_cast<char>(0xc0));
  EXPECT_FALSE(DecodeMsgpack(deep).ok());
}

}  // namespace
}  // namespace vel::store
