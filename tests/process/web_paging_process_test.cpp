// Paging and decoding limits of the web interface against the real server:
// a base no session holds stays open while HTTP queries page through it and
// is still removed or repaired at once, the bases such queries hold are
// bounded in number and by the descriptors left, and a request whose
// decoded form would be too big is refused without its text reaching the
// log.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "process/tcp_process.h"
#include "process/web_process.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::HttpGet;

class WebPaging : public testing::WebProcessTest {
 protected:
  // A base on files with series 1 holding n rows (times 1000, 2000, ...),
  // written over TCP and left held by nobody.
  void MakeBase(std::string_view name, int64_t n) {
    TcpClient tcp;
    ASSERT_FALSE(tcp.Connect(inst.port));
    ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword));
    ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields(name, "fs"))));
    // Opened first: a creation into a base nobody holds would lease it.
    ASSERT_TRUE(IsAck(tcp.CallAck(2, Open(1, name))));
    ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields(name, 1, "t", testing::kLINT))));
    for (int64_t done = 0; done < n; done += 5000)
      ASSERT_TRUE(IsAck(tcp.CallAck(32, Block(1, 1, 1000 + done * 1000, std::min<int64_t>(5000, n - done), 1000))));
    // Closed by its handle: the ended session would keep it a while.
    ASSERT_TRUE(IsAck(tcp.CallAck(7, TcpFields().Int(1))));
    tcp.Close();
    const auto until = std::chrono::steady_clock::now() + testing::kProcessPatience;
    while (OpenMarker(name)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the base stays open";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The inode of the base's open marker, which each open of it makes anew;
  // 0 while it is closed.
  ino_t OpenMarker(std::string_view name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(inst.dir.path() + "bases", ec)) {
      const std::string f = e.path().filename().string();
      struct stat st;
      if (f == std::string(name) + ".lock" && ::stat(e.path().c_str(), &st) == 0) return st.st_ino;
    }
    return 0;
  }

  static std::string Page(std::string_view base, int64_t from) {
    return "/api/getrange?baseName=" + std::string(base) + "&serId=1&timeMin=" + std::to_string(from) +
           "&timeMax=999999999&dpi=0";
  }

  // The registry's connection count over every base.
  static int64_t Connections(testing::WsClient& ws) {
    Result<std::string> r = ws.Call("getServerInfo", "info");
    std::smatch m;
    if (!r || !std::regex_search(*r, m, std::regex(R"("ConnectionsToBases":(\d+))"))) {
      ADD_FAILURE() << (r ? *r : r.error().Text());
      return -1;
    }
    return std::stoll(m[1].str());
  }

  // Descriptors the server has open.
  int64_t ServerDescriptors() const {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  // One past the highest descriptor number the server has open on a file
  // of its bases. A limit of it leaves no descriptor to open (but those of
  // gaps below it) while every descriptor that a close of a base gives back
  // is one the limit lets the server use again.
  int64_t PastHighestBaseDescriptor() const {
    const std::string bases = inst.dir.path() + "bases";
    int64_t high = -1;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
      if (!lec && target.starts_with(bases)) high = std::max<int64_t>(high, std::atoll(it->path().filename().c_str()));
    }
    return high + 1;
  }

  // Sets the server's soft RLIMIT_NOFILE.
  void LimitDescriptors(int64_t soft) {
    rlimit now{};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &now), 0);
    rlimit want = now;
    want.rlim_cur = static_cast<rlim_t>(soft);
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &want, nullptr), 0);
  }
};

TEST_F(WebPaging, HttpPagingOpensAnUnheldBaseOnce) {
  MakeBase("cold", 25000);
  int64_t from = 0, rows = 0;
  ino_t marker = 0;
  for (int page = 0;; ++page) {
    Result<testing::HttpReply> r = HttpGet(web, Page("cold", from));
    ASSERT_TRUE(r.ok());
    const std::string& body = r->body;
    const size_t last = body.rfind("{\"Time\":");
    ASSERT_NE(last, std::string::npos) << body.substr(0, 200);
    int64_t n = 0;
    for (size_t at = body.find("{\"Time\":"); at != std::string::npos; at = body.find("{\"Time\":", at + 1)) ++n;
    rows += page == 0 ? n : n - 1;  // a page begins with the row the one before ended with
    // Open after the first page, and the same open through every page.
    const ino_t now = OpenMarker("cold");
    ASSERT_NE(now, 0u) << "closed after page " << page;
    if (page == 0) marker = now;
    EXPECT_EQ(now, marker) << "opened again for page " << page;
    if (body.find("\"HasContinuation\":true") == std::string::npos) break;
    from = std::atoll(body.c_str() + last + 8);
  }
  EXPECT_EQ(rows, 25000);
}

