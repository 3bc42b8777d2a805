// The TCP commands beyond the row road against the real server process:
// cached row writes and their error ring, aggregates, server properties,
// base transit values, users and tag groups, each with its replies byte by
// byte and its refusals, and bad input that leaves every other client
// served.

#include <thread>
#include <chrono>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <set>
#include <span>

#include "process/tcp_process.h"

namespace vel {
namespace {

using testing::Groups;
using testing::Key;
using testing::Refs;

// The reply of code 29: the block's length as one int.
Bytes LengthReply(size_t n) {
  Bytes b = Concat({Bytes{0}, Be32(8), Bytes(8, 0)});
  StoreBE64(b.data() + 5, n);
  return b;
}

class TcpRest : public TcpProcess {
 protected:
  // Code 29 with the block, and its reply: the block's length.
  static ::testing::AssertionResult Cached(TcpClient& c, const TcpFields& block) {
    if (Error e = c.Send(29, block)) return ::testing::AssertionFailure() << e.Text();
    return Receives(c, LengthReply(block.size()));
  }
  // Waits until series `series` of handle 1 ends with the row at `time`
  // (the worker stores the cached blocks in order, so every block queued
  // before that row's is stored then).
  ::testing::AssertionResult StoredUpTo(TcpClient& c, int64_t series, int64_t time) {
    const auto until = Clock::now() + testing::kProcessPatience;
    for (;;) {
      Result<TcpReply> last = c.CallData(33, HandleSeries(1, series));
      if (!last) return ::testing::AssertionFailure() << last.error().Text();
      if (last->ok()) {
        std::optional<Point> p = ParsePoint(last->payload);
        if (p && p->time == time) return ::testing::AssertionSuccess();
      }
      if (Clock::now() > until) return ::testing::AssertionFailure() << "rows up to " << time << " never stored";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

struct RingEntry {
  int64_t code = 0;
  std::string text;
  bool operator==(const RingEntry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const RingEntry& e) { return o << e.code << " " << e.text; }

// Code 35's reply: count, then (code, text) per entry, nothing after.
std::optional<std::vector<RingEntry>> ReadRing(TcpClient& c) {
  Result<TcpReply> r = c.CallData(35);
  if (!r || !r->ok()) return std::nullopt;
  TcpFieldReader rd(r->payload);
  auto n = rd.Int();
  if (!n) return std::nullopt;
  std::vector<RingEntry> out;
  for (int64_t i = 0; i < *n; ++i) {
    auto code = rd.Int();
    auto text = rd.Text();
    if (!code || !text) return std::nullopt;
    out.push_back({*code, std::string(*text)});
  }
  if (rd.left() != 0) return std::nullopt;
  return out;
}

// One refused request: its command, its payload and the error reply it gets.
struct Refusal {
  const char* name;
  uint8_t code;
  TcpFields payload;
  std::string error;
};
// Sends each request in turn and checks its error reply (an error reply
// reads alike whether the command answers with data or an acknowledgement).
void ExpectRefusals(TcpClient& c, std::span<const Refusal> list) {
  for (const Refusal& k : list) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(IsError(c.CallData(k.code, k.payload), k.error));
  }
}

// --- cached row writes -------------------------------------------------------

TEST_F(TcpRest, CachedBlocksInFlightAreAllStoredInOrder) {
  TcpClient c = Admin();
  BaseWithSeries(c, "cached");
  // 400 blocks sent without waiting: more than the 200 the queue holds, so
  // the connection is held back while the worker stores.
  constexpr int64_t kBlocks = 400, kRows = 50;
  Bytes all;
  std::vector<size_t> lens;
  for (int64_t b = 0; b < kBlocks; ++b) {
    TcpFields f = Block(1, 1, b * kRows * 10, kRows);
    lens.push_back(f.size());
    all.push_back(29);
    Bytes len = Be32(static_cast<uint32_t>(f.size()));
    all.insert(all.end(), len.begin(), len.end());
    all.insert(all.end(), f.bytes().begin(), f.bytes().end());
  }
  std::thread writer([&] { ASSERT_FALSE(c.Write(all)); });
  for (int64_t b = 0; b < kBlocks; ++b) ASSERT_TRUE(Receives(c, LengthReply(lens[b]))) << b;
  writer.join();
  ASSERT_TRUE(StoredUpTo(c, 1, (kBlocks * kRows - 1) * 10));
  Paged paged;
  ASSERT_TRUE(ReadAllPages(c, 1, 1, 1, paged));
  ASSERT_EQ(paged.times.size(), static_cast<size_t>(kBlocks * kRows));
  for (size_t i = 0; i < paged.times.size(); ++i) ASSERT_EQ(paged.times[i], static_cast<int64_t>(i) * 10);
  EXPECT_EQ(ReadRing(c), std::vector<RingEntry>{});
}

TEST_F(TcpRest, RefusedCachedRowsGoToTheRingAndTheRestIsStored) {
  TcpClient c = Admin();
  BaseWithSeries(c, "ring");
  TcpFields f;
  f.Int(1).Row(1, 100, 300, kGood).Row(99, 110, 0, kGood).Row(1, 120, 360, kGood);
  ASSERT_TRUE(Cached(c, f));
  ASSERT_TRUE(StoredUpTo(c, 1, 120));
  std::optional<std::vector<RingEntry>> ring = ReadRing(c);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->size(), 1u);
  const RingEntry refused = ring->front();
  // A failure outside the error table travels with the code 0.
  EXPECT_EQ(refused, (RingEntry{0, "series id '99' not found"}));
  EXPECT_EQ(ReadRing(c), std::vector<RingEntry>{});
  Paged paged;
  ASSERT_TRUE(ReadAllPages(c, 1, 1, 1, paged));
  EXPECT_EQ(paged.times, (std::vector<int64_t>{100, 120}));

  // 1500 refusals before a read: the newest 1000 remain.
  TcpFields many;
  many.Int(1);
  for (int i = 0; i < 1500; ++i) many.Row(99, 200 + i, 0, kGood);
  many.Row(1, 5000, 15000, kGood);
  ASSERT_TRUE(Cached(c, many));
  ASSERT_TRUE(StoredUpTo(c, 1, 5000));
  ring = ReadRing(c);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->size(), 1000u);
  EXPECT_EQ(ring->front(), refused);
}

TEST_F(TcpRest, AResumedSessionKeepsItsRing) {
  std::string uid;
  TcpClient a = Admin(&uid);
  BaseWithSeries(a, "resumed");
  TcpFields f;
  f.Int(1).Row(99, 1, 0, kGood).Row(98, 2, 0, kGood).Row(1, 3, 9, kGood);
  ASSERT_TRUE(Cached(a, f));
  // The connection ends with the block perhaps still queued: it is stored
  // before the session is kept.
  ASSERT_FALSE(a.Send(0));
  ASSERT_TRUE(a.WaitClosed());
  TcpClient b;
  for (;;) {
    b = Connect();
    ASSERT_FALSE(b.Send(2, AsBytes(uid)));
    Result<TcpReply> r = b.ReadAck();
    ASSERT_TRUE(r) << r.error().Text();
    if (r->ok()) break;
    ASSERT_EQ(r->error, "#17002 session busy other connection");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<std::vector<RingEntry>> ring = ReadRing(b);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->size(), 2u);
  Result<TcpReply> last = b.CallData(33, HandleSeries(1, 1));
  ASSERT_TRUE(IsData(last));
  EXPECT_EQ(ParsePoint(last->payload), (Point{3, 9, kGood}));
  // A new login starts with an empty ring.
  TcpClient fresh = Admin();
  EXPECT_EQ(ReadRing(fresh), std::vector<RingEntry>{});
}

TEST_F(TcpRest, BlocksOfAClosedHandleAreReportedNotLost) {
  TcpClient c = Admin();
  BaseWithSeries(c, "closing");
  // Many blocks, then the handle's close at once: every block the worker
  // had not reached leaves one entry, so stored rows and entries add up.
  constexpr int64_t kBlocks = 150, kRows = 200;
  for (int64_t b = 0; b < kBlocks; ++b) {
    TcpFields f = Block(1, 1, b * kRows, kRows, 1);
    ASSERT_TRUE(Cached(c, f)) << b;
  }
  ASSERT_TRUE(IsAck(c.CallAck(7, TcpFields().Int(1))));
  ASSERT_TRUE(IsAck(c.CallAck(2, Open(1, "closing"))));
  // The worker may still be on its queue: blocks it reaches after the reopen
  // are stored, those before it left entries; wait until all are counted.
  std::vector<RingEntry> ring;
  Paged paged;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::optional<std::vector<RingEntry>> more = ReadRing(c);
    ASSERT_TRUE(more);
    ring.insert(ring.end(), more->begin(), more->end());
    paged = Paged{};
    ASSERT_TRUE(ReadAllPages(c, 1, 1, 1, paged));
    if (static_cast<int64_t>(paged.times.size() + ring.size() * kRows) >= kBlocks * kRows ||
        std::chrono::steady_clock::now() > until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const RingEntry& e : ring) EXPECT_EQ(e, (RingEntry{10008, "#10008 base id not found"}));
  EXPECT_EQ(static_cast<int64_t>(paged.times.size() + ring.size() * kRows), kBlocks * kRows);
}

TEST_F(TcpRest, CachedWriteRefusals) {
  TcpClient c = Admin();
  BaseWithSeries(c, "refusals");
  const std::string broken = "broken packet from " + c.LocalAddress();
  TcpFields shortBlock;
  shortBlock.Raw(Bytes{0, 0, 0, 0, 0, 0, 0});
  const struct {
    const char* name;
    TcpFields payload;
    std::string error;
  } cases[] = {
      {"handle not held", Block(7, 1, 0, 2), "#10008 base id not found"},
      {"shorter than a handle", shortBlock, broken},
      {"empty", TcpFields(), broken},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(IsError(c.CallData(29, k.payload), k.error));
  }
  // A block that breaks the layout after a good row: the reply says taken,
  // the good row is stored, nothing goes to the ring.
  TcpFields torn = Block(1, 1, 40, 1);
  torn.Raw(Bytes(20, 1));
  ASSERT_TRUE(Cached(c, torn));
  ASSERT_TRUE(StoredUpTo(c, 1, 40));
  EXPECT_EQ(ReadRing(c), std::vector<RingEntry>{});
  // A trailing class-1 row with an empty blob (25 bytes) is broken in a
  // cached block: the row before it is stored, that one is not.
  TcpFields tail = Block(1, 1, 50, 1);
  tail.BlobRow(1, 60, {}, kGood);
  ASSERT_TRUE(Cached(c, tail));
  ASSERT_TRUE(StoredUpTo(c, 1, 50));
  EXPECT_TRUE(IsData(c.CallData(4)));
}

// A server whose cached blocks may hold 1 000 000 bytes across the process.
class TcpCacheBudget : public TcpRest {
 protected:
  static constexpr int64_t kBudget = 1000000;
  testing::Env Extra() const override { return {{"VELMAR_TCP_CACHE_TOTAL", std::to_string(kBudget)}}; }
};

TEST_F(TcpCacheBudget, AConnectionOverTheBudgetWaitsUntilTheHeldBlocksAreStored) {
  TcpClient a = Admin();
  BaseWithSeries(a, "budget");
  for (int64_t s : {2, 3}) ASSERT_TRUE(IsAck(a.CallAck(8, SeriesFields("budget", s, "s" + std::to_string(s), kLINT))));
  // A block near the budget whose rows alternate between two series, so
  // that it is stored row by row and takes its time.
  constexpr int64_t kRows = 34000;
  TcpFields big;
  big.Int(1);
  for (int64_t i = 0; i < kRows; ++i) big.Row(1 + i % 2, i, static_cast<uint64_t>(3 * i), kGood);
  ASSERT_LT(static_cast<int64_t>(big.size()), kBudget);
  ASSERT_TRUE(Cached(a, big));
  // b's block does not fit beside it: b is read, and answered, only once
  // a's block is stored whole.
  TcpClient b = Admin();
  ASSERT_TRUE(IsAck(b.CallAck(2, Open(1, "budget"))));
  ASSERT_TRUE(Cached(b, Block(1, 3, 0, 2000)));
  for (int64_t s : {1, 2}) {
    Result<TcpReply> last = b.CallData(33, HandleSeries(1, s));
    ASSERT_TRUE(IsData(last));
    EXPECT_EQ(ParsePoint(last->payload), Expected(kRows - 3 + s)) << s;
  }
  // Every row of both acknowledged blocks is stored.
  ASSERT_TRUE(StoredUpTo(b, 3, 19990));
  for (int64_t s : {1, 2, 3}) {
    Paged paged;
    ASSERT_TRUE(ReadAllPages(b, 1, s, 1, paged));
    EXPECT_EQ(paged.times.size(), s == 3 ? 2000u : static_cast<size_t>(kRows / 2)) << s;
  }
  EXPECT_EQ(ReadRing(a), std::vector<RingEntry>{});
  EXPECT_EQ(ReadRing(b), std::vector<RingEntry>{});
}

// --- aggregates --------------------------------------------------------------

TcpFields MathReq(int64_t handle, int64_t series, int64_t min, int64_t max, int64_t algorithm) {
  TcpFields f;
  f.Int(handle).Int(series).Int(min).Int(max).Int(algorithm);
  return f;
}

// The JSON text of a code-31 reply.
::testing::AssertionResult MathText(const Result<TcpReply>& r, std::string& out) {
  if (!IsData(r)) return IsData(r);
  TcpFieldReader rd(r->payload);
  auto t = rd.Text();
  if (!t || rd.left() != 0) return ::testing::AssertionFailure() << "not one text";
  out = std::string(*t);
  return ::testing::AssertionSuccess();
}

TEST_F(TcpRest, AggregateRepliesAreExactJson) {
  TcpClient c = Admin();
  BaseWithSeries(c, "math");
  TcpFields rows;
  rows.Int(1).Row(1, 0, 1, kGood).Row(1, 10, 2, kGood).Row(1, 20, 3, kGood);
  ASSERT_TRUE(IsAck(c.CallAck(32, rows)));
  const struct {
    int64_t algorithm;
    std::string json;
  } cases[] = {
      {0, "{}"},
      {64, "{}"},
      {3, R"({"max":3,"min":1})"},
      {4, R"({"average":2,"integral":40})"},
      {8, R"({"stop_time":0,"stop_time_percent":0,"work_time":20,"work_time_percent":100})"},
      // The last value holds from the range's last row to its end: no time.
      {16, R"({"histogram":[{"V":1,"T":10},{"V":2,"T":10},{"V":3,"T":0}]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.algorithm);
    std::string text;
    ASSERT_TRUE(MathText(c.CallData(31, MathReq(1, 1, 0, 20, k.algorithm)), text));
    EXPECT_EQ(text, k.json);
  }
  // The reply on the wire: 0, the length, one text.
  ASSERT_FALSE(c.Send(31, MathReq(1, 1, 0, 20, 1)));
  EXPECT_TRUE(Receives(c, Concat({Bytes{0}, Be32(4 + 9), Be32(9), AsBytes(R"({"min":1})")})));

  TcpFields noAlgorithm;
  noAlgorithm.Int(1).Int(1).Int(0).Int(20);
  TcpFields noMax;
  noMax.Int(1).Int(1).Int(0);
  TcpFields noMin;
  noMin.Int(1).Int(1);
  const Refusal refusals[] = {
      {"no handle", 31, TcpFields(), "#10008 base id not found"},
      {"handle not held", 31, MathReq(9, 1, 0, 20, 1), "#10008 base id not found"},
      {"no series", 31, TcpFields().Int(1), "#16001 series id not found"},
      {"no min", 31, noMin, "invalid minimal time"},
      {"no max", 31, noMax, "invalid maximal time"},
      {"no algorithm", 31, noAlgorithm, "invalid algorithm"},
      {"unknown series", 31, MathReq(1, 42, 0, 20, 1), "#11029 incorrect series id"},
      {"histogram of an empty span", 31, MathReq(1, 1, 20, 20, 16), "#14007 invalid time diapason"},
      // As every other read: the system's own series is no client's.
      {"reserved series", 31, MathReq(1, std::numeric_limits<int64_t>::min(), 0, 20, 1), "#16014 invalid series id"},
      // The shares of an empty span: JSON cannot hold them.
      {"work time of an empty span", 31, MathReq(1, 1, 20, 20, 8), "json: unsupported value: NaN"},
  };
  ExpectRefusals(c, refusals);
}

TEST_F(TcpRest, AggregatesMatchAPlainComputation) {
  TcpClient c = Admin();
  BaseWithSeries(c, "plain");
  std::mt19937_64 rnd(7);
  std::vector<std::pair<int64_t, int64_t>> rows;  // time, value
  TcpFields f;
  f.Int(1);
  int64_t t = 1000;
  for (int i = 0; i < 3000; ++i) {
    t += 1 + static_cast<int64_t>(rnd() % 50);
    const int64_t v = static_cast<int64_t>(rnd() % 7) - 2;  // a few repeated values, zeros among them
    rows.emplace_back(t, v);
    f.Row(1, t, static_cast<uint64_t>(v), kGood);
  }
  ASSERT_TRUE(IsAck(c.CallAck(32, f)));
  const int64_t min = rows.front().first, max = rows.back().first;

  int64_t lo = INT64_MAX, hi = INT64_MIN;
  double integral = 0, work = 0;
  std::map<int64_t, int64_t> held;
  for (size_t i = 0; i < rows.size(); ++i) {
    lo = std::min(lo, rows[i].second);
    hi = std::max(hi, rows[i].second);
    if (i + 1 == rows.size()) {
      held[rows[i].second] += 0;
      break;
    }
    const int64_t dt = rows[i + 1].first - rows[i].first;
    integral += (rows[i].second + rows[i + 1].second) * 0.5 * static_cast<double>(dt);
    if (rows[i].second != 0) work += static_cast<double>(dt);
    held[rows[i].second] += dt;
  }
  std::string text;
  ASSERT_TRUE(MathText(c.CallData(31, MathReq(1, 1, min, max, 31)), text));
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["min"].get<int64_t>(), lo);
  EXPECT_EQ(j["max"].get<int64_t>(), hi);
  EXPECT_NEAR(j["integral"].get<double>(), integral, 1e-9 * std::abs(integral) + 1e-9);
  EXPECT_NEAR(j["average"].get<double>(), integral / static_cast<double>(max - min), 1e-9);
  EXPECT_DOUBLE_EQ(j["work_time"].get<double>(), work);
  EXPECT_DOUBLE_EQ(j["stop_time"].get<double>(), static_cast<double>(max - min) - work);
  std::map<int64_t, int64_t> got;
  for (const auto& item : j["histogram"]) got[item["V"].get<int64_t>()] += item["T"].get<int64_t>();
  EXPECT_EQ(got, held);
}

// --- server properties -------------------------------------------------------

Bytes Data(const TcpFields& payload) {
  return Concat({Bytes{0}, Be32(static_cast<uint32_t>(payload.size())), payload.bytes()});
}

TEST_F(TcpRest, PropertiesReadAndChangeInMemory) {
  const std::string config = testing::ReadFile(inst.main + "config.db.json");
  TcpClient c = Admin();
  const int64_t port = inst.port;
  const std::string dbPath = inst.dir.path() + "bases";
  const Bytes empty = Concat({Bytes{0}, Be32(0)});
  const struct {
    const char* name;
    Bytes want;
  } reads[] = {
      {"port", Data(TcpFields().Int(port))},
      {"address", Data(TcpFields().Text(""))},
      {"db_path", Data(TcpFields().Text(dbPath))},
      {"cpu", Data(TcpFields().Int(0))},
      {"looping", Data(TcpFields().Byte(0).Text(""))},
      {"web_client_api", Data(TcpFields().Text("").Int(0).Bool(false))},
      {"baseAutoRepair", empty},
      {"no such property", empty},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(c.Send(19, Name(r.name)));
    EXPECT_TRUE(Receives(c, r.want));
  }
  EXPECT_TRUE(IsError(c.CallData(19, Name("")), "incorrect property name"));
  EXPECT_TRUE(IsError(c.CallData(19, TcpFields()), "incorrect property name"));

  auto set = [](std::string_view name) { return Name(name); };
  const struct {
    const char* name;
    TcpFields payload;
    std::string error;  // "" for the acknowledgement
  } changes[] = {
      {"port out of range", set("port").Int(70000), "#11041 invalid ip port"},
      {"port", set("port").Int(8000), ""},
      {"port missing", set("port"), "invalid port value"},
      {"address not an address", set("address").Text("nowhere"), "#11040 invalid ip address"},
      {"address missing", set("address"), "invalid ip address"},
      {"cpu missing", set("cpu"), "incorrect cpu value"},
      {"db_path missing", set("db_path"), "incorrect data base path"},
      {"db_path", set("db_path").Text(dbPath + "/other"), ""},
      {"looping type 0 without lifetime", set("looping").Byte(0).Text(""), ""},
      {"looping type missing", set("looping"), "invalid looping type"},
      {"looping lifetime missing", set("looping").Byte(2), "invalid looping duration"},
      {"looping type 5", set("looping").Byte(5).Text("1h"), "#11045 invalid looping type"},
      {"looping bad lifetime", set("looping").Byte(2).Text("soon"), "#11046 invalid looping duration"},
      {"looping", set("looping").Byte(2).Text("30d"), ""},
      {"baseAutoRepair missing", set("baseAutoRepair"), "incorrect auto repair flag"},
      {"baseAutoRepair", set("baseAutoRepair").Bool(true), ""},
      {"read_cache_size 50", set("read_cache_size").Int(50), ""},
      {"read_cache_size missing", set("read_cache_size"), "invalid value read_cache_size properties"},
      {"web address missing", set("web_client_api"), "invalid ip address"},
      {"web port missing", set("web_client_api").Text(""), "invalid port value"},
      {"web enable missing", set("web_client_api").Text("").Int(1), "invalid enabled value"},
      {"web timeout missing", set("web_client_api").Text("").Int(1).Bool(false), "invalid timeout value"},
      {"web", set("web_client_api").Text("127.0.0.1").Int(8779).Bool(false).Text("2m"), ""},
      {"no such property", set("no such property").Int(1), ""},
      {"no name", TcpFields(), "incorrect property name"},
  };
  for (const auto& k : changes) {
    SCOPED_TRACE(k.name);
    if (k.error.empty())
      EXPECT_TRUE(IsAck(c.CallAck(20, k.payload)));
    else
      EXPECT_TRUE(IsError(c.CallAck(20, k.payload), k.error));
  }

  // Code 18 shows the changes; read_cache_size 50 was stored as 100.
  ASSERT_FALSE(c.Send(18));
  EXPECT_TRUE(Receives(c, Data(TcpFields()
                                   .Text("")
                                   .Int(8000)
                                   .Text(dbPath + "/other")
                                   .Int(0)
                                   .Int(100)
                                   .Text("127.0.0.1")
                                   .Int(8779)
                                   .Bool(false)
                                   .Byte(2)
                                   .Text("30d"))));
  // The listener stays where it was, and the file is not written.
  TcpClient other = Admin();
  EXPECT_TRUE(IsData(other.CallData(4)));
  EXPECT_EQ(testing::ReadFile(inst.main + "config.db.json"), config);
}

// --- base transit values -----------------------------------------------------

TEST_F(TcpRest, TransitValuesKeepTheirKind) {
  TcpClient c = Admin();
  ASSERT_TRUE(IsAck(c.CallAck(1, BaseFields("transit"))));
  TcpFields map;
  map.Int(5).Int(2).Text("a").Int(1).Int(-3).Text("b").Int(0).Text("x");
  const struct {
    const char* name;
    TcpFields value;  // tag and value
  } kinds[] = {
      {"text", TcpFields().Int(0).Text("hello")},
      {"int", TcpFields().Int(1).Int(5)},
      {"double", TcpFields().Int(2).Double(2.5)},
      {"bool", TcpFields().Int(3).Bool(true)},
      {"byte", TcpFields().Int(4).Byte(7)},
      {"map", map},
      {"bytes", TcpFields().Int(6).Int(3).Raw(Bytes{1, 2, 3})},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    TcpFields setReq = Key("transit", "k");
    setReq.Raw(k.value.bytes());
    ASSERT_TRUE(IsAck(c.CallAck(38, setReq)));
    ASSERT_FALSE(c.Send(37, Key("transit", "k")));
    EXPECT_TRUE(Receives(c, Data(k.value)));
  }
  ASSERT_TRUE(IsAck(c.CallAck(39, Key("transit", "k"))));
  EXPECT_TRUE(IsAck(c.CallAck(39, Key("transit", "never set"))));

  TcpFields badTag = Key("transit", "k");
  badTag.Int(9).Int(1);
  TcpFields deep = Key("transit", "k");
  for (int i = 0; i < 70; ++i) deep.Int(5).Int(1).Text("m");
  deep.Int(1).Int(1);
  const Refusal refusals[] = {
      {"read, no name", 37, TcpFields(), "#10010 incorrect base name"},
      {"read, unknown base", 37, Key("nothing", "k"), "#10001 base not found"},
      {"read, no key", 37, Name("transit"), "#11052 incorrect base transit value key"},
      {"read, removed key", 37, Key("transit", "k"), "#11052 incorrect base transit value key"},
      {"set, unknown base", 38, Key("nothing", "k"), "#10001 base not found"},
      {"set, no key", 38, Name("transit"), "#11052 incorrect base transit value key"},
      {"set, no value", 38, Key("transit", "k"), "#11053 incorrect base transit value"},
      {"set, tag 9", 38, badTag, "#11053 incorrect base transit value"},
      {"set, maps nested 70 deep", 38, deep, "#11053 incorrect base transit value"},
      {"remove, no name", 39, TcpFields(), "#10010 incorrect base name"},
      {"remove, no key", 39, Name("transit"), "#11052 incorrect base transit value key"},
  };
  ExpectRefusals(c, refusals);
  // The base was never opened by any of it.
  Result<TcpReply> info = c.CallData(3, Name("transit"));
  ASSERT_TRUE(IsData(info));
  TcpFieldReader rd(info->payload);
  rd.Text();
  rd.Text();
  rd.Text();
  EXPECT_EQ(rd.Int(), 0);
}

// --- users ---------------------------------------------------------------------

// The fields of 15 after the login (17 after the two logins).
TcpFields UserFields(TcpFields f, std::string_view password, std::string_view name, bool createUser,
                     std::optional<std::string_view> token = std::nullopt) {
  f.Text(password).Text(name).Bool(false).Bool(createUser).Bool(false).Bool(false).Bool(false).Bool(true).Bool(false)
      .Text("");
  if (token) f.Text(*token);
  return f;
}

// Code 14's reply for a login: the user record and the token.
struct UserInfo {
  std::string login, name;
  bool flags[7] = {};
  std::string ip, token;
};
std::optional<UserInfo> ReadUser(TcpFieldReader& rd, bool withToken) {
  UserInfo u;
  auto login = rd.Text();
  auto name = rd.Text();
  if (!login || !name) return std::nullopt;
  u.login = *login;
  u.name = *name;
  for (bool& f : u.flags) {
    auto b = rd.Bool();
    if (!b) return std::nullopt;
    f = *b;
  }
  auto ip = rd.Text();
  if (!ip) return std::nullopt;
  u.ip = *ip;
  if (withToken) {
    auto t = rd.Text();
    if (!t) return std::nullopt;
    u.token = *t;
  }
  return u;
}
std::optional<UserInfo> GetUser(TcpClient& c, std::string_view login) {
  Result<TcpReply> r = c.CallData(14, Name(login));
  if (!r || !r->ok()) return std::nullopt;
  TcpFieldReader rd(r->payload);
  std::optional<UserInfo> u = ReadUser(rd, true);
  if (rd.left() != 0) return std::nullopt;
  return u;
}

// The token code 14 shows for a login; "<none>" when the user is not found.
std::string TokenOf(TcpClient& c, std::string_view login) {
  std::optional<UserInfo> u = GetUser(c, login);
  return u ? u->token : "<none>";
}

TEST_F(TcpRest, AUserMadeOverTcpLogsInAndTokensStayWithTheirOwners) {
  TcpClient admin = Admin();
  ASSERT_TRUE(IsAck(admin.CallAck(15, UserFields(Name("Operator"), "op pass", "Op", false, "op-token"))));
  ASSERT_TRUE(IsAck(admin.CallAck(15, UserFields(Name("boss"), "boss pass", "Boss", true, "boss-token"))));
  // Stored lower-cased; found in any case.
  EXPECT_TRUE(IsError(admin.CallAck(15, UserFields(Name("operator"), "x", "", false)), "bad login"));
  std::optional<UserInfo> op = GetUser(admin, "OPERATOR");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->login, "operator");
  EXPECT_EQ(op->name, "Op");
  EXPECT_EQ(op->token, "op-token");
  EXPECT_TRUE(op->flags[5]);  // create_series
  EXPECT_FALSE(op->flags[1]);

