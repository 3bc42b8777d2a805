// A hostile client of the web interface, against the real server process:
// WebSocket requests made from one valid request per command and then
// mutated (fields dropped, added, doubled or of another kind, extreme
// numbers, hostile texts, deep nesting, broken JSON, binary frames), and
// HTTP requests of every shape on the same port. The server must answer
// each decodable request once, in the protocol's form, stay up, keep
// serving logins and reads, keep its memory bounded, refuse the reader's
// flagged commands, serve no file outside its client folder and create
// none outside its scratch folder, and keep the rows the fuzz cannot reach.
//
// VELMAR_FUZZ_SEED (default fixed) and VELMAR_FUZZ_MESSAGES (default small,
// for every test run) size it; a failure names the seed, the message's
// index and the message.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "common/value.h"
#include "process/web_process.h"
#include "support/web_client.h"

namespace vel {
namespace {

using testing::WsClient;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives the default. Base 0 accepts decimal, 0x hex and leading-zero
// octal, so the decimal seed a failure prints (1592651789 for 0x5eedf00d) can be passed back as it
// stands. Text that starts with no number gives 0, not the default.
uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : def;
}

// A JSON tree whose scalars and keys hold their JSON text as sent, so that
// a mutation may put text there that no encoder would write.
struct J {
  // The kind decides which members count: a Scalar uses `text`, an Arr uses `kids` and ignores
  // their keys, an Obj uses both halves of each pair.
  enum Kind { Scalar, Arr, Obj } kind = Scalar;
  std::string text = "null";  // a scalar's JSON text
  // A vector of pairs, not a map, because the order of members and repeated keys are part of what
  // is sent: the mutations shuffle members and double keys.
  std::vector<std::pair<std::string, J>> kids;  // keys as JSON texts (Obj)
  // The text holds bytes that are not UTF-8 (the frame may be refused).
  bool rawBytes = false;
};

std::string Quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += static_cast<char>(c);
    else if (c < 0x20) {
      char b[8];
      // Six characters and the terminating null, which fit the eight bytes.
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else o += static_cast<char>(c);
  }
  return o + "\"";
}

J S(std::string_view s) { return J{J::Scalar, Quote(s), {}}; }
// Takes the text as it is, without quoting. That is how true and false get into the tree, and also
// string literals with escapes that S would spoil by doubling the backslash.
J N(std::string_view literal) { return J{J::Scalar, std::string(literal), {}}; }
// N(0) with a plain int lands here and not in the string_view overload, since an integral
// conversion ranks above a user-defined one.
J N(int64_t n) { return N(std::to_string(n)); }
J Null() { return N("null"); }
// Keys are stored already quoted. Code that looks for a member therefore compares with the quotes
// included, such as "\"p\"", or with Quote(k).
J O(std::initializer_list<std::pair<std::string_view, J>> kv) {
  J j{J::Obj, "", {}};
  for (auto& [k, v] : kv) j.kids.emplace_back(Quote(k), v);
  return j;
}
J A(std::initializer_list<J> v) {
  J j{J::Arr, "", {}};
  for (const J& x : v) j.kids.emplace_back("", x);
  return j;
}

// Nothing is checked or escaped here: scalars and keys go out byte for byte, so whatever a
// mutation stored is what the server receives.
void Write(const J& j, std::string& out) {
  if (j.kind == J::Scalar) {
    out += j.text;
    return;
  }
  out += j.kind == J::Obj ? '{' : '[';
  for (size_t i = 0; i < j.kids.size(); ++i) {
    if (i) out += ',';
    if (j.kind == J::Obj) out += j.kids[i].first, out += ':';
    Write(j.kids[i].second, out);
  }
  out += j.kind == J::Obj ? '}' : ']';
}
// Counts containers on the longest path: a scalar is 0, an empty array 1, {"p":{"x":1}} 2. The
// test uses it to decide whether a request is shallow enough to demand a reply.
int Depth(const J& j) {
  if (j.kind == J::Scalar) return 0;
  int d = 0;
  for (const auto& k : j.kids) d = std::max(d, Depth(k.second));
  return d + 1;
}
// Relies on the flag alone and does not look at the bytes, so code that puts text that is not
// UTF-8 into a scalar must set `rawBytes` itself. Keys have no such flag and must stay valid
// UTF-8.
bool RawBytes(const J& j) {
  if (j.rawBytes) return true;
  for (const auto& k : j.kids)
    if (RawBytes(k.second)) return true;
  return false;
}

// Every value of the tree (for a pick), parents before children.
void Nodes(J& j, std::vector<J*>& out) {
  // The pointers reach into the `kids` vectors. Adding or erasing a member, or replacing a node,
  // can leave others dangling, so a list serves for one change and is then thrown away.
  out.push_back(&j);
  for (auto& k : j.kids) Nodes(k.second, out);
}

// The commands that need a permission the reader lacks.
const std::set<std::string, std::less<>> kFlagged = {
    "addBase",        "addRow",         "addSchedule", "addSeries",      "addTask",      "addUser",
    "deleteRow",      "removeBase",     "removeSchedule", "removeSeries", "removeTask",   "removeUser",
    "repairBase",     "stateSchedule",  "stateTask",   "updateBase",     "updateProps",  "updateSchedule",
    "updateSeries",   "updateTask",     "updateUser"};

// The choices are drawn from the one engine in sequence, so an added or removed draw shifts all
// that follow and an old seed then means another run. Harvested identifiers feed back into the
// choices too, so a seed repeats a run exactly only while the server's replies, and the standard
// library's distributions, stay the same.
class Generator {
 public:
  Generator(uint64_t seed, std::string scratch) : rng_(seed), scratch_(std::move(scratch)) {}

