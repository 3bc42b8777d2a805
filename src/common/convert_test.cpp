/*
 * Checks ConvertT through its public interface, mostly with tables whose rows pair an input with
 * the exact bytes, value or error expected. Encoding and decoding are each compared with literal
 * bytes, so a mistake made alike in both directions would still show. The rows gather around
 * edges: sign and zero extension, short and long input, saturation before a cut, NaN, and texts at
 * the limit of a type. The tests share only constants, so they can run alone or in any order.
 */
#include "common/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace vel {
namespace {

using namespace karo;
constexpr auto BE = ByteOrder::BigEndian;
constexpr auto LE = ByteOrder::LittleEndian;
const ConvertT kBE(BE);
const ConvertT kLE(LE);

// NaN compares unequal to itself, so it serves only as an input in these tests and never as an
// expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixes the stored form byte by byte, because data written under one layout has to stay readable
// under the same one.
TEST(ConvertTest, ValToBinaryGivesTheValueBytes) {
  struct Case {
    ByteOrder order;
    Value v;
    Bytes want;
  };
  // I8(-1) and U8(255) share the low byte 0xff and differ only in the seven bytes above it.
  // F32(1.5f) expects the f64 pattern starting 3f f8, not the f32 pattern 3f c0. The Raw rows are
  // the same under both orders, and the nine-byte blob shows that the length is not cut to 8.
  const Case cases[] = {
      {BE, Value::I8(-1), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {BE, Value::U8(255), {0, 0, 0, 0, 0, 0, 0, 0xff}},
      {BE, Value::I16(-2), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {BE, Value::U32(0x80000000u), {0, 0, 0, 0, 0x80, 0, 0, 0}},
      {BE, Value::U64(~uint64_t{0}), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {BE, Value::F32(1.5f), {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {BE, Value::F64(-2), {0xc0, 0, 0, 0, 0, 0, 0, 0}},
      {BE, Value::Bool(true), {0, 0, 0, 0, 0, 0, 0, 1}},
      {BE, Value::Raw({1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
      {BE, Value::Str("ab"), {'a', 'b'}},
      {BE, Value::Blob({9, 8, 7, 6, 5, 4, 3, 2, 1}), {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {LE, Value::I32(1), {1, 0, 0, 0, 0, 0, 0, 0}},
      {LE, Value::I8(-2), {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {LE, Value::F32(1.5f), {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {LE, Value::Raw({1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    auto got = ConvertT(c.order).ValToBinary(c.v);
    // ASSERT leaves the test on failure, so the next line does not dereference a result that holds
    // an error.
    ASSERT_TRUE(got.ok()) << KindName(c.v.kind());
    EXPECT_EQ(*got, c.want) << KindName(c.v.kind());
  }
  // The empty value, a list and a map have no stored form. Both the identity of the error and its
  // text are checked.
  for (const Value& v : {Value(), Value::List(), Value::Map()}) {
    auto got = kBE.ValToBinary(v);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(karo::InvalidType));
    EXPECT_EQ(got.error().Text(), "invalid type");
  }
}

TEST(ConvertTest, DecodersReadTheBytesInOrder) {
  struct Case {
    ByteOrder order;
    int64_t typ;
    Bytes in;
    Value want;
  };
  // -1 sign-extended and 255 zero-extended: the same low byte with different bytes above, to show
  // which decoders look beyond it.
  const Bytes minus1(8, 0xff);
  const Bytes u255 = {0, 0, 0, 0, 0, 0, 0, 0xff};
  // SINT gives -1 for both constants because only the low byte counts. INT drops the 01 of 01 80
  // 00 and reads 0x8000 as -32768. The REAL row starting 7f ef is the largest finite f64, which
  // has to narrow to infinity. STRING keeps an inner zero byte, so its expected text is built with
  // an explicit length.
  const Case cases[] = {
      {BE, SINT, minus1, Value::I8(-1)},
      {BE, SINT, u255, Value::I8(-1)},
      {BE, USINT, minus1, Value::U8(255)},
      {BE, USINT, u255, Value::U8(255)},
      {BE, BYTE, u255, Value::U8(255)},
      {BE, INT, {0, 0, 0, 0, 0, 1, 0x80, 0}, Value::I16(-32768)},
      {BE, UINT, {0, 0, 0, 0, 0, 1, 0x80, 0}, Value::U16(0x8000)},
      {BE, DINT, {0, 0, 0, 1, 0x80, 0, 0, 1}, Value::I32(std::numeric_limits<int32_t>::min() + 1)},
      {BE, UDINT, minus1, Value::U32(0xffffffffu)},
      {BE, LINT, minus1, Value::I64(-1)},
      {BE, ULINT, minus1, Value::U64(~uint64_t{0})},
      {BE, LREAL, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, Value::F64(1.5)},
      {BE, REAL, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, Value::F32(1.5f)},
      {BE, REAL, {0x7f, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Value::F32(std::numeric_limits<float>::infinity())},
      {BE, BOOL, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, Value::Bool(true)},
      {BE, BOOL, Bytes(8, 0), Value::Bool(false)},
      {BE, STRING, {'a', 0, 'b'}, Value::Str(std::string("a\0b", 3))},
      {BE, WSTRING, {'a', 0}, Value::Str(std::string("a\0", 2))},
      {BE, STRING, {}, Value::Str("")},
      {LE, INT, {0x01, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Value::I16(-32767)},
      {LE, UDINT, {1, 0, 0, 0, 9, 9, 9, 9}, Value::U32(1)},
      {LE, LREAL, {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}, Value::F64(1.5)},
      // Fewer than 8 bytes: the missing high-order bytes are zero.
      {BE, INT, {0x01, 0x02}, Value::I16(0x0102)},
      {LE, INT, {0x01, 0x02}, Value::I16(0x0201)},
      {BE, LINT, {}, Value::I64(0)},
      {BE, ULINT, {0xff}, Value::U64(0xff)},
      // More than 8 bytes: the first 8 count.
      {BE, LINT, {0, 0, 0, 0, 0, 0, 0, 7, 0xff}, Value::I64(7)},
      // A CHAR as a number (low-order byte) or as text (first byte).
      {BE, CHAR, {0, 0, 0, 0, 0, 0, 0, 0x41}, Value::Str("A")},
      {BE, CHAR, {0x41, 0, 0, 0, 0, 0, 0, 0}, Value::Str("A")},
      {BE, CHAR, {0x41, 0x42, 0, 0, 0, 0, 0, 0}, Value::Str("A")},
      {BE, CHAR, Bytes(8, 0), Value::Str(std::string(1, '\0'))},
      {BE, CHAR, {}, Value::Str("")},
      {BE, CHAR, {0x41}, Value::Str("A")},
      {LE, CHAR, {0x41, 0, 0, 0, 0, 0, 0, 0}, Value::Str("A")},
      {LE, CHAR, {0x41, 0x42, 0, 0, 0, 0, 0, 0}, Value::Str("A")},
  };
  for (const auto& c : cases) {
    Decoder d = ConvertT(c.order).GetConverter(c.typ);
    // A null decoder would crash the call on the next line, so a missing table entry stops the
    // test here with its code.
    ASSERT_NE(d, nullptr) << c.typ;
    EXPECT_EQ(d(c.in.data(), c.in.size()), c.want) << "type " << c.typ << " order " << int(c.order);
  }
}

TEST(ConvertTest, NamedDecodersAreTheConvertersOfTheirCodes) {
  // The first and last bytes differ, so the two orders disagree: INT is 0x0041 in big-endian and
  // 0xf03f in little-endian.
  const Bytes in = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0x41};
  // Pairs each wrapper with its code. Linking a wrapper to the wrong code fails where the two
  // decode differently; USINT with BYTE, or STRING with WSTRING, would give equal results.
  const struct {
    Value (ConvertT::*f)(std::span<const uint8_t>) const;
    int64_t typ;
  } pairs[] = {
      {&ConvertT::ByteToBool, BOOL},     {&ConvertT::ByteToInt8, SINT},     {&ConvertT::ByteToInt16, INT},
      {&ConvertT::ByteToInt32, DINT},    {&ConvertT::ByteToInt64, LINT},    {&ConvertT::ByteToUInt8, USINT},
      {&ConvertT::ByteToUInt16, UINT},   {&ConvertT::ByteToUInt32, UDINT},  {&ConvertT::ByteToUInt64, ULINT},
      {&ConvertT::ByteToFloat32, REAL},  {&ConvertT::ByteToFloat64, LREAL}, {&ConvertT::BytesToString, STRING},
      {&ConvertT::BytesToWString, WSTRING}, {&ConvertT::ByteToChar, CHAR},  {&ConvertT::ByteToByte, BYTE},
  };
  // The parentheses around c.*p.f are required, since a call binds tighter than the .* operator.
  for (const ConvertT& c : {kBE, kLE})
    for (const auto& p : pairs) EXPECT_EQ((c.*p.f)(in), c.GetConverter(p.typ)(in.data(), in.size())) << p.typ;
}

TEST(ConvertTest, GetConverterHasNoneForTypesWithoutADecoder) {
  // -1, 29 and 1000 lie outside the table and are stopped by the range check; the others are valid
  // codes whose slot was left null.
  for (int64_t typ : {-1, 11, 12, 13, 14, 15, 16, 17, 18, 22, 24, 25, 26, 27, 28, 29, 1000})
    EXPECT_EQ(kBE.GetConverter(typ), nullptr) << typ;
  // Text does not depend on the order or on the character type, so the two codes share one
  // function, while an integer decoder is a separate instance for each order.
  EXPECT_EQ(kBE.GetConverter(WSTRING), kBE.GetConverter(STRING));
  EXPECT_NE(kBE.GetConverter(INT), kLE.GetConverter(INT));
}

// Decoders given short buffers, each of exactly its size so that an overread traps.
TEST(ConvertTest, DecodersNeverReadPastShortInput) {
  for (const ConvertT& c : {kBE, kLE})
    for (int64_t typ = 0; typ <= BANY; ++typ) {
      Decoder d = c.GetConverter(typ);
      // Codes without a decoder are skipped; the test above covers them.
      if (!d) continue;
      // Lengths 0 to 7 take the bounded loaders and 8 takes the fixed-width load, so both branches
      // of LoadN run.
      for (size_t n = 0; n <= 8; ++n) {
        // For n = 0 one byte is allocated to have a real address, while the length passed on still
        // says that nothing may be read.
        std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
        std::fill_n(p.get(), n, 0x5a);
        // The result is not compared. What matters is the access itself, which a tool such as
        // AddressSanitizer reports when it leaves the heap block.
        d(p.get(), n);
        c.ByteSliceToInt64({p.get(), n});
      }
    }
}

// Follows a CHAR from client number to text: 65 is cut to a U8, written as eight bytes, and read
// back as "A". The byte lands last in big-endian and first in little-endian, and ByteToChar has to
// find it in both places.
TEST(ConvertTest, CharStoredFromANumberReadsBack) {
  for (const ConvertT& c : {kBE, kLE}) {
    auto v = c.InterfaceToType(CHAR, Value::F64(65));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, Value::U8(65));
    auto bytes = c.ValToBinary(*v);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(c.ByteToChar(*bytes), Value::Str("A"));
  }
  // Shows that the big-endian byte comes last, where taking the first byte would read NUL.
  EXPECT_EQ(*kBE.ValToBinary(Value::U8(65)), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x41}));
}

// The expected outcome of a row. Parse stands for any message of the text parsers, TypeErr for
// IncorrectParamValueType, and ValueErr for IncorrectValue, which only LINT returns.
enum class Want { Ok, Parse, TypeErr, ValueErr };

TEST(ConvertTest, InterfaceToTypeConvertsClientValues) {
  struct Case {
    int64_t typ;
    Value in;
    Want want;
    // Compared only when want is Ok; the rows that expect a refusal leave it empty.
    Value out;
  };
  // A kind that the numeric codes refuse and that WSTRING has to hand back unchanged.
  const Value list = Value::List({Value::I64(1)});
  // The cut rows follow the low bits: as SINT, 300 is 0x12c and gives 0x2c = 44, and -129 ends in
  // 0x7f and gives 127. For ULINT, 2^64 - 2048 is the largest f64 below 2^64, so it must come out
  // exact, not saturated. For REAL, 16777217 is 2^24 + 1, halfway between two floats, and rounds
  // to the even one, 16777216. Too large a number becomes infinity for REAL, while too large a
  // text is refused.
  const Case cases[] = {
      {BOOL, Value::F64(0), Want::Ok, Value::Bool(false)},
      {BOOL, Value::F64(-0.5), Want::Ok, Value::Bool(true)},
      {BOOL, Value::F64(1e-300), Want::Ok, Value::Bool(true)},
      {BOOL, Value::F64(kNaN), Want::Ok, Value::Bool(true)},
      {BOOL, Value::Bool(true), Want::Ok, Value::Bool(true)},
      {BOOL, Value::Str("0.0"), Want::Ok, Value::Bool(false)},
      {BOOL, Value::Str("+2"), Want::Ok, Value::Bool(true)},
      {BOOL, Value::Str("x"), Want::Parse, {}},
      {BOOL, Value::I64(1), Want::TypeErr, {}},
      {SINT, Value::F64(300), Want::Ok, Value::I8(44)},
      {SINT, Value::Str("-129"), Want::Ok, Value::I8(127)},
      {SINT, Value::Str("+5"), Want::Ok, Value::I8(5)},
      {SINT, Value::Str("+-5"), Want::Parse, {}},
      {SINT, Value::Str(" 5"), Want::Parse, {}},
      {SINT, Value::Str("5.0"), Want::Parse, {}},
      {SINT, Value::Str(""), Want::Parse, {}},
      {SINT, Value::Str("99999999999999999999"), Want::Parse, {}},
      {SINT, list, Want::TypeErr, {}},
      {INT, Value::F64(70000.9), Want::Ok, Value::I16(4464)},
      {INT, Value::F64(-1.9), Want::Ok, Value::I16(-1)},
      {INT, Value::F64(1e10), Want::Ok, Value::I16(-1)},  // saturated at int32 max, then cut
      {INT, Value::Bool(true), Want::Ok, Value::I16(1)},
      {DINT, Value::F64(kNaN), Want::Ok, Value::I32(0)},
      {DINT, Value::F64(-kInf), Want::Ok, Value::I32(std::numeric_limits<int32_t>::min())},
      {DINT, Value::F64(0x1p31), Want::Ok, Value::I32(std::numeric_limits<int32_t>::max())},
      {DINT, Value::F64(-0x1p31 - 0.5), Want::Ok, Value::I32(std::numeric_limits<int32_t>::min())},
      {DINT, Value::Str("4294967297"), Want::Ok, Value::I32(1)},
      {USINT, Value::F64(-1), Want::Ok, Value::U8(255)},
      {UINT, Value::F64(65536), Want::Ok, Value::U16(0)},
      {BYTE, Value::F64(256 + 7), Want::Ok, Value::U8(7)},
      {CHAR, Value::Str("65"), Want::Ok, Value::U8(65)},
      {UDINT, Value::F64(4294967297.0), Want::Ok, Value::U32(1)},
      {UDINT, Value::F64(-1), Want::Ok, Value::U32(0xffffffffu)},
      {UDINT, Value::F64(kNaN), Want::Ok, Value::U32(0)},
      {LINT, Value::F64(-1.5), Want::Ok, Value::I64(-1)},
      {LINT, Value::F64(0x1p63), Want::Ok, Value::I64(std::numeric_limits<int64_t>::max())},
      {LINT, Value::F64(1e300), Want::Ok, Value::I64(std::numeric_limits<int64_t>::max())},
      {LINT, Value::F64(-1e300), Want::Ok, Value::I64(std::numeric_limits<int64_t>::min())},
      {LINT, Value::F64(kNaN), Want::Ok, Value::I64(0)},
      {LINT, Value::Str("-9223372036854775808"), Want::Ok, Value::I64(std::numeric_limits<int64_t>::min())},
      {LINT, Value::Str("9223372036854775808"), Want::Parse, {}},
      {LINT, list, Want::ValueErr, {}},
      {LINT, Value(), Want::ValueErr, {}},
      {ULINT, Value::F64(0x1p63), Want::Ok, Value::U64(uint64_t{1} << 63)},
      {ULINT, Value::F64(0x1p64 - 2048), Want::Ok, Value::U64(~uint64_t{0} - 2047)},
      {ULINT, Value::F64(1e30), Want::Ok, Value::U64(~uint64_t{0})},
      {ULINT, Value::F64(-1), Want::Ok, Value::U64(~uint64_t{0})},
      {ULINT, Value::F64(kNaN), Want::Ok, Value::U64(0)},
      {ULINT, Value::Str("-1"), Want::Ok, Value::U64(~uint64_t{0})},
      {ULINT, Value::Str("18446744073709551615"), Want::Parse, {}},
      {REAL, Value::F64(1.1), Want::Ok, Value::F32(1.1f)},
      {REAL, Value::F64(1e300), Want::Ok, Value::F32(std::numeric_limits<float>::infinity())},
      {REAL, Value::F32(2.5f), Want::Ok, Value::F32(2.5f)},
      {REAL, Value::Str("1.1"), Want::Ok, Value::F32(1.1f)},
      {REAL, Value::Str("16777217"), Want::Ok, Value::F32(16777216.0f)},
      {REAL, Value::Str("1e-50"), Want::Ok, Value::F32(0.0f)},
      {REAL, Value::Str("1e50"), Want::Parse, {}},
      {REAL, Value::Str("inf"), Want::Ok, Value::F32(std::numeric_limits<float>::infinity())},
      {REAL, Value::Bool(true), Want::Ok, Value::F32(1.0f)},
      {REAL, Value::I32(1), Want::TypeErr, {}},
      {LREAL, Value::F64(-0.1), Want::Ok, Value::F64(-0.1)},
      {LREAL, Value::Str("0.1"), Want::Ok, Value::F64(0.1)},
      {LREAL, Value::Str("0.000001e-400"), Want::Ok, Value::F64(0.0)},
      {LREAL, Value::Str("1e400"), Want::Parse, {}},
      {LREAL, Value::Str("0x10"), Want::Parse, {}},
      {LREAL, Value::Bool(false), Want::Ok, Value::F64(0)},
      {LREAL, Value::F32(1), Want::TypeErr, {}},
      {STRING, Value(), Want::Ok, Value()},
      {WSTRING, list, Want::Ok, list},
      {SANY, Value::I16(3), Want::Ok, Value::I16(3)},
      {BANY, Value::Str("x"), Want::Ok, Value::Str("x")},
  };
  // One converter is enough here, as InterfaceToType does not read Order.
  for (const auto& c : cases) {
    auto got = kBE.InterfaceToType(c.typ, c.in);
    std::string where = "type " + std::to_string(c.typ) + " from " + KindName(c.in.kind());
    switch (c.want) {
      case Want::Ok:
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(got.ok()) << where << ": " << got.error().Text();
        EXPECT_EQ(*got, c.out) << where;
        break;
      case Want::Parse:
        ASSERT_FALSE(got.ok()) << where;
        // Only the part shared by the messages is matched: the function name before it and the
        // reason after it vary between integer and real parsing.
        EXPECT_NE(got.error().Text().find(": parsing \""), std::string::npos) << got.error().Text();
        break;
      case Want::TypeErr:
        ASSERT_FALSE(got.ok()) << where;
        EXPECT_TRUE(got.error().Is(karo::IncorrectParamValueType)) << where;
        // errs has an error of the same name that carries a code, and Is must tell the two apart.
        EXPECT_FALSE(got.error().Is(errs::IncorrectParamValueType)) << where;
        EXPECT_EQ(got.error().Text(), "incorrect value type");
        break;
      case Want::ValueErr:
        ASSERT_FALSE(got.ok()) << where;
        EXPECT_EQ(got.error().Text(), "incorrect value") << where;
        break;
    }
  }
}

TEST(ConvertTest, InterfaceToTypeRefusesTypesWithoutAClientForm) {
  // SANY and BANY, 27 and 28, are left out on purpose: they have no decoder, yet InterfaceToType
  // passes their values through.
  for (int64_t typ : {-1, 11, 12, 13, 14, 15, 16, 17, 18, 22, 24, 25, 26, 29})
    for (const Value& v : {Value::F64(5), Value::Str("5"), Value::Bool(true)}) {
      auto got = kBE.InterfaceToType(typ, v);
      ASSERT_FALSE(got.ok()) << typ;
      EXPECT_TRUE(got.error().Is(karo::IncorrectParamValueType)) << typ;
    }
}

TEST(ConvertTest, GetFloatAndGetBoolReadLooseValues) {
  EXPECT_EQ(*ConvertT::GetFloat(Value::I8(-3)), -3.0);
  // 2^64 - 1 needs 64 significant bits and an f64 has 53, so it rounds up to 2^64.
  EXPECT_EQ(*ConvertT::GetFloat(Value::U64(~uint64_t{0})), 0x1p64);
  EXPECT_EQ(*ConvertT::GetFloat(Value::F32(0.5f)), 0.5);
  EXPECT_EQ(*ConvertT::GetFloat(Value::Bool(true)), 1.0);
  EXPECT_EQ(*ConvertT::GetFloat(Value::Str("+2.5e1")), 25.0);
  // The number ends at the comma, and the leftover text makes it a syntax error.
  EXPECT_FALSE(ConvertT::GetFloat(Value::Str("2,5")).ok());
  // These kinds succeed with 0, so a caller cannot tell them from a stored zero by the result
  // alone.
  for (const Value& v : {Value(), Value::List(), Value::Map(), Value::Blob({1})}) {
    auto got = ConvertT::GetFloat(v);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0.0);
  }

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ConvertT::GetBool(Value::Str(t))) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // A failed parse must not pass for false, so success is asserted before the value is read.
    auto got = ConvertT::GetBool(Value::Str(f));
    ASSERT_TRUE(got.ok()) << f;
    EXPECT_FALSE(*got) << f;
  }
  auto yes = ConvertT::GetBool(Value::Str("yes"));
  ASSERT_FALSE(yes.ok());
  // The full message is compared, including the quotes that AppendQuoted puts around the text.
  EXPECT_EQ(yes.error().Text(), "ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_FALSE(ConvertT::GetBool(Value::Str("tRUE")).ok());
  EXPECT_TRUE(*ConvertT::GetBool(Value::F64(kNaN)));
  EXPECT_TRUE(*ConvertT::GetBool(Value::I16(-1)));
  EXPECT_FALSE(*ConvertT::GetBool(Value::U32(0)));
  // -0.0 equals 0 in a comparison although its sign bit is set, so it is false; a test of the bits
  // would call it true.
  EXPECT_FALSE(*ConvertT::GetBool(Value::F32(-0.0f)));
  // A list is no error here: it reads as false, just as GetFloat reads it as 0.
  auto none = ConvertT::GetBool(Value::List());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(ConvertTest, TypeBoundsMatchTheirTypes) {
  struct Case {
    int64_t typ;
    Value max, min;
  };
  // The floating rows expect a minimum as large as the maximum but negative, which separates
  // lowest() from min(). The expression -2147483647 - 1 stays an int, as 2147483648 alone does not
  // fit one. STRING, TIME, SANY and the invalid code -1 expect the empty value for both bounds.
  const Case cases[] = {
      {BOOL, Value::Bool(true), Value::Bool(false)},
      {SINT, Value::I8(127), Value::I8(-128)},
      {INT, Value::I16(32767), Value::I16(-32768)},
      {DINT, Value::I32(2147483647), Value::I32(-2147483647 - 1)},
      {LINT, Value::I64(std::numeric_limits<int64_t>::max()), Value::I64(std::numeric_limits<int64_t>::min())},
      {USINT, Value::U8(255), Value::U8(0)},
      {UINT, Value::U16(65535), Value::U16(0)},
      {UDINT, Value::U32(4294967295u), Value::U32(0)},
      {ULINT, Value::U64(18446744073709551615u), Value::U64(0)},
      {REAL, Value::F32(3.4028234663852886e38f), Value::F32(-3.4028234663852886e38f)},
      {LREAL, Value::F64(1.7976931348623157e308), Value::F64(-1.7976931348623157e308)},
      {CHAR, Value::U8(255), Value::U8(0)},
      {BYTE, Value::U8(255), Value::U8(0)},
      {STRING, Value(), Value()},
      {TIME, Value(), Value()},
      {SANY, Value(), Value()},
      {-1, Value(), Value()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertT::GetMaxFromType(c.typ), c.max) << c.typ;
    EXPECT_EQ(ConvertT::GetMinFromType(c.typ), c.min) << c.typ;
  }
}

TEST(ConvertTest, ValToBinaryAsClearsTheRowBytesAndRefusesWhatItCannotStore) {
  // The buffer starts as 0xaa so that each byte tells its story: a cleared byte reads 0, and one
  // that was not written still reads 0xaa.
  auto run = [](const ConvertT& c, const Value& v, size_t size) {
    Bytes out(size, 0xaa);
    Error e = c.ValToBinaryAs(v, out);
    return std::make_pair(e, out);
  };
  struct Case {
    ByteOrder order;
    Value v;
    size_t size;
    Bytes want;  // empty: refused, nothing written
  };
  const Bytes stale(8, 0xaa);
  // An empty blob is accepted and clears all eight bytes, and a text or blob that is too long is
  // cut to the buffer. A number is not cut: I64(1) into four bytes is refused. Raw is refused as
  // well, although ValToBinary takes it.
  const Case cases[] = {
      {BE, Value::I16(-2), 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {LE, Value::U16(2), 8, {2, 0, 0, 0, 0, 0, 0, 0}},
      {BE, Value::F32(1.5f), 8, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {BE, Value::Bool(true), 8, {0, 0, 0, 0, 0, 0, 0, 1}},
      {BE, Value::Str("ab"), 8, {'a', 'b', 0, 0, 0, 0, 0, 0}},
      {BE, Value::Blob({}), 8, Bytes(8, 0)},
      {BE, Value::Blob({1, 2, 3, 4, 5, 6, 7, 8, 9}), 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {BE, Value::Str("abc"), 2, {'a', 'b'}},
      {BE, Value::Raw({1, 2, 3, 4, 5, 6, 7, 8}), 8, {}},
      {BE, Value::List(), 8, {}},
      {BE, Value(), 8, {}},
      {BE, Value::I64(1), 4, {}},
  };
  for (const auto& c : cases) {
    auto [e, out] = run(ConvertT(c.order), c.v, c.size);
    // An empty want can mark a refusal because each accepted row has a buffer of at least two
    // bytes and so a non-empty result.
    if (c.want.empty()) {
      EXPECT_TRUE(e.Is(karo::UnknownConvert)) << KindName(c.v.kind());
      EXPECT_EQ(e.Text(), "unknown convert");
      // A refused value must leave the buffer as it was, without even the clearing that comes
      // before a text is copied.
      EXPECT_EQ(out, Bytes(c.size, 0xaa)) << KindName(c.v.kind());
    } else {
      EXPECT_TRUE(e.ok()) << KindName(c.v.kind());
      EXPECT_EQ(out, c.want) << KindName(c.v.kind());
    }
  }
}

TEST(ConvertTest, SliceHelpersUseTheOrder) {
  const Bytes b = {0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(kBE.ByteSliceToInt64(b), 0x0102);
  // In little-endian the last byte is the highest, so the trailing 01 02 becomes 0x0201 at the top
  // with six zero bytes below.
  EXPECT_EQ(kLE.ByteSliceToUInt64(b), 0x0201000000000000u);
  // One byte is not sign-extended: 0xff stays 255, and the next line needs all eight bytes to
  // reach -1.
  EXPECT_EQ(kBE.ByteSliceToInt64(Bytes{0xff}), 0xff);
  EXPECT_EQ(kBE.ByteSliceToInt64(Bytes(8, 0xff)), -1);
  EXPECT_EQ(kBE.Int64ToBinSlice(-2), (Raw8{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  // 258 is 0x0102, so the low byte 02 comes first and 01 second.
  EXPECT_EQ(kLE.Int64ToBinSlice(258), (Raw8{2, 1, 0, 0, 0, 0, 0, 0}));
  // The zero ends the text and 'c' is dropped. The two lines below cover input without a zero and
  // input without bytes, where the search stops at the end.
  EXPECT_EQ(ConvertT::ByteToString(Bytes{'a', 'b', 0, 'c'}), "ab");
  EXPECT_EQ(ConvertT::ByteToString(Bytes{'a', 'b'}), "ab");
  EXPECT_EQ(ConvertT::ByteToString(Bytes{}), "");
  EXPECT_EQ(NewConvert(LE).Order, LE);
}

}  // namespace
}  // namespace vel
