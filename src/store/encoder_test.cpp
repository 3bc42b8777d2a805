/*
 * Checks both encoders against one sample record and a few hand-made maps. The JSON cases compare
 * exact text, then read back numbers, nested values and refused input. The MessagePack case makes
 * a round trip and compares the result with a map under the db keys.
 */
#include "store/encoder.h"

#include <gtest/gtest.h>

#include "store/msgpack_codec.h"
#include "store/testing/store_testing.h"

namespace vel::store {
namespace {

using testing::TaskRec;

// Note is filled but is absent from both expected results, which shows that the encoders skip it.
TaskRec Sample() {
  TaskRec t;
  t.ID = 7;
  t.Name = "backup <a&b>";
  t.Kind = 3;
  t.Tags = {"x"};
  t.Note = "not stored";
  return t;
}

TEST(StoreEncoder, JsonWritesRecordsInDeclarationOrderAndMapsSorted) {
  auto rec = Json.MarshalIndent(Sample(), "", "  ");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec,
            "{\n  \"id\": 7,\n  \"name\": \"backup \\u003ca\\u0026b\\u003e\",\n  \"kind\": 3,\n"
            "  \"tags\": [\n    \"x\"\n  ]\n}");
  ValueMap m{{"b", Value::F64(200)}, {"a", Value::Map()}, {"c", Value()}};
  EXPECT_EQ(*Json.Marshal(m), "{\"a\":{},\"b\":200,\"c\":null}");
}

TEST(StoreEncoder, JsonReadsNumbersAsDoublesAndRefusesNonMaps) {
  auto m = Json.Unmarshal("{\"id\": 7, \"l\": [1, \"a\"], \"m\": {\"x\": null}}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("id"), Value::F64(7));
  EXPECT_EQ(m->at("l"), Value::List({Value::F64(1), Value::Str("a")}));
  EXPECT_EQ(m->at("m"), Value::Map({{"x", Value()}}));
  // Covers valid JSON that is not an object as well as empty, cut-off and trailing input.
  for (const char* bad : {"null", "[1]", "5", "", "{\"a\":", "{} x"})
    EXPECT_FALSE(Json.Unmarshal(bad).ok()) << bad;
  EXPECT_EQ(Json.Unmarshal("null").error().Text(), "document is not a map");
}

TEST(StoreEncoder, JsonRefusesWhatItCannotWriteFaithfully) {
  ValueMap nan{{"x", Value::F64(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_FALSE(Json.Marshal(nan).ok());
  // The tab is refused before the document is looked at, so this failure does not depend on the
  // NaN.
  EXPECT_FALSE(Json.MarshalIndent(nan, "", "\t").ok());
}

TEST(StoreEncoder, MsgUsesDbNamesAndKeepsWidths) {
  auto bytes = Msg.MarshalIndent(Sample(), "", "  ");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, *Msg.Marshal(Sample()));
  auto back = Msg.Unmarshal(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (ValueMap{{"id", Value::I64(7)},
                             {"name", Value::Str("backup <a&b>")},
                             {"kind", Value::U8(3)},
                             {"tags", Value::List({Value::Str("x")})}}));
  // A lone integer is well-formed MessagePack, so decoding succeeds and the map check is what
  // refuses it.
  std::string scalar;
  ASSERT_FALSE(AppendMsgpack(scalar, Value::I64(1)));
  EXPECT_EQ(Msg.Unmarshal(scalar).error().Text(), "document is not a map");
}

}  // namespace
}  // namespace vel::store
