/*
 * Runs one table of operand pairs through all three predicates and compares each answer with the
 * row's expected flag. The rows mix ordinary pairs, extreme integers, NaN, differing kinds and
 * values that have no order.
 */
#include "common/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vel {
namespace {

struct Case {
  const char* name;
  Value a, b;
  bool eq, lt, gt;
};

TEST(CompareTest, Table) {
  const double nan = std::nan("");
  // An orderable pair has exactly one true flag; NaN, differing kinds, text, bytes and empty
  // values have none. I16(5) against I32(7) therefore expects three times false although 5 < 7.
  const Case cases[] = {
      {"i8 5<7", Value::I8(5), Value::I8(7), false, true, false},
      {"i8 -1<1", Value::I8(-1), Value::I8(1), false, true, false},
      {"i16 vs i32", Value::I16(5), Value::I32(7), false, false, false},
      {"i64 eq", Value::I64(9), Value::I64(9), true, false, false},
      {"i64 min", Value::I64(INT64_MIN), Value::I64(0), false, true, false},
      {"u8 255>1", Value::U8(255), Value::U8(1), false, false, true},
      {"u64 big", Value::U64(UINT64_MAX), Value::U64(1), false, false, true},
      {"u32 vs i32", Value::U32(1), Value::I32(1), false, false, false},
      {"f32 lt", Value::F32(1.5f), Value::F32(2.5f), false, true, false},
      {"f64 gt", Value::F64(2.0), Value::F64(-2.0), false, false, true},
      {"f64 nan a", Value::F64(nan), Value::F64(1), false, false, false},
      {"f64 nan both", Value::F64(nan), Value::F64(nan), false, false, false},
      {"f32 vs f64", Value::F32(1), Value::F64(1), false, false, false},
      {"bool t>f", Value::Bool(true), Value::Bool(false), false, false, true},
      {"bool f<t", Value::Bool(false), Value::Bool(true), false, true, false},
      {"bool t=t", Value::Bool(true), Value::Bool(true), true, false, false},
      {"text", Value::Str("a"), Value::Str("a"), false, false, false},
      {"bytes", Value::Blob({1}), Value::Blob({1}), false, false, false},
      {"none", Value(), Value(), false, false, false},
      {"none vs i64", Value(), Value::I64(1), false, false, false},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed name tells which row it
  // was.
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.eq) << c.name;
    EXPECT_EQ(Less(c.a, c.b), c.lt) << c.name;
    EXPECT_EQ(More(c.a, c.b), c.gt) << c.name;
  }
}

}  // namespace
}  // namespace vel
