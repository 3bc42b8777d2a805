/*
 * Checks the exact text that the VLOG macros send to stdout and to a file per day. The fixture
 * points the logger at a folder inside a scratch folder and swaps in a settable clock; a test then
 * logs under a StdoutCapture and compares what Stop returns, the day file, or both. Clock,
 * DebugMode, DebugWrite and log folder are global to the logger, so SetUp sets them all and
 * TearDown resets them, which keeps one test's choices out of the next.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.h"
#include "support/stdout_capture.h"

namespace vel::logger {
namespace {

// FakeClock takes no arguments, so the time it returns has to live at namespace scope; a test
// moves time by assigning here.
std::atomic<int64_t> fakeNow{0};
int64_t FakeClock() { return fakeNow.load(); }

// Goes through local time, so the expected texts hold in whatever time zone the test runs. struct
// tm counts years from 1900 and months from 0: 2026 and 12 become 126 and 11.
int64_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  // Lets mktime work out whether daylight saving applies; a fixed value could shift the result by
  // an hour in some zones.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

// A file that cannot be opened reads as empty text, so absence has to be checked with
// DayFileExists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using vel::testing::StdoutCapture;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch path is joined without a separator throughout, so it must end in "/".
    logDir_ = dir_.path() + "log/";
    ::mkdir(logDir_.c_str(), 0755);
    fakeNow = LocalTime(2026, 12, 14, 10, 0, 0);
    SetClockForTest(&FakeClock);
    DebugWrite = false;
    Use(false);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    DebugWrite = false;
    DebugMode = false;
    // Takes the logger off logDir_ while dir_ still exists; the fixture's members are destroyed
    // only after TearDown.
    Init("");
  }
  // Init runs again after the mode is set, so that it sees the new mode.
  void Use(bool debug) {
    DebugMode = debug;
    Init(logDir_);
  }
  std::string DayFile(const char* day) const { return ReadFile(logDir_ + "db." + day + ".log"); }
  bool DayFileExists(const char* day) const {
    return std::filesystem::exists(logDir_ + "db." + day + ".log");
  }

  vel::testing::ScratchDir dir_;
  std::string logDir_;
};

TEST_F(LoggerTest, OutsideDebugModeThePositionBecomesADash) {
  StdoutCapture cap(dir_.path() + "out");
  VLOG_INFO("started");
  EXPECT_EQ(cap.Stop(), "INFO: 2026/12/14 10:00:00 - started\n");
  EXPECT_EQ(DayFile("2026-12-14"), "INFO: 2026/12/14 10:00:00 - started\n");
}

TEST_F(LoggerTest, InDebugModeTheLineCarriesFileAndLine) {
  Use(true);
  StdoutCapture cap(dir_.path() + "out");
  // __LINE__ must be read on the macro's own line, or the expected number would differ from the
  // logged one.
  const int line = __LINE__; VLOG_WARNING("started");  // NOLINT: same line on purpose
  const std::string want = "WARNING: 2026/12/14 10:00:00 logger_test.cpp:" + std::to_string(line) + ": started\n";
  EXPECT_EQ(cap.Stop(), want);
  EXPECT_EQ(DayFile("2026-12-14"), want);
}

TEST_F(LoggerTest, ThePositionTextInsideTheMessageIsReplacedToo) {
  StdoutCapture cap(dir_.path() + "out");
  VLOGF_ERROR("at logger_test.cpp:{}: and {}", __LINE__, "logger_test.cpp:1:");
  EXPECT_EQ(cap.Stop(), "ERROR: 2026/12/14 10:00:00 - at - and logger_test.cpp:1:\n");
}

TEST_F(LoggerTest, DebugLinesFollowModeAndDebugWrite) {
  int evaluated = 0;
  {
    // Each capture has its own block, so it is gone before the next one opens the same "out" path.
    StdoutCapture cap(dir_.path() + "out");
    VLOG_DEBUG("hidden", ++evaluated);
    VLOGF_DEBUG("hidden {}", ++evaluated);
    EXPECT_EQ(cap.Stop(), "");
  }
  EXPECT_EQ(evaluated, 0);  // operands are not even evaluated
  // Neither Init nor a hidden line creates the day file.
  EXPECT_FALSE(DayFileExists("2026-12-14"));

  Use(true);
  {
    StdoutCapture cap(dir_.path() + "out");
    VLOG_DEBUG("screen only");
    // Only the start is compared, since the line number follows it.
    EXPECT_EQ(cap.Stop().find("DEBUG: 2026/12/14 10:00:00 logger_test.cpp:"), 0u);
  }
  EXPECT_FALSE(DayFileExists("2026-12-14"));

  DebugWrite = true;
  {
    StdoutCapture cap(dir_.path() + "out");
    VLOG_DEBUG("both");
    const std::string out = cap.Stop();
    EXPECT_NE(out.find(": both\n"), std::string::npos);
    EXPECT_EQ(DayFile("2026-12-14"), out);
  }
}

TEST_F(LoggerTest, OperandsAndLineEnds) {
  StdoutCapture cap(dir_.path() + "out");
  VLOG_INFO("base", Error::Text("boom"), 1e6, Value::Blob({1, 2}), int64_t{-3});
  // The message's own line feed is not doubled, and the empty message below still yields a full
  // line.
  VLOGF_INFO("ends in a line feed {}\n", 1);
  VLOG_INFO("");
  EXPECT_EQ(cap.Stop(),
            "INFO: 2026/12/14 10:00:00 - base boom 1e+06 [1 2] -3\n"
            "INFO: 2026/12/14 10:00:00 - ends in a line feed 1\n"
            "INFO: 2026/12/14 10:00:00 - \n");
}

TEST_F(LoggerTest, MidnightStartsTheNextDaysFile) {
  StdoutCapture cap(dir_.path() + "out");
  fakeNow = LocalTime(2026, 12, 14, 23, 59, 59);
  VLOG_INFO("late");
  // No Init between the two lines: the day file follows the time of each line.
  fakeNow = LocalTime(2026, 12, 15, 0, 0, 1);
  VLOG_INFO("early");
  cap.Stop();
  EXPECT_EQ(DayFile("2026-12-14"), "INFO: 2026/12/14 23:59:59 - late\n");
  EXPECT_EQ(DayFile("2026-12-15"), "INFO: 2026/12/15 00:00:01 - early\n");
}

TEST_F(LoggerTest, AnUnusableFolderStillPrintsEveryLine) {
  const std::string missing = dir_.path() + "missing";  // Init adds the "/"
  Init(missing);
  StdoutCapture cap(dir_.path() + "out");
  VLOG_INFO("one");
  VLOG_INFO("two");
  // Expected before both lines, as the open is tried again for the second one.
  const std::string err = "open " + missing + "/db.2026-12-14.log: No such file or directory\n";
  EXPECT_EQ(cap.Stop(), err + "INFO: 2026/12/14 10:00:00 - one\n" + err + "INFO: 2026/12/14 10:00:00 - two\n");
}

TEST_F(LoggerTest, WithoutAFolderLinesGoToStdoutOnly) {
  Init("");
  StdoutCapture cap(dir_.path() + "out");
  VLOG_INFO("early");
  EXPECT_EQ(cap.Stop(), "INFO: 2026/12/14 10:00:00 - early\n");
  EXPECT_TRUE(std::filesystem::is_empty(logDir_));
}

}  // namespace
}  // namespace vel::logger