  // Zero is answered without a draw, since n - 1 would wrap round to the largest size_t. The 0
  // returned is then no valid index, so callers that index must rule out an empty container first.
  size_t Below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // The vector must not be empty. The result refers into it: with a temporary vector it has to be
  // copied within the same expression, and a reference into `harvested_` holds only until the next
  // Harvest.
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Below(v.size())]; }

  // Identifiers the replies named (group and reference ids, points).
  void Harvest(const std::string& reply) {
    // Group 1 leaves out the surrounding quotes. The regex is static because building one is slow,
    // and because the iterators keep a pointer to it.
    static const std::regex id(R"re("((g|l)[0-9]{3,20}|[0-9a-f]{32})")re");
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), id); it != std::sregex_iterator(); ++it) {
      // At 65 entries a random one goes before the new one is added, so the pool stays at 65 at
      // most. Random eviction keeps a mix of old and fresh identifiers, where dropping the oldest
      // would soon leave only the latest replies.
      if (harvested_.size() > 64) harvested_.erase(harvested_.begin() + static_cast<long>(Below(harvested_.size())));
      harvested_.push_back((*it)[1]);
    }
  }

  // {"cmd":..., "id":..., "p":...} for a command of the table or another.
  J Template(const std::string& cmd, const std::string& id) {
    return O({{"cmd", S(cmd)}, {"id", S(id)}, {"p", Params(cmd)}});
  }

  std::string Command() {
    // Some of these are near misses of real names: "PING" differs in case and "ping " by a
    // trailing space, so a lookup that folds case or trims would be exercised here.
    if (Chance(0.04)) return Pick(std::vector<std::string>{"nosuch", "", "PING", "ping ", "getrange", std::string(300, 'c')});
    return Pick(commands_);
  }

  // Builds parameters in the command's usual shape; Mutate spoils them afterwards. Series "10" and
  // "11" are the two FuzzBase creates, the first for numbers and the second for texts. The series
  // is drawn before the command is looked at, whether or not the command uses it.
  J Params(const std::string& c) {
    const J base = S("fuzz"), ser = S(Chance(0.7) ? "10" : "11");
    const J t0 = N(1700000000000), t1 = N(1700000100000);
    if (c == "cancel") return O({{"id", S("f1")}});
    if (c == "sendEvent") return O({{"type", N(2001)}, {"event", O({{"x", N(1)}})}});
    if (c == "updateProps")
      return O({{"PropsInst", Chance(0.5) ? O({{"read_cache_size", N(0)}})
                                          : O({{"looping", O({{"type", N(0)}, {"lt", S("")}})}})}});
    if (c == "getBase" || c == "getBaseStat" || c == "connectBase" || c == "disconnectBase" ||
        c == "getSeriesList" || c == "getTagGroups" || c == "getGroup")
      return O({{"baseName", base}});
    // Commands that create, change, repair or remove a base work on "fz2", so that unmutated
    // requests leave "fuzz" in place for the row and series commands.
    if (c == "addBase")
      return O({{"baseName", S("fz2")}, {"fs_type", S("mem_fs")}, {"db_size", S("16MB")}, {"comment", S("c")},
                {"looping", O({{"type", N(1)}, {"lt", S("")}})}});
    if (c == "updateBase") return O({{"baseName", S("fz2")}, {"BaseInst", O({{"comment", S("d")}})}});
    if (c == "removeBase" || c == "repairBase") return O({{"baseName", S("fz2")}});
    if (c == "baseGetTransitValue" || c == "baseRemoveTransitValue") return O({{"baseName", base}, {"key", S("k")}});
    if (c == "baseSetTransitValue") return O({{"baseName", base}, {"key", S("k")}, {"val", S("v")}});
    if (c == "getSeries") return O({{"baseName", base}, {"seriesName", S("s10")}});
    // removeSeries aims at "20", the series addSeries makes, and not at "10" or "11"; otherwise
    // most later reads of rows would find no series.
    if (c == "getSeriesById" || c == "removeSeries" || c == "seriesGetTransitValues" ||
        c == "seriesRemoveTransitValues" || c == "getLastValue" || c == "getBoundary")
      return O({{"baseName", base}, {"seriesId", c == "removeSeries" ? S("20") : ser}});
    if (c == "addSeries")
      return O({{"baseName", base}, {"SeriesInst", O({{"id", S("20")}, {"name", S("s20")}, {"type", N(10)}})}});
    if (c == "updateSeries")
      return O({{"baseName", base}, {"seriesId", S("20")}, {"SeriesInst", O({{"comment", S("c")}})}});
    if (c == "seriesGetTransitValue" || c == "seriesRemoveTransitValue")
      return O({{"baseName", base}, {"seriesId", ser}, {"key", S("k")}});
    if (c == "seriesSetTransitValue") return O({{"baseName", base}, {"seriesId", ser}, {"key", S("k")}, {"val", S("v")}});
    if (c == "seriesSetTransitValues") return O({{"baseName", base}, {"seriesId", ser}, {"vals", O({{"k", S("v")}})}});
    // The value follows the series type: text for "11", 2.5 for "10". Times run from 1700000000000
    // to 1700000199999, twice the span t0 to t1 that the range reads ask for, so rows fall both
    // inside and outside their window.
    if (c == "addRow")
      return O({{"baseName", base}, {"seriesId", ser}, {"time", N(1700000000000 + static_cast<int64_t>(Below(200000)))},
                {"nsOfTime", N(0)}, {"value", ser.text == "\"11\"" ? S("text") : N("2.5")}, {"q", N(192)}});
    // The end lies at most 999 past t0, out of the 200000 over which addRow spreads its rows, so
    // an unmutated deletion takes few of them.
    if (c == "deleteRow")
      return O({{"baseName", base}, {"seriesId", ser}, {"timeStart", t0}, {"nsOfTimeStart", N(0)},
                {"timeEnd", N(1700000000000 + static_cast<int64_t>(Below(1000)))}, {"nsOfTimeEnd", N(0)}});
    if (c == "getValue") return O({{"baseName", base}, {"seriesId", ser}, {"time", t1}});
    if (c == "getRange" || c == "getRangeMulti")
      return O({{"baseName", base}, {"seriesId", ser}, {"timeMin", t0}, {"timeMax", t1}, {"dpi", N(0)},
                {"outerRange", N("true")}});
    if (c == "getCP") return O({{"baseName", base}, {"seriesId", ser}, {"time", t0}, {"nsOfTime", N(0)}});
    // The point is one an earlier reply named, if Point finds one, so that reads can continue from
    // a place the server itself gave out.
    if (c == "getFromCP")
      return O({{"baseName", base}, {"seriesId", ser}, {"cp", S(Point())}, {"direct", N(1)}, {"limit", N(10)}});
    if (c == "getRangeFromCP")
      return O({{"baseName", base}, {"seriesId", ser}, {"cp", S(Point())}, {"timeMin", t0}, {"timeMax", t1},
                {"direct", N(1)}, {"limit", N(10)}, {"dpi", N(0)}});
    if (c == "getMath")
      return O({{"baseName", base}, {"seriesId", ser}, {"timeMin", t0}, {"timeMax", t1}, {"algorithm", N(31)}});
    if (c == "findItems") return O({{"findString", S("s1")}});
    if (c == "getTask" || c == "removeTask" || c == "getSchedule" || c == "removeSchedule") return O({{"id", N(0)}});
    if (c == "stateTask" || c == "stateSchedule") return O({{"id", N(0)}, {"state", N(Chance(0.5) ? 1 : 0)}});
    // The backup path lies in the scratch folder, in the "bk" directory that Prepare makes, so an
    // unmutated task writes nowhere else.
    if (c == "addTask")
      return O({{"taskName", S("t")}, {"typ", N(Chance(0.8) ? 0 : 1)}, {"comment", S("")},
                {"parameters", O({{"baseName", base}, {"backupName", S("b%base.bak")}, {"backupPath", S(scratch_ + "bk/")},
                                  {"series", S("*")}, {"rangeType", N(0)}})}});
    if (c == "updateTask") return O({{"id", N(0)}, {"TaskInst", O({{"comment", S("c")}})}});
    // Added switched off and with a start time beyond the times of the rows; stateSchedule is the
    // request that may switch it on.
    if (c == "addSchedule")
      return O({{"name", S("s")}, {"enabled", N("false")}, {"jobType", N(1)}, {"taskId", N(0)},
                {"startTime", N(1800000000000)}, {"interval", S("24h")}});
    if (c == "updateSchedule") return O({{"id", N(0)}, {"ScheduleInst", O({{"enabled", N("false")}})}});
    if (c == "addTagGroup") return O({{"baseName", base}, {"GroupInst", O({{"name", S("g")}, {"comment", S("")}})}});
    if (c == "updateTagGroup")
      return O({{"baseName", base}, {"groupId", S(Group())}, {"GroupInst", O({{"name", S("h")}})}});
    if (c == "removeTagGroup" || c == "removeGroup" || c == "getTagRefs")
      return O({{"baseName", base}, {"groupId", S(Group())}});
    if (c == "addTagRefs")
      return O({{"baseName", base}, {"groupId", S(Group())}, {"refInst", A({O({{"baseName", base}, {"seriesId", ser}})})}});
    // Group ids and reference ids share one harvested pool, so the id sent here may be of either
    // kind.
    if (c == "removeTagRefs") return O({{"baseName", base}, {"groupId", S(Group())}, {"refInst", A({O({{"id", S(Group())}})})}});
    if (c == "getUser" || c == "removeUser") return O({{"login", S("fz")}});
    if (c == "addUser")
      return O({{"login", S("fz")}, {"password", S("pw")}, {"name", S("n")}, {"permission", O({{"create_series", N("true")}})}});
    if (c == "updateUser") return O({{"login", S("fz")}, {"UserInst", O({{"name", S("m")}})}});
    return Null();  // ping, the lists, getServerInfo, getPropsList, unknown names
  }

  // A value of any kind; containers of at most `depth` levels.
  J Any(int depth = 2) {
    // At depth 0 the draw stops at 5, which leaves out both container cases; this is what ends the
    // recursion. Numbers and texts own two cases each and come up twice as often as null or a
    // boolean. With the default depth of 2, an array may hold arrays of scalars but nothing
    // deeper.
    switch (Below(depth > 0 ? 8 : 6)) {
      case 0: return Null();
      case 1: return N(Chance(0.5) ? "true" : "false");
      case 2: case 3: return Number();
      case 4: case 5: return Text();
      case 6: {
        J a{J::Arr, "", {}};
        // The count, 0 to 3, is drawn once in the initialiser; only the members are drawn inside
        // the loop.
        for (size_t i = Below(4); i-- > 0;) a.kids.emplace_back("", Any(depth - 1));
        return a;
      }
      default: {
        J o{J::Obj, "", {}};
        for (size_t i = Below(4); i-- > 0;) o.kids.emplace_back(Key(), Any(depth - 1));
        return o;
      }
    }
  }

  J Number() {
    // Literals on both sides of the 32-bit and 64-bit limits, and some no double can hold, such as
    // 1e400. They are texts so that they reach the server unrounded. 9223372036854 and
    // 9223372036855 straddle a conversion from milliseconds to nanoseconds: times 1000000 the
    // first still fits a signed 64-bit integer and the second does not.
    static const std::vector<std::string> extremes = {
        "0", "-0", "1", "-1", "1.5", "-1.5", "0.5", "1e308", "-1e308", "1e-308", "5e-324", "1.7976931348623157e308",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "4294967295", "4294967296", "2147483648", "-2147483649",
        "1e19", "-1e19", "1e400", "-1e400", "123456789012345678901234567890", "1700000000000", "-1700000000000",
        "9223372036854", "9223372036855", "-9223372036855", "1700000000000.5", "10000", "10001", "100000000",
        "65535", "65536", "255", "256", "-255", "31", "2", "3", "12", "19", "27", "28", "29", "2000", "0.0000001"};
    // One number in five is 64 random bits read as signed, so it is usually huge and negative half
    // the time.
    if (Chance(0.2)) return N(static_cast<int64_t>(rng_()));
    return N(Pick(extremes));
  }

  J Text() {
    // "guard" must stay out of this list: a mutation could otherwise aim a write at the base whose
    // rows the test compares. The texts with velmar-fuzz-probe are paths looked for on disk at the
    // end; one that leads to a new place needs an entry in `probes` as well.
    static const std::vector<std::string> texts = {
        "", "x", "fuzz", "fz", "fz2", "10", "11", "20", "0", "-1", "1", "9", "9223372036854775808", " 1", "1 ",
        "+1", "0x10", "1e3", "s10", "k", "*", "1-99999999999", "-", ",", "1-", "%base%y%m%d%t", "%", "%%", "..",
        "../../velmar-fuzz-probe", "/etc/velmar-fuzz-probe", "/usr/velmar-fuzz-probe", "/proc/self/mem",
        "./", ".\\x", "velmar-fuzz-probe", "1ns", "-1s", "99999999999h", "1m", "24h", "abc", "10mb", "0mb",
        "1000000TB", "-5MB", "18446744073709551616b", "mem_fs", "fs", "fs_mp", "nope", "Ω", "сервер", "①",
        "a/b", "a\\b", "a\nb", "\t", "NaN", "Infinity", "null", "true", "c034017042f761017979cfe362a00000",
        "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000", "g1", "l1", "fz\x7f"};
    switch (Below(12)) {
      // Nine times in ten the length is divided by 16, giving 16, 256, 4096 or 65536. A text of a
      // full mebibyte is thus about one in forty of this case, which keeps the run quick.
      case 0: return S(std::string(Pick(std::vector<size_t>{256, 4096, 65536, 1 << 20}) / (Chance(0.9) ? 16 : 1), 'a'));
      // Surrogate escapes, alone or in pairs, a null and a plain accented letter. The escapes are
      // pure ASCII, so the frame is valid UTF-8 even where the string has no valid decoding. They
      // go through N because S would turn the backslash into text.
      case 1: return N(Pick(std::vector<std::string>{R"("x\ud83d")", R"("\udc00y")", R"("\ud800\ud800")", R"("\u0000")",
                                                      R"("\ud83d\ude00")", R"("\uDFFF")", R"("\u00e9")"}));
      case 2: {
        // Bytes that are not UTF-8: 0xff 0xfe, an overlong slash, an encoded surrogate, a sequence
        // cut short and a code point above U+10FFFF. The flag set below tells the test not to
        // demand a reply, as the server may end the session over such a text frame.
        J j = N(Pick(std::vector<std::string>{"\"\xff\xfe\"", "\"a\xc0\xafz\"", "\"\xed\xa0\x80\"", "\"\xe2\x82\"",
                                              "\"\xf4\x90\x80\x80\""}));
        j.rawBytes = true;
        return j;
      }
      case 3:
        // Until a reply has named an identifier the pool is empty, and the case falls through to
        // the fixed texts.
        if (!harvested_.empty()) return S(Pick(harvested_));
        [[fallthrough]];
      default: return S(Pick(texts));
    }
  }

  std::string Key() {
    static const std::vector<std::string> keys = {
        "baseName", "seriesId", "seriesName", "time", "nsOfTime", "value", "q", "timeMin", "timeMax", "dpi",
        "outerRange", "cp", "direct", "limit", "algorithm", "timeStart", "timeEnd", "nsOfTimeStart", "nsOfTimeEnd",
        "findString", "id", "state", "type", "event", "key", "val", "vals", "login", "password", "token", "name",
        "comment", "path", "fs_type", "db_size", "auto_save", "auto_save_duration", "auto_save_interval",
        "use_index_cache", "index_cache_size", "looping", "lt", "BaseInst", "SeriesInst", "TaskInst",
        "ScheduleInst", "GroupInst", "UserInst", "PropsInst", "refInst", "groupId", "parameters", "taskName", "typ",
        "backupName", "backupPath", "series", "rangeType", "startTime", "endTime", "duration", "enabled",
        "jobType", "taskId", "interval", "retryCount", "permission", "disabled", "ip", "view_time_mod", "class",
        "read_cache_size", "base_auto_repair", "looping", "cmd", "p", "", "\u00e9"};
    // Returned as raw JSON text, since Quote would escape the backslash and lose the lone
    // surrogate.
    if (Chance(0.03)) return R"("k\ud83d")";
    return Quote(Pick(keys));
  }

  // One mutation somewhere in the request.
  void Mutate(J& req) {
    // The node list is made anew for each mutation and one change is made per call, so no pointer
    // is used after the tree has moved under it.
    std::vector<J*> nodes;
    Nodes(req, nodes);
    std::vector<J*> objs;
    for (J* n : nodes)
      if (n->kind != J::Scalar) objs.push_back(n);
    // `nodes` holds at least the request itself, so this pick is valid. The request can be what is
    // picked, and may become a scalar; `objs` is then empty for the next mutation, hence the null
    // checks below.
    J& at = *Pick(nodes);
    switch (Below(9)) {
      case 0:  // drop a member
        if (J* c = objs.empty() ? nullptr : Pick(objs); c && !c->kids.empty()) c->kids.erase(c->kids.begin() + static_cast<long>(Below(c->kids.size())));
        break;
      case 1:  // add a member
        if (!objs.empty()) {
          J* c = Pick(objs);
          c->kids.emplace_back(c->kind == J::Obj ? Key() : "", Any());
        }
        break;
      case 2:  // double a key with another value
        // The double is appended after the original. Member takes the last of a name, so a doubled
        // "id" changes the id the test sees, and it then stops demanding a reply to this request.
        if (J* c = objs.empty() ? nullptr : Pick(objs); c && c->kind == J::Obj && !c->kids.empty())
          c->kids.emplace_back(c->kids[Below(c->kids.size())].first, Any(1));
        break;
      case 3: at = Any(); break;
      case 4: at = Number(); break;
      case 5: at = Text(); break;
      case 6: {  // deep nesting, below or well past the protocol's bound
        // Gives 1 to 40 levels or 70 to 129, leaving a gap around the depth of 60 up to which the
        // test demands a reply. A value inside "p" replaced by 40 levels makes a request of depth
        // 42, with the envelope and "p" counted. Several mutations may still add up to a depth in
        // the gap.
        const int d = static_cast<int>(Chance(0.7) ? 1 + Below(40) : 70 + Below(60));
        J v = Any(0);
        for (int i = 0; i < d; ++i) {
          J w{Chance(0.5) ? J::Arr : J::Obj, "", {}};
          w.kids.emplace_back(w.kind == J::Obj ? Quote("n") : "", std::move(v));
          v = std::move(w);
        }
        // The nest was built from the inside out in a separate value, so the old node stays whole
        // until this single move replaces it.
        at = std::move(v);
        break;
      }
      case 7:  // the envelope
        Envelope(req);
        break;
      default: {  // a member of "p" of another kind
        J* p = nullptr;
        for (auto& k : req.kids)
          if (k.first == "\"p\"") p = &k.second;
        // "p" may have been dropped, emptied or turned into a scalar by an earlier mutation, and
        // the call then changes nothing.
        if (p && p->kind == J::Obj && !p->kids.empty()) p->kids[Below(p->kids.size())].second = Any(1);
        break;
      }
    }
  }

  // An earlier mutation may have replaced the whole request by a scalar or an array, which has no
  // envelope to change.
  void Envelope(J& req) {
    if (req.kind != J::Obj) return;
    auto& kids = req.kids;
    switch (Below(6)) {
      case 0: if (!kids.empty()) kids.erase(kids.begin() + static_cast<long>(Below(kids.size()))); break;
      case 1: kids.emplace_back(Quote(Pick(std::vector<std::string>{"cmd", "id", "p"})), Any(1)); break;
      // An empty id or one of 1000 characters. Neither is the id the test gave the request, so the
      // reply is allowed but not demanded.
      case 2: for (auto& k : kids) if (k.first == "\"id\"") k.second = S(Chance(0.5) ? "" : std::string(1000, 'i')); break;
      case 3: for (auto& k : kids) if (k.first == "\"p\"") k.second = Any(1); break;
      // A different command with the parameters of the first, so commands meet members meant for
      // others.
      case 4: for (auto& k : kids) if (k.first == "\"cmd\"") k.second = S(Command()); break;
      // Only the order changes; the request means the same and its reply is still demanded.
      default: std::shuffle(kids.begin(), kids.end(), rng_); break;
    }
  }

  // The text broken: cut, a byte changed or put in, garbage after it.
  void Break(std::string& t) {
    // The result may still be good JSON, for instance when the changed byte lies inside a string,
    // so the caller can demand neither a reply nor silence after this.
    switch (Below(5)) {
      // The new length is below the old one, so a text that is not empty loses at least one byte;
      // an empty one stays empty.
      case 0: t.resize(Below(t.size())); break;
      case 1: if (!t.empty()) t[Below(t.size())] = static_cast<char>(rng_()); break;
      case 2: t.insert(Below(t.size() + 1), 1, static_cast<char>(rng_())); break;
      // The null byte needs the count constructor, because the literal "\0" alone would give an
      // empty string.
      case 3: t += Pick(std::vector<std::string>{"}", "]", ",", "x", " {}", std::string(1, '\0')}); break;
      default: t = Pick(std::vector<std::string>{"", "null", "[]", "[{}]", "1", "\"cmd\"", "{", "{}", "{\"cmd\":\"ping\"",
                                                 "\xef\xbb\xbf{\"cmd\":\"ping\",\"id\":\"bom\"}", "{\"cmd\":\"ping\",}"});
    }
  }

  // Public because HttpRequest takes raw random bytes straight from the engine.
  std::mt19937_64 rng_;

 private:
  // The pool mixes two kinds told apart by length: points have 32 characters, group and reference
  // ids 4 to 21. Four tries keep the search short when one kind is rare, and the constant keeps
  // the request well formed when none is found.
  std::string Point() {
    for (int i = 0; i < 4 && !harvested_.empty(); ++i)
      if (const std::string& h = Pick(harvested_); h.size() == 32) return h;
    return "c034017042f761017979cfe362a00000";
  }
  std::string Group() {
    for (int i = 0; i < 4 && !harvested_.empty(); ++i)
      if (const std::string& h = Pick(harvested_); h.size() < 32) return h;
    return "g1";
  }

  // Used as a bare prefix, as in scratch_ + "bk/", so it must end with a slash.
  std::string scratch_;
  std::vector<std::string> harvested_;
  // A command added here also needs its case in Params, or it goes out with a null "p". One the
  // reader may not use belongs in `kFlagged` too. Any change of the list alters what a given seed
  // produces.
  const std::vector<std::string> commands_ = {
      "addBase", "addRow", "addSchedule", "addSeries", "addTagGroup", "addTagRefs", "addTask", "addUser",
      "baseGetTransitValue", "baseRemoveTransitValue", "baseSetTransitValue", "cancel", "connectBase",
      "deleteRow", "disconnectBase", "findItems", "getBase", "getBaseList", "getBaseStat", "getBoundary", "getCP",
      "getFromCP", "getGroup", "getLastValue", "getMath", "getPropsList", "getRange", "getRangeFromCP",
      "getRangeMulti", "getSchedule", "getScheduleList", "getSeries", "getSeriesById", "getSeriesList",
      "getServerInfo", "getTagGroups", "getTagRefs", "getTask", "getTaskList", "getUser", "getUserList",
      "getValue", "ping", "removeBase", "removeGroup", "removeSchedule", "removeSeries", "removeTagGroup",
      "removeTagRefs", "removeTask", "removeUser", "repairBase", "sendEvent", "seriesGetTransitValue",
      "seriesGetTransitValues", "seriesRemoveTransitValue", "seriesRemoveTransitValues", "seriesSetTransitValue",
      "seriesSetTransitValues", "stateSchedule", "stateTask", "updateBase", "updateProps", "updateSchedule",
      "updateSeries", "updateTagGroup", "updateTask", "updateUser"};
};

