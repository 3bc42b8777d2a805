/*
 * Pins down that a Value compares by kind as well as content, and that typed access gives null for
 * another type.
 */
#include "common/value.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(ValueType, WidthsStayDistinctKinds) {
  EXPECT_EQ(Value::I16(5).kind(), Kind::I16);
  EXPECT_EQ(Value::I32(5).kind(), Kind::I32);
  EXPECT_NE(Value::I16(5), Value::I32(5));
  EXPECT_EQ(Value::I64(5), Value::I64(5));
  EXPECT_NE(Value::Str("ab"), Value::Blob({'a', 'b'}));
  EXPECT_TRUE(Value().empty());
  EXPECT_EQ(*Value::U8(200).If<uint8_t>(), 200);
  EXPECT_EQ(Value::U8(200).If<int8_t>(), nullptr);
}

TEST(ValueType, MapsAndListsCopyDeeply) {
  Value m = Value::Map({{"a", Value::I64(1)}});
  // The insertion below goes into the copy alone; were entries shared, m would count two as well.
  Value copy = m;
  (*copy.IfMap())["b"] = Value::List({Value::Bool(true)});
  EXPECT_EQ(m.IfMap()->size(), 1u);
  EXPECT_EQ(copy.IfMap()->size(), 2u);
  EXPECT_EQ(copy.IfMap()->at("b").IfList()->at(0), Value::Bool(true));
  EXPECT_EQ(Value::I64(1).IfMap(), nullptr);
}

}  // namespace
}  // namespace vel
