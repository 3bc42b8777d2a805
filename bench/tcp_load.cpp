// Load over one TCP connection to a running server:
//   tcp_load --port P --login L --password W --series S --rows N --batch B
//            [--host 127.0.0.1] [--base NAME] [--fs mem_fs] [--db-size 4GB]
//            [--path FOLDER] [--keep] [--cached] [--server-pid PID]
//            [--connections C]
// Logs in, creates a base and S value series, writes N rows to each series
// in row blocks of B rows (code 32, one block in flight; with --cached code
// 29, up to 256 blocks sent ahead of their replies and stored by the
// connection's worker, the write time running until the last row is stored
// and the error ring is read empty), reads every series back page by page (code 25, then code 23
// from each page's end point, asked for before that page's rows are
// checked), checks every row it read against what it
// wrote, removes the base (unless --keep) and prints one JSON line. Exit status 0 when every row came back
// as written, 1 on a failure or a mismatch (told on stderr), 2 on bad
// options.

#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/json_writer.h"
#include "load_args.h"
#include "support/tcp_client.h"

namespace {

using vel::Error;
using vel::Result;
using vel::testing::TcpClient;
using vel::testing::TcpFields;
using vel::testing::TcpRecordSet;
using vel::testing::TcpReply;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLINT = 4;
constexpr int64_t kPageRows = 10000;
constexpr int64_t kFirstTime = 1'700'000'000'000'000'000;  // ns
constexpr int64_t kStep = 1'000'000;                        // 1 ms between rows

// What row i of series s holds; the reader checks every row against it.
uint64_t ValueOf(int64_t s, int64_t i) { return static_cast<uint64_t>(s) << 40 | static_cast<uint64_t>(i); }
uint32_t QualityOf(int64_t s, int64_t i) { return static_cast<uint32_t>(0xC0000000u | ((s * 7 + i) & 0xFFFF)); }

struct Options {
  std::string host = "127.0.0.1";
  int64_t port = 0;
  std::string login, password;
  int64_t series = 0, rows = 0, batch = 0;
  std::string base = "tcp_load_" + std::to_string(::getpid());
  std::string fs = "mem_fs";
  std::string dbSize = "4GB";
  std::string path;
  bool keep = false;
  bool cached = false;
  int64_t serverPid = 0;
  int64_t connections = 1;
};

constexpr const char* kUsage =
    "usage: tcp_load --port P --login L --password W --series S --rows N --batch B\n"
    "                [--host 127.0.0.1] [--base NAME] [--fs mem_fs] [--db-size 4GB] [--path FOLDER]"
    " [--keep] [--cached] [--server-pid PID] [--connections C]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "tcp_load: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  const vel::bench::LoadArgs args{
      {{"host", &o.host}, {"login", &o.login}, {"password", &o.password}, {"base", &o.base}, {"fs", &o.fs},
       {"db-size", &o.dbSize}, {"path", &o.path}},
      {{"port", &o.port}, {"series", &o.series}, {"rows", &o.rows}, {"batch", &o.batch}, {"server-pid", &o.serverPid},
       {"connections", &o.connections}},
      {{"keep", &o.keep}, {"cached", &o.cached}}};
  if (std::optional<std::string> bad = vel::bench::ParseLoadArgs(argc, argv, args, kUsage)) Usage(*bad);
  if (o.port <= 0 || o.port > 65535) Usage("--port is needed");
  if (o.login.empty()) Usage("--login is needed");
  if (o.series <= 0 || o.rows <= 0 || o.batch <= 0) Usage("--series, --rows and --batch must be above 0");
  if (o.connections <= 0 || o.connections > 64) Usage("--connections must be 1 to 64");
  return o;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tcp_load: %s\n", what.c_str());
  std::exit(1);
}

