/*
 * Checks the exact JSON bytes of rows and read results, and the reuse of record lists by the pool.
 * Rows built by Rec pass through MarshalJSON or WriteJson and are compared with literal text, so
 * one changed blank, escape or float digit fails a test. The pool tests drop or free a RecsPtr and
 * then look at the idle count, the capacity or the list's address to see what was kept. Their
 * local pools are declared before the lists taken from them, because locals are destroyed in
 * reverse order and a list's deleter calls into its pool.
 */
#include "engine/series/rec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"

namespace vel::engine {
namespace {

// Last byte 192, the others 0: this comes out as 192 in the expected texts only because the first
// byte is the most significant.
constexpr Quality kGood{0, 0, 0, 192};

RecT Rec(int64_t time, Value v, Quality q = kGood) {
  RecT r;
  r.Time = time;
  r.Value = std::move(v);
  r.Q = q;
  return r;
}

// Time and quality are fixed, so two results differ only in the text of the value; the loop in
// ValueForms wraps its expected values in the same 5 and 192.
std::string Text(const Value& v) { return MarshalJSON(Rec(5, v)); }

TEST(RecJsonTest, WorkedExample) {
  EXPECT_EQ(MarshalJSON(Rec(1700000000000000000, Value::Raw({0, 0, 0, 0, 0, 0, 0, 42}))),
            R"({"Time":1700000000000000000,"Value":[0,0,0,0,0,0,0,42],"Q": 192})");
}

// The float cases lie on both sides of the switch to exponents: 0.0001 and 999999.875 stay plain,
// while 1.5e-7 and 1e6 do not. F32 0.1f must give 0.1; printed as a widened double it would be
// 0.10000000149011612.
TEST(RecJsonTest, ValueForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* value;
    // False only for NaN and the infinities, whose bare words a JSON parser must reject.
    bool json = true;  // the row is valid JSON
  } cases[] = {
      {Value::Blob({}), "[]"},
      {Value::Blob({1, 2, 255}), "[1,2,255]"},
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::I8(-128), "-128"},
      {Value::U16(65535), "65535"},
      {Value::I64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::U64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::F64(100000), "100000"},
      {Value::F64(1e6), "1e+06"},
      {Value::F64(1.5e-7), "1.5e-07"},
      {Value::F64(0.0001), "0.0001"},
      {Value::F64(-2.5), "-2.5"},
      {Value::F64(1e300), "1e+300"},
      {Value::F64(0.1), "0.1"},
      {Value::F32(0.1f), "0.1"},
      {Value::F32(16777216.0f), "1.6777216e+07"},
      {Value::F32(3.4028235e38f), "3.4028235e+38"},
      // Non-finite values as the words of the row's fixed form.
      {Value::F64(std::numeric_limits<double>::quiet_NaN()), "NaN", false},
      {Value::F64(inf), "+Inf", false},
      {Value::F64(-inf), "-Inf", false},
      {Value::F32(std::numeric_limits<float>::infinity()), "+Inf", false},
      {Value::F32(-std::numeric_limits<float>::infinity()), "-Inf", false},
      {Value::F32(std::numeric_limits<float>::quiet_NaN()), "NaN", false},
      {Value::F64(-0.0), "-0"},
      {Value::F32(-0.0f), "-0"},
      {Value::F64(999999.875), "999999.875"},
      {Value::F64(-1e6), "-1e+06"},
      {Value::F64(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value::F64(-std::numeric_limits<double>::denorm_min()), "-5e-324"},
      {Value::F32(std::numeric_limits<float>::denorm_min()), "1e-45"},
      {Value::Raw({255, 255, 255, 255, 255, 255, 255, 255}), "[255,255,255,255,255,255,255,255]"},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    const std::string want = std::string(R"({"Time":5,"Value":)") + c.value + R"(,"Q": 192})";
    EXPECT_EQ(Text(c.v), want);
    EXPECT_EQ(ParseJson(Text(c.v)).ok(), c.json) << want;
  }
}

TEST(RecJsonTest, QualityIsBigEndian) {
  // 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060. The next row sets all 32 bits, which a
  // signed conversion would print as -1.
  EXPECT_EQ(MarshalJSON(Rec(-1, Value::U8(1), {1, 2, 3, 4})), R"({"Time":-1,"Value":1,"Q": 16909060})");
  EXPECT_EQ(MarshalJSON(Rec(0, Value::U8(1), {255, 255, 255, 255})), R"({"Time":0,"Value":1,"Q": 4294967295})");
}

// A text value takes the general writer's compact form: no blank, its escapes.
TEST(RecJsonTest, TextValueMatchesGeneralWriter) {
  // Empty and plain text, HTML characters, quotes with control characters, invalid UTF-8, the line
  // separator U+2028 and a valid two-byte letter.
  const std::string texts[] = {"", "plain", "a<b>&c", "q\"\\/\n\t\x01", "\xff\xfe bad", "\xe2\x80\xa8", "\xd0\x96"};
  for (const std::string& t : texts) {
    JsonWriter w;
    WriteJson(w, RecJsonT{77, t, 192});
    EXPECT_EQ(MarshalJSON(Rec(77, Value::Str(t))), w.str()) << t;
  }
  // The loop shows only that the two writers agree; this literal fixes the bytes themselves, so a
  // change made to both at once is still caught.
  EXPECT_EQ(MarshalJSON(Rec(77, Value::Str("a<b>&\xff"))), R"({"Time":77,"Value":"a\u003cb\u003e\u0026\ufffd","Q":192})");
}

TEST(RecJsonTest, ReadResult) {
  RecordPointerT start;
  start.Id = 1, start.Offset = 1050, start.RowIndex = 3, start.Time = 1000;

  RecWitchCP r;
  r.Recs = NewRecs(10);
  r.Recs->push_back(Rec(1000, Value::F64(1.5)));
  r.Recs->push_back(Rec(1001, Value::Str("x")));
  r.StartCP = start;
  r.HasContinuation = true;
  // Embedded records keep the bytes of their own writer, the blank included.
  EXPECT_EQ(MarshalJSON(r), R"({"Recs":[{"Time":1000,"Value":1.5,"Q": 192},{"Time":1001,"Value":"x","Q":192}],)"
                            R"("StartCP":"52f40110341a033e83","EndCP":null,"HasContinuation":true})");

  // An empty list is written as [], while a null list pointer, tested after the reset below, is
  // written as null.
  r.Recs->clear();
  r.StartCP.reset();
  r.HasContinuation = false;
  EXPECT_EQ(MarshalJSON(r), R"({"Recs":[],"StartCP":null,"EndCP":null,"HasContinuation":false})");
  r.Recs.reset();
  EXPECT_EQ(MarshalJSON(r), R"({"Recs":null,"StartCP":null,"EndCP":null,"HasContinuation":false})");

  // As a value inside a reply, and a single record likewise.
  JsonWriter w;
  w.BeginObject();
  w.Key("Data");
  WriteJson(w, r);
  w.Key("Rec");
  WriteJson(w, Rec(2, Value::I32(-3)));
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"Data":{"Recs":null,"StartCP":null,"EndCP":null,"HasContinuation":false},)"
                     R"("Rec":{"Time":2,"Value":-3,"Q": 192}})");
  EXPECT_TRUE(w.error().ok());
}

