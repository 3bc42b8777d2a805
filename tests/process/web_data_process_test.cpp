// The data commands of the web interface against the real server: replies
// and errors of each command, paging a series by continuation points over
// WebSocket and by time over HTTP with every row exactly once, rows written
// on one interface and read on the other, aggregates against a plain
// computation, the name search in Latin and Cyrillic, and bases opened by a
// query that must not stay open.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "common/json_reader.h"
#include "common/value.h"
#include "process/tcp_process.h"
#include "process/web_process.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::HttpGet;
using testing::WsClient;

// The type of the "level" series in the getMath test, whose values such as 1.5 and 2.25 need
// fractions; the other series here are kLINT.
constexpr int64_t kLREAL = 10;

// A reply's parts, decoded.
struct Reply {
  Value p;
  int64_t code = 0;
  std::string desc;
  // The raw reply, kept for tests that compare the wording byte for byte; it stays empty when the
  // call itself failed.
  std::string text;
};
// Splits a reply into its parts without stopping the test. A failed call becomes code -999 and a
// reply that is no JSON object -998, both with the cause in desc, so a plain comparison of codes
// fails with a readable reason. An object must carry p, a numeric code and a text desc, since
// these are read without a check.
Reply Decode(const Result<std::string>& r) {
  Reply out;
  if (!r) {
    out.code = -999;
    out.desc = r.error().Text();
    return out;
  }
  out.text = *r;
  Result<Value> v = ParseJson(*r);
  if (!v || !v->IfMap()) {
    out.code = -998;
    out.desc = "not JSON: " + *r;
    return out;
  }
  const ValueMap& m = *v->IfMap();
  out.p = m.at("p");
  out.code = static_cast<int64_t>(*m.at("code").If<double>());
  out.desc = *m.at("desc").If<std::string>();
  return out;
}

// A missing key or a value that is no map gives a shared empty value, so lookups can be nested
// without checks between them. The reference otherwise points into v, so v must outlive it and
// must not be reassigned while it is in use.
const Value& At(const Value& v, std::string_view key) {
  static const Value none;
  const ValueMap* m = v.IfMap();
  if (!m) return none;
  auto it = m->find(key);
  return it == m->end() ? none : it->second;
}
// NaN equals nothing, not even itself, so an equality check against a missing or non-numeric field
// fails instead of passing on some default number.
double Num(const Value& v) { return v.If<double>() ? *v.If<double>() : std::nan(""); }
// A missing field and an empty text look alike here; a test that cares about the difference has to
// check it separately.
std::string Text(const Value& v) { return v.If<std::string>() ? *v.If<std::string>() : std::string(); }

// A web row's stored time (milliseconds mode) and its value.
struct WebRow {
  int64_t stored = 0;
  double value = 0;
  double q = 0;
};
// Joins the two time fields back into nanoseconds: Time 28 with NsOfTime 500000 becomes 28 *
// 1000000 + 500000 = 28500000. Without a "Recs" list the result is empty. It does not suit the
// rows of the HTTP queries, whose Time is already in nanoseconds.
std::vector<WebRow> Rows(const Value& data) {
  std::vector<WebRow> out;
  if (const ValueList* l = At(data, "Recs").IfList())
    for (const Value& r : *l)
      out.push_back({static_cast<int64_t>(Num(At(r, "Time"))) * 1000000 + static_cast<int64_t>(Num(At(r, "NsOfTime"))),
                     Num(At(r, "Value")), Num(At(r, "Q"))});
  return out;
}

// The web server process with a base "plant" (series 1 LINT "temp")
// written over TCP through handle 1.
class WebDataProcess : public testing::WebProcessTest {
 protected:
  // A fatal failure in the base class only returns from its own SetUp, so it is checked here
  // before a connection is tried. The order matters: the base must exist before its series is
  // added, and handle 1, which WriteRows and the page reads use, is opened last.
  void SetUp() override {
    WebProcessTest::SetUp();
    if (HasFatalFailure()) return;
    tcp = Admin();
    ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("plant"))));
    ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("plant", 1, "temp", kLINT))));
    ASSERT_TRUE(IsAck(tcp.CallAck(2, Open(1, "plant"))));
  }

  // Runs even after a failed SetUp, when tcp may never have been connected. The connection is
  // closed before the base class does its own teardown.
  void TearDown() override {
    tcp.Close();
    WebProcessTest::TearDown();
  }

  // ASSERT macros need a function returning void, so failures are only recorded here and the
  // client is returned regardless. The caller's next acknowledged command is what stops the test.
  TcpClient Admin() {
    TcpClient c;
    if (Error e = c.Connect(inst.port)) ADD_FAILURE() << e.Text();
    if (Result<std::string> s = c.Login("admin", kAdminPassword); !s) ADD_FAILURE() << s.error().Text();
    return c;
  }

  // n rows of series 1 of "plant" over TCP at times from, from + step, ...
  // (nanoseconds), each value three times its time.
  void WriteRows(int64_t from, int64_t n, int64_t step) {
    // Sends blocks of at most 5000 rows, each starting where the last one ended: 25000 rows make
    // five blocks, 3 rows make one block of 3. A failed ASSERT leaves only this method, so the
    // caller carries on with fewer rows but the test is marked as failed.
    for (int64_t done = 0; done < n; done += 5000) {
      const int64_t k = std::min<int64_t>(5000, n - done);
      ASSERT_TRUE(IsAck(tcp.CallAck(32, Block(1, 1, from + done * step, k, step))));
    }
  }

  TcpClient tcp;
};