// User and system processor time of process pid so far, in ns; -1 when
// its stat cannot be read.
int64_t ProcessCpuNs(int64_t pid) {
  if (pid <= 0) return -1;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which may hold blanks and ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  const long tick = ::sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>((utime + stime) * (1'000'000'000ull / static_cast<unsigned long long>(tick)));
}

// This process's processor time so far, in ns.
int64_t OwnCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The reply of a command answered by an acknowledgement or data; any error
// ends the run. A reference into r: a temporary's reply is to be copied.
const TcpReply& Must(const Result<TcpReply>& r, const std::string& what) {
  if (!r) Fail(what + ": " + r.error().Text());
  if (!r->ok()) Fail(what + ": " + r->error);
  return *r;
}

// Waits until the cached writes are stored: the last series ends with its
// last row (the worker stores blocks in the order sent), and the error ring
// is empty.
void AwaitCached(TcpClient& c, const Options& o) {
  TcpFields req;
  req.Int(1).Int(o.series);
  const int64_t lastTime = kFirstTime + (o.rows - 1) * kStep;
  const std::string what = "last value of series " + std::to_string(o.series);
  const auto until = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    // A series the worker has not reached yet has no last value.
    Result<TcpReply> r = c.CallData(33, req);
    if (!r) Fail(what + ": " + r.error().Text());
    if (r->ok() && r->payload.size() >= 8 && static_cast<int64_t>(vel::LoadBE64(r->payload.data())) == lastTime)
      break;
    if (Clock::now() > until) Fail(what + ": the cached rows were not stored");
    ::usleep(1000);
  }
  const TcpReply ring = Must(c.CallData(35), "cached-write errors");
  if (ring.payload.size() < 8 || vel::LoadBE64(ring.payload.data()) != 0) Fail("cached writes refused rows");
}

// Cached blocks sent ahead of their replies: the server answers each once
// it is taken, so a client keeps many in flight.
constexpr size_t kCachedWindow = 256;

void WriteAll(TcpClient& c, const Options& o) {
  TcpFields block;
  block.Reserve(8 + 29 * static_cast<size_t>(std::min(o.batch, o.rows)));
  std::deque<uint64_t> inFlight;  // lengths of the cached blocks not answered yet
  auto answered = [&] {
    const TcpReply r = Must(c.ReadData(), "cached row block");
    if (r.payload.size() != 8 || vel::LoadBE64(r.payload.data()) != inFlight.front())
      Fail("cached row block: wrong length reply");
    inFlight.pop_front();
  };
  for (int64_t s = 1; s <= o.series; ++s) {
    for (int64_t from = 0; from < o.rows; from += o.batch) {
      const int64_t to = std::min(o.rows, from + o.batch);
      block.Clear();
      block.Int(1);
      for (int64_t i = from; i < to; ++i) block.Row(s, kFirstTime + i * kStep, ValueOf(s, i), QualityOf(s, i));
      const std::string what = "row block of series " + std::to_string(s);
      if (!o.cached) {
        Must(c.CallAck(32, block), what);
        continue;
      }
      if (inFlight.size() == kCachedWindow) answered();
      if (Error e = c.Send(29, block)) Fail(what + ": " + e.Text());
      inFlight.push_back(block.size());
    }
  }
  while (!inFlight.empty()) answered();
  if (o.cached) AwaitCached(c, o);
}

// Reads series s page by page and checks each row; returns the pages read.
// The next page is asked for as soon as a page's end point is known, so that
// the server reads it while this client checks the rows, as a reader that
// keeps up with a plant would.
int64_t ReadSeries(TcpClient& c, int64_t s, int64_t rows, TcpRecordSet& rs) {
  TcpFields req;
  req.Int(1).Int(s).Byte(1).Int(kPageRows).Int(INT64_MIN).Int(INT64_MAX).Int16(0);
  const std::string what = "read of series " + std::to_string(s);
  Result<TcpReply> r = c.CallData(25, req);
  int64_t next = 0;  // index of the next row not yet seen
  int64_t pages = 0;
  for (;;) {
    const TcpReply& page = Must(r, what);
    if (Error e = vel::testing::ParseRecordSet(page.payload, 0, rs)) Fail(what + ": " + e.Text());
    ++pages;
    if (rs.more) {
      if (rs.rows.empty()) Fail(what + ": an empty page with continuation");
      req.Clear();
      req.Int(1).Text(rs.end).Byte(1).Int(kPageRows);
      if (Error e = c.Send(23, req)) Fail(what + ": " + e.Text());
    }
    for (const vel::testing::TcpRow& row : rs.rows) {
      // A page may begin with the row the previous one ended with.
      if (next > 0 && row.time == kFirstTime + (next - 1) * kStep) continue;
      if (row.time != kFirstTime + next * kStep || vel::LoadBE64(row.value.data()) != ValueOf(s, next) ||
          row.quality != QualityOf(s, next))
        Fail(what + ": row " + std::to_string(next) + " differs (time " + std::to_string(row.time) + ")");
      ++next;
    }
    if (!rs.more) break;
    r = c.ReadData();
  }
  if (next != rows) Fail(what + ": " + std::to_string(next) + " rows of " + std::to_string(rows));
  return pages;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The phases of all connections, started together: the write clock runs
// from the start of the writes to the end of the last connection's, the
// read clock likewise.
struct Phases {
  explicit Phases(const Options& o)
      : o(o), gate(static_cast<std::ptrdiff_t>(o.connections), Mark{this}) {}
  struct Mark {
    Phases* p;
    void operator()() noexcept { p->mark(); }
  };
  void mark() {
    const auto now = Clock::now();
    switch (step++) {
      case 0:
        cpu0 = ProcessCpuNs(o.serverPid);
        w0 = now;
        break;
      case 1:
        writeS = Seconds(now - w0);
        cpu1 = ProcessCpuNs(o.serverPid);
        own1 = OwnCpuNs();
        r0 = now;
        break;
      default:
        readS = Seconds(now - r0);
        cpu2 = ProcessCpuNs(o.serverPid);
        own2 = OwnCpuNs();
    }
  }
  const Options& o;
  std::barrier<Mark> gate;
  int step = 0;
  int64_t cpu0 = -1, cpu1 = -1, cpu2 = -1;
  int64_t own1 = 0, own2 = 0;  // this process's
  Clock::time_point w0, r0;
  double writeS = 0, readS = 0;
};

// One connection's whole run into base; returns the pages it read.
int64_t RunConnection(const Options& o, const std::string& base, Phases& ph) {
  TcpClient c;
  c.SetPatience(std::chrono::minutes(10));
  if (Error e = c.Connect(static_cast<uint16_t>(o.port), o.host)) Fail("connect: " + e.Text());
  if (Result<std::string> uid = c.Login(o.login, o.password); !uid) Fail("login: " + uid.error().Text());

  TcpFields f;
  f.Text(base).Text("tcp_load").Text(o.path).Text(o.fs).Text(o.dbSize).Byte(1).Text("");
  Must(c.CallAck(1, f), "create base " + base);
  for (int64_t s = 1; s <= o.series; ++s) {
    f.Clear();
    f.Text(base).Int(s).Text("load" + std::to_string(s)).Int(kLINT).Byte(0).Text("").Byte(1).Text("");
    Must(c.CallAck(8, f), "create series " + std::to_string(s));
  }
  f.Clear();
  f.Int(1).Text(base);
  Must(c.CallAck(2, f), "open base " + base);

  ph.gate.arrive_and_wait();
  WriteAll(c, o);
  ph.gate.arrive_and_wait();

  TcpRecordSet rs;
  rs.rows.reserve(kPageRows);
  int64_t pages = 0;
  for (int64_t s = 1; s <= o.series; ++s) pages += ReadSeries(c, s, o.rows, rs);
  ph.gate.arrive_and_wait();

  f.Clear();
  f.Int(1);
  Must(c.CallAck(7, f), "close base");
  if (!o.keep) {
    f.Clear();
    f.Text(base);
    Must(c.CallAck(5, f), "remove base " + base);
  }
  (void)c.Send(0);
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  Phases ph(o);
  std::vector<int64_t> pages(static_cast<size_t>(o.connections));
  if (o.connections == 1) {
    pages[0] = RunConnection(o, o.base, ph);
  } else {
    std::vector<std::thread> threads;
    for (int64_t i = 0; i < o.connections; ++i)
      threads.emplace_back([&, i] { pages[static_cast<size_t>(i)] = RunConnection(o, o.base + "_" + std::to_string(i + 1), ph); });
    for (std::thread& t : threads) t.join();
  }
  int64_t allPages = 0;
  for (int64_t p : pages) allPages += p;
  const double writeS = ph.writeS, readS = ph.readS;
  const int64_t cpu0 = ph.cpu0, cpu1 = ph.cpu1;

  const int64_t total = o.series * o.rows * o.connections;
  vel::JsonWriter j;
  j.BeginObject();
  j.Key("rows");
  j.Int(total);
  j.Key("connections");
  j.Int(o.connections);
  j.Key("series");
  j.Int(o.series);
  j.Key("batch");
  j.Int(o.batch);
  j.Key("code");
  j.Int(o.cached ? 29 : 32);
  j.Key("fs");
  j.String(o.fs);
  j.Key("write_s");
  j.Double(std::round(writeS * 1000) / 1000);
  j.Key("write_rows_per_s");
  j.Int(std::llround(static_cast<double>(total) / writeS));
  if (cpu0 >= 0 && cpu1 >= 0) {
    j.Key("server_cpu_ns_per_row");
    j.Double(std::round(static_cast<double>(cpu1 - cpu0) / static_cast<double>(total) * 10) / 10);
  }
  j.Key("read_s");
  j.Double(std::round(readS * 1000) / 1000);
  j.Key("read_rows_per_s");
  j.Int(std::llround(static_cast<double>(total) / readS));
  j.Key("read_pages");
  j.Int(allPages);
  // Where the read time goes: the server's processor time and this
  // client's (parsing and checking every row) per row read.
  if (ph.cpu1 >= 0 && ph.cpu2 >= 0) {
    j.Key("server_read_cpu_ns_per_row");
    j.Double(std::round(static_cast<double>(ph.cpu2 - ph.cpu1) / static_cast<double>(total) * 10) / 10);
  }
  j.Key("client_read_cpu_ns_per_row");
  j.Double(std::round(static_cast<double>(ph.own2 - ph.own1) / static_cast<double>(total) * 10) / 10);
  j.Key("verified");
  j.Bool(true);
  j.EndObject();
  std::printf("%s\n", j.str().c_str());
  return 0;
}
