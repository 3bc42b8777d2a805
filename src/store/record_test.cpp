/*
 * Runs a record type with nested, listed and hidden fields through WriteRecord and ReadRecord. The
 * writer test compares one exact JSON text. The reader test fills a record from a map under one of
 * three rule sets and then compares either the error text or the JSON of the whole record, so a
 * field changed by mistake shows up too. The reader test thus leans on the writer being right.
 */
#include "store/record.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vel::store {
namespace {

struct Inner {
  bool On = false;
  std::string Ip;
  static std::span<const FieldInfo> Fields() {
    static constexpr FieldInfo f[] = {Field<&Inner::On>("On", "on"), Field<&Inner::Ip>("Ip", "ip")};
    return f;
  }
};

struct Outer {
  int64_t Id = 0;
  uint64_t Hash = 0;
  std::string Name;
  ValueMap Params;
  Inner In;
  std::vector<Inner> List;
  std::string Hidden;  // stored, never written as JSON
  static std::span<const FieldInfo> Fields() {
    // No FromValue overload takes a vector of records, so Field leaves the set function of List
    // null and ReadFields passes over it. The "-" after "hidden" replaces the JSON key only; the
    // db key stays.
    static constexpr FieldInfo f[] = {
        Field<&Outer::Id>("Id", "id"),           Field<&Outer::Hash>("Hash", "hash"),
        Field<&Outer::Name>("Name", "name"),     Field<&Outer::Params>("Params", "params"),
        Field<&Outer::In>("In", "in"),           Field<&Outer::List>("List", "list"),
        Field<&Outer::Hidden>("Hidden", "hidden", "-"),
    };
    return f;
  }
};

std::string Json(const Outer& o) {
  JsonWriter w;
  WriteRecord(w, o);
  return w.Take();
}

TEST(RecordFields, WriterKeepsTableOrderAlsoInsideNestedRecords) {
  Outer o;
  o.Id = -3;
  // The largest uint64 would come out as -1 if the value passed through a signed type on its way
  // to JSON.
  o.Hash = UINT64_MAX;
  o.Name = "n\"";
  // "z" is given first, yet "a" leads in the expected text: a plain map is written in its own
  // order. The nested records keep "on" before "ip" as their table lists them, which shows that
  // they are not written as maps.
  o.Params = {{"z", Value::I64(1)}, {"a", Value()}};
  o.In = {true, "::1"};
  o.List = {{false, "a"}, {true, ""}};
  o.Hidden = "secret";
  EXPECT_EQ(Json(o),
            "{\"id\":-3,\"hash\":18446744073709551615,\"name\":\"n\\\"\",\"params\":{\"a\":null,\"z\":1},"
            "\"in\":{\"on\":true,\"ip\":\"::1\"},\"list\":[{\"on\":false,\"ip\":\"a\"},{\"on\":true,\"ip\":\"\"}]}");
}

TEST(RecordFields, ReaderFollowsItsRules) {
  // The strict set: spelling must match, integers come from integer kinds only, and byte lists are
  // no text. Even F64(4) is refused for "id" under it.
  const ReadRules exact{.what = "rec"};
  // With whole numbers allowed, -4.9 is cut toward zero to -4, while 1e19 lies beyond 2^63 (about
  // 9.22e18) and fails. Folding is a fallback: of "Name" and "name" the exact key must win,
  // whatever order the map holds them in.
  const ReadRules doc{.what = "doc", .foldKeys = true, .wholeNumbers = true};
  const ReadRules bytes{.what = "rec", .bytesAsText = true};
  struct Case {
    const char* name;
    ValueMap in;
    const ReadRules* rules;
    std::string wantErr;  // empty: read
    std::string wantJson;
  } cases[] = {
      {"empty map keeps every field", {}, &exact, "", R"({"id":5,"hash":0,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"null keeps the field", {{"id", Value()}}, &exact, "", R"({"id":5,"hash":0,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"integer kinds of any width", {{"id", Value::I8(-7)}, {"hash", Value::U64(UINT64_MAX)}}, &exact, "",
       R"({"id":-7,"hash":18446744073709551615,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"uint64 beyond int64", {{"id", Value::U64(UINT64_MAX)}}, &exact, R"(rec: field "id": cannot decode u64 as int64)", ""},
      {"negative into uint64", {{"hash", Value::I64(-1)}}, &exact, R"(rec: field "hash": cannot decode i64 as uint64)", ""},
      {"float without whole numbers", {{"id", Value::F64(4)}}, &exact, R"(rec: field "id": cannot decode f64 as int64)", ""},
      {"whole part of a float", {{"id", Value::F64(-4.9)}}, &doc, "",
       R"({"id":-4,"hash":0,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"float beyond int64", {{"id", Value::F64(1e19)}}, &doc, R"(doc: field "id": cannot decode f64 as int64)", ""},
      {"NaN", {{"id", Value::F64(NAN)}}, &doc, R"(doc: field "id": cannot decode f64 as int64)", ""},
      {"bool is no integer", {{"id", Value::Bool(true)}}, &doc, R"(doc: field "id": cannot decode bool as int64)", ""},
      {"keys folded", {{"NAME", Value::Str("x")}, {"In", Value::Map({{"ON", Value::Bool(true)}})}}, &doc, "",
       R"({"id":5,"hash":0,"name":"x","params":{},"in":{"on":true,"ip":""},"list":[]})"},
      {"exact key wins over a folded one", {{"Name", Value::Str("a")}, {"name", Value::Str("b")}}, &doc, "",
       R"({"id":5,"hash":0,"name":"b","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"keys as written", {{"NAME", Value::Str("x")}}, &exact, "",
       R"({"id":5,"hash":0,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"bytes as text", {{"name", Value::Blob(Bytes{'h', 'i'})}}, &bytes, "",
       R"({"id":5,"hash":0,"name":"hi","params":{},"in":{"on":false,"ip":""},"list":[]})"},
      {"bytes are no text", {{"name", Value::Blob(Bytes{'h'})}}, &exact, R"(rec: field "name": cannot decode bytes as text)", ""},
      {"map field", {{"params", Value::Str("x")}}, &exact, R"(rec: field "params": cannot decode text as map)", ""},
      {"nested record", {{"in", Value::List({})}}, &exact, R"(rec: field "in": cannot decode list as map)", ""},
      {"nested field names its own key", {{"in", Value::Map({{"ip", Value::I64(1)}})}}, &exact,
       R"(rec: field "ip": cannot decode i64 as text)", ""},
      {"first bad field in table order", {{"name", Value::I64(1)}, {"hash", Value::Str("x")}}, &exact,
       R"(rec: field "hash": cannot decode text as uint64)", ""},
      {"lists are not read", {{"list", Value::I64(1)}}, &exact, "",
       R"({"id":5,"hash":0,"name":"keep","params":{},"in":{"on":false,"ip":""},"list":[]})"},
  };
  for (const Case& c : cases) {
    Outer o;
    // The start values differ from the defaults 0 and "", so a reader that reset a missing or null
    // field instead of leaving it alone would change the JSON.
    o.Id = 5;
    o.Name = "keep";
    Error e = ReadRecord(c.in, o, *c.rules);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(Json(o), c.wantJson) << c.name;
    } else {
      // The whole text is compared, which pins the record name, key, kind and wanted type. A
      // failure inside a nested record names just the inner key: "ip", with no trace of "in".
      EXPECT_EQ(e.Text(), c.wantErr) << c.name;
    }
  }
  // A field kept out of the JSON form is still read from its stored key.
  Outer o;
  // ReadFields decides by the db key whether to skip a field, so the "-" given as JSON key has no
  // effect here.
  EXPECT_FALSE(ReadRecord({{"hidden", Value::Str("s")}}, o, exact));
  EXPECT_EQ(o.Hidden, "s");
}

}  // namespace
}  // namespace vel::store
