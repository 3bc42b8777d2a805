/*
 * Compares the packet buffer with hex texts: the bytes each write adds to a packet, what each read
 * takes from a payload, and where the offset stands afterwards. H turns hex into bytes and Hex
 * turns a packet back into text, so tables of cases can be written field by field. Reads are also
 * run on cut, deeply nested and random payloads. Released storage goes to a pool shared by the
 * whole process, so the tests that check storage lengths or count pooled lists drain it first;
 * otherwise a list left by an earlier test would be handed out with its old length.
 */
#include "common/tide_buf.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace vel {
namespace {

// "01 00000007 6162" -> bytes; blanks are ignored.
Bytes H(std::string_view hex) {
  Bytes out;
  // The high digit waiting for its partner, or -1 between bytes. Blanks do not reset it, so digits
  // pair up across them; an odd digit at the end is dropped.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // ASCII digits sort below the letters, so one comparison separates them. Setting bit 0x20
    // folds case: 'F' (0x46) becomes 'f' (0x66), and 'f' - 'a' + 10 is 15. Other characters are
    // not rejected, so the literals may hold hex digits and blanks only.
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::string PackHex(TideBufT& b) { return Hex(b.GetPack()); }
// Going through bytes drops the blanks and folds case, so a literal grouped by field compares
// equal to the output of Hex.
std::string Clean(std::string_view hex) { return Hex(H(hex)); }

Value M(ValueMap m) { return Value::Map(std::move(m)); }

// ---------- Writing ----------

struct PackCase {
  const char* name;
  // Handed to NewFlow unchanged: size 0 makes a type-only packet, a negative one selects the
  // default step.
  int64_t type, size;
  std::function<void(TideBufT&)> write;
  // The whole packet, header included.
  const char* hex;
};

TEST(TideBufTest, PacketsHaveExactBytes) {
  const PackCase cases[] = {
      {"type-only packet ignores writes", 0, 0,
       [](TideBufT& b) {
         // Size 0 leaves no payload, so after both writes the packet must still be the type byte
         // alone.
         b.AddInt(7);
         b.AddString("x");
       },
       "00"},
      {"text", 1, 3, [](TideBufT& b) { b.AddString("abc"); }, "01 00000007 00000003 616263"},
      {"record has no type byte", -1, 9,
       [](TideBufT& b) {
         b.AddInt(5);
         b.AddBool(true);
       },
       "00000009 0000000000000005 01"},
      {"type keeps its low 8 bits", 0x105, 1, [](TideBufT& b) { b.AddByte(7); }, "05 00000001 07"},
      {"0xff is negative: a record", 0x1ff, 1, [](TideBufT& b) { b.AddByte(7); }, "00000001 07"},
      {"every field kind", 2, -1,
       [](TideBufT& b) {
         // The payload adds up to 4 + 8 + 8 + 8 + 1 + 1 + 2 + 0 + 4 = 36 bytes, the 0x24 in the
         // header. The empty byte list adds nothing, while the empty text still writes its 4
         // length bytes.
         b.AddInt32(-2);
         b.AddInt64(std::numeric_limits<int64_t>::min());
         b.AddUInt64(std::numeric_limits<uint64_t>::max());
         b.AddFloat(1.5);
         b.AddByte(0xab);
         b.AddBool(false);
         b.AddBytes(Bytes{1, 2});
         b.AddBytes(Bytes{});
         b.AddString("");
       },
       "02 00000024 fffffffe 8000000000000000 ffffffffffffffff 3ff8000000000000 ab 00 0102 00000000"},
      {"AddAny widens f32", 3, 4, [](TideBufT& b) { ASSERT_TRUE(b.AddAny(Value::F32(1.5f)).ok()); },
       "03 00000010 0000000000000002 3ff8000000000000"},
      {"AddAny of each tag", 3, 4,
       [](TideBufT& b) {
         // Every tag takes 8 bytes. A text has a 4-byte length but a tagged byte list an 8-byte
         // one, so the sizes are 14, 16, 9, 9, 18 and 37: 103 in all, the 0x67 in the header. A
         // failing ASSERT_TRUE leaves only this lambda; the packet is still compared afterwards.
         for (const Value& v : {Value::Str("hi"), Value::I64(-1), Value::Bool(true), Value::U8(9),
                                Value::Blob({9, 8}), M({{"a", Value::I64(1)}})})
           ASSERT_TRUE(b.AddAny(v).ok());
       },
       "03 00000067"
       " 0000000000000000 00000002 6869"
       " 0000000000000001 ffffffffffffffff"
       " 0000000000000003 01"
       " 0000000000000004 09"
       " 0000000000000006 0000000000000002 0908"
       " 0000000000000005 0000000000000001 00000001 61 0000000000000001 0000000000000001"},
      {"AddMap leaves out and does not count entries without a tag", 4, 4,
       [](TideBufT& b) {
         // Only "b" has a tag, so the count is 1 and not 4: 8 + 5 + 8 + 1 = 22 bytes, 0x16. AddAny
         // treats such a map differently and refuses it whole.
         b.AddMap({{"a", Value::I32(5)}, {"b", Value::Bool(true)}, {"c", Value::List()}, {"d", Value()}});
       },
       "04 00000016 0000000000000001 00000001 62 0000000000000003 01"},
      {"AddMap of the empty map", 4, 4, [](TideBufT& b) { b.AddMap({}); }, "04 00000008 0000000000000000"},
  };
  for (const auto& c : cases) {
    // Each buffer is destroyed at the end of its pass, so a later case can be handed storage that
    // an earlier one released; old bytes showing through would break the comparison.
    auto b = TideBufT::NewFlow(c.type, c.size);
    c.write(b);
    EXPECT_EQ(PackHex(b), Clean(c.hex)) << c.name;
  }
}

TEST(TideBufTest, GetPackAgainAfterMoreWritesUpdatesTheHeader) {
  auto b = TideBufT::NewFlow(1, 16);
  b.AddByte(1);
  // The text is a copy, so the next write may invalidate the view behind it. Taking the packet
  // does not close it: the second call must raise the length from 1 to 1 + 4 = 5.
  EXPECT_EQ(PackHex(b), Clean("01 00000001 01"));
  b.AddInt32(2);
  EXPECT_EQ(PackHex(b), Clean("01 00000005 01 00000002"));
}

TEST(TideBufTest, AddAnyRefusesValuesWithoutATagAndWritesNothing) {
  // In the last value the list sits two maps down, behind tags, counts and keys that could already
  // be encoded. The refusal must cover those bytes too.
  const Value refused[] = {
      Value(), Value::I32(1), Value::I16(1), Value::U64(1), Value::Raw({}), Value::List({Value::I64(1)}),
      M({{"ok", Value::I64(1)}, {"deep", M({{"bad", Value::List()}})}}),
  };
  for (const Value& v : refused) {
    auto b = TideBufT::NewFlow(1, 4);
    b.AddByte(0xaa);
    Error e = b.AddAny(v);
    EXPECT_TRUE(e.Is(tide::InvalidType)) << KindName(v.kind());
    EXPECT_EQ(e.Text(), "invalid type");
    // The offset counts the 5 header bytes: 5 + 1 for the byte added before the refused value.
    EXPECT_EQ(b.Offset(), 6);
    EXPECT_EQ(PackHex(b), Clean("01 00000001 aa"));
  }
}

TEST(TideBufTest, GrowthFollowsTheStepThenAHundredfoldThenDoubling) {
  {
    // Each block drains the pool again, because the buffer of the block before gave its storage
    // back at the closing brace and NewFlow would reuse it at its grown length.
    TideBufT::DrainPool();
    auto b = TideBufT::NewFlow(0, 2);
    // 5 header bytes plus the size of 2. The write below then ends at 5 + 8 = 13, and 7 + 100 x 13
    // gives 1307.
    EXPECT_EQ(b.Len(), 7);
    b.AddInt(1);  // needs 13, step 2: grows by 100 x 13
    EXPECT_EQ(b.Len(), 1307);
  }
  {
    TideBufT::DrainPool();
    auto b = TideBufT::NewFlow(0, -1);
    EXPECT_EQ(b.StepSize(), 1000);
    EXPECT_GE(b.Len(), 1005);
  }
  {
    TideBufT::DrainPool();
    auto b = TideBufT::NewFlow(0, 100);
    b.AddBytes(Bytes(100, 1));  // needs 105: fits
    EXPECT_EQ(b.Len(), 105);
    b.AddByte(1);  // needs 106 > step: + 100 x 106
    EXPECT_EQ(b.Len(), 105 + 10600);
  }
  {
    TideBufT::DrainPool();
    auto b = TideBufT::NewFlow(0, 100);
    b.AddBytes(Bytes(20000, 1));  // 100 x 20005 is over 1 MiB: just what is needed
    EXPECT_EQ(b.Len(), 20005);
    b.AddByte(1);  // then doubling
    EXPECT_EQ(b.Len(), 40010);
    // Len is the allocated length, while the packet covers only what was written: 5 + 20000 + 1.
    EXPECT_EQ(b.GetPack().size(), 20006u);
  }
  TideBufT::DrainPool();
}

TEST(TideBufTest, PoolReusesReleasedStorageWithinItsBounds) {
  TideBufT::DrainPool();
  {
    auto b = TideBufT::NewFlow(1, 50);
    // A filler unlike the bytes expected below, so leftovers in the reused storage would stand
    // out.
    b.AddBytes(Bytes(40, 0xee));
  }  // the destructor gives the storage back
  ASSERT_EQ(TideBufT::PooledBuffers(), 1u);
  {
    auto c = TideBufT::NewFlow(2, 10);
    // 50 + 5 from the first buffer, although a size of 10 needs only 15: pooled storage is not
    // shrunk.
    EXPECT_EQ(c.Len(), 55);  // the pooled list, used as it is
    EXPECT_EQ(TideBufT::PooledBuffers(), 0u);
    c.AddInt(1);
    EXPECT_EQ(PackHex(c), Clean("02 00000008 0000000000000001"));  // no old byte shows
    // The move must leave c without storage. Two Free calls and two destructors follow, and a list
    // handed back more than once would raise the count checked below.
    TideBufT moved = std::move(c);
    moved.Free();
    moved.Free();
  }  // c and moved are both destroyed: the storage went back once
  EXPECT_EQ(TideBufT::PooledBuffers(), 1u);

  TideBufT::DrainPool();
  {
    auto big = TideBufT::NewFlow(0, -1);
    // The payload alone is one byte over the bound, and the storage holds the header as well.
    big.AddBytes(Bytes(tide::kPoolMaxListBytes + 1, 0));
  }
  EXPECT_EQ(TideBufT::PooledBuffers(), 0u);  // too large to keep

  {
    std::vector<TideBufT> many;
    // All 70 buffers are alive together, so none can reuse the storage of another. The vector
    // moves them as it grows, since they cannot be copied. At the closing brace 70 lists come back
    // and 64 are kept.
    for (size_t i = 0; i < tide::kPoolMaxLists + 6; ++i) many.push_back(TideBufT::NewFlow(0, 8));
  }
  EXPECT_EQ(TideBufT::PooledBuffers(), tide::kPoolMaxLists);
  TideBufT::DrainPool();
}

TEST(TideBufTest, UseAfterFreeNeverTouchesReleasedStorage) {
  TideBufT::DrainPool();
  auto b = TideBufT::NewFlow(1, 8);
  b.AddInt(1);
  b.Free();
  EXPECT_TRUE(b.GetPack().empty());
  b.AddInt(2);  // misuse, but it writes fresh storage, not the pooled list
  // The pool holds the list that b released, so other receives it while b is still alive with
  // storage of its own.
  auto other = TideBufT::NewFlow(1, 8);
  other.AddInt(3);
  EXPECT_EQ(PackHex(other), Clean("01 00000008 0000000000000003"));
  TideBufT::DrainPool();
}

// ---------- Reading ----------

template <class T, class Make>
std::optional<Value> Wrap(const std::optional<T>& x, Make make) {
  // Passes a failed read on as nullopt and turns a successful one into a Value of the kind make
  // builds, so one table can hold every reader. Value equality includes the kind: I32(-2) and
  // I64(-2) differ.
  if (!x) return std::nullopt;
  return make(*x);
}

using Reader = std::function<std::optional<Value>(TideBufT&)>;
const Reader kInt = [](TideBufT& r) { return Wrap(r.GetInt(), Value::I64); };
const Reader kInt32 = [](TideBufT& r) { return Wrap(r.GetInt32(), Value::I32); };
const Reader kInt16 = [](TideBufT& r) { return Wrap(r.GetInt16(), Value::I16); };
const Reader kFloat = [](TideBufT& r) { return Wrap(r.GetFloat(), Value::F64); };
const Reader kByte = [](TideBufT& r) { return Wrap(r.GetByte(), Value::U8); };
const Reader kBool = [](TideBufT& r) { return Wrap(r.GetBool(), Value::Bool); };
const Reader kString = [](TideBufT& r) { return Wrap(r.GetString(), Value::Str); };
const Reader kMap = [](TideBufT& r) { return Wrap(r.GetMap(), Value::Map); };
const Reader kAny = [](TideBufT& r) { return r.GetAny(); };
Reader BytesOf(int64_t n) {
  // n is captured by value because the reader outlives this call.
  return [n](TideBufT& r) { return Wrap(r.GetBytes(n), Value::Blob); };
}

struct ReadCase {
  const char* name;
  Reader read;
  const char* hex;
  std::optional<Value> want;  // nullopt: the read fails
  // Checked after failed reads too, where it shows how far the reader got.
  int64_t offset;             // after the read
};

TEST(TideBufTest, ReadersTakeExactlyTheirBytes) {
  const std::optional<Value> fail;
  // Map offsets follow from the fields. With the unknown tag: count 8, key and tag of "x" 5 + 8,
  // then key, tag and value of "y" 5 + 8 + 8, which makes 42. Nothing is skipped after an unknown
  // tag, so the key of "y" must follow it directly. With the short value: 8 + (5 + 8 + 1) + (5 +
  // 8) = 35, where the Int finds 2 of its 8 bytes and takes none.
  const ReadCase cases[] = {
      {"int", kInt, "fffffffffffffffb 00", Value::I64(-5), 8},
      {"int short", kInt, "00000000000005", fail, 0},
      {"int32", kInt32, "fffffffe", Value::I32(-2), 4},
      {"int32 short", kInt32, "fffe", fail, 0},
      {"int16", kInt16, "8000", Value::I16(-32768), 2},
      {"int16 short", kInt16, "80", fail, 0},
      {"float", kFloat, "3ff8000000000000", Value::F64(1.5), 8},
      {"byte", kByte, "ff", Value::U8(255), 1},
      {"byte of nothing", kByte, "", fail, 0},
      {"bool 02 is true", kBool, "02", Value::Bool(true), 1},
      {"bool 00", kBool, "00", Value::Bool(false), 1},
      {"string", kString, "00000003 616263 ff", Value::Str("abc"), 7},
      {"string of one zero byte is empty", kString, "00000001 00", Value::Str(""), 5},
      {"string of one letter", kString, "00000001 41", Value::Str("A"), 5},
      {"string empty", kString, "00000000", Value::Str(""), 4},
      {"string short keeps its length read", kString, "00000005 4142", fail, 4},
      {"string negative length", kString, "ffffffff 41", fail, 4},
      {"string oversized length", kString, "7fffffff 41", fail, 4},
      {"string without its length", kString, "000000", fail, 0},
      {"bytes", BytesOf(2), "010203", Value::Blob({1, 2}), 2},
      {"bytes zero", BytesOf(0), "", Value::Blob({}), 0},
      {"bytes short", BytesOf(4), "010203", fail, 0},
      {"bytes negative", BytesOf(-1), "010203", fail, 0},
      {"bytes huge", BytesOf(std::numeric_limits<int64_t>::max()), "010203", fail, 0},
      {"any f64 from f32", kAny, "0000000000000002 3ff8000000000000", Value::F64(1.5), 16},
      {"any byte", kAny, "0000000000000004 07", Value::U8(7), 9},
      {"any bytes", kAny, "0000000000000006 0000000000000001 09", Value::Blob({9}), 17},
      {"any unknown tag", kAny, "0000000000000009 0000000000000001", fail, 8},
      {"any negative tag", kAny, "ffffffffffffffff 00", fail, 8},
      {"any without a tag", kAny, "000000", fail, 0},
      {"any bytes oversized", kAny, "0000000000000006 4000000000000000 01", fail, 16},
      {"any bytes negative", kAny, "0000000000000006 ffffffffffffffff 01", fail, 16},
      {"any bool short", kAny, "0000000000000003", fail, 8},
      {"map drops an unknown tag but counts it", kMap,
       "0000000000000002 00000001 78 0000000000000009 00000001 79 0000000000000001 0000000000000007",
       M({{"y", Value::I64(7)}}), 42},
      {"map later key replaces", kMap,
       "0000000000000002 00000001 6b 0000000000000001 0000000000000001"
       " 00000001 6b 0000000000000004 02",
       M({{"k", Value::U8(2)}}), 43},
      {"map count 0", kMap, "0000000000000000 ff", M({}), 8},
      {"map negative count", kMap, "8000000000000000", M({}), 8},
      {"map huge count", kMap, "4000000000000000 00000001 61 0000000000000004 01", fail, 22},
      {"map short value fails the map", kMap,
       "0000000000000002 00000001 61 0000000000000004 01 00000001 62 0000000000000001 0000",
       fail, 35},
      {"map key missing", kMap, "0000000000000001 0000", fail, 8},
      {"map without count", kMap, "00", fail, 0},
  };
  for (const auto& c : cases) {
    // The reader is only a view, so the bytes need a name that outlives it; constructing it from
    // the temporary would not compile.
    Bytes in = H(c.hex);
    TideBufT r(in);
    auto got = c.read(r);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.Offset(), c.offset) << c.name;
  }
}

TEST(TideBufTest, ReaderOnAWritingBufferSeesNothing) {
  auto w = TideBufT::NewFlow(1, 8);
  w.AddInt(1);
  // Written bytes live in the storage, while reads look at a separate view that stays empty here,
  // so nothing is left to read.
  EXPECT_FALSE(w.GetInt());
  TideBufT none;
  EXPECT_FALSE(none.GetAny());
}

// levels counts the maps, outermost included: Nest(1) is {"v": 1} and Nest(3) is {"m": {"m": {"v":
// 1}}}.
Value Nest(int levels) {
  Value v = M({{"v", Value::I64(1)}});
  for (int i = 1; i < levels; ++i) v = M({{"m", std::move(v)}});
  return v;
}

// AddAny, then GetAny, or GetMap after the tag.
std::optional<Value> RoundTrip(const Value& v, bool asMap = false) {
  auto w = TideBufT::NewFlow(1, -1);
  // EXPECT rather than ASSERT, which can only be used in functions returning void.
  EXPECT_TRUE(w.AddAny(v).ok());
  // Skips the 5 header bytes. The span points into the storage of w, so w must stay alive and
  // unwritten until r is done.
  auto pack = w.GetPack().subspan(5);
  TideBufT r(pack);
  // Consumes the 8-byte Map tag, since GetMap starts at the count.
  if (asMap) r.GetInt();
  auto got = asMap ? kMap(r) : r.GetAny();
  // A successful read must use up the whole encoding; a failed one may stop earlier.
  if (got) {
    EXPECT_EQ(r.Remaining(), 0u);
  }
  return got;
}

TEST(TideBufTest, TaggedValuesRoundTrip) {
  // An f32 could not take part: it is written as f64 and would come back as another kind.
  Value v = M({{"s", Value::Str("text")},
               {"i", Value::I64(std::numeric_limits<int64_t>::min())},
               {"f", Value::F64(-0.25)},
               {"b", Value::Bool(true)},
               {"u", Value::U8(200)},
               {"x", Value::Blob({0, 1, 2})},
               {"e", Value::Str("")},
               {"m", M({{"n", M({})}, {"k", Value::Str("\x00z")}})}});
  EXPECT_EQ(RoundTrip(v), v);
  EXPECT_EQ(RoundTrip(v, true), v);
}

TEST(TideBufTest, MapsNestDeeperThanTheLimitFail) {
  // The limit itself still passes and one level more fails, whether reading starts at the tag or
  // at the count. Only reading is limited: RoundTrip expects AddAny to accept the deeper map as
  // well.
  EXPECT_EQ(RoundTrip(Nest(tide::kMaxMapDepth)), Nest(tide::kMaxMapDepth));
  EXPECT_EQ(RoundTrip(Nest(tide::kMaxMapDepth), true), Nest(tide::kMaxMapDepth));
  EXPECT_FALSE(RoundTrip(Nest(tide::kMaxMapDepth + 1)));
  EXPECT_FALSE(RoundTrip(Nest(tide::kMaxMapDepth + 1), true));

  // A hostile payload of 100 000 nested map headers ends at the limit.
  Bytes level = H("0000000000000001 00000000 0000000000000005");
  Bytes in = H("0000000000000005");
  for (int i = 0; i < 100000; ++i) in.insert(in.end(), level.begin(), level.end());
  TideBufT r(in);
  EXPECT_FALSE(r.GetAny());
  // The first tag takes 8 bytes and each accepted level 20: count 8, empty key 4, tag 8. With 64
  // levels that is 1288; the next map is refused before its count is read.
  EXPECT_EQ(r.Offset(), 8 + 20 * tide::kMaxMapDepth);
}

// Every strict prefix of a valid field fails, inside its bytes, and a single
// field leaves the offset where it was (GetString keeps its length read).
TEST(TideBufTest, TruncatedInputFailsAtEveryLength) {
  struct Sample {
    const char* name;
    Reader read;
    Bytes full;
    int kept;  // a failed single field keeps this many bytes read once they are there; -1: not single
  };
  auto tagged = [](const Value& v) {
    auto w = TideBufT::NewFlow(1, -1);
    EXPECT_TRUE(w.AddAny(v).ok());
    auto p = w.GetPack().subspan(5);
    // Copied, because the storage behind the view goes back to the pool when w is destroyed on
    // return.
    return Bytes(p.begin(), p.end());
  };
  Value rich = M({{"a", Value::Str("xy")}, {"b", Value::Blob({1})}, {"c", Nest(3)}, {"d", Value::F64(2)}});
  Bytes richMap = tagged(rich);
  // Drops the 8-byte Map tag, leaving the form GetMap reads.
  richMap.erase(richMap.begin(), richMap.begin() + 8);
  const Sample samples[] = {
      {"int", kInt, H("0102030405060708"), 0},
      {"int32", kInt32, H("01020304"), 0},
      {"int16", kInt16, H("0102"), 0},
      {"float", kFloat, H("3ff8000000000000"), 0},
      {"byte", kByte, H("01"), 0},
      {"bool", kBool, H("01"), 0},
      {"string", kString, H("00000003 616263"), 4},
      {"bytes", BytesOf(3), H("010203"), 0},
      {"any text", kAny, tagged(Value::Str("abc")), -1},
      {"any int", kAny, tagged(Value::I64(1)), -1},
      {"any float", kAny, tagged(Value::F64(1)), -1},
      {"any bool", kAny, tagged(Value::Bool(true)), -1},
      {"any byte", kAny, tagged(Value::U8(1)), -1},
      {"any bytes", kAny, tagged(Value::Blob({1, 2})), -1},
      {"any map", kAny, tagged(rich), -1},
      {"map", kMap, richMap, -1},
  };
  for (const auto& s : samples) {
    {
      TideBufT r(s.full);
      // The uncut field must read first; otherwise the failures below would prove nothing about
      // truncation.
      ASSERT_TRUE(s.read(r)) << s.name;
    }
    for (size_t n = 0; n < s.full.size(); ++n) {
      Bytes cut(s.full.begin(), s.full.begin() + static_cast<ptrdiff_t>(n));  // exact size: overreads trap
      TideBufT r(cut);
      EXPECT_FALSE(s.read(r)) << s.name << " at " << n;
      EXPECT_LE(r.Offset(), static_cast<int64_t>(n));
      if (s.kept >= 0) {
        // For the text, prefixes of 0 to 3 bytes leave the offset at 0 and those of 4 to 6 leave
        // it at 4. Where kept is 0, the offset must stay 0 at every length.
        EXPECT_EQ(r.Offset(), n >= size_t(s.kept) ? s.kept : 0) << s.name << " at " << n;
      }
    }
  }
}

TEST(TideBufTest, RandomPayloadsNeverReadPastTheirEnd) {
  // A fixed seed gives the same payloads on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // Mostly bytes that form small tags, counts and lengths, or extreme ones. Three in four bytes
  // come from here, so more payloads get past their first field than with uniform bytes.
  const uint8_t common[] = {0x00, 0x00, 0x00, 0x01, 0x05, 0x06, 0xff, 0x7f};
  for (int i = 0; i < 20000; ++i) {
    Bytes in(rng() % 80);
    for (auto& b : in) b = rng() % 4 ? common[rng() % sizeof common] : static_cast<uint8_t>(rng());
    TideBufT a(in);
    // The result is ignored, since a random payload may happen to be valid; only the offset is
    // checked.
    a.GetAny();
    EXPECT_LE(a.Offset(), static_cast<int64_t>(in.size()));
    TideBufT m(in);
    m.GetMap();
    EXPECT_LE(m.Offset(), static_cast<int64_t>(in.size()));
  }
}

TEST(TideBufTest, ByteSliceToFloat64ZeroExtendsTheHighOrderEnd) {
  EXPECT_EQ(ByteSliceToFloat64(H("3ff8000000000000")), 1.5);
  EXPECT_EQ(ByteSliceToFloat64({}), 0.0);
  // A single byte 01 gives the pattern 1, the smallest positive subnormal double.
  EXPECT_EQ(ByteSliceToFloat64(H("01")), std::numeric_limits<double>::denorm_min());
  // Nine bytes: the leading aa falls away and the last 8 are read. The temporary from H lives
  // until the end of the full expression, so the span stays valid during the call.
  EXPECT_EQ(ByteSliceToFloat64(H("aa 3ff8000000000000")), 1.5);
}

}  // namespace
}  // namespace vel