// A base an idle lease holds is free for a removal or a repair at once.
TEST_F(WebPaging, AnIdleLeaseGivesWayToRemovalAndRepair) {
  std::unique_ptr<testing::WsClient> ws = Session();
  for (const char* cmd : {"removeBase", "repairBase"}) {
    const std::string name = std::string("lease_") + cmd;
    MakeBase(name, 10);
    ASSERT_TRUE(HttpGet(web, Page(name, 0)).ok());
    ASSERT_NE(OpenMarker(name), 0u);
    Result<std::string> r = ws->Call(cmd, "1", R"({"baseName":")" + name + R"("})");
    ASSERT_TRUE(r) << cmd;
    EXPECT_NE(r->find(R"("code":0,)"), std::string::npos) << *r;
  }
}

// A session reading a base an idle lease holds holds it in its own right:
// the lease gives way to a removal, the session does not.
TEST_F(WebPaging, ASessionReadingALeasedBaseKeepsItFromARemoval) {
  MakeBase("leased", 10);
  ASSERT_TRUE(HttpGet(web, Page("leased", 0)).ok());
  ASSERT_NE(OpenMarker("leased"), 0u);
  std::unique_ptr<testing::WsClient> reader = Session();
  Result<std::string> got = reader->Call("getRange", "r", R"({"baseName":"leased","seriesId":"1","timeMin":0,"timeMax":99999999})");
  ASSERT_TRUE(got);
  ASSERT_NE(got->find(R"("code":0,)"), std::string::npos) << *got;
  std::unique_ptr<testing::WsClient> admin = Session();
  Result<std::string> refused = admin->Call("removeBase", "1", R"({"baseName":"leased"})");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(R"("desc":"#10002 base in used")"), std::string::npos) << *refused;
  // Still there for the reader.
  got = reader->Call("getRange", "r", R"({"baseName":"leased","seriesId":"1","timeMin":0,"timeMax":99999999})");
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("code":0,)"), std::string::npos) << *got;
}

// A TCP series creation into a base nobody holds leases it as a query
// does, and the lease gives way to a removal, a rename and a repair.
TEST_F(WebPaging, ACreationLeasesItsBaseUntilARemovalRenameOrRepair) {
  TcpClient tcp;
  ASSERT_FALSE(tcp.Connect(inst.port));
  ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword));
  struct Case {
    std::string base;
    int code;
    TcpFields fields;
  };
  for (Case& c : std::vector<Case>{{"made_rm", 5, Name("made_rm")},
                                   {"made_mv", 6, TcpFields().Text("made_mv").Text("made_mv2")},
                                   {"made_fix", 36, Name("made_fix")}}) {
    ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields(c.base, "fs"))));
    for (int64_t id = 1; id <= 3; ++id)
      ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields(c.base, id, "t" + std::to_string(id), testing::kLINT))));
    const ino_t marker = OpenMarker(c.base);
    EXPECT_NE(marker, 0u) << c.base << " closed after the creations";
    EXPECT_TRUE(IsAck(tcp.CallAck(c.code, c.fields))) << c.base;
  }
  Result<TcpReply> listed = tcp.CallData(11, Name("made_mv2"));
  ASSERT_TRUE(IsData(listed));
  tcp.Close();
}

// A bound of three held bases.
class WebLeaseBound : public WebPaging {
 protected:
  testing::Env Environment() const override {
    testing::Env env = inst.Environment();
    env["VELMAR_LEASE_BASES"] = "3";
    return env;
  }
};

// Queries and TCP creations over many bases nobody holds: the oldest idle
// lease ends for each new one, so no more than the bound stay open.
TEST_F(WebLeaseBound, IdleLeasesHoldNoMoreBasesThanTheBound) {
  for (int i = 0; i < 8; ++i) MakeBase("many" + std::to_string(i), 3);
  std::unique_ptr<testing::WsClient> ws = Session();
  TcpClient tcp;
  ASSERT_FALSE(tcp.Connect(inst.port));
  ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword));
  for (int i = 0; i < 8; ++i) {
    const std::string name = "many" + std::to_string(i);
    if (i % 3 == 2) {
      ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields(name, 2, "more", testing::kLINT)))) << name;
    } else {
      Result<testing::HttpReply> r = HttpGet(web, Page(name, 0));
      ASSERT_TRUE(r.ok()) << name;
      ASSERT_NE(r->body.find("{\"Time\":1000,"), std::string::npos) << name << ": " << r->body;
    }
    EXPECT_EQ(Connections(*ws), std::min(i + 1, 3)) << "after " << name;
  }
  tcp.Close();
}

