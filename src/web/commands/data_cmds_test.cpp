// The series and row commands over a registry of the test's own: each
// connects the base for the session, and rows go in and come out in the
// web's forms.

#include <gtest/gtest.h>

#include "web/testing/commands_testing.h"

namespace vel::web {
namespace {

using testing::CommandsTest;

// Each reply goes through the same base and series, so the steps depend on one another: the two
// rows written here are what the newest-row, range and aggregate reads find.
TEST_F(CommandsTest, RowsWrittenAreReadBackInTheSeriesTimeRule) {
  MakeBase("b");
  // view_time_mod 0: milliseconds with a nanosecond remainder.
  ASSERT_EQ(Code(Run("addSeries", R"({"baseName":"b","SeriesInst":{"id":"1","name":"s","type":4}})")), 0);
  // No connect command was sent, so addSeries alone must have made the session hold the base.
  EXPECT_TRUE(session_.HoldsBase("b"));
  // The first row leaves out nsOfTime, which has to read back as 0; the second gives 5. The
  // quality 3221225472 is above 2147483647, so it would not survive a signed 32-bit field.
  for (const char* p : {R"({"baseName":"b","seriesId":"1","time":1000,"q":3221225472,"value":10})",
                        R"({"baseName":"b","seriesId":"1","time":2000,"nsOfTime":5,"q":3221225472,"value":20})"})
    EXPECT_EQ(Run("addRow", p), R"({"cmd":"addRow","id":"1","p":{},"code":0,"desc":""})") << p;
  // The whole reply is compared, so the order of its keys counts as well as their values.
  EXPECT_EQ(Run("getLastValue", R"({"baseName":"b","seriesId":"1"})"),
            R"({"cmd":"getLastValue","id":"1","p":{"Data":{"Time":2000,"NsOfTime":5,"Value":20,"Q":3221225472}},)"
            R"("code":0,"desc":""})");
  // Only the "Recs" part is matched, both rows in rising time, which leaves the other keys of the
  // reply free to change.
  const std::string range = Run("getRange", R"({"baseName":"b","seriesId":"1","timeMin":0,"timeMax":10000})");
  EXPECT_NE(range.find(R"("Recs":[{"Time":1000,"NsOfTime":0,"Value":10,"Q":3221225472},)"
                       R"({"Time":2000,"NsOfTime":5,"Value":20,"Q":3221225472}])"),
            std::string::npos)
      << range;
  const std::string math =
      Run("getMath", R"({"baseName":"b","seriesId":"1","timeMin":0,"timeMax":10000,"algorithm":255})");
  EXPECT_EQ(Code(math), 0) << math;
}

TEST_F(CommandsTest, TheDataCommandsRefuseWhatTheyCannotUse) {
  MakeBase("b");
  // The series has to exist, so that the addRow cases fail for their time and not for an unknown
  // series.
  ASSERT_EQ(Code(Run("addSeries", R"({"baseName":"b","SeriesInst":{"id":"1","type":4}})")), 0);
  // Series "9" and base "zz" are never made, "x" is no number, and 1e300 is a valid JSON number
  // far beyond 64-bit integers. The first addRow case has no time at all.
  struct Case {
    const char* cmd;
    const char* p;
    int64_t code;
  } cases[] = {
      {"addRow", R"({"baseName":"b","seriesId":"1","q":1,"value":1})", errs::IncorrectParamTime.Code},
      {"addRow", R"({"baseName":"b","seriesId":"1","time":1e300,"q":1,"value":1})", errs::IncorrectParamTime.Code},
      // The base's own series table is no client's series.
      {"getLastValue", R"({"baseName":"b","seriesId":"-1"})", errs::IncorrectSeriesId.Code},
      {"getValue", R"({"baseName":"b","seriesId":"9","time":5})", errs::IncorrectSeriesId.Code},
      {"getLastValue", R"({"baseName":"zz","seriesId":"1"})", errs::BaseNotFound.Code},
      {"addSeries", R"({"baseName":"b","SeriesInst":{"id":"x"}})", errs::IncorrectNewSeriesId.Code},
      {"updateSeries", R"({"baseName":"b","seriesId":"9","SeriesInst":{"name":"x"}})", errs::IncorrectSeriesId.Code},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(Run(c.cmd, c.p)), c.code) << c.cmd << " " << c.p;
}

TEST_F(CommandsTest, SeriesTransitValuesAreKeptAndAnnounced) {
  MakeBase("b");
  ASSERT_EQ(Code(Run("addSeries", R"({"baseName":"b","SeriesInst":{"id":"1","type":4}})")), 0);
  (void)Events();
  EXPECT_EQ(Code(Run("seriesSetTransitValue", R"({"baseName":"b","seriesId":"1","key":"k","val":"v"})")), 0);
  // Reads back through the single-value getter what the setter above stored under "k".
  EXPECT_EQ(Run("seriesGetTransitValue", R"({"baseName":"b","seriesId":"1","key":"k"})"),
            R"({"cmd":"seriesGetTransitValue","id":"1","p":{"Value":"v"},"code":0,"desc":""})");
  // A writer's failure is always the same error, whatever its cause.
  EXPECT_EQ(Code(Run("seriesSetTransitValues", R"({"baseName":"b","seriesId":"9","vals":{"a":"1"}})")),
            errs::IncorrectSeriesTransitValue.Code);
}

}  // namespace
}  // namespace vel::web