TEST_F(WebDataProcess, EachCommandAnswersItsErrorsAndChangesNothing) {
  WriteRows(1'000'000, 3, 1'000'000);  // 1, 2 and 3 ms
  ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("other"))));
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("other", 2, "flow", kLINT))));
  auto s = Session();
  // A genuine point of series 1 is needed by the cases below that must fail for another reason,
  // such as a missing limit or a wrong direction. It is also sent with series 2, which "plant"
  // does not have here, and the point is then what gets refused.
  const Reply cp = Decode(s->Call("getCP", "cp", R"({"baseName":"plant","seriesId":"1","time":1})"));
  ASSERT_EQ(cp.code, 0) << cp.text;
  const std::string point = Text(At(cp.p, "CP"));
  std::string damaged = point;
  // Swaps the last character for one that surely differs: a final 0 becomes 1, anything else
  // becomes 0. The length stays the same, so the refusal cannot come from a shortened point.
  damaged.back() = damaged.back() == '0' ? '1' : '0';
  // The valid start of most parameter objects, without braces, so that a case can append its
  // faulty fields and close the object itself.
  const std::string good = R"("baseName":"plant","seriesId":"1")";
  struct Case {
    std::string cmd, p;
    int64_t code;
    std::string desc;
  } cases[] = {
      {"getLastValue", "[]", 11001, "#11001 bad packet"},
      {"getLastValue", R"({"baseName":5,"seriesId":"1"})", 11002, "#11002 incorrect base name"},
      {"getLastValue", R"({"baseName":"plant","seriesId":1})", 11029, "#11029 incorrect series id"},
      {"getLastValue", R"({"baseName":"plant","seriesId":"1x"})", 11029, "#11029 incorrect series id"},
      {"getLastValue", R"({"baseName":"nowhere","seriesId":"1"})", 10001, "#10001 base not found"},
      {"getLastValue", R"({"baseName":"plant","seriesId":"99"})", 11029, "#11029 incorrect series id"},
      // The series table's own series is no data series.
      {"getLastValue", R"({"baseName":"plant","seriesId":"-9223372036854775808"})", 11029,
       "#11029 incorrect series id"},
      {"getValue", "{" + good + "}", 11007, "#11007 incorrect time"},
      {"getValue", "{" + good + R"(,"time":"5"})", 11007, "#11007 incorrect time"},
      {"getValue", "{" + good + R"(,"time":1e300})", 11007, "#11007 incorrect time"},
      {"getValue", "{" + good + R"(,"time":0.5})", -1, "no value available"},
      {"getRange", "{" + good + R"(,"timeMax":5})", 11010, "#11010 incorrect time min"},
      {"getRange", "{" + good + R"(,"timeMin":0})", 110011, "#110011 incorrect time max"},
      {"getRange", "{" + good + R"(,"timeMin":0,"timeMax":-9.3e12})", 110011, "#110011 incorrect time max"},
      {"getRangeMulti", "{" + good + R"(,"timeMin":true,"timeMax":5})", 11010, "#11010 incorrect time min"},
      {"getFromCP", "{" + good + R"(,"limit":5})", 11009, "#11009 incorrect cp"},
      {"getFromCP", "{" + good + R"(,"cp":")" + damaged + R"(","limit":5})", 14004, "#14004 incorrect CP"},
      {"getFromCP", "{" + good + R"(,"cp":"zz","limit":5})", 14004, "#14004 incorrect CP"},
      {"getFromCP", "{" + good + R"(,"cp":")" + point + R"("})", 14003, "#14003 incorrect limit from select"},
      {"getFromCP", "{" + good + R"(,"cp":")" + point + R"(","limit":5,"direct":3})", 14005,
       "#14005 incorrect direction"},
      // A point of one series does not read another.
      {"getFromCP", R"({"baseName":"plant","seriesId":"2","cp":")" + point + R"(","limit":5})", 11009,
       "#11009 incorrect cp"},
      {"getRangeFromCP", R"({"baseName":"plant","seriesId":"2","cp":")" + point + R"(","timeMin":0,"timeMax":9})",
       11009, "#11009 incorrect cp"},
      {"getRangeFromCP", "{" + good + R"(,"cp":")" + point + R"(","timeMax":9})", 11010, "#11010 incorrect time min"},
      {"getRangeFromCP", "{" + good + R"(,"cp":")" + point + R"(","timeMin":0,"timeMax":9})", 14003,
       "#14003 incorrect limit from select"},
      {"getCP", "{" + good + "}", 11007, "#11007 incorrect time"},
      {"getCP", R"({"baseName":"other","seriesId":"2","time":1})", 140013, "#140013 empty data"},
      {"getBoundary", R"({"baseName":"other","seriesId":"2"})", 16020, "#16020 series empty data"},
      {"addRow", "{" + good + R"(,"q":1,"value":5})", 11007, "#11007 incorrect time"},
      {"addRow", "{" + good + R"(,"time":-1e19,"q":1,"value":5})", 11007, "#11007 incorrect time"},
      {"addRow", "{" + good + R"(,"time":7,"value":5})", 11008, "#11008 incorrect quality"},
      {"addRow", "{" + good + R"(,"time":7,"q":1})", 11005, "#11005 incorrect value"},
      {"addRow", "{" + good + R"(,"time":7,"q":1,"value":null})", 11005, "#11005 incorrect value"},
      {"addRow", "{" + good + R"(,"time":7,"q":1,"value":"seven"})", -1, ""},  // the converter's text
      {"deleteRow", "{" + good + "}", 11007, "#11007 incorrect time"},
      {"deleteRow", "{" + good + R"(,"timeStart":2,"timeEnd":1e300})", 11007, "#11007 incorrect time"},
      {"getMath", "{" + good + R"(,"timeMax":9,"algorithm":1})", 11010, "#11010 incorrect time min"},
      {"getMath", "{" + good + R"(,"timeMin":0,"timeMax":9,"algorithm":"1"})", 11012, "#11012 incorrect algorithms"},
      {"getMath", R"({"baseName":"plant","seriesId":"99","timeMin":0,"timeMax":9,"algorithm":1})", 11029,
       "#11029 incorrect series id"},
      // The shares of an empty span: no JSON holds them, so the reply cannot be written.
      {"getMath", "{" + good + R"(,"timeMin":5,"timeMax":5,"algorithm":8})", 11001, "#11001 bad packet"},
      {"findItems", R"({"findString":5})", 11050, "#11050 invalid string for search"},
      {"findItems", "null", 11001, "#11001 bad packet"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const Reply r = Decode(s->Call(c.cmd, "e" + std::to_string(n++), c.p));
    EXPECT_EQ(r.code, c.code) << c.cmd << " " << c.p << "\n" << r.text;
    // An empty desc in the table means that only the code is compared.
    if (!c.desc.empty()) {
      EXPECT_EQ(r.desc, c.desc) << c.cmd << " " << c.p;
    }
  }
  // A user without the rights writes and deletes nothing.
  auto reader = Session("reader");
  for (const char* cmd : {"addRow", "deleteRow"}) {
    // One set of fields serves both commands: time, q and value for addRow, timeStart for
    // deleteRow. If either were let through, the series would change visibly, by a new row at 9 ms
    // or by the loss of the row at 1 ms, and the boundary check below would notice.
    const Reply r = Decode(reader->Call(cmd, "r", "{" + good + R"(,"time":9,"timeStart":1,"q":1,"value":5})"));
    EXPECT_EQ(r.code, 13006) << cmd;
    EXPECT_TRUE(r.p.empty()) << cmd;
  }
  // Nothing of the above changed the series.
  const Reply b = Decode(s->Call("getBoundary", "b", "{" + good + "}"));
  ASSERT_EQ(b.code, 0) << b.text;
  // The three rows written at the start, at 1, 2 and 3 ms. Looking at both ends as well as the
  // count catches an addition and a deletion that cancel out in number.
  EXPECT_EQ(Num(At(At(b.p, "Data"), "Count")), 3);
  EXPECT_EQ(Num(At(At(b.p, "Data"), "Min")), 1);
  EXPECT_EQ(Num(At(At(b.p, "Data"), "Max")), 3);
}

