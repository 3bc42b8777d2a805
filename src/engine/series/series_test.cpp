/*
 * Holds the series record to its two outside forms, the keyed binary one and the client JSON, and
 * checks the rules for type codes and ids. Small helpers carry SeriesT to and from byte strings,
 * and expected bytes stand as hex literals. The writer must match exact bytes, while the reader is
 * also given other widths, other key orders and broken input. The JSON tests show which fields
 * that form carries and which it leaves alone.
 */
#include "engine/series/series.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/testing/side_file_testing.h"

namespace vel::engine {
namespace {

using testing::Hex;
using testing::Unhex;

std::string Encode(const SeriesT& s) {
  std::string out;
  EXPECT_FALSE(s.encode(out));
  return out;
}

// A failure is reported with EXPECT because ASSERT returns without a value and cannot be used in a
// function that returns one; the caller goes on with whatever s holds.
SeriesT Decode(const std::string& bytes) {
  SeriesT s;
  Error e = s.decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_FALSE(e) << e.Text();
  return s;
}

Error DecodeErr(const std::string& bytes) {
  SeriesT s;
  return s.decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(SeriesTypes, ClassByTypeCode) {
  for (int64_t t = -2; t <= 30; ++t) {
    Result<uint8_t> c = ValidSeriesType(t);
    if (t < 0 || t > 28 || t == 12) {
      EXPECT_TRUE(c.error().Is(errs::IncorrectNewSeriesType)) << t;
    } else {
      ASSERT_TRUE(c.ok()) << t;
      EXPECT_EQ(*c, (t == 19 || t == 20 || t == 28) ? ClassBlob : ClassRows) << t;
    }
  }
}

TEST(SeriesTypes, ReservedIdsAreRefusedToClients) {
  // The smallest int64 is spelled as a subtraction because its positive literal does not fit the
  // type. The border itself is still refused; the first id open to clients is one above it.
  EXPECT_EQ(EndReservedId, -9223372036854775807 - 1 + 8);
  EXPECT_TRUE(CheckClientSeriesId(SeriesInfoId).Is(errs::SeriesInvalidId));
  EXPECT_TRUE(CheckClientSeriesId(UserInfoId).Is(errs::SeriesInvalidId));
  EXPECT_TRUE(CheckClientSeriesId(EndReservedId).Is(errs::SeriesInvalidId));
  EXPECT_FALSE(CheckClientSeriesId(EndReservedId + 1));
  EXPECT_FALSE(CheckClientSeriesId(0));
}

TEST(SeriesRecord, EncodesExactBytes) {
  SeriesT s;
  s.Name = "a";
  s.Type = 10;
  s.Id = 5;
  s.Looping = {2, "1h", 3600000000000};
  // The leading 89 announces nine keys. Type 10 shrinks to the single byte 0a, but Id keeps the
  // nine-byte d3 form even for 5, and Class and Looping.Type keep their cc prefix.
  EXPECT_EQ(Hex(Encode(s)),
            "89"
            "a44e616d65a161"
            "a4547970650a"
            "a24964d30000000000000005"
            "a7436f6d6d656e74a0"
            "ab5669657754696d654d6f6400"
            "ad5472616e73697456616c756573c0"
            "a74c6f6f70696e6783a454797065cc02a24c74a23168a84c69666554696d65d30000034630b8a000"
            "a5436c617373cc00"
            "a653797374656dc2");

  EXPECT_EQ(Hex(Encode(SystemSeries())),
            "89"
            "a44e616d65a42e737973"
            "a45479706500"
            "a24964d38000000000000000"
            "a7436f6d6d656e74a0"
            "ab5669657754696d654d6f6400"
            "ad5472616e73697456616c756573c0"
            "a74c6f6f70696e6783a454797065cc01a24c74a0a84c69666554696d65d30000000000000000"
            "a5436c617373cc01"
            "a653797374656dc3");
}

TEST(SeriesRecord, TypeAndTimeModeTakeTheirShortestForm) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {0, "00"},           {127, "7f"},         {128, "cc80"},
      {300, "cd012c"},     {70000, "ce00011170"}, {int64_t{1} << 32, "cf0000000100000000"},
      {-1, "ff"},          {-32, "e0"},         {-33, "d0df"},
      {-200, "d1ff38"},    {-40000, "d2ffff63c0"}, {SeriesInfoId, "d38000000000000000"},
  };
  for (const Case& c : cases) {
    SeriesT s;
    s.Type = c.v;
    s.ViewTimeMod = c.v;
    const std::string h = Hex(Encode(s));
    // The next key's header is part of the pattern, so the number must fill its whole place: 300
    // has to be cd012c right before Id. This also tells the outer Type from the one inside
    // Looping, which Lt follows.
    EXPECT_NE(h.find(std::string("a454797065") + c.hex + "a24964"), std::string::npos) << c.v << " " << h;
    EXPECT_NE(h.find(std::string("ab5669657754696d654d6f64") + c.hex + "ad"), std::string::npos) << c.v;
    EXPECT_EQ(Decode(Encode(s)), s);
  }
}

TEST(SeriesRecord, TextsAndTransitValues) {
  SeriesT s;
  s.Name = std::string(32, 'x');  // beyond fixstr: str8
  s.TransitValues = TransitMap{{"k", "v"}};
  const std::string h = Hex(Encode(s));
  EXPECT_EQ(h.substr(0, 2 + 10 + 4), "89a44e616d65d920");
  EXPECT_NE(h.find("ad5472616e73697456616c75657381a16ba176a74c6f6f70696e67"), std::string::npos);
  EXPECT_EQ(Decode(Encode(s)), s);

  s.TransitValues = TransitMap{};  // empty, not absent
  // 73 is the last letter of the key and 80 an empty map; an absent value would put c0 there.
  EXPECT_NE(Hex(Encode(s)).find("7380a74c"), std::string::npos);
  EXPECT_EQ(Decode(Encode(s)).TransitValues, TransitMap{});
}

TEST(SeriesRecord, DecodeTakesAnyWidthAnyOrderAndSkipsUnknownKeys) {
  // Extra is the unknown key, and its value is an array, so skipping it means passing over both
  // elements too. Looping comes without Lt, which therefore stays empty.
  const std::string in = Unhex(
      "87"
      "a5436c61737301"
      "a2496405"
      "a5457874726192 01 02"
      "a44e616d65a162"
      "a45479706513"
      "a74c6f6f70696e6782a454797065cd0002a84c69666554696d65ce3b9aca00"
      "ad5472616e73697456616c75657380");
  SeriesT s = Decode(in);
  EXPECT_EQ(s.Name, "b");
  EXPECT_EQ(s.Type, 19);
  EXPECT_EQ(s.Id, 5);
  EXPECT_EQ(s.Class, ClassBlob);
  EXPECT_EQ(s.Looping, (LoopingT{2, "", 1000000000}));
  EXPECT_EQ(s.TransitValues, TransitMap{});
  EXPECT_FALSE(s.System);
}

TEST(SeriesRecord, DecodeRefusesWhatIsNotARecord) {
  // Most cases break one value: cd0100 is 256, one more than a uint8 holds. The last is a complete
  // one-key map with a stray c0 behind it, so decoding must also check that the input is used up.
  for (const char* hex : {
           "c0",                            // not a map
           "81a24964a178",                  // Id as text
           "81a24964cfffffffffffffffff",    // Id beyond int64
           "81a5436c617373cd0100",          // Class beyond uint8
           "81ad5472616e73697456616c75657381a16b01",  // transit value not a text
           "89a44e61",                      // cut short
           "81a24964d30000000000000005c0",  // trailing bytes
       }) {
    EXPECT_TRUE(DecodeErr(Unhex(hex))) << hex;
  }
}

TEST(SeriesJson, WritesTheClientForm) {
  SeriesT s;
  s.Name = "t<1>\xff";
  s.Type = 10;
  s.Id = -5;
  s.Comment = "c";
  s.ViewTimeMod = 1;
  s.TransitValues = TransitMap{{"k", "v"}};
  s.Looping = {2, "1h", 3600000000000};
  s.System = true;
  // Id travels as a string, and the lone byte ff, which is not valid UTF-8, comes out as U+FFFD.
  // Transit values, System and the lifetime in ns are set above but do not appear.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"name":"t\u003c1\u003e\ufffd","type":10,"id":"-5","comment":"c","view_time_mod":1,)"
            R"("looping":{"type":2,"lt":"1h"},"class":0})");
}