// What is known of the reply a frame must get.
struct Expect {
  bool reply = false;       // exactly one reply must come
  std::string cmd, id;      // its "cmd" and "id" (plain texts only)
  // When false, the server may write the texts back in another spelling than was sent, so `cmd`
  // and `id` are left unset.
  bool plain = false;       // cmd and id compare as sent
  bool binary = false;
};

// Reads the value of key `k` of the top-level object of a frame as sent
// (the last member of that name).
const J* Member(const J& obj, std::string_view k) {
  // Compares with the key in the spelling Quote gives it, so a key spelled with other escapes
  // would not be found. The pointer refers into `obj` and holds while that is unchanged.
  const J* found = nullptr;
  if (obj.kind == J::Obj)
    for (const auto& m : obj.kids)
      if (m.first == Quote(k)) found = &m.second;
  return found;
}
// A plain text's value: ASCII without escapes.
std::optional<std::string> PlainText(const J& v) {
  if (v.kind == J::Scalar && v.text == "null") return "";  // read as absent
  // The minimum of two characters leaves out a lone quote, for which the substr below would have
  // no closing quote to drop. Numbers, arrays and objects end here with no value.
  if (v.kind != J::Scalar || v.text.size() < 2 || v.text.front() != '"' || v.rawBytes) return std::nullopt;
  const std::string in = v.text.substr(1, v.text.size() - 2);
  // "f12" passes, while "Ω" or a text with an escape or a DEL byte does not, since the reply could
  // spell it differently and a comparison of bytes would then fail for no reason.
  for (unsigned char c : in)
    if (c == '\\' || c == '"' || c < 0x20 || c >= 0x7f) return std::nullopt;
  return in;
}