TEST_F(WebDataProcess, RowsWrittenOnOneInterfaceReadBackOnTheOther) {
  auto s = Session();
  // Web writes in milliseconds with a nanosecond remainder; TCP reads the
  // stored nanoseconds with the stored bytes.
  std::vector<int64_t> stored;
  for (int64_t i = 1; i <= 20; ++i) {
    // Gives most rows a part below the millisecond: i = 1 gives 1001000, i = 3 gives 3000000 and i
    // = 20 gives 20002000 - 7000 = 19995000, which falls back into millisecond 19. The times still
    // rise with i, as row 19 lies at 19001000.
    const int64_t t = i * 1'000'000 + (i % 3) * 1000 - (i == 20 ? 7000 : 0);
    const std::string p = R"({"baseName":"plant","seriesId":"1","time":)" + std::to_string(t / 1'000'000) +
                          R"(,"nsOfTime":)" + std::to_string(t % 1'000'000) + R"(,"q":)" + std::to_string(kGood) +
                          R"(,"value":)" + std::to_string(3 * t) + "}";
    const Reply r = Decode(s->Call("addRow", "w" + std::to_string(i), p));
    ASSERT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.text, R"({"cmd":"addRow","id":"w)" + std::to_string(i) + R"(","p":{},"code":0,"desc":""})");
    stored.push_back(t);
  }
  std::sort(stored.begin(), stored.end());
  Paged tcpRead;
  ASSERT_TRUE(ReadAllPages(tcp, 1, 1, 1, tcpRead));
  EXPECT_EQ(tcpRead.times, stored);

  // TCP writes, the web reads: milliseconds with the remainder, the value,
  // the quality as one number.
  WriteRows(30'000'000 - 1'500'000, 3, 1'500'000);
  const Reply range = Decode(
      s->Call("getRange", "r", R"({"baseName":"plant","seriesId":"1","timeMin":28.9,"timeMax":32})"));
  ASSERT_EQ(range.code, 0) << range.text;
  const Value& data = At(range.p, "Data");
  // The two points cannot be predicted, so they are copied from the reply itself while everything
  // around them is compared exactly. A null point would still fail, since it has no quotes, but an
  // empty one would pass; the check after this rules that out for EndCP.
  EXPECT_EQ(range.text, R"({"cmd":"getRange","id":"r","p":{"Data":{"Recs":[)"
                        R"({"Time":28,"NsOfTime":500000,"Value":85500000,"Q":3221225472},)"
                        R"({"Time":30,"NsOfTime":0,"Value":90000000,"Q":3221225472},)"
                        R"({"Time":31,"NsOfTime":500000,"Value":94500000,"Q":3221225472}],)"
                        R"("StartCP":")" + Text(At(data, "StartCP")) + R"(","EndCP":")" + Text(At(data, "EndCP")) +
                            R"(","HasContinuation":false}},"code":0,"desc":""})");
  EXPECT_FALSE(Text(At(data, "EndCP")).empty());
  const Reply last = Decode(s->Call("getLastValue", "l", R"({"baseName":"plant","seriesId":"1"})"));
  EXPECT_EQ(last.text, R"({"cmd":"getLastValue","id":"l","p":{"Data":{"Time":31,"NsOfTime":500000,)"
                       R"("Value":94500000,"Q":3221225472}},"code":0,"desc":""})");
  // 29.99 ms lies between the rows at 28.5 and 30 ms, and the earlier one is expected to answer.
  const Reply at = Decode(s->Call("getValue", "v", R"({"baseName":"plant","seriesId":"1","time":29.99})"));
  EXPECT_EQ(Num(At(At(at.p, "Data"), "Time")), 28);
  // A deletion of one exact time, then of a span.
  const Reply del = Decode(s->Call(
      "deleteRow", "d", R"({"baseName":"plant","seriesId":"1","timeStart":28,"nsOfTimeStart":500000})"));
  // Without timeEnd the command removes the row at one exact time, here 28 ms and 500000 ns, which
  // is the stored 28500000.
  EXPECT_EQ(del.text, R"({"cmd":"deleteRow","id":"d","p":{"Data":{"count":1}},"code":0,"desc":""})");
  const Reply span =
      Decode(s->Call("deleteRow", "d2", R"({"baseName":"plant","seriesId":"1","timeStart":1,"timeEnd":10})"));
  EXPECT_EQ(Num(At(At(span.p, "Data"), "count")), 9);  // 10 ms and 1 µs lies past the end
  // Deleting where no row lies is a success with count 0, not an error.
  const Reply none = Decode(s->Call("deleteRow", "d3", R"({"baseName":"plant","seriesId":"1","timeStart":70})"));
  EXPECT_EQ(none.text, R"({"cmd":"deleteRow","id":"d3","p":{"Data":{"count":0}},"code":0,"desc":""})");
  Paged after;
  ASSERT_TRUE(ReadAllPages(tcp, 1, 1, 1, after));
  // 13 rows remain: the eleven web rows from 10001000 to 19995000, and the TCP rows at 30 and 31.5
  // ms.
  EXPECT_EQ(after.times.size(), 20u + 3u - 1u - 9u);
}