  TcpClient o = Connect();
  ASSERT_TRUE(o.Login("operator", "op pass"));
  EXPECT_EQ(TokenOf(o, "operator"), "op-token");  // its own
  EXPECT_EQ(TokenOf(o, "boss"), "");               // another's
  EXPECT_EQ(TokenOf(o, "admin"), "");
  TcpClient boss = Connect();
  ASSERT_TRUE(boss.Login("boss", "boss pass"));
  EXPECT_EQ(TokenOf(boss, "operator"), "op-token");  // CreateUser holds it
  // The operator's flags are its own: users cannot be made by it.
  EXPECT_TRUE(IsError(o.CallAck(15, UserFields(Name("x"), "x", "", false)), "#13006 permission denied"));

  // The list holds every user, without tokens.
  Result<TcpReply> list = o.CallData(13);
  ASSERT_TRUE(IsData(list));
  TcpFieldReader rd(list->payload);
  ASSERT_EQ(rd.Int(), 4);
  std::set<std::string> logins;
  for (int i = 0; i < 4; ++i) {
    std::optional<UserInfo> u = ReadUser(rd, false);
    ASSERT_TRUE(u);
    logins.insert(u->login);
  }
  EXPECT_EQ(rd.left(), 0u);
  EXPECT_EQ(logins, (std::set<std::string>{"admin", "boss", "operator", "reader"}));