// Leases that last the whole test, so that the descriptors they hold are
// known at each step whatever the machine's speed.
class WebShortOfDescriptors : public WebPaging {
 protected:
  testing::Env Environment() const override {
    testing::Env env = inst.Environment();
    env["VELMAR_LEASE_MS"] = "3600000";
    return env;
  }
};

// With few descriptors left the queries end idle leases to make room and
// keep a reserve, while a logged-in session stays connected as a browser's
// would; with none left the listener ends an idle lease to take the
// connection, the query says why it cannot open its base, and no base is
// marked damaged.
TEST_F(WebShortOfDescriptors, QueriesEndIdleLeasesAndSaySo) {
  constexpr int kBases = 24;
  for (int i = 0; i < kBases; ++i) MakeBase("fd" + std::to_string(i), 3);
  std::unique_ptr<testing::WsClient> ws = Session();
  ASSERT_TRUE(HttpGet(web, Page("fd0", 0)).ok());
  // Room for the reserve and a few bases (and the queries' sockets) beyond
  // what is open now: far fewer than the bases queried.
  LimitDescriptors(ServerDescriptors() + 64 + 40);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kBases; ++i) {
      const std::string name = "fd" + std::to_string(i);
      Result<testing::HttpReply> r = HttpGet(web, Page(name, 0));
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().Text();
      EXPECT_NE(r->body.find("{\"Time\":1000,"), std::string::npos) << name << ": " << r->body;
    }
  }
  ASSERT_GT(Connections(*ws), 0) << "no lease left to end";
  // Next to no descriptor free: the accept itself fails until a lease
  // ends (unless it finds a gap), and the base then stays closed.
  LimitDescriptors(PastHighestBaseDescriptor());
  for (const char* name : {"fd1", "fd2"}) {
    Result<testing::HttpReply> r = HttpGet(web, Page(name, 0));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Text();
    EXPECT_EQ(r->body, "too many open files: no file descriptor left to open the base") << name;
  }
  EXPECT_EQ(Connections(*ws), 0);
  // No mark of damage stays behind: with descriptors back it opens.
  LimitDescriptors(ServerDescriptors() + 256);
  Result<testing::HttpReply> again = HttpGet(web, Page("fd2", 0));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->body.find("{\"Time\":1000,"), std::string::npos) << again->body;
  const std::string logs = inst.Logs();
  EXPECT_EQ(logs.find("base corrupted"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("not written back whole"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("accept"), std::string::npos) << logs;
}

// A repair answered as started runs: queries reopening the base between
// the command's test and the run make the command refuse, never the run.
TEST_F(WebPaging, ARepairAnsweredStartedRunsWhileQueriesComeAndGo) {
  MakeBase("race", 100);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) (void)HttpGet(web, Page("race", 0));
    });
  std::unique_ptr<testing::WsClient> ws = Session();
  int started = 0;
  for (int i = 0; i < 40; ++i) {
    Result<std::string> r = ws->Call("repairBase", "r" + std::to_string(i), R"({"baseName":"race"})");
    ASSERT_TRUE(r);
    if (r->find(R"("code":0,)") != std::string::npos) {
      ++started;
    } else {
      EXPECT_NE(r->find(R"("code":11051,)"), std::string::npos) << *r;
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  auto runs = [&] {
    const std::string logs = inst.Logs();
    int64_t n = 0;
    for (size_t at = logs.find("run repair base"); at != std::string::npos; at = logs.find("run repair base", at + 1))
      ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + testing::kProcessPatience;
  while (runs() < started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs(), started) << inst.Logs();
}

// A page budget smaller than one blob's page, so that readers of the blob
// take turns; the sanitizer's quarantine kept small, so that what one read
// has freed is not counted again beside the next.
class WebPageBudget : public WebPaging {
 protected:
  static constexpr int64_t kBudget = int64_t{4} << 20;
  testing::Env Environment() const override {
    testing::Env env = inst.Environment();
    env["VELMAR_WEB_PAGE_BYTES"] = std::to_string(kBudget);
    env["ASAN_OPTIONS"] = testing::SmallQuarantine();
    return env;
  }
  // A size field of the server's /proc status ("VmRSS", "VmHWM"), in bytes.
  int64_t StatusBytes(std::string_view field) const {
    const int64_t n = testing::ProcStatusBytes(server->pid(), field);
    if (n == 0) ADD_FAILURE() << "no " << field;
    return n;
  }
  // Starts the server's peak resident size again from its size now.
  void ResetPeak() const {
    std::ofstream out("/proc/" + std::to_string(server->pid()) + "/clear_refs");
    out << "5";
    out.flush();
    ASSERT_TRUE(out.good());
  }
};

// Readers of one large blob at once hold no more memory than the pages the
// budget lets through: one page at a time here, its value and its text.
TEST_F(WebPageBudget, ConcurrentReadersOfABlobTakeTurnsWithinTheBudget) {
  constexpr int64_t kBlob = int64_t{4} << 20;
  constexpr int kReaders = 8;
  {
    TcpClient tcp;
    ASSERT_FALSE(tcp.Connect(inst.port));
    ASSERT_TRUE(tcp.Login("admin", testing::kAdminPassword));
    ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("blobs", "fs"))));
    ASSERT_TRUE(IsAck(tcp.CallAck(2, Open(1, "blobs"))));
    ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("blobs", 1, "b", testing::kBANY))));
    Bytes value(static_cast<size_t>(kBlob));
    uint32_t x = 1;
    for (uint8_t& b : value) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    TcpFields row;
    row.Int(1).Int(1).Byte(1).Int(1000).Blob(value).Raw(Be32(kGood));
    ASSERT_TRUE(IsAck(tcp.CallAck(26, row)));
    ASSERT_TRUE(IsAck(tcp.CallAck(7, TcpFields().Int(1))));
  }
  std::vector<std::unique_ptr<testing::WsClient>> readers;
  // The readers take turns: the last may wait for all the others on a
  // loaded sanitizer build.
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<testing::WsClient>());
    ASSERT_FALSE(readers.back()->Connect(web, Key(), testing::kHeavyPatience));
  }
  const std::string ask = R"({"baseName":"blobs","seriesId":"1","timeMin":0,"timeMax":99999999})";
  // One read first: what stays after it (caches, pools) is no reader's.
  Result<std::string> first = readers[0]->Call("getRange", "warm", ask);
  ASSERT_TRUE(first);
  ASSERT_NE(first->find(R"("code":0,)"), std::string::npos) << first->substr(0, 300);
  const int64_t page = static_cast<int64_t>(first->size());
  ASSERT_GT(page, 3 * kBlob);

  ResetPeak();
  const int64_t before = StatusBytes("VmRSS");
  std::barrier start(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::string id = "r" + std::to_string(i);
      Result<std::string> r = readers[i]->Call("getRange", id, ask);
      ASSERT_TRUE(r) << r.error().Text();
      // The warm-up's reply but for its id.
      EXPECT_EQ(static_cast<int64_t>(r->size()), page - 4 + static_cast<int64_t>(id.size()));
    });
  for (std::thread& t : threads) t.join();
  const int64_t grown = StatusBytes("VmHWM") - before;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a shadow of every byte touched, several times
  // its size: the peak says nothing of the pages, and the readers ran for
  // the race checks alone.
  GTEST_SKIP() << "peak grew " << (grown >> 20) << " MiB under ThreadSanitizer";