TEST_F(WebDataProcess, PagingVisitsEveryRowOnceOverWebSocketAndHttp) {
  constexpr int64_t kRows = 25'000, kStep = 1'000'000;  // one row per ms
  WriteRows(kStep, kRows, kStep);
  auto s = Session();
  const std::string series = R"("baseName":"plant","seriesId":"1")";
  // Each page may begin with the row the page before ended with; apart
  // from that one row no row may come twice, and none may be missing.
  auto collect = [](std::vector<int64_t>& all, const std::vector<WebRow>& page, bool backward) -> bool {
    std::vector<int64_t> times;
    for (const WebRow& r : page) {
      // Each row proves itself, since WriteRows stored three times the time as its value. The
      // largest, 3 * 25000000000, is well within what a double holds exactly.
      if (r.value != 3.0 * static_cast<double>(r.stored) || r.q != kGood) return false;
      times.push_back(r.stored);
    }
    // Pages must be in ascending order in both directions of reading. Equal neighbours pass this
    // check, but they make the final comparison with the wanted times fail.
    if (!std::is_sorted(times.begin(), times.end())) return false;
    if (backward) {
      // A backward page belongs in front of what was collected, so only its last row may repeat.
      // With 15 ms as the oldest row so far, a page of 13, 14 and 15 loses the 15 and puts 13 and
      // 14 in front. Any further repeat stays in and shows up in the final comparison.
      if (!all.empty() && !times.empty() && times.back() == all.front()) times.pop_back();
      all.insert(all.begin(), times.begin(), times.end());
    } else {
      if (!all.empty() && !times.empty() && times.front() == all.back()) times.erase(times.begin());
      all.insert(all.end(), times.begin(), times.end());
    }
    return true;
  };
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= kRows; ++i) want.push_back(i * kStep);

  // Forward: a range read, then from each page's end point.
  std::vector<int64_t> fwd;
  Reply r = Decode(s->Call("getRange", "f", "{" + series + R"(,"timeMin":0,"timeMax":1e9})"));
  int pages = 0;
  for (;;) {
    ASSERT_EQ(r.code, 0) << r.text.substr(0, 300);
    const Value& data = At(r.p, "Data");
    ASSERT_TRUE(collect(fwd, Rows(data), false));
    if (!*At(data, "HasContinuation").If<bool>()) break;
    // Bounds the loop, so a server that keeps announcing a continuation fails the test instead of
    // hanging it.
    ASSERT_LT(++pages, 10);
    // data refers into r, so the end point is read while the request is being built, before the
    // assignment replaces r. The loop then binds data anew.
    r = Decode(s->Call("getFromCP", "f", "{" + series + R"(,"cp":")" + Text(At(data, "EndCP")) + R"(","limit":10000})"));
  }
  EXPECT_EQ(fwd, want);

  // Backward: from the point of the newest row, then from each start point.
  const Reply b = Decode(s->Call("getBoundary", "b", "{" + series + "}"));
  ASSERT_EQ(b.code, 0) << b.text;
  EXPECT_EQ(Num(At(At(b.p, "Data"), "Count")), kRows);
  std::vector<int64_t> back;
  // A copy, because r is overwritten by each page while the point is still needed for the next
  // request.
  std::string cp = Text(At(At(b.p, "Data"), "EndCP"));
  for (pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    // Direction 2 reads towards older rows, and the start point of each page leads to the page
    // before it. The time limits span the whole series, so they cut nothing off.
    r = Decode(s->Call("getRangeFromCP", "b",
                       "{" + series + R"(,"cp":")" + cp + R"(","limit":10000,"direct":2,"timeMin":0,"timeMax":1e9})"));
    ASSERT_EQ(r.code, 0) << r.text.substr(0, 300);
    const Value& data = At(r.p, "Data");
    ASSERT_TRUE(collect(back, Rows(data), true));
    if (!*At(data, "HasContinuation").If<bool>()) break;
    cp = Text(At(data, "StartCP"));
  }
  EXPECT_EQ(back, want);

  // The boundary is the engine's on every interface: the web's points are
  // TCP's to the byte, and the HTTP query gives the same record in ns.
  Result<TcpReply> tb = tcp.CallData(21, HandleSeries(1, 1));
  ASSERT_TRUE(tb.ok() && tb->kind == TcpReply::Kind::Data);
  TcpFieldReader rd(tb->payload);
  // The fields are read in the order in which they lie in the payload: least time, greatest time,
  // count, then the two points. Swapping these declarations would mix up the values.
  const std::optional<int64_t> tmin = rd.Int(), tmax = rd.Int(), trows = rd.Int();
  const std::optional<std::string_view> first = rd.Text(), last = rd.Text();
  ASSERT_TRUE(tmin && tmax && trows && first && last);
  // Owned strings, since the reader hands out views and the expected body below is joined with
  // std::string.
  const std::string tfirst(*first), tlast(*last);
  const Value& bd = At(b.p, "Data");
  // The web gives milliseconds and TCP nanoseconds. The rows lie on whole milliseconds, so the
  // division loses nothing.
  EXPECT_EQ(Num(At(bd, "Min")), static_cast<double>(*tmin / 1'000'000));
  EXPECT_EQ(Num(At(bd, "Max")), static_cast<double>(*tmax / 1'000'000));
  EXPECT_EQ(Num(At(bd, "Count")), static_cast<double>(*trows));
  EXPECT_EQ(Text(At(bd, "StartCP")), tfirst);
  EXPECT_EQ(Text(At(bd, "EndCP")), tlast);
  Result<testing::HttpReply> hb = HttpGet(web, "/api/getboundary?baseName=plant&serId=1");
  ASSERT_TRUE(hb.ok());
  // The numbers and points come from the TCP reply. Size is not among the fields read there, so it
  // is taken from the WebSocket reply.
  EXPECT_EQ(hb->body, R"({"Min":)" + std::to_string(*tmin) + R"(,"Max":)" + std::to_string(*tmax) +
                          R"(,"Count":)" + std::to_string(*trows) + R"(,"Size":")" + Text(At(bd, "Size")) +
                          R"(","StartCP":")" + tfirst + R"(","EndCP":")" + tlast + R"("})");

  // HTTP: the stored times, paged on from the last row's time.
  std::vector<int64_t> http;
  int64_t from = 0;
  for (pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    Result<testing::HttpReply> h = HttpGet(web, "/api/getrange?baseName=plant&serId=1&timeMin=" +
                                                    std::to_string(from) + "&timeMax=100000000000&dpi=0");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Header("content-type"), "application/json");
    Result<Value> v = ParseJson(h->body);
    ASSERT_TRUE(v.ok()) << h->body.substr(0, 200);
    std::vector<WebRow> page;
    // Time is already in nanoseconds on this path, so it is used as it is, without the joining
    // that Rows does.
    for (const Value& x : *At(*v, "Recs").IfList())
      page.push_back({static_cast<int64_t>(Num(At(x, "Time"))), Num(At(x, "Value")), Num(At(x, "Q"))});
    // An empty page would leave nothing to continue from, and on the first pass http.back() below
    // would read from an empty vector.
    ASSERT_FALSE(page.empty());
    ASSERT_TRUE(collect(http, page, false));
    if (!*At(*v, "HasContinuation").If<bool>()) break;
    // Asking again from the last row's own time returns that row once more, and collect drops the
    // repeat. This is why the query needs no continuation point.
    from = http.back();
  }
  EXPECT_EQ(http, want);
}