std::string Tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

class WebFuzz : public testing::WebProcessTest {
 protected:
  testing::Env Environment() const override {
    testing::Env env = inst.Environment();
    // The fuzz reads an idle session's events only when it next uses it.
    env["VELMAR_WEB_WRITE_TIMEOUT_MS"] = "3600000";
    // A small quarantine, so that the resident size shows what the server
    // keeps, not what the sanitizer does.
    env["ASAN_OPTIONS"] = testing::SmallQuarantine();
    return env;
  }
  // The web time-out ends every read well within the client's patience: a
  // read the fuzz makes long (a thinning finer than the rows) must end in
  // time, not at once.
  void SetUp() override {
    // The users, the client folder and the configuration are written before the process starts,
    // and no test body runs until the listeners are up.
    testing::WriteTestUsers(inst);
    Prepare();
    inst.Config("{" + inst.PortField() + R"(, "db_path": ")" + inst.dir.path() +
                R"(bases", "web_client_api": {"enable": true, "timeout": "3s", "port": )" + std::to_string(web) + "}}");
    server = inst.Start({}, Environment());
    WaitForListeners();
  }
  void Prepare() override {
    std::filesystem::create_directories(inst.main + "client/sub");
    std::ofstream(inst.main + "client/index.html") << "<html>index</html>";
    std::ofstream(inst.main + "client/sub/a.txt") << "a";
    // The marker lies one level above the client folder and again in the scratch folder. A path
    // that climbs out by either distance would bring its text into a reply, where the test
    // searches for it.
    for (const std::string& p : {inst.main + "outside.txt", inst.dir.path() + "outside.txt"})
      std::ofstream(p) << kMarker;
    std::filesystem::create_directories(inst.dir.path() + "bk");
  }

  static constexpr std::string_view kMarker = "OUTSIDE-THE-CLIENT-FOLDER-7f3a";

  size_t Rss() { return static_cast<size_t>(testing::ProcStatusBytes(server->pid(), "VmRSS")); }

  std::string Call(WsClient& c, std::string_view cmd, std::string_view p) {
    // The id is the same on each call, so two replies to the same read can be compared byte for
    // byte. A failure becomes a text starting with "error: ", which fails those comparisons with
    // its reason shown.
    Result<std::string> r = c.Call(cmd, "setup", p);
    return r ? *r : "error: " + r.error().Text();
  }

  // The base the fuzz works on, with its series and rows, made again when
  // a fuzzed removal or rename took it.
  void FuzzBase(WsClient& c) {
    // The replies are ignored on purpose: most of the time these things exist and adding them
    // again is expected to be refused. The order matters, as a series needs its base and a row its
    // series.
    Call(c, "addBase", R"({"baseName":"fuzz","fs_type":"mem_fs","db_size":"64MB"})");
    Call(c, "addSeries", R"({"baseName":"fuzz","SeriesInst":{"id":"10","name":"s10","type":10}})");
    Call(c, "addSeries", R"({"baseName":"fuzz","SeriesInst":{"id":"11","name":"s11","type":19}})");
    Call(c, "addRow", R"({"baseName":"fuzz","seriesId":"10","time":1700000000000,"value":1.5,"q":192})");
    Call(c, "addRow", R"({"baseName":"fuzz","seriesId":"11","time":1700000000000,"value":"x","q":192})");
  }

  // The guard's rows, which no fuzzed request names, read both ways.
  std::string GuardRead(WsClient& c) {
    return Call(c, "getRange", R"({"baseName":"guard","seriesId":"1","timeMin":0,"timeMax":1800000000000,"dpi":0})");
  }
  std::string GuardHttp() {
    // This interface takes times in nanoseconds where the WebSocket one takes milliseconds, so the
    // upper bound is the one in GuardRead times 1000000.
    Result<testing::HttpReply> r =
        testing::HttpGet(web, "/api/getrange?baseName=guard&serId=1&timeMin=0&timeMax=1800000000000000000&dpi=0");
    return r ? r->body : "error: " + r.error().Text();
  }

  // One request on a connection of its own, the write side shut after it:
  // what the server wrote until it closed; an error when it never closed.
  Result<std::string> HttpRaw(const std::string& bytes);
  std::string HttpRequest(Generator& g);
};

