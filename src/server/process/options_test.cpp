/*
 * Runs the server's real option table against lists of arguments and compares values, complaints
 * and usage text exactly. Most tests go through ParseServer, which builds a fresh table per call,
 * so no case sees values left by another. Accepted, refused and help inputs are tested apart
 * because they differ in what ends up in the complaint. The last test leaves the option table and
 * checks the debug number together with the global logger settings it changes.
 */
#include "server/process/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger.h"

namespace vel::server {
namespace {

using Args = std::vector<std::string>;

// The options are read out whatever the outcome, so a test can also see what the table holds after
// a failed parse. The rest is copied only when a pointer is given.
ParseOutcome ParseServer(const Args& args, ServerOptionsT& out, std::string& complaint,
                         std::vector<std::string>* rest = nullptr) {
  OptionSetT set = ServerOptionSet("velmar", "/srv/v/");
  ParseOutcome o = set.Parse(args, complaint);
  out = ServerOptionsOf(set);
  if (rest) *rest = set.Rest();
  return o;
}

TEST(ServerOptions, DefaultsWhenNothingIsGiven) {
  ServerOptionsT o;
  std::string complaint;
  ASSERT_EQ(ParseServer({}, o, complaint), ParseOutcome::Proceed);
  EXPECT_EQ(o.cfg, "/srv/v/config.db.json");
  EXPECT_EQ(o.cpu, 1);
  EXPECT_EQ(o.size, "500gb");
  EXPECT_EQ(o.debug, 0);
  EXPECT_EQ(o.tp, 7777);
  EXPECT_FALSE(o.cpuPassed);
  EXPECT_FALSE(o.tpPassed);
  // A successful parse must leave the complaint empty, since a caller prints it on failure.
  EXPECT_EQ(complaint, "");
}

TEST(ServerOptions, AcceptedForms) {
  // A row lists the arguments, then the full set of expected values, so an option that disturbs
  // another one is noticed. In the row with cfg given twice, the first takes "-debug" as its value
  // and the second replaces it; debug therefore stays 0.
  struct Case {
    Args args;
    int64_t cpu, tp, debug;
    std::string cfg, size;
    bool cpuPassed, tpPassed;
    Args rest;
  } cases[] = {
      {{"-cpu", "4"}, 4, 7777, 0, "/srv/v/config.db.json", "500gb", true, false, {}},
      {{"--cpu=4"}, 4, 7777, 0, "/srv/v/config.db.json", "500gb", true, false, {}},
      {{"--tp", "8000", "-cpu=+2"}, 2, 8000, 0, "/srv/v/config.db.json", "500gb", true, true, {}},
      // Given counts, also with the default value.
      {{"-tp", "7777", "-cpu=1"}, 1, 7777, 0, "/srv/v/config.db.json", "500gb", true, true, {}},
      {{"-debug=-5", "-size", "2gb"}, 1, 7777, -5, "/srv/v/config.db.json", "2gb", false, false, {}},
      // The value after a blank is taken as it is, dash or not.
      {{"-cfg", "-debug", "-cfg=./a=b.json"}, 1, 7777, 0, "./a=b.json", "500gb", false, false, {}},
      {{"-cfg="}, 1, 7777, 0, "", "500gb", false, false, {}},
      // Parsing stops at the first non-option; "--" is consumed, "-" is not.
      {{"-cpu", "3", "run", "-tp", "1"}, 3, 7777, 0, "/srv/v/config.db.json", "500gb", true, false,
       {"run", "-tp", "1"}},
      {{"--", "-tp", "1"}, 1, 7777, 0, "/srv/v/config.db.json", "500gb", false, false, {"-tp", "1"}},
      {{"-", "-tp", "1"}, 1, 7777, 0, "/srv/v/config.db.json", "500gb", false, false,
       {"-", "-tp", "1"}},
  };
  for (const Case& c : cases) {
    // Adds the arguments to failure messages, as the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerOptionsT o;
    std::string complaint;
    Args rest;
    ASSERT_EQ(ParseServer(c.args, o, complaint, &rest), ParseOutcome::Proceed) << complaint;
    EXPECT_EQ(o.cpu, c.cpu);
    EXPECT_EQ(o.tp, c.tp);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.cfg, c.cfg);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.cpuPassed, c.cpuPassed);
    EXPECT_EQ(o.tpPassed, c.tpPassed);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(ServerOptions, BadOptionsComplainThenListUsage) {
  // Taken from a table that was never parsed. It can be compared with the text after a failed
  // parse because Usage prints defaults and not current values.
  const std::string usage = ServerOptionSet("velmar", "/srv/v/").Usage();
  // The rows reach the different refusals: unknown names, including a wrong letter case, bad
  // numbers, a missing value and malformed dashes. The value 9223372036854775808 is one above the
  // largest signed 64-bit number, which makes it out of range and not a parse error.
  struct Case {
    Args args;
    std::string complaint;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Cpu", "1"}, "flag provided but not defined: -Cpu"},
      {{"-cpu", "x"}, "invalid value \"x\" for flag -cpu: parse error"},
      {{"-cpu=1.5"}, "invalid value \"1.5\" for flag -cpu: parse error"},
      {{"-tp", ""}, "invalid value \"\" for flag -tp: parse error"},
      {{"-tp", "+-1"}, "invalid value \"+-1\" for flag -tp: parse error"},
      {{"-debug", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -debug: value out of range"},
      {{"-cpu"}, "flag needs an argument: -cpu"},
      {{"---cpu=1"}, "bad flag syntax: ---cpu=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerOptionsT o;
    std::string complaint;
    ASSERT_EQ(ParseServer(c.args, o, complaint), ParseOutcome::Bad);
    // The complaint stands on its own line before the usage text.
    EXPECT_EQ(complaint, c.complaint + "\n" + usage);
  }
  EXPECT_EQ(ExitStatusOf(ParseOutcome::Bad), 2);
}

TEST(ServerOptions, SizeMustBeASizeLimit) {
  ServerOptionsT o;
  std::string complaint;
  ASSERT_EQ(ParseServer({"-size", "10pt"}, o, complaint), ParseOutcome::Bad);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // remainder is the message of ParseSizeLimit and is left open.
  EXPECT_EQ(complaint.rfind("invalid value \"10pt\" for flag -size: ", 0), 0u) << complaint;
  // The refused value was not stored, so the default is still there.
  EXPECT_EQ(o.size, "500gb");
}

TEST(ServerOptions, HelpPrintsUsageOnly) {
  const std::string usage = ServerOptionSet("velmar", "/srv/v/").Usage();
  // Help is asked for with one or two dashes, with a value that is ignored, and after a valid
  // option.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=no"}, Args{"-cpu", "2", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ServerOptionsT o;
    std::string complaint;
    ASSERT_EQ(ParseServer(args, o, complaint), ParseOutcome::Help);
    // Unlike a bad option, help puts no complaint or line break before the usage.
    EXPECT_EQ(complaint, usage);
  }
  EXPECT_EQ(ExitStatusOf(ParseOutcome::Help), 0);
}

TEST(ServerOptions, UsageListsOptionsByName) {
  // The table defines size before debug, so this order shows the sorting by name. The debug entry
  // has no default note because its default is 0.
  EXPECT_EQ(ServerOptionSet("velmar", "/srv/v/").Usage(),
            "Usage of velmar:\n"
            "  -cfg string\n"
            "    \tconfiguration file (default \"/srv/v/config.db.json\")\n"
            "  -cpu int\n"
            "    \tCPU count (default 1)\n"
            "  -debug int\n"
            "    \textend log to debug\n"
            "  -size string\n"
            "    \tmax base size (default \"500gb\")\n"
            "  -tp int\n"
            "    \ttcp port (default 7777)\n");
}

TEST(DebugOption, Table) {
  // The rows cover both sides of each change: 0 and 1 for switching on, 9 and 10 for writing to
  // the file. With 29 the tens are dropped and level 9 remains.
  struct Case {
    int64_t n;
    DebugSettingsT want;
  } cases[] = {
      {-5, {false, 0, false}}, {0, {false, 0, false}},  {1, {true, 1, false}},
      {3, {true, 3, false}},   {9, {true, 9, false}},   {10, {true, 0, true}},
      {13, {true, 3, true}},   {29, {true, 9, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(DebugFor(c.n), c.want) << c.n;

  // 13 sets all three globals to values other than those for 0, so the second call has to reset
  // each of them.
  ApplyDebug(13);
  EXPECT_TRUE(logger::DebugMode.load());
  EXPECT_EQ(logger::DebugLevel.load(), 3);
  EXPECT_TRUE(logger::DebugWrite.load());
  // The settings are shared by the whole process, so this also leaves debugging off for tests that
  // run afterwards.
  ApplyDebug(0);
  EXPECT_FALSE(logger::DebugMode.load());
  EXPECT_EQ(logger::DebugLevel.load(), 0);
  EXPECT_FALSE(logger::DebugWrite.load());
}

}  // namespace
}  // namespace vel::server