TEST_F(WebDataProcess, HttpQueriesAnswerTheirErrorsAndReleaseWhatTheyOpened) {
  WriteRows(1000, 2, 1000);
  // "plant" stays open through the TCP handle; "cold" has no holder.
  ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("cold"))));
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("cold", 4, "t", kLINT))));
  struct Case {
    std::string target, body, type;
  } cases[] = {
      {"/api/getrange?baseName=%22plant%22&serId=1&timeMin=0&timeMax=5000&dpi=0",
       "", "application/json"},
      {"/api/getrange?serId=1&timeMin=0&timeMax=5000&dpi=0", "#10001 base not found", ""},
      {"/api/getrange?baseName=plant&timeMin=0&timeMax=5000&dpi=0", "incorrect serial id", ""},
      {"/api/getrange?baseName=plant&serId=1&timeMax=5000&dpi=0", "incorrect min", ""},
      {"/api/getrange?baseName=plant&serId=1&timeMin=0&dpi=0", "incorrect max", ""},
      {"/api/getrange?baseName=plant&serId=1&timeMin=0&timeMax=5000", "incorrect dpi", ""},
      {"/api/getrange?baseName=plant&serId=1x&timeMin=0", "invalid decimal integer \"1x\"", ""},
      {"/api/getrange?baseName=plant&serId=%201&timeMin=0", "invalid decimal integer \" 1\"", ""},
      {"/api/getrange?baseName=plant&serId=1&timeMin=99999999999999999999&timeMax=1&dpi=0",
       "decimal integer out of range \"99999999999999999999\"", ""},
      {"/api/getrange?baseName=plant&serId=7&timeMin=0&timeMax=1&dpi=0", "incorrect serial id", ""},
      {"/api/getboundary?baseName=plant&serId=7", "", ""},
      {"/api/getboundary?baseName=cold&serId=4", "#140013 empty data", ""},
      {"/api/other?baseName=plant", "", ""},
  };
  for (const Case& c : cases) {
    Result<testing::HttpReply> r = HttpGet(web, c.target);
    ASSERT_TRUE(r.ok()) << c.target;
    // In these cases errors too arrive with status 200; only the text of the body tells them apart
    // from data.
    EXPECT_EQ(r->status, 200) << c.target;
    // Two kinds of case share the table. With a type given and no body, only the type is checked,
    // as in the first case; with no type, the body must match exactly, even when it is expected to
    // be empty.
    if (!c.body.empty() || c.type.empty()) {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r->Header("content-type"), c.type) << c.target;
    }
  }
  // A quote on one side of the base name is accepted as well: here only a leading one, in the
  // boundary query below only a trailing one, together with an upper-case command.
  Result<testing::HttpReply> rows = HttpGet(web, "/api/getrange?baseName=%22plant&serId=1&timeMin=0&timeMax=5000&dpi=0");
  ASSERT_TRUE(rows.ok());
  // Only the start is compared, because points that cannot be predicted follow the rows. Unlike
  // the WebSocket reply, this one has a space after "Q":.
  const std::string head = R"({"Recs":[{"Time":1000,"Value":3000,"Q": 3221225472},{"Time":2000,"Value":6000,)";
  EXPECT_EQ(rows->body.substr(0, head.size()), head);
  Result<testing::HttpReply> bound = HttpGet(web, "/api/GETBOUNDARY?baseName=plant%22&serId=1");
  ASSERT_TRUE(bound.ok());
  const std::regex form(R"re(\{"Min":1000,"Max":2000,"Count":2,"Size":"[0-9.]+ [KMG]?B","StartCP":"[0-9a-f-]+","EndCP":"[0-9a-f-]+"\})re");
  EXPECT_TRUE(std::regex_match(bound->body, form)) << bound->body;
  // The queries on "cold" opened it for themselves only: it can be removed.
  EXPECT_TRUE(IsAck(tcp.CallAck(5, Name("cold"))));
}