Result<std::string> WebFuzz::HttpRaw(const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(web);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return Error::Text("connect: " + std::string(std::strerror(errno)));
  }
  // The server may close before it has read everything: that is an answer.
  for (size_t at = 0; at < bytes.size();) {
    // Without MSG_NOSIGNAL, a server that closes early would kill the test with SIGPIPE. A short
    // send is continued from `at`.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  // One deadline for the whole exchange, not one per read, so a server that trickles bytes for
  // ever cannot hold the test.
  const auto until = Clock::now() + testing::kProcessPatience;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > until) {
      ::close(fd);
      return Error::Text("the server neither answered nor closed");
    }
    // Waits at most 100 ms at a time, so the deadline is looked at again even when nothing
    // arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Bytes received before a reset still count and are returned; an empty result means the server
    // closed without a word, which the test accepts.
    if (n <= 0) break;  // closed or reset
    got.append(buf, static_cast<size_t>(n));
    // Bounds the test's own memory if a reply does not end; what was read so far is returned as
    // the answer.
    if (got.size() > (size_t{64} << 20)) break;
  }
  ::close(fd);
  return got;
}

std::string WebFuzz::HttpRequest(Generator& g) {
  // One request in twenty is up to 2047 random bytes with no HTTP structure at all.
  if (g.Chance(0.05)) {
    std::string junk(g.Below(2048), '\0');
    for (char& c : junk) c = static_cast<char>(g.rng_());
    return junk;
  }
  static const std::vector<std::string> methods = {"POST", "PUT", "DELETE", "OPTIONS", "HEAD", "PATCH", "FOO",
                                                   "G\x01T", "", "get", "CONNECT", "TRACE"};
  std::string method = g.Chance(0.7) ? "GET" : g.Pick(methods);
  const std::string num = g.Number().text;
  // Built anew on each call, since the entries contain freshly drawn numbers and lengths; these
  // are drawn whichever path is picked. The paths to outside.txt climb out in several spellings:
  // plain dots, percent-encoded dots and slashes, backslashes and overlong UTF-8 dots. "guard"
  // appears here in reads alone, so its rows stay as they were.
  const std::vector<std::string> paths = {
      "/info", "/getConnects", "/login?login=admin", "/login?login=fz&pass=0123456789abcdef0123456789abcdef",
      "/login?token=" + g.Text().text, "/login?login=&pass=&token=", "/login",
      "/api/getrange?baseName=guard&serId=1&timeMin=0&timeMax=" + num + "&dpi=0",
      "/api/getrange?baseName=fuzz&serId=" + num + "&timeMin=" + g.Number().text + "&timeMax=" + num + "&dpi=" + num,
      "/api/getrange?baseName=../guard&serId=1&timeMin=0&timeMax=1&dpi=0",
      "/api/getrange?baseName=%2e%2e%2fetc&serId=1&timeMin=0&timeMax=1&dpi=0",
      "/api/getrange?serId=1&serId=2&timeMin=0&timeMin=x&timeMax=1&dpi=0",
      "/api/getboundary?baseName=guard&serId=" + num, "/api/getboundary?baseName=fuzz&serId=%00",
      "/api/", "/api/nosuch?x=1", "/api/getrange?" + std::string(g.Below(20000), '&'), "/ws", "/ws?x=1",
      "/", "/index.html", "/sub/a.txt", "/sub/", "/analytic/", "/analytic/../outside.txt", "/../outside.txt",
      "/%2e%2e/outside.txt", "/..%2foutside.txt", "/sub/..%2f..%2foutside.txt", "/sub/../../outside.txt",
      "//outside.txt", "/.%2e/outside.txt", "/%2e%2e%2f%2e%2e%2foutside.txt", "/..\\outside.txt",
      "/%5c..%5coutside.txt", "/%c0%ae%c0%ae/outside.txt", "/a%00b", "/%00", "/%", "/%zz", "/%2", "/sub/a.txt%00.html",
      "/" + std::string(g.Below(100000), 'a'), "/" + std::string(g.Below(3000), '/'), "*", "", "http://x/info",
      "/info?" + std::string(g.Below(10000), 'q'), "/ин", "/\xff\xfe", "/ws/../info"};
  std::string path = g.Pick(paths);
  if (g.Chance(0.1) && !path.empty()) path[g.Below(path.size())] = static_cast<char>(g.rng_());
  const std::string version = g.Chance(0.9) ? "HTTP/1.1" : g.Pick(std::vector<std::string>{"HTTP/1.0", "HTTP/2.0", "HTTP/9.9", "HTTP/1.", "", "http/1.1", "HTTP/1.1 x"});
  std::string req = method + " " + path + " " + version + "\r\n";
  if (g.Chance(0.9)) req += "Host: x\r\n";
  // The header with a null byte gives its length, 10, because the literal would otherwise end at
  // the null. Entries are picked independently, so contradictory or repeated headers can meet in
  // one request.
  const std::vector<std::string> headers = {
      "Connection: close", "Connection: keep-alive", "Connection: Upgrade", "Upgrade: websocket",
      "Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 99999999999999999999",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol: " + std::string(g.Below(5000), '1'),
      "Content-Length: 5", "Content-Length: -1", "Content-Length: abc", "Content-Length: 99999999999999999999",
      "Content-Length: 18446744073709551615", "Content-Length: 0\r\nContent-Length: 7", "Transfer-Encoding: chunked",
      "Transfer-Encoding: gzip, chunked", "Transfer-Encoding: identity", "Range: bytes=0-0", "Range: bytes=-1",
      "Range: bytes=5-1", "Range: bytes=0-18446744073709551615", "Range: bytes=18446744073709551616-",
      "Range: bytes=0-1,2-3", "Range: lines=1-2", "Range: bytes=--1",
      "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "If-Modified-Since: garbage",
      "If-Modified-Since: Fri, 31 Dec 99999 23:59:59 GMT", "X-Big: " + std::string(g.Below(200000), 'h'),
      "Bad Header", ": empty", std::string("X-Nul: a\0b", 10), "Host: y", "Accept-Encoding: gzip", "Expect: 100-continue",
      " folded: x", "Cookie: " + std::string(g.Below(9000), 'c')};
  for (size_t i = g.Below(5); i-- > 0;) req += g.Pick(headers) + "\r\n";
  if (g.Chance(0.05))
    for (size_t i = g.Below(300); i-- > 0;) req += "X-Many-" + std::to_string(i) + ": v\r\n";
  req += "\r\n";
  // The body is chosen without regard to the headers, so a Content-Length or a chunked encoding
  // may promise more, less or something other than what follows.
  if (g.Chance(0.3)) {
    const std::vector<std::string> bodies = {"hello", "0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", "fffffffffffffffff\r\nx",
                                             "zz\r\n", "-1\r\n", std::string(g.Below(100000), 'b'),
                                             "1;" + std::string(g.Below(20000), 'e') + "\r\nx\r\n0\r\n\r\n"};
    req += g.Pick(bodies);
  }
  // Two answers may then come back on the connection; the test checks how the first begins and
  // searches all of the bytes for the marker.
  if (g.Chance(0.1)) req += "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";  // a second one pipelined
  return req;
}