#endif
  // The budget's bytes and one page beyond them (a page larger than the
  // budget is let through alone), with room for the read's own buffers.
  const int64_t allowed = kBudget + kBlob + page + (int64_t{32} << 20);
  EXPECT_LT(grown, allowed) << "grew " << (grown >> 20) << " MiB, allowed " << (allowed >> 20) << " MiB";
  std::printf("readers %d, blob %lld MiB, page %lld MiB: peak grew %lld MiB (allowed %lld MiB)\n", kReaders,
              static_cast<long long>(kBlob >> 20), static_cast<long long>(page >> 20),
              static_cast<long long>(grown >> 20), static_cast<long long>(allowed >> 20));
}

TEST_F(WebPaging, ARequestTooBigToDecodeIsRefused) {
  // The frame is read through twice: minutes on a loaded sanitizer build.
  auto ws = std::make_unique<testing::WsClient>();
  ASSERT_FALSE(ws->Connect(web, Key(), testing::kHeavyPatience));
  // Two million list items: a tree of more than 64 MiB.
  std::string big = R"({"cmd":"ping","id":"big","p":[0)";
  big.reserve(size_t{4} << 20);
  while (big.size() < (size_t{4} << 20)) big += ",0";
  big += "]}";
  ASSERT_FALSE(ws->Send(big));
  Result<std::string> r = ws->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"cmd":"ping","id":"big","p":null,"code":11001,"desc":"#11001 bad packet"})");
  Result<std::string> ping = ws->Call("ping", "after");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, R"({"cmd":"ping","id":"after","p":null,"code":0,"desc":""})");

  // A frame that does not decode is logged without the text it carried.
  ASSERT_FALSE(ws->Send(R"({"cmd":"addUser","id":"u","p":{"login":"x","password":"hunter2-secret)"));
  const auto until = std::chrono::steady_clock::now() + testing::kProcessPatience;
  std::string logs;
  while ((logs = inst.Logs()).find("decode pack:") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no decode line in the log";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(logs.find("hunter2-secret"), std::string::npos) << logs;
}

}  // namespace
}  // namespace vel