TEST_F(WebDataProcess, GetMathAgreesWithAPlainComputation) {
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("plant", 2, "level", kLREAL))));
  auto s = Session();
  // Times in milliseconds with uneven gaps, so that weighting by time matters. The zeros make up
  // the stop time, and 1.5 occurs twice so that its two spans must be added together in the
  // histogram.
  const std::vector<std::pair<int64_t, double>> rows = {{10, 1.5}, {13, 0}, {20, 4}, {21, 1.5}, {35, 0}, {40, 2.25}};
  for (const auto& [t, v] : rows) {
    const Reply r = Decode(s->Call("addRow", "a", R"({"baseName":"plant","seriesId":"2","q":0,"time":)" +
                                                      std::to_string(t) + R"(,"value":)" + std::to_string(v) + "}"));
    ASSERT_EQ(r.code, 0) << r.text;
  }
  // Neighbouring rows are joined by straight lines for the integral: 2.25 + 14 + 2.75 + 10.5 +
  // 5.625 = 35.125, times 1e6 for nanoseconds. For work time and histogram a row's value holds
  // until the next row: nonzero for 3 + 1 + 14 = 18 ms of the 30, so 12 ms are stop time and the
  // share is 60 percent. Work time stays in milliseconds, while integral and histogram are in
  // nanoseconds.
  double lo = rows[0].second, hi = lo, integral = 0, work = 0;
  std::map<double, double> hist;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const double dt = static_cast<double>(rows[i + 1].first - rows[i].first);
    integral += (rows[i].second + rows[i + 1].second) / 2 * dt * 1e6;
    if (rows[i].second != 0) work += dt;
    hist[rows[i].second] += dt * 1e6;
  }
  hist[rows.back().second] += 0;  // the closing row at the range's end
  for (const auto& [t, v] : rows) lo = std::min(lo, v), hi = std::max(hi, v);
  const double span = 30;
  // Algorithm 31 asks for all the aggregates checked below at once. Further down, 3 yields only
  // max and min, and 0 an empty Data that is still a success.
  const Reply m = Decode(s->Call("getMath", "m", R"({"baseName":"plant","seriesId":"2","timeMin":10,"timeMax":40,"algorithm":31})"));
  ASSERT_EQ(m.code, 0) << m.text;
  const Value& d = At(m.p, "Data");
  EXPECT_EQ(Num(At(d, "min")), lo);
  EXPECT_EQ(Num(At(d, "max")), hi);
  EXPECT_DOUBLE_EQ(Num(At(d, "integral")), integral);
  EXPECT_DOUBLE_EQ(Num(At(d, "average")), integral / (span * 1e6));
  EXPECT_DOUBLE_EQ(Num(At(d, "work_time")), work);
  EXPECT_DOUBLE_EQ(Num(At(d, "stop_time")), span - work);
  EXPECT_DOUBLE_EQ(Num(At(d, "work_time_percent")), work / span * 100);
  std::map<double, double> got;
  for (const Value& h : *At(d, "histogram").IfList()) got[Num(At(h, "V"))] = Num(At(h, "T"));
  // Exact comparison is sound here, since the values are exact in binary and the durations are
  // whole nanoseconds.
  EXPECT_EQ(got, hist);
  const Reply two = Decode(s->Call("getMath", "m", R"({"baseName":"plant","seriesId":"2","timeMin":10,"timeMax":40,"algorithm":3})"));
  EXPECT_EQ(two.text, R"({"cmd":"getMath","id":"m","p":{"Data":{"max":4,"min":0}},"code":0,"desc":""})");
  const Reply none = Decode(s->Call("getMath", "m", R"({"baseName":"plant","seriesId":"2","timeMin":10,"timeMax":40,"algorithm":0})"));
  EXPECT_EQ(none.text, R"({"cmd":"getMath","id":"m","p":{"Data":{}},"code":0,"desc":""})");
}