  // A rename: the user logs in under the new login only, keeping password and token.
  ASSERT_TRUE(IsAck(admin.CallAck(17, UserFields(Name("operator").Text("Shift"), "new pass", "Shift", false))));
  EXPECT_FALSE(GetUser(admin, "operator"));
  EXPECT_EQ(TokenOf(admin, "shift"), "op-token");
  TcpClient old = Connect();
  EXPECT_FALSE(old.Login("operator", "new pass"));
  TcpClient shift = Connect();
  EXPECT_TRUE(shift.Login("shift", "new pass"));

  // Removed: its connection loses its flagged commands at once.
  ASSERT_TRUE(IsAck(admin.CallAck(16, Name("Shift"))));
  EXPECT_TRUE(IsError(shift.CallAck(32, Block(1, 1, 0, 1)), "#13006 permission denied"));
  TcpClient gone = Connect();
  EXPECT_FALSE(gone.Login("shift", "new pass"));
}

TEST_F(TcpRest, UserCommandRefusals) {
  TcpClient c = Admin();
  ASSERT_TRUE(IsAck(c.CallAck(15, UserFields(Name("holder"), "p", "", false, "abcd"))));
  ASSERT_TRUE(IsAck(c.CallAck(15, UserFields(Name("other"), "p", "", false))));
  // A login that equals another user's token is fine.
  ASSERT_TRUE(IsAck(c.CallAck(15, UserFields(Name("abcd"), "p", "", false))));
  const Refusal cases[] = {
      {"read, no login", 14, TcpFields(), "incorrect login"},
      {"read, empty login", 14, Name(""), "incorrect login"},
      {"read, unknown", 14, Name("NoBody"), "NoBody"},
      {"create, no login", 15, TcpFields(), "incorrect login"},
      {"create, taken", 15, UserFields(Name("HOLDER"), "p", "", false), "bad login"},
      {"create, no password", 15, Name("fresh"), "incorrect password"},
      {"create, token of 3 bytes", 15, UserFields(Name("fresh"), "p", "", false, "abc"),
       "#13014 incorrect token length"},
      {"create, token taken", 15, UserFields(Name("fresh"), "p", "", false, "abcd"), "#13016 token already used"},
      {"remove, no login", 16, TcpFields(), "incorrect login"},
      {"remove, unknown", 16, Name("NoBody"), "NoBody"},
      {"change, no login", 17, TcpFields(), "incorrect login"},
      {"change, unknown", 17, UserFields(Name("nobody").Text("x"), "p", "", false), "user not found"},
      {"change, no new login", 17, Name("other"), "incorrect login"},
      {"change, empty new login", 17, Name("other").Text(""), "incorrect login"},
      {"change, to another's login", 17, UserFields(Name("other").Text("Holder"), "p", "", false), "bad login"},
      {"change, no password", 17, Name("other").Text("other"), "incorrect password"},
      {"change, short token", 17, UserFields(Name("other").Text("other"), "p", "", false, "xy"),
       "#13014 incorrect token length"},
      {"change, another's token", 17, UserFields(Name("other").Text("other"), "p", "", false, "abcd"),
       "#13016 token already used"},
  };
  ExpectRefusals(c, cases);
  EXPECT_FALSE(GetUser(c, "fresh"));
  // A change under its own login, sending its own token again, keeps the token.
  ASSERT_TRUE(IsAck(c.CallAck(17, UserFields(Name("holder").Text("holder"), "q", "H", false, "abcd"))));
  EXPECT_EQ(TokenOf(c, "holder"), "abcd");
  ASSERT_TRUE(IsAck(c.CallAck(17, UserFields(Name("holder").Text("holder"), "q", "H", false))));
  EXPECT_EQ(TokenOf(c, "holder"), "abcd");
  TcpClient h = Connect();
  EXPECT_TRUE(h.Login("holder", "q"));
}

TEST_F(TcpRest, ConcurrentCreatesOfOneLoginMakeOneUser) {
  constexpr int kClients = 8;
  std::vector<TcpClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Admin());
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      Result<TcpReply> r = clients[i].CallAck(15, UserFields(Name("twin"), "p" + std::to_string(i), "", false));
      if (IsAck(r))
        ++made;
      else if (IsError(r, "bad login"))
        ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
}

// --- tag groups --------------------------------------------------------------

TEST_F(TcpRest, TagGroupsAndTheirReferences) {
  TcpClient c = Admin();
  BaseWithSeries(c, "plant");
  ASSERT_TRUE(IsAck(c.CallAck(8, SeriesFields("plant", 2, "flow", kLINT))));
  EXPECT_EQ(Groups(c, "plant"), (std::vector<std::array<std::string, 3>>{}));

  // A group with an empty name and comment is made; its id comes back.
  Result<TcpReply> made = c.CallData(40, Key("plant", "").Text(""));
  ASSERT_TRUE(IsData(made));
  TcpFieldReader rd(made->payload);
  const std::string gid(rd.Text().value_or(""));
  EXPECT_EQ(rd.left(), 0u);
  ASSERT_EQ(gid.substr(0, 1), "g");
  ASSERT_TRUE(IsAck(c.CallAck(41, Key("plant", gid).Text("pumps").Text("north"))));
  EXPECT_EQ(Groups(c, "plant"), (std::vector<std::array<std::string, 3>>{{gid, "pumps", "north"}}));
  EXPECT_EQ(Refs(c, "plant", gid), (std::map<std::string, int64_t>{}));

  // References: the count 0 stores nothing; a series named twice over two
  // calls is stored once; an unknown series stores none of its request.
  ASSERT_TRUE(IsAck(c.CallAck(45, Key("plant", gid).Int(0))));
  ASSERT_TRUE(IsAck(c.CallAck(45, Key("plant", gid).Int(2).Int(1).Int(2))));
  ASSERT_TRUE(IsAck(c.CallAck(45, Key("plant", gid).Int(1).Int(1))));
  EXPECT_TRUE(IsError(c.CallAck(45, Key("plant", gid).Int(2).Int(2).Int(77)), "#16001 series id not found"));
  std::optional<std::map<std::string, int64_t>> refs = Refs(c, "plant", gid);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  std::map<int64_t, std::string> bySeries;
  for (const auto& [id, series] : *refs) bySeries[series] = id;
  EXPECT_EQ(bySeries.size(), 2u);
  EXPECT_TRUE(bySeries.contains(1) && bySeries.contains(2));

  // Removing: the count 0 removes nothing; then one reference.
  ASSERT_TRUE(IsAck(c.CallAck(46, Key("plant", gid).Int(0))));
  EXPECT_EQ(Refs(c, "plant", gid)->size(), 2u);
  ASSERT_TRUE(IsAck(c.CallAck(46, Key("plant", gid).Int(1).Text(bySeries[1]))));
  EXPECT_EQ(Refs(c, "plant", gid), (std::map<std::string, int64_t>{{bySeries[2], 2}}));

  // Deleting the group; deleting it again is an error reply alone.
  ASSERT_TRUE(IsAck(c.CallAck(42, Key("plant", gid))));
  EXPECT_EQ(Groups(c, "plant"), (std::vector<std::array<std::string, 3>>{}));
  ASSERT_FALSE(c.Send(42, Key("plant", gid)));
  EXPECT_TRUE(Receives(c, ErrorBytes("#18005 group not found")));
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(100)));
}

