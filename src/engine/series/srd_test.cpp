/*
 * Checks the fixed-layout series record from both sides. One sample series is encoded and compared
 * byte by byte, then its record is cut, extended or altered and decoded again. As encodeSRD writes
 * a length in front and decodeSRD expects the payload alone, the tests drop the first four bytes
 * before decoding.
 */
#include "engine/series/srd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/testing/side_file_testing.h"

namespace vel::engine {
namespace {

using testing::Hex;

// The result only points into s, so the string must outlive it; the callers pass named strings,
// not temporaries.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts bytes of the record, each of which takes two hex digits.
std::string Zeros(size_t bytes) { return std::string(bytes * 2, '0'); }

// GCC 12 reports a false -Wrestrict overlap in std::string's inlined copy here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
SeriesT Sample() {
  SeriesT s;
  s.Id = 1;
  s.Class = ClassBlob;
  s.Type = 19;
  s.Name = "ab";
  s.Comment = "c";
  // Eight different bytes make a wrong byte order or a shifted read visible.
  s.ViewTimeMod = 0x0102030405060708;
  s.Looping = {2, "1h", 0};
  return s;
}
#pragma GCC diagnostic pop

TEST(Srd, EncodesTheRecordLayout) {
  std::string out;
  encodeSRD(Sample(), out);
  ASSERT_EQ(out.size(), kSrdRecordLen);
  // 0000024b is 587, the payload length, and 13 is type 19 in hex.
  EXPECT_EQ(Hex(out), "0000024b"
                      "0000000000000001"
                      "01"
                      "0000000000000013"
                      "6162" + Zeros(253) +
                      "63" + Zeros(254) +
                      "00"
                      "0102030405060708"
                      "02"
                      "3168" + Zeros(48));
}

TEST(Srd, RoundTripsAndCutsTexts) {
  SeriesT s = Sample();
  s.Looping.LifeTime = 5;  // not in the record
  s.TransitValues = TransitMap{{"k", "v"}};
  s.deleted = true;
  // Name and Lt are longer than their fields, so 300 and 60 characters must come back as 255 and
  // 50.
  s.Name = std::string(300, 'n');
  s.Comment = std::string(255, 'c');  // fills its field: no zero byte after it
  s.Looping.Lt = std::string(60, 'l');
  std::string rec;
  encodeSRD(s, rec);
  ASSERT_EQ(rec.size(), kSrdRecordLen);
  SeriesT d;
  d.System = true;
  ASSERT_FALSE(decodeSRD(Span(rec).subspan(4), d));
  EXPECT_EQ(d.Name, std::string(255, 'n'));
  EXPECT_EQ(d.Comment, std::string(255, 'c'));
  EXPECT_EQ(d.Looping, (LoopingT{2, std::string(50, 'l'), 0}));
  EXPECT_FALSE(d.TransitValues);
  EXPECT_TRUE(d.deleted);
  EXPECT_EQ(d.Id, 1);
  EXPECT_EQ(d.Type, 19);
  EXPECT_EQ(d.Class, ClassBlob);
  EXPECT_EQ(d.ViewTimeMod, 0x0102030405060708);
}

TEST(Srd, ShortPayloadsReadTheFieldsThatFit) {
  std::string rec;
  encodeSRD(Sample(), rec);
  // Thirteen bytes past the 587 of the payload allow the 600 case, where the surplus must be
  // ignored.
  const std::string payload = rec.substr(4) + std::string(13, 'x');
  struct Case {
    size_t size;
    int64_t vtm;
    uint8_t loopType;
    std::string lt;
  };
  // The first 528 bytes end with the deleted flag. At 530 two bytes remain, too few for the time
  // mode, so its first byte 01 is taken as the looping type. At 586 only 49 bytes remain for the
  // 50 of Lt, which then reads as empty rather than as a shortened text.
  const std::vector<Case> cases = {
      {528, 0, 0, ""},
      {530, 0, 0x01, ""},  // no room for the time mode: the looping type is read in its place
      {536, 0x0102030405060708, 0, ""},
      {537, 0x0102030405060708, 2, ""},
      {586, 0x0102030405060708, 2, ""},
      {587, 0x0102030405060708, 2, "1h"},
      {600, 0x0102030405060708, 2, "1h"},
  };
  for (const Case& c : cases) {
    SeriesT s;
    ASSERT_FALSE(decodeSRD(Span(payload).first(c.size), s)) << c.size;
    EXPECT_EQ(s.Name, "ab") << c.size;
    EXPECT_EQ(s.ViewTimeMod, c.vtm) << c.size;
    EXPECT_EQ(s.Looping.Type, c.loopType) << c.size;
    EXPECT_EQ(s.Looping.Lt, c.lt) << c.size;
  }

  SeriesT keep;
  keep.Name = "keep";
  // One byte less than the minimum loses the deleted flag, so the payload is refused and keep
  // retains its name.
  EXPECT_TRUE(decodeSRD(Span(payload).first(527), keep).Is(errs::IncorrectSeriesFormat));
  EXPECT_TRUE(decodeSRD({}, keep).Is(errs::IncorrectSeriesFormat));
  EXPECT_EQ(keep.Name, "keep");
}

TEST(Srd, AnyNonZeroDeletedByteMarksTheRecordDeleted) {
  std::string rec;
  encodeSRD(Sample(), rec);
  std::string payload = rec.substr(4);
  SeriesT s;
  ASSERT_FALSE(decodeSRD(Span(payload), s));
  EXPECT_FALSE(s.deleted);
  // The flag sits at 8 + 1 + 8 + 255 + 255 = 527. The writer only puts 0 or 1 there, so another
  // value has to be set by hand.
  payload[527] = 5;
  ASSERT_FALSE(decodeSRD(Span(payload), s));
  EXPECT_TRUE(s.deleted);
}

}  // namespace
}  // namespace vel::engine