TEST_F(WebDataProcess, FindItemsMatchesLatinAndCyrillicInAnyCase) {
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("plant", 2, "ДАВЛЕНИЕ Насоса", kLINT))));
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("plant", 3, "Pressure", kLINT))));
  ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("Завод"))));
  // Made through a handle and closed again: a closed base is not searched
  // (a creation into a base nobody holds would lease it open).
  ASSERT_TRUE(IsAck(tcp.CallAck(2, Open(2, "Завод"))));
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("Завод", 1, "давление", kLINT))));
  ASSERT_TRUE(IsAck(tcp.CallAck(7, TcpFields().Int(2))));
  auto s = Session();
  auto find = [&](std::string_view text) {
    // The text goes into the JSON without escaping, so it must not contain quotes or backslashes.
    const Reply r = Decode(s->Call("findItems", "f", R"({"findString":")" + std::string(text) + R"("})"));
    // A set makes the order of the hits irrelevant. Each hit is written as type, name and path,
    // with 0 for a base and 1 for a series.
    std::set<std::string> hits;
    if (const ValueList* l = At(r.p, "FindItems").IfList())
      for (const Value& h : *l)
        hits.insert(std::to_string(static_cast<int>(Num(At(h, "type")))) + ":" + Text(At(h, "name")) + ":" +
                    Text(At(h, "path")));
    return hits;
  };
  using Hits = std::set<std::string>;
  // The closed base has a series "давление" that would match too; its absence shows that closed
  // bases are not searched for series. The next search still finds that base by its own name.
  EXPECT_EQ(find("давлен"), (Hits{"1:ДАВЛЕНИЕ Насоса:plant/ДАВЛЕНИЕ Насоса"}));
  EXPECT_EQ(find("ЗАВОД"), (Hits{"0:Завод:Завод"}));
  EXPECT_EQ(find("PRESS"), (Hits{"1:Pressure:plant/Pressure"}));
  EXPECT_EQ(find(""), (Hits{"0:plant:plant", "0:Завод:Завод", "1:temp:plant/temp", "1:Pressure:plant/Pressure",
                            "1:ДАВЛЕНИЕ Насоса:plant/ДАВЛЕНИЕ Насоса"}));
  EXPECT_EQ(find("nothing"), Hits{});
  // The set above would be empty as well if FindItems were missing, so the raw reply is checked
  // for an actual empty list.
  const Reply empty = Decode(s->Call("findItems", "f", R"({"findString":"nothing"})"));
  EXPECT_EQ(empty.text, R"({"cmd":"findItems","id":"f","p":{"FindItems":[]},"code":0,"desc":""})");
}