TEST(RecJsonTest, WebForms) {
  RecordPointerT end;
  end.Id = 1, end.Offset = 4050, end.RowIndex = 0, end.Time = -1;
  RecWitchWebCP r;
  // The web form holds its rows in a plain vector, which has no null state, so a default result
  // already shows [].
  EXPECT_EQ(([&] { JsonWriter w; WriteJson(w, r); return w.Take(); })(),
            R"({"Recs":[],"StartCP":null,"EndCP":null,"HasContinuation":false})");

  r.Recs.push_back(RecWebT{1700000000000, -999999, Value::F32(0.1f), 192});
  r.Recs.push_back(RecWebT{1, 0, Value::Raw({1, 2, 3, 4, 5, 6, 7, 8}), 0});
  // Blob bytes without a decoder take the same array form as the raw bytes.
  r.Recs.push_back(RecWebT{2, 0, Value::Blob({0, 255}), 1});
  r.Recs.push_back(RecWebT{3, 0, Value::Blob({}), 1});
  r.EndCP = end;
  JsonWriter w;
  WriteJson(w, r);
  EXPECT_EQ(w.str(), R"({"Recs":[{"Time":1700000000000,"NsOfTime":-999999,"Value":0.1,"Q":192},)"
                     R"({"Time":1,"NsOfTime":0,"Value":[1,2,3,4,5,6,7,8],"Q":0},)"
                     R"({"Time":2,"NsOfTime":0,"Value":[0,255],"Q":1},{"Time":3,"NsOfTime":0,"Value":[],"Q":1}],)"
                     R"("StartCP":null,"EndCP":"f49801103fd202-10","HasContinuation":false})");
  EXPECT_TRUE(w.error().ok());

  // The web form reports NaN through the writer's error, where a RecT would write the word and
  // succeed. A second writer keeps this error apart from the result checked above.
  JsonWriter bad;
  WriteJson(bad, RecWebT{0, 0, Value::F64(std::numeric_limits<double>::quiet_NaN()), 0});
  EXPECT_FALSE(bad.error().ok());
}

