// The server started as a real process on its own main, lock and log
// folders: banner, lock, exit statuses, log lines and files, configuration
// and users.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "process/installation.h"
#include "process/server_process.h"
#include "server/process/start.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "store/project.h"
#include "support/scratch.h"

namespace vel {
namespace {

using server::BannerLine;
using server::StartLine;
using testing::Args;
using testing::Env;
using testing::Installation;
using testing::ReadFile;
using testing::ServerProcess;

// Any stat failure counts as absent, not only a missing file. A symbolic link is followed, so a
// dangling one is absent too.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Position of the first line "<level>: <date> <time> - <message>" in out.
size_t LinePos(const std::string& out, std::string_view level, std::string_view message) {
  // The tail takes in the separator and the newline, so the message must run to the very end of
  // its line: "normal exit" matches "INFO: <date> <time> - normal exit" but not the same line with
  // more words after it.
  const std::string tail = " - " + std::string(message) + "\n";
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    // A last line without its newline is still being written, or was cut off, and is not matched.
    if (end == std::string::npos) break;
    std::string_view line(out.data() + at, end + 1 - at);
    if (line.starts_with(std::string(level) + ": ") && line.ends_with(tail)) return at;
    at = end + 1;
  }
  // npos is the largest size_t. A test that a missing line comes before a found one therefore
  // fails by itself, while a test that a found line comes before a missing one would pass.
  return std::string::npos;
}

// The three ways run one after another on the same installation, so each start also depends on the
// run before it having given up the lock and the port. A signal must log its own word, and the
// quit line must log the same word as SIGTERM.
TEST(ServerProcess, StopsNormallyOnSignalsAndAQuitLine) {
  struct Way {
    const char* name;
    std::function<void(ServerProcess&)> stop;
    const char* logged;
  } ways[] = {
      {"SIGTERM", [](ServerProcess& p) { p.Send(SIGTERM); }, "terminated"},
      {"SIGINT", [](ServerProcess& p) { p.Send(SIGINT); }, "interrupt"},
      // A blank before the q and empty lines do not stop it.
      {"quit line", [](ServerProcess& p) { EXPECT_TRUE(p.Write(" q\n\nquit\n")); }, "terminated"},
  };
  Installation inst;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto p = inst.Start();
    // The stop is sent only once the start line is out. Sent earlier, it could reach the process
    // before it handles signals, and the order checked below would mean nothing.
    ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out() << p->Err();
    EXPECT_TRUE(Exists(inst.LockFile()));
    w.stop(*p);
    // The output and the lock file are judged after the process has ended, when neither can change
    // any more.
    ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();

    const std::string out = p->Out();
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // banner.
    EXPECT_EQ(out.rfind(BannerLine() + "\n", 0), 0u) << out;
    const size_t start = LinePos(out, "INFO", StartLine());
    const size_t stop = LinePos(out, "INFO", w.logged);
    const size_t bases = LinePos(out, "INFO", "disposing bases");
    const size_t done = LinePos(out, "INFO", "normal exit");
    // All four positions are proved before they are compared, because a missing "normal exit"
    // would be npos and pass as the latest line.
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(stop, std::string::npos) << out;
    ASSERT_NE(bases, std::string::npos) << out;
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_LT(start, stop);
    EXPECT_LT(stop, bases);
    EXPECT_LT(bases, done);
    EXPECT_EQ(out.find("ERROR: "), std::string::npos) << out;
    EXPECT_EQ(p->Err(), "");
    EXPECT_FALSE(Exists(inst.LockFile()));
  }
  // The day's file holds the lines too, once per run.
  const std::string logs = Installation::Logs(inst.dir.path() + "logs/log/");
  EXPECT_NE(LinePos(logs, "INFO", StartLine()), std::string::npos) << logs;
  EXPECT_NE(LinePos(logs, "INFO", "normal exit"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(BannerLine()), std::string::npos);  // the banner is no log line
}

// With VEX_ROOT unset the log folder is "log/" below the working folder, where the other tests
// find it in "logs/log/". The quit line that ends the server in the test above must have no effect
// here.
TEST(ServerProcess, WithoutVexRootLogsBelowTheWorkingFolderAndIgnoresStdin) {
  Installation inst;
  Env env = inst.Environment();
  env.erase("VEX_ROOT");
  env.erase("VELMAR_UDL_KEY");  // the built-in key: warned about, never shown
  auto p = inst.Start({}, env);
  ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out() << p->Err();
  // The q goes in ahead of the signal. If it were obeyed, the log would say "terminated", so
  // "interrupt" alone shows that the signal ended the run.
  EXPECT_TRUE(p->Write("q\n"));
  p->Send(SIGINT);
  ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(LinePos(out, "INFO", "interrupt"), std::string::npos) << out;
  EXPECT_EQ(LinePos(out, "INFO", "terminated"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: "), std::string::npos) << out;
  EXPECT_NE(out.find("VELMAR_UDL_KEY"), std::string::npos) << out;
  // The warning may name the variable but must not print the key's value.
  EXPECT_EQ(out.find(store::kDefaultUdlKey), std::string::npos) << out;
  EXPECT_NE(LinePos(Installation::Logs(inst.dir.path() + "log/"), "INFO", "normal exit"),
            std::string::npos);
}

TEST(ServerProcess, ASecondInstanceEndsWith255AndLeavesTheFirstAlone) {
  Installation inst;
  auto first = inst.Start();
  ASSERT_TRUE(first->WaitForOutput(StartLine())) << first->Out();
  struct stat before;
  // The inode is kept as the identity of the lock file. Comparing it at the end shows whether the
  // later starts replaced the file, which a mere existence check would miss.
  ASSERT_EQ(::stat(inst.LockFile().c_str(), &before), 0);

  auto second = inst.Start();
  EXPECT_EQ(second->Wait(), 255);
  // The whole output is compared, not searched, so the refused instance may not log anything
  // beyond these two lines.
  EXPECT_EQ(second->Out(), BannerLine() + "\n#19002 main process already run\n");
  // Its usage is still printed while the first runs.
  for (const char* h : {"-h", "--help"}) {
    auto help = inst.Start({h});
    // Help ends with 0 although the lock is held, so it must not go through the refusal with 255.
    // The banner goes to standard output and the usage to standard error.
    EXPECT_EQ(help->Wait(), 0) << help->Out();
    EXPECT_EQ(help->Out(), BannerLine() + "\n");
    EXPECT_EQ(help->Err().rfind("Usage of ", 0), 0u) << help->Err();
  }

  struct stat after;
  ASSERT_EQ(::stat(inst.LockFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  first->Send(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(LinePos(first->Out(), "INFO", "normal exit"), std::string::npos);
}

// Each row spoils one thing before the start and gives the status, a piece of text with the stream
// it belongs to, and whether the lock file outlives the process. Status 0 does not imply a normal
// run: the broken configurations end with it as well.
TEST(ServerProcess, ExitStatuses) {
  struct Case {
    const char* name;
    // Runs before the start and may change files of the installation, the arguments and the
    // environment; all three are passed by reference so that the changes reach the start.
    std::function<void(Installation&, Args&, Env&)> setup;
    int status;
    const char* text;  // on stdout, or on stderr when inStderr
    bool inStderr;
    bool lockLeft;
  } cases[] = {
      {"lock file cannot be opened",
       [](Installation& i, Args&, Env& e) { e["TMPDIR"] = i.dir.path() + "missing"; }, 255,
       "#19002 main process already run\n", false, false},
      {"configuration file missing",
       [](Installation& i, Args&, Env&) { std::filesystem::remove(i.main + "config.db.json"); }, 0,
       "config.db.json", false, false},
      {"configuration not JSON", [](Installation& i, Args&, Env&) { i.Config("{\"port\": "); }, 0,
       "ERROR: ", false, false},
      {"configuration of a wrong type",
       [](Installation& i, Args&, Env&) { i.Config("{\"port\": \"x\"}"); }, 0, "ERROR: ", false,
       false},
      {"configuration with a bad time-out",
       [](Installation& i, Args&, Env&) { i.Config("{\"web_client_api\": {\"timeout\": \"soon\"}}"); },
       0, "time: invalid duration \"soon\"", false, false},
      {"configuration path breaks the path rule",
       [](Installation&, Args& a, Env&) { a = {"-cfg", "/etc/velmar.json"}; }, 1,
       "invalid config path '/etc/velmar.json'\n", false, true},
      {"store cannot be opened", [](Installation&, Args&, Env& e) { e["VELMAR_UDL_KEY"] = "short"; },
       1, "ERROR: ", false, true},
      {"log folder cannot be made",
       [](Installation& i, Args&, Env& e) {
         // A plain file stands where a folder is needed, so no log folder can be made below it,
         // whatever rights the test runs with.
         server::testing::WriteFile(i.dir.path() + "plain", "");
         e["VEX_ROOT"] = i.dir.path() + "plain";
       },
       1, "mkdir ", false, true},
      {"unknown option", [](Installation&, Args& a, Env&) { a = {"-nope"}; }, 2,
       "flag provided but not defined: -nope\nUsage of ", true, true},
      {"bad option value", [](Installation&, Args& a, Env&) { a = {"--cpu=x"}; }, 2,
       "invalid value \"x\" for flag -cpu", true, true},
      {"bad size limit", [](Installation&, Args& a, Env&) { a = {"-size", "10pt"}; }, 2,
       "for flag -size", true, true},
      {"help", [](Installation&, Args& a, Env&) { a = {"-h"}; }, 0, "Usage of ", true, false},
      {"port no listener can open", [](Installation&, Args& a, Env&) { a = {"-tp", "70000"}; }, 3,
       "invalid ip port 70000", false, true},
  };
  // Every case gets a new installation, since some delete or damage the configuration and others
  // leave the lock file behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    Args args;
    Env env = inst.Environment();
    c.setup(inst, args, env);
    auto p = inst.Start(args, env);
    // A wrong status leaves the whole test, not just this case, so the rows after it are not run.
    // The trace gives the name of the failing row.
    ASSERT_EQ(p->Wait(), c.status) << p->Out() << p->Err();
    const std::string out = p->Out(), err = p->Err();
    EXPECT_EQ(out.rfind(BannerLine() + "\n", 0), 0u) << out;
    EXPECT_NE((c.inStderr ? err : out).find(c.text), std::string::npos) << out << err;
    EXPECT_EQ(Exists(inst.LockFile()), c.lockLeft);
    // This holds for the cases with status 0 too: the line "normal exit" belongs to a server that
    // was started and then stopped.
    EXPECT_EQ(LinePos(out, "INFO", "normal exit"), std::string::npos);
  }
}

// Data that cannot be read must stop the start with a single error and stay on disk as it was, so
// that it can still be repaired or restored.
TEST(ServerProcess, BadStoredDataEndsWith1AndLosesNothing) {
  struct Case {
    const char* name;
    std::string file;  // below the main folder
    bool users;        // users log a fixed line without the cause
    std::string named;  // users: the warning before it names the file
  } cases[] = {
      {"damaged legacy user file", "db.udl", true, "the legacy user file {main}db.udl did not import"},
      {"user document that does not decode", "cfg/udl/4242", true,
       "the user records in {main}cfg/udl did not open under the key in VELMAR_UDL_KEY, or they are damaged"},
      {"base record that does not decode", "cfg/bases/b1", false, ""},
      {"damaged legacy base file", "bases.json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    // The records below cfg/ need their folders made first. For the files directly in the main
    // folder the parent exists already and the call does nothing.
    std::filesystem::create_directories(std::filesystem::path(inst.main + c.file).parent_path());
    const std::string junk = "not what it should be";
    server::testing::WriteFile(inst.main + c.file, junk);
    auto p = inst.Start();
    ASSERT_EQ(p->Wait(), 1) << p->Out() << p->Err();
    const std::string out = p->Out();
    const size_t line = out.find("ERROR: ");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR: ", line + 1), std::string::npos) << out;  // one line only
    if (c.users) {
      // LinePos gives the start of a line, so equality shows both that the first error begins its
      // line and that it carries this fixed message.
      EXPECT_EQ(line, LinePos(out, "ERROR", "#0001 invalid base configuration")) << out;
      std::string named = c.named;
      // The table cannot know the scratch folder, so its placeholder of 6 characters is replaced
      // here. Each row with users set must contain it, otherwise find gives npos and replace
      // throws.
      named.replace(named.find("{main}"), 6, inst.main);
      const size_t warned = LinePos(out, "WARNING", named);
      // One comparison covers presence and order: a warning that was never logged is npos and
      // cannot be less than line.
      EXPECT_LT(warned, line) << out;
    }
    EXPECT_EQ(ReadFile(inst.main + c.file), junk);
    EXPECT_TRUE(Exists(inst.LockFile()));
  }
}

// A clean run under the installation's own key comes first, then two starts under wrong keys that
// must fail, and at last a start under the right key, which shows that the failed ones did no
// damage.
TEST(ServerProcess, RecordsThatDoNotOpenUnderTheKeyNameTheRecordsAndTheKey) {
  Installation inst;
  inst.TwoUsers("f12345678", "admin password", "reader password");
  auto first = inst.Start();
  ASSERT_TRUE(first->WaitForOutput(StartLine())) << first->Out();
  first->Send(SIGTERM);
  ASSERT_EQ(first->Wait(), 0) << first->Out();

  const std::string records = "the user records in " + inst.main + "cfg/udl did not open under ";
  struct Case {
    const char* name;
    std::string key;  // empty: VELMAR_UDL_KEY unset, as when udl.key was not copied
    std::string named;
  } cases[] = {
      {"no key", "",
       records + "the built-in key (VELMAR_UDL_KEY is unset: is udl.key missing from the main folder?), "
                 "or they are damaged"},
      {"another key", std::string(32, 'k'), records + "the key in VELMAR_UDL_KEY, or they are damaged"},
  };
  // All starts share one installation. A lock file that a failed start leaves behind must not keep
  // the next one from running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = inst.Environment();
    // Only the key differs from the clean run. The 32 characters of the second case are accepted
    // as a key, unlike "short" in ExitStatuses, so that start gets as far as the records.
    env["VELMAR_UDL_KEY"] = c.key;
    auto p = inst.Start({}, env);
    ASSERT_EQ(p->Wait(), 1) << p->Out() << p->Err();
    const std::string out = p->Out();
    const size_t line = LinePos(out, "ERROR", "#0001 invalid base configuration");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_LT(LinePos(out, "WARNING", c.named), line) << out;
  }
  // The records still open under their own key.
  auto again = inst.Start();
  ASSERT_TRUE(again->WaitForOutput(StartLine())) << again->Out();
  again->Send(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Out();
}

// The test itself occupies the web port, so only the web interface can fail to open while the TCP
// port stays free.
TEST(ServerProcess, ABusyWebPortIsLoggedWithItsSettingAndTheServerRunsOn) {
  Installation inst;
  const uint16_t web = testing::FreeTcpPort();
  // Close-on-exec keeps the server from inheriting the socket that is meant to block it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(web);
  // Binding to every IPv4 address makes the port busy whichever of them the server would choose.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The configuration is replaced as a whole, so the installation's own TCP port has to be written
  // into it again.
  inst.Config("{" + inst.PortField() + R"(, "web_client_api": {"enable": true, "port": )" + std::to_string(web) +
              "}}");
  auto p = inst.Start();
  // The expected text starts after the cause, which leaves the wording of the system's error open,
  // and ends with the full path of the file to edit.
  const std::string hint = R"(: the web interface stays off; give it a free port in "web_client_api": {"port": ...} of )" +
                           inst.main + "config.db.json\n";
  ASSERT_TRUE(p->WaitForOutput(hint)) << p->Out();
  ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out();
  testing::TcpClient c;
  // Connect returns an error value that is false on success, so EXPECT_FALSE means that the
  // connection was made.
  EXPECT_FALSE(c.Connect(inst.port));  // the TCP side serves
  p->Send(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Out();
  ::close(holder);
}

// Counts the processors that the kernel lets the process's main thread use, from the list in
// /proc. "0-3,8" gives 4 for the range and 1 for the single number, 5 in all.
int AllowedCpus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("Cpus_allowed_list:")) continue;
    int count = 0;
    // 18 is the length of "Cpus_allowed_list:". The tab that follows stays in the text, and %d
    // skips it.
    std::stringstream s(line.substr(18));
    for (std::string part; std::getline(s, part, ',');) {
      int a = 0, b = 0;
      // Two numbers read mean a range with both ends included, hence the + 1; a single number
      // stops at the missing dash and yields one.
      if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
        count += b - a + 1;
      else
        ++count;
    }
    return count;
  }
  // The process is gone or the line was not found. No wanted count equals -1, so the polling goes
  // on.
  return -1;
}

// Polls until the server's processor limit reaches `want`: the limit is set
// a few steps after the start line.
int AllowedCpusReaching(pid_t pid, int want) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kProcessPatience;
  int n = AllowedCpus(pid);
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = AllowedCpus(pid);
  }
  // On a time-out the last count is returned, so the caller's comparison fails with the number
  // actually seen.
  return n;
}

// The first run takes its limit of 1 from the file; the second keeps that file and must reach 2,
// so the option has to win over the configuration.
TEST(ServerProcess, AppliesTheConfigurationAndTheOptions) {
  cpu_set_t mine;
  // A child inherits the processors of the test, so this count bounds what the server can be
  // given.
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const int available = CPU_COUNT(&mine);
  Installation inst;
  const std::string config = "{\"cpu\": 1, " + inst.PortField() + "}";
  inst.Config(config);
  {
    auto p = inst.Start({"-debug", "3"});
    ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out();
    EXPECT_EQ(AllowedCpusReaching(p->pid(), 1), 1);
    p->Send(SIGTERM);
    ASSERT_EQ(p->Wait(), 0);
    // Debug mode shows the source position in place of "-".
    EXPECT_NE(p->Out().find("start.cpp:"), std::string::npos) << p->Out();
  }
  // With a single processor a limit of 2 could never be observed, so this part is left out there.
  if (available >= 2) {
    auto p = inst.Start({"-cpu", "2"});
    ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out();
    EXPECT_EQ(AllowedCpusReaching(p->pid(), 2), 2);
    p->Send(SIGTERM);
    ASSERT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Out().find("start.cpp:"), std::string::npos);
  }
  // Options live in memory only.
  EXPECT_EQ(ReadFile(inst.main + "config.db.json"), config);
}

// The import is checked from three sides: the legacy file disappears, the store opened directly
// holds the user, and a further start works without the file.
TEST(ServerProcess, ImportsTheLegacyUserFileOnce) {
  using server::testing::LegacyRec;
  Installation inst;
  LegacyRec admin;
  admin.id = 3;
  admin.login = "admin";
  admin.name = "Administrator";
  admin.salt = "f12345678";
  admin.password = std::string(32, 'a');
  // This value must come out of the import as at least the right to create users, which is checked
  // on the loaded user below.
  admin.flags = {572};
  LegacyRec gone;  // a deleted record of the same login never conflicts
  gone.id = 2;
  gone.login = "admin";
  gone.deleted = true;
  // The deleted record stands first, so an import that simply took the first "admin" would give ID
  // 2 instead of 3.
  server::testing::WriteFile(inst.main + "db.udl",
                             server::testing::LegacyFile(2, 4, "legacy key", {gone, admin}));
  auto p = inst.Start();
  ASSERT_TRUE(p->WaitForOutput(StartLine())) << p->Out();
  p->Send(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Out() << p->Err();
  EXPECT_FALSE(Exists(inst.main + "db.udl"));
  // The key written into the legacy file must not reach the output while the file is read.
  EXPECT_EQ(p->Out().find("legacy key"), std::string::npos);

  store::ProjectT prj;
  server::testing::OpenStore(prj, inst.main);
  server::LoginsT users;
  // Load, like Connect, gives a false value on success. The server has ended by now, so the store
  // is read as it left it.
  ASSERT_FALSE(users.Load(*prj.DB, inst.main));
  auto u = users.Get("admin");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ((*u)->ID, 3u);
  EXPECT_EQ((*u)->Name, "Administrator");
  EXPECT_TRUE((*u)->Permission.CreateUser);
  // One login means that the deleted record was not stored beside the live one.
  EXPECT_EQ(users.GetLogins().size(), 1u);

  // The next start loads them from the store.
  auto again = inst.Start();
  ASSERT_TRUE(again->WaitForOutput(StartLine())) << again->Out();
  again->Send(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Out();
}

}  // namespace
}  // namespace vel