TEST_F(TcpRest, TagGroupRefusals) {
  TcpClient c = Admin();
  BaseWithSeries(c, "site");
  Result<TcpReply> made = c.CallData(40, Key("site", "g").Text(""));
  ASSERT_TRUE(IsData(made));
  const std::string gid(TcpFieldReader(made->payload).Text().value_or(""));
  // A count far beyond the packet: refused at the first missing item, with
  // nothing reserved for it.
  TcpFields hugeCount = Key("site", gid);
  hugeCount.Int(std::numeric_limits<int64_t>::max()).Int(1);
  TcpFields hugeRemove = Key("site", gid);
  hugeRemove.Int(int64_t{1} << 40);
  const Refusal cases[] = {
      {"add, no base", 40, TcpFields(), "#10010 incorrect base name"},
      {"add, no name", 40, Name("site"), "#18002 invalid group name"},
      {"add, no comment", 40, Key("site", "n"), "#18003 invalid group comment"},
      {"add, unknown base", 40, Key("nowhere", "n").Text(""), "#10001 base not found"},
      {"add, a path for a base", 40, Key("../tasks", "n").Text(""), "#10001 base not found"},
      {"change, no id", 41, Name("site"), "#18001 invalid group id"},
      {"change, no name", 41, Key("site", gid), "#18002 invalid group name"},
      {"change, no comment", 41, Key("site", gid).Text("n"), "#18003 invalid group comment"},
      {"change, unknown group", 41, Key("site", "g1").Text("n").Text(""), "#18005 group not found"},
      {"change, unknown base", 41, Key("nowhere", gid).Text("n").Text(""), "#10001 base not found"},
      {"delete, no id", 42, Name("site"), "#18001 invalid group id"},
      {"delete, an id with a separator", 42, Key("site", "../" + gid), "#18005 group not found"},
      {"list, no base", 43, TcpFields(), "#10010 incorrect base name"},
      {"list, unknown base", 43, Name("nowhere"), "#10001 base not found"},
      {"refs, no id", 44, Name("site"), "#18001 invalid group id"},
      {"refs, unknown group", 44, Key("site", "g1"), "#18005 group not found"},
      {"refs, a path for a base", 44, Key("../../etc", gid), "#18005 group not found"},
      {"add refs, no count", 45, Key("site", gid), "#11001 bad packet"},
      {"add refs, fewer items than counted", 45, Key("site", gid).Int(2).Int(1), "#18007 invalid group series id"},
      {"add refs, a count past the packet", 45, hugeCount, "#18007 invalid group series id"},
      {"remove refs, no count", 46, Key("site", gid), "#11001 bad packet"},
      {"remove refs, a count past the packet", 46, hugeRemove, "#18007 invalid group series id"},
  };
  ExpectRefusals(c, cases);
  // Nothing was stored by any refusal, and the server serves on.
  EXPECT_EQ(Refs(c, "site", gid), (std::map<std::string, int64_t>{}));
  EXPECT_EQ(Groups(c, "site")->size(), 1u);
}

}  // namespace
}  // namespace vel