TEST(RecsPoolTest, ListsComeBackEmptyWithTheirRoom) {
  RecsPool pool(4, 1000);
  RecList* first = nullptr;
  {
    RecsPtr a = pool.New(100);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(a->capacity(), 100u);
    // 300 rows outgrow the room for 100, so the list reallocates but stays under the pool's bound
    // of 1000 and is kept. The room of at least 300 checked below shows that emptying a list does
    // not shrink it.
    for (int i = 0; i < 300; ++i) a->push_back(Rec(i, Value::Str(std::string(40, 'x'))));
    first = a.get();
  }  // dropped: given back
  EXPECT_EQ(pool.Idle(), 1u);
  // The only idle list is handed out even though 10 rows need far less room, which leaves none
  // idle.
  RecsPtr b = pool.New(10);
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(b->empty());
  EXPECT_GE(b->capacity(), 300u);
  EXPECT_EQ(pool.Idle(), 0u);

  FreeRecs(RecsPtr());  // no list: nothing
  RecsPtr c = pool.New(5000);
  EXPECT_GE(c->capacity(), 1000u);  // room is capped at the pool's bound
}

TEST(RecsPoolTest, BoundedInCountAndRoom) {
  RecsPool pool(3, 1000);
  {
    // All five lists are held at once, so each is a new one. At the end of the block the list
    // grown to 1001 is refused for its room, and of the other four only three fit the count,
    // whatever order they are destroyed in.
    std::vector<RecsPtr> lists;
    for (int i = 0; i < 5; ++i) lists.push_back(pool.New(10));
    lists[0]->resize(1001);  // grown past the bound: freed, not kept
  }
  EXPECT_EQ(pool.Idle(), 3u);
}

TEST(RecsPoolTest, TakesTheSmallestListThatFits) {
  RecsPool pool(8, 100000);
  RecList *small, *mid, *big;
  {
    // Held together so that no request can reuse the list of an earlier one. The pool's bound of
    // 100000 keeps the later request for 50000 from being cut.
    RecsPtr a = pool.New(100), b = pool.New(10000), c = pool.New(20000);
    small = a.get(), mid = b.get(), big = c.get();
  }
  // Room for 100 is too small, and of 10000 and 20000 the smaller one that fits is taken.
  RecsPtr x = pool.New(5000);
  EXPECT_EQ(x.get(), mid);
  RecsPtr y = pool.New(50);
  EXPECT_EQ(y.get(), small);
  // x and y still hold the other two lists, so only big is idle. Reserving grows its storage but
  // not the address of the RecList itself, so the pointer still matches.
  RecsPtr z = pool.New(50000);  // none fits: the roomiest, grown
  EXPECT_EQ(z.get(), big);
  EXPECT_GE(z->capacity(), 50000u);
}

TEST(RecsPoolTest, ConcurrentUse) {
  RecsPool pool(4, 1000);
  std::atomic<int64_t> rows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Requests run from 10 to 509 rows, so threads compete for lists of different room.
        RecsPtr l = pool.New(static_cast<size_t>(10 + (i * 7 + t) % 500));
        // A list that still had rows from another holder would show here.
        ASSERT_TRUE(l->empty());
        for (int k = 0; k <= i % 20; ++k) l->push_back(Rec(k, Value::I64(t)));
        rows += static_cast<int64_t>(l->size());
        // Odd passes free the list explicitly and even ones let the destructor do it; both end in
        // the pool's Give.
        if (i % 2) FreeRecs(std::move(l));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Up to eight lists are out at a time but at most four may stay idle; the rest are deleted on
  // return.
  EXPECT_LE(pool.Idle(), 4u);
  EXPECT_GT(rows.load(), 0);
}

TEST(RecsPoolTest, ProcessPool) {
  // Other tests share the process pool, so count idle lists instead of
  // expecting one particular list back.
  RecsPtr a = NewRecs(10000);
  EXPECT_GE(a->capacity(), 10000u);
  // Counted while a is still out, so giving it back must add exactly one and taking b must remove
  // one, whichever list b gets.
  const size_t idle = ProcessRecsPool().Idle();
  a.reset();
  EXPECT_EQ(ProcessRecsPool().Idle(), idle + 1);
  RecsPtr b = NewRecs(10000);
  EXPECT_GE(b->capacity(), 10000u);
  EXPECT_EQ(ProcessRecsPool().Idle(), idle);
}

}  // namespace
}  // namespace vel::engine
