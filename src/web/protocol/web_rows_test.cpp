/*
 * Checks the run-based page writers against slower references built row by row, comparing whole
 * texts byte for byte. The web form is held against the general writer fed with times already
 * split, the range form against each row's own JSON joined by commas. Both pages mix fixed-size
 * values with texts and byte lists, so runs are flushed and restarted many times. The last test
 * covers a value that the web form cannot carry.
 */
#include "web/protocol/web_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/series/rec.h"
#include "web/protocol/web_time.h"

namespace vel::web {
namespace {

const Value kKinds[] = {Value::F64(12.5),      Value::F64(0.1),          Value::F32(0.1f),
                        Value::I64(-7),        Value::U8(255),           Value::Bool(true),
                        Value(),               Value::Str("a\"<b>"),      Value::Blob({0, 255}),
                        Value::Raw({1, 2, 3, 4, 5, 6, 7, 8}), Value::F64(1e300), Value::F64(-0.0)};

// A page laid out in runs of rows is the page the general writer writes,
// with rows of every value kind among runs long enough to be cut.
TEST(WebRows, APageIsTheGeneralWritersPage) {
  const auto& kinds = kKinds;
  for (bool ms : {true, false}) {
    engine::RecWitchCP page;
    page.Recs = engine::NewRecs(600);
    engine::RecWitchWebCP want;
    for (int i = 0; i < 600; ++i) {
      // With 12 kinds and a step of 7, which share no factor, the index goes 0, 7, 2, 9 and so on
      // through every kind, 50 times each over the 600 rows.
      const Value& v = kinds[(i * 7) % std::size(kinds)];
      const int64_t time = (int64_t{1700000000000} + i) * 1000000 + i % 1000000;
      // The low two quality bytes spell i: row 300 gets 1 and 44, which is 256 + 44, the plain
      // number expected in the reference row below.
      page.Recs->push_back(engine::RecT{time, v, engine::Quality{0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}});
      const WebTimeT t = ToWebTime(ms, time);
      want.Recs.push_back(engine::RecWebT{t.Time, t.NsOfTime, v, static_cast<uint32_t>(i)});
    }
    page.HasContinuation = want.HasContinuation = true;
    JsonWriter got, ref;
    WriteWebRecs(got, page, ms);
    engine::WriteJson(ref, want);
    EXPECT_TRUE(got.error().ok());
    EXPECT_EQ(got.str(), ref.str());
  }
}

// The range query's page is its rows' own texts joined, runs cut among
// texts and byte lists; non-finite floats are words there, not failures.
TEST(WebRows, ARangePageIsTheRowsOwnTexts) {
  std::vector<Value> kinds(std::begin(kKinds), std::end(kKinds));
  kinds.push_back(Value::F64(std::numeric_limits<double>::quiet_NaN()));
  kinds.push_back(Value::F32(-std::numeric_limits<float>::infinity()));
  kinds.push_back(Value::Str(std::string(300, '<')));
  engine::RecWitchCP page;
  page.Recs = engine::NewRecs(600);
  std::string want = "{\"Recs\":[";
  for (int i = 0; i < 600; ++i) {
    // The step of 7 also shares no factor with the 15 kinds here, so each appears 40 times.
    const Value& v = kinds[static_cast<size_t>(i * 7) % kinds.size()];
    page.Recs->push_back(engine::RecT{int64_t{1700000000000000000} + i, v, engine::Quality{0, 0, 1, static_cast<uint8_t>(i)}});
    want += (i ? "," : "") + engine::MarshalJSON(page.Recs->back());
  }
  want += R"(],"StartCP":null,"EndCP":null,"HasContinuation":true})";
  page.HasContinuation = true;
  JsonWriter w;
  WriteRangeRecs(w, page);
  EXPECT_TRUE(w.error().ok());
  EXPECT_EQ(w.str(), want);

  page.Recs.reset();
  w.Clear();
  WriteRangeRecs(w, page);
  EXPECT_EQ(w.str(), R"({"Recs":null,"StartCP":null,"EndCP":null,"HasContinuation":true})");
}

TEST(WebRows, ANonFiniteValueFailsThePage) {
  engine::RecWitchCP page;
  page.Recs = engine::NewRecs(3);
  page.Recs->push_back(engine::RecT{1, Value::F64(1), {}});
  // The infinity follows a good row, so the failure has to surface from inside a page already
  // begun.
  page.Recs->push_back(engine::RecT{2, Value::F64(std::numeric_limits<double>::infinity()), {}});
  JsonWriter w;
  WriteWebRecs(w, page, false);
  EXPECT_FALSE(w.error().ok());
}

}  // namespace
}  // namespace vel::web