TEST_F(WebDataProcess, AReadOnAClosedBaseHoldsItForTheSessionOnly) {
  ASSERT_TRUE(IsAck(tcp.CallAck(1, BaseFields("cold"))));
  ASSERT_TRUE(IsAck(tcp.CallAck(8, SeriesFields("cold", 4, "t", kLINT))));
  {
    // The session lives only in this block; leaving it ends the session, which the loop below
    // depends on.
    auto s = Session();
    const Reply r = Decode(s->Call("getRange", "r", R"({"baseName":"cold","seriesId":"4","timeMin":0,"timeMax":9})"));
    // A range without rows is a success with null points, whereas getCP and getBoundary answer an
    // empty series with an error.
    EXPECT_EQ(r.text, R"({"cmd":"getRange","id":"r","p":{"Data":{"Recs":[],"StartCP":null,"EndCP":null,)"
                      R"("HasContinuation":false}},"code":0,"desc":""})");
    // Held by the session: the base cannot be removed meanwhile.
    EXPECT_TRUE(IsError(tcp.CallAck(5, Name("cold")), "#10002 base in used"));
  }
  // Released when the session ends.
  const auto until = Clock::now() + testing::kProcessPatience;
  // The server may notice the end of the session a little later than the client, so the removal is
  // retried until the deadline. The removal is itself the test, and the first one that succeeds
  // must end the loop, as the base is gone afterwards.
  for (;;) {
    Result<TcpReply> r = tcp.CallAck(5, Name("cold"));
    if (IsAck(r)) break;
    ASSERT_LT(Clock::now(), until) << r->error;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace vel
