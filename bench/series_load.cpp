// Series creation over one TCP connection to a running server:
//   series_load --port P --login L --password W [--series N] [--host 127.0.0.1]
//               [--base NAME] [--fs fs_mp] [--db-size 4GB] [--path FOLDER] [--closed] [--keep]
//               [--web-port W] [--rounds R]
// Logs in, creates a base, opens it on the connection (unless --closed, which
// leaves the base to the creations themselves), creates N series (code 8) one
// after the other, lists them all (code 11), with --web-port times the web
// search "findItems" over them (every name, the same again, and one name),
// removes the base (unless --keep) and prints one JSON line: series created
// per second and the times of the listing and the searches. With --rounds R
// the three searches run R times, each round after the first creating one
// series more before them (so its first search again follows a creation),
// and the times printed are the medians of the rounds, with the largest
// beside them (find_all_max_ms, find_all_again_max_ms, find_one_max_ms). Exit status 0
// on success, 1 on a refusal (told on stderr), 2 on bad options.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load_args.h"
#include "support/tcp_client.h"
#include "support/web_client.h"

namespace {

using vel::Error;
using vel::Result;
using vel::testing::TcpClient;
using vel::testing::TcpFields;
using vel::testing::TcpReply;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLINT = 4;

struct Options {
  std::string host = "127.0.0.1";
  int64_t port = 0, webPort = 0;
  std::string login, password;
  int64_t series = 2000;
  int64_t rounds = 1;
  std::string base = "series_load_" + std::to_string(::getpid());
  std::string fs = "fs_mp";
  std::string dbSize = "4GB";
  std::string path;
  bool closed = false, keep = false;
};

constexpr const char* kUsage =
    "usage: series_load --port P --login L --password W [--series N] [--host 127.0.0.1]\n"
    "                   [--base NAME] [--fs fs_mp] [--db-size 4GB] [--path FOLDER] [--closed] [--keep]\n"
    "                   [--web-port W] [--rounds R]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "series_load: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "series_load: %s\n", why.c_str());
  std::exit(1);
}

void Must(const Result<TcpReply>& r, const std::string& what) {
  if (!r) Fail(what + ": " + r.error().Text());
  if (!r->ok()) Fail(what + ": " + r->error);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  vel::bench::LoadArgs a;
  a.texts = {{"host", &o.host}, {"login", &o.login}, {"password", &o.password}, {"base", &o.base},
             {"fs", &o.fs},     {"path", &o.path},         {"db-size", &o.dbSize}};
  a.numbers = {{"port", &o.port}, {"series", &o.series}, {"web-port", &o.webPort},
               {"rounds", &o.rounds}};
  a.flags = {{"closed", &o.closed}, {"keep", &o.keep}};
  if (std::optional<std::string> bad = vel::bench::ParseLoadArgs(argc, argv, a, kUsage)) Usage(*bad);
  if (o.port <= 0 || o.port > 65535 || o.login.empty() || o.series <= 0) Usage("--port, --login and --series are needed");
  if (o.rounds <= 0) Usage("--rounds must be positive");

  TcpClient c;
  c.SetPatience(std::chrono::minutes(10));
  if (Error e = c.Connect(static_cast<uint16_t>(o.port), o.host)) Fail("connect: " + e.Text());
  if (Result<std::string> uid = c.Login(o.login, o.password); !uid) Fail("login: " + uid.error().Text());
  TcpFields f;
  f.Text(o.base).Text("series_load").Text(o.path).Text(o.fs).Text(o.dbSize).Byte(1).Text("");
  Must(c.CallAck(1, f), "create base " + o.base);
  if (!o.closed) {
    f = TcpFields();
    f.Int(1).Text(o.base);
    Must(c.CallAck(2, f), "open base " + o.base);
  }

  const Clock::time_point t0 = Clock::now();
  for (int64_t id = 1; id <= o.series; ++id) {
    f = TcpFields();
    f.Text(o.base).Int(id).Text("tag." + std::to_string(id)).Int(kLINT).Byte(0).Text("").Byte(0).Text("");
    Must(c.CallAck(8, f), "create series " + std::to_string(id));
  }
  const double created = Seconds(Clock::now() - t0);

  f = TcpFields();
  f.Text(o.base);
  const Clock::time_point t1 = Clock::now();
  Must(c.CallData(11, f), "list series");
  const double listed = Seconds(Clock::now() - t1);

  // The base is open (held by this connection, or by the creations' lease).
  std::vector<double> findAll, findAllAgain, findOne;
  if (o.webPort > 0) {
    Result<std::string> key = vel::testing::WebLogin(static_cast<uint16_t>(o.webPort), o.login, o.password);
    if (!key) Fail("web login: " + key.error().Text());
    vel::testing::WsClient ws;
    if (Error e = ws.Connect(static_cast<uint16_t>(o.webPort), *key, std::chrono::minutes(5))) Fail("web: " + e.Text());
    auto find = [&](const std::string& text) {
      const Clock::time_point t = Clock::now();
      Result<std::string> r = ws.Call("findItems", "f", R"({"findString":")" + text + R"("})");
      if (!r) Fail("findItems: " + r.error().Text());
      // The code comes after the hits: looked for from the end.
      if (r->rfind("\"code\":0,") == std::string::npos) Fail("findItems: " + r->substr(0, 200));
      return Seconds(Clock::now() - t) * 1000.0;
    };
    for (int64_t round = 0; round < o.rounds; ++round) {
      if (round > 0) {
        const int64_t id = o.series + round;
        f = TcpFields();
        f.Text(o.base).Int(id).Text("tag." + std::to_string(id)).Int(kLINT).Byte(0).Text("").Byte(0).Text("");
        Must(c.CallAck(8, f), "create series " + std::to_string(id));
      }
      // The first search after the creations; a tag picker's next ones, at
      // every key, follow no change.
      findAll.push_back(find(""));
      findAllAgain.push_back(find(""));
      findOne.push_back(find("tag." + std::to_string(o.series)));
    }
    ws.Close();
  }

  if (!o.keep) {
    if (!o.closed) {
      f = TcpFields();
      f.Int(1);
      Must(c.CallAck(7, f), "close base " + o.base);
    }
    f = TcpFields();
    f.Text(o.base);
    Must(c.CallAck(5, f), "remove base " + o.base);
  }
  (void)c.Send(0);
  std::printf("{\"series\":%lld,\"base_open\":%s,\"seconds\":%.3f,\"series_per_s\":%.0f,\"list_all_ms\":%.1f",
              static_cast<long long>(o.series), o.closed ? "false" : "true", created,
              static_cast<double>(o.series) / created, listed * 1000.0);
  if (o.webPort > 0) {
    std::printf(",\"find_all_ms\":%.1f,\"find_all_again_ms\":%.1f,\"find_one_ms\":%.1f", Median(findAll),
                Median(findAllAgain), Median(findOne));
    if (o.rounds > 1)
      std::printf(",\"rounds\":%lld,\"find_all_max_ms\":%.1f,\"find_all_again_max_ms\":%.1f,\"find_one_max_ms\":%.1f",
                  static_cast<long long>(o.rounds), Largest(findAll), Largest(findAllAgain), Largest(findOne));
  }
  std::printf("}\n");
  return 0;
}