TEST(SeriesJson, ReadsTheClientForm) {
  // Set beforehand to see what becomes of fields the text does not carry: transit values and
  // System survive, while LifeTime drops to 0 with the rest of the old looping.
  SeriesT s;
  s.TransitValues = TransitMap{{"k", "v"}};
  s.System = true;
  s.Looping.LifeTime = 99;
  ASSERT_FALSE(s.UnmarshalJSON(R"({"name":"n","type":19,"id":"-9223372036854775808","comment":"x",)"
                               R"("view_time_mod":3,"looping":{"type":1,"lt":"2h"},"class":1})"));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Type, 19);
  EXPECT_EQ(s.Id, SeriesInfoId);
  EXPECT_EQ(s.Comment, "x");
  EXPECT_EQ(s.ViewTimeMod, 3);
  EXPECT_EQ(s.Looping, (LoopingT{1, "2h", 0}));
  EXPECT_EQ(s.Class, ClassBlob);
  EXPECT_EQ(s.TransitValues, (TransitMap{{"k", "v"}}));
  EXPECT_TRUE(s.System);

  SeriesT r;
  r.Id = 9;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"id":"","name":"m"})"));
  EXPECT_EQ(r.Id, 0);
  // The name "m" from the read before is gone afterwards: a client field missing from the text is
  // reset, not kept.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"id":"+12"})"));
  EXPECT_EQ(r.Id, 12);
  EXPECT_EQ(r.Name, "");

  SeriesT back;
  ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON()));
  s.TransitValues.reset();
  s.System = false;
  EXPECT_EQ(back, s);
}

TEST(SeriesJson, RefusesBadFieldsAndChangesNothing) {
  for (const char* bad : {R"({"id":5})", R"({"id":"12x"})", R"({"id":"99999999999999999999"})",
                          R"({"id":"+-1"})", R"({"type":1.5})", R"({"class":256})", R"({"class":-1})",
                          R"({"looping":{"type":300}})", R"({"looping":3})", R"({"name":1})", "[]", "{"}) {
    SeriesT s;
    s.Name = "keep";
    EXPECT_TRUE(s.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(s.Name, "keep") << bad;
  }
}

}  // namespace
}  // namespace vel::engine