// Takes a snapshot of the guard rows over both interfaces, then sends the messages one at a time,
// each either an HTTP request on its own connection or a WebSocket frame on a session that is
// kept. A ping behind each frame shows when the server has got past it. Sessions are replaced when
// a bad frame ends them, and the snapshot is compared at intervals and once more at the end.
TEST_F(WebFuzz, RandomRequestsNeverBringTheServerDownNorChangeWhatTheyCannotReach) {
  const uint64_t seed = EnvNumber("VELMAR_FUZZ_SEED", 0x5eedf00d);
  const uint64_t total = EnvNumber("VELMAR_FUZZ_MESSAGES", 2000);
  const bool verbose = EnvNumber("VELMAR_FUZZ_VERBOSE", 0) != 0;
  const std::string scratch = inst.dir.path();
  Generator g(seed, scratch);

  auto admin = Session();
  const std::string guardBase = Call(*admin, "addBase", R"({"baseName":"guard","db_size":"64MB","looping":{"type":1}})");
  ASSERT_NE(guardBase.find(R"("code":0,)"), std::string::npos) << guardBase;
  ASSERT_NE(Call(*admin, "addSeries", R"({"baseName":"guard","SeriesInst":{"id":"1","name":"kept","type":10,"looping":{"type":1}}})")
                .find(R"("code":0,)"),
            std::string::npos);
  // Fifty rows one second apart with the values 0.25 to 49.25. Finding 49.25 in both snapshots
  // below proves that the reads reach the last row.
  for (int i = 0; i < 50; ++i)
    ASSERT_NE(Call(*admin, "addRow", R"({"baseName":"guard","seriesId":"1","time":)" + std::to_string(1700000000000 + i * 1000) +
                                         R"(,"value":)" + std::to_string(i) + R"(.25,"q":192})")
                  .find(R"("code":0,)"),
              std::string::npos);
  FuzzBase(*admin);
  // Taken after the last guard row and before the first fuzzed message. Later reads must equal
  // these texts exactly, so nothing in between may touch the "guard" base.
  const std::string guardWs = GuardRead(*admin), guardHttp = GuardHttp();
  ASSERT_NE(guardWs.find(R"("code":0,)"), std::string::npos) << guardWs;
  ASSERT_NE(guardWs.find(R"("Value":49.25)"), std::string::npos) << guardWs;
  ASSERT_NE(guardHttp.find(R"("Value":49.25)"), std::string::npos) << guardHttp;
  auto reader = Session("reader");
  // Measured after the set-up, so the bases and sessions made above do not count as growth.
  const size_t rss0 = Rss();
  size_t rssMax = rss0;
  // The places the probe texts could lead to if a path were followed. The scratch path ends with a
  // slash, so the first parent_path only drops that slash and the second goes up a level.
  const std::vector<std::string> probes = {"/etc/velmar-fuzz-probe", "/usr/velmar-fuzz-probe", "/tmp/velmar-fuzz-probe",
                                           std::filesystem::path(scratch).parent_path().parent_path().string() +
                                               "/velmar-fuzz-probe"};

  std::string what;  // the message in hand, for a failure's report
  uint64_t index = 0;
  // The messages before the one in hand, which may have set the stage.
  std::deque<std::string> recent;
  // Captures by reference, so one lambda describes whatever message is in hand when it is called.
  // It has to be declared after `what`, `index` and `recent`.
  auto where = [&] {
    std::string before;
    for (const std::string& r : recent) before += "  " + r.substr(0, 400) + "\n";
    return "seed " + std::to_string(seed) + " (VELMAR_FUZZ_SEED), after\n" + before + "message " +
           std::to_string(index) + ": " + what.substr(0, 3000);
  };
  // Index 0 is the admin's session and 1 the reader's, as `asReader` converts. Replies come on the
  // connection that asked, so the ids are kept apart.
  std::set<std::string> lateIds[2];  // per session, ids whose reply may still come
  // Never reset: once such a request has gone out, a reply with an unknown id can no longer be
  // called wrong, and that one check is relaxed for the rest of the run.
  bool unplainSeen = false;     // a request whose id the fuzz cannot predict
  uint64_t sessionsEnded = 0, httpCount = 0, wsCount = 0;

  for (index = 0; index < total; ++index) {
    // Runs before the message with this index is sent, so a failure here was caused by an earlier
    // one; the checks after the loop cover the last message. The fresh session proves that logins
    // still work.
    if (index % 250 == 0 || index + 1 == total) {
      ASSERT_TRUE(server->Running()) << where() << "\n" << server->Err().substr(0, 20000);
      auto fresh = Session();
      ASSERT_EQ(GuardRead(*fresh), guardWs) << where();
      ASSERT_EQ(GuardHttp(), guardHttp) << where();
      FuzzBase(*fresh);
      // Memory is sampled at these points only, so a short peak between two of them goes unseen.
      rssMax = std::max(rssMax, Rss());
      if (verbose) std::printf("message %lu rss %zu MiB\n", static_cast<unsigned long>(index), Rss() >> 20);
    }
    // `what` still holds the previous message here, hence index - 1. This must come before either
    // branch below writes the new one.
    if (!what.empty()) recent.push_back(std::to_string(index - 1) + ": " + what);
    if (recent.size() > 12) recent.pop_front();
    if (g.Chance(0.15)) {
      ++httpCount;
      what = HttpRequest(g);
      Result<std::string> r = HttpRaw(what);
      ASSERT_TRUE(r.ok()) << where() << ": " << r.error().Text();
      // Closing without an answer is allowed for a malformed request; if there is an answer, it
      // must start as HTTP/1.x.
      if (!r->empty()) {
        EXPECT_TRUE(r->starts_with("HTTP/1.")) << where() << "\nreply: " << r->substr(0, 300);
      }
      ASSERT_EQ(r->find(kMarker), std::string::npos) << where() << "\nreply: " << r->substr(0, 1000);
      continue;
    }
    ++wsCount;
    const bool asReader = g.Chance(0.2);
    // A reference to the owning pointer, so that a session replaced below is the one later
    // messages use.
    std::unique_ptr<WsClient>& c = asReader ? reader : admin;
    std::set<std::string>& late = lateIds[asReader];
    const std::string cmd = g.Command(), id = "f" + std::to_string(index);
    J req = g.Template(cmd, id);
    // About 15 in 100 requests go out unmutated, which keeps valid work in the mix and feeds
    // Harvest; the others get one to three mutations.
    for (size_t m = g.Chance(0.15) ? 0 : 1 + g.Below(3); m-- > 0;) g.Mutate(req);
    what.clear();
    Write(req, what);
    Expect e;
    e.binary = g.Chance(0.05);
    // Read from the tree after the mutations, so the expectation follows what is sent and not the
    // template.
    const J* cj = Member(req, "cmd");
    const J* ij = Member(req, "id");
    auto textOrAbsent = [](const J* v) {
      return !v || v->text == "null" || (v->kind == J::Scalar && v->text.starts_with('"'));
    };
    // The conditions under which the server must answer. When one fails, a reply is no longer
    // demanded but is still allowed, because the id goes into `late` if it can be read.
    e.reply = req.kind == J::Obj && Depth(req) <= 60 && !RawBytes(req) && textOrAbsent(cj) && textOrAbsent(ij);
    // An absent "cmd" or "id" is expected back as an empty text, the same as a null one.
    const std::optional<std::string> pc = cj ? PlainText(*cj) : std::optional<std::string>(""),
                                     pi = ij ? PlainText(*ij) : std::optional<std::string>("");
    e.plain = pc && pi;
    if (e.plain) e.cmd = *pc, e.id = *pi;
    if (e.reply && !e.plain) e.reply = false;  // answered, but under a text we do not predict
    // Comes after the expectation is worked out, because the tree no longer describes the broken
    // text. The id read from it is still noted as late, as the server may manage to answer.
    if (g.Chance(0.08)) {
      g.Break(what);
      e.reply = false;
    }
    // Only a request's own id tells its reply from a late one of another.
    if (e.reply && (late.contains(e.id) || e.id != id)) e.reply = false;
    // The reply may come during this message or a later one on the same session; either way the
    // last check in the read loop accepts it.
    if (!e.reply && pi) late.insert(*pi);
    if (!pi) unplainSeen = true;

    // The prefix "s" keeps sentinel ids apart from the "f" ids of requests.
    const std::string sentinel = "s" + std::to_string(index);
    // An Error converts to true when there is one, so !sent means that the frame went out.
    Error sent = c->Send(what, e.binary);
    if (!sent) sent = c->Send(R"({"cmd":"ping","id":")" + sentinel + R"("})");
    bool gotSentinel = false, gotReply = false;
    std::string failure;
    // The sentinel alone is not enough to stop, since the ping may be answered before a slower
    // request. When no reply is demanded, the sentinel ends the wait.
    while (!sent && (!gotSentinel || (e.reply && !gotReply))) {
      bool binary = false;
      Result<std::string> m = c->Read(&binary);
      if (!m) {
        failure = m.error().Text();
        break;
      }
      // A frame that is an array is an event, not a reply; it can arrive at any moment and counts
      // for neither.
      if (!m->empty() && m->front() == '[') {
        EXPECT_TRUE(ParseJson(*m).ok()) << where() << "\nevent: " << m->substr(0, 300);
        continue;
      }
      g.Harvest(*m);
      Result<Value> v = ParseJson(*m);
      const ValueMap* r = v ? v->IfMap() : nullptr;
      ASSERT_TRUE(r && m->starts_with(R"({"cmd":)")) << where() << "\nreply: " << m->substr(0, 500);
      // Null both for a missing member and for one that is not a text, so the single assertion
      // below covers both.
      auto text = [&](std::string_view k) -> const std::string* {
        auto it = r->find(k);
        return it == r->end() ? nullptr : it->second.If<std::string>();
      };
      const std::string *rc = text("cmd"), *ri = text("id"), *desc = text("desc");
      auto codeIt = r->find("code");
      const double* code = codeIt == r->end() ? nullptr : codeIt->second.If<double>();
      ASSERT_TRUE(rc && ri && desc && code && r->contains("p")) << where() << "\nreply: " << m->substr(0, 500);
      // Code and description must agree: a description is empty exactly when the code is 0.
      EXPECT_EQ(*code == 0, desc->empty()) << where() << "\nreply: " << m->substr(0, 500);
      // A command's default code (-1, a group's) may carry any error's text.
      if (desc->starts_with('#') && *code > 0 && *code != 11000 && *code != 18000) {
        // A description such as "#13006 ..." must go with code 13006. The space after the number
        // is compared too, so that "#130061" would not pass.
        EXPECT_TRUE(desc->starts_with("#" + std::to_string(static_cast<int64_t>(*code)) + " "))
            << where() << "\nreply: " << m->substr(0, 500);
      }
      if (*ri == sentinel) {
        gotSentinel = true;
        continue;
      }
      // A second reply with the same id fails the !gotReply test and falls through to the last
      // check, where its id is not in `late`. That is how a request answered twice is caught,
      // unless `unplainSeen` has relaxed the check.
      if (e.reply && *ri == e.id && !gotReply) {
        gotReply = true;
        EXPECT_EQ(*rc, e.cmd) << where() << "\nreply: " << m->substr(0, 500);
        EXPECT_EQ(binary, e.binary) << where() << "\nreply: " << m->substr(0, 500);
        if (asReader && kFlagged.contains(e.cmd)) {
          // Refused for its permission, or as undecodable before that.
          EXPECT_TRUE(*code == 13006 || *code == 11001) << "the reader's flagged command: " << where() << "\nreply: " << m->substr(0, 500);
        }
        continue;
      }
      // A reply to an earlier frame whose id we could not tell apart.
      EXPECT_TRUE(late.contains(*ri) || unplainSeen) << where() << "\nreply: " << m->substr(0, 500);
    }
    if (sent || !failure.empty()) {
      // The session ended: only for a frame that was not UTF-8 text.
      ASSERT_TRUE(server->Running()) << where() << "\n" << server->Err().substr(0, 20000);
      // Judged by the bytes sent, not by the tree, because Break may have put in or cut a byte.
      // WebSocket requires UTF-8 of text frames only, so a binary frame is no excuse for ending
      // the session.
      const bool mayEnd = !e.binary && !IsValidUtf8(what);
      EXPECT_TRUE(mayEnd) << where() << "\nthe session ended: " << (sent ? sent.Text() : failure)
                          << " close code " << c->CloseCode() << "\nserver output, last lines:\n"
                          << Tail(server->Out() + inst.Logs());
      ++sessionsEnded;
      c = Session(asReader ? "reader" : "admin");
      // Replies still owed by the old connection cannot arrive on the new one.
      late.clear();
    }
    // The EXPECT checks do not stop the test, so this ends it after the first message that failed
    // one, before later failures bury the report.
    if (HasFailure()) return;
  }

  const size_t rss1 = Rss();
  if (verbose)
    std::printf("seed %lu: %lu WebSocket requests, %lu HTTP requests, %lu sessions ended, rss %zu -> %zu (max %zu) MiB\n",
                static_cast<unsigned long>(seed), static_cast<unsigned long>(wsCount),
                static_cast<unsigned long>(httpCount), static_cast<unsigned long>(sessionsEnded), rss0 >> 20,
                rss1 >> 20, rssMax >> 20);
  if (verbose) {
    // What the fuzz left behind, which the resident size carries.
    auto count = [](const std::string& text, std::string_view what) {
      // Counts a key that each listed item is taken to carry once, which gives the number of items
      // without parsing the reply.
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    auto fresh = Session();
    std::printf("bases %zu, users %zu, tasks %zu, schedules %zu, series of fuzz %zu\n",
                count(Call(*fresh, "getBaseList", "null"), R"("uid":)"), count(Call(*fresh, "getUserList", "null"), R"("login":)"),
                count(Call(*fresh, "getTaskList", "null"), R"("typ":)"), count(Call(*fresh, "getScheduleList", "null"), R"("taskId":)"),
                count(Call(*fresh, "getSeriesList", R"({"baseName":"fuzz"})"), R"("view_time_mod":)"));
  }
  // Generous: the fuzz holds no more than a few megabytes at once.
  EXPECT_LT(rssMax, rss0 + (size_t{384} << 20)) << "resident size grew from " << rss0 << " to " << rssMax;
  for (const std::string& p : probes) {
    // With an error code, a path that cannot be examined does not throw and so does not cut the
    // remaining checks short.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(p, ec)) << p << " was made by the server";
    // Cleared away even after a failure, so a probe left behind does not fail the next run.
    std::filesystem::remove_all(p, ec);
  }
  // A last login and both guard reads, covering the messages sent since the last check in the
  // loop.
  auto fresh = Session();
  EXPECT_EQ(GuardRead(*fresh), guardWs);
  EXPECT_EQ(GuardHttp(), guardHttp);
}

}  // namespace
}  // namespace vel
