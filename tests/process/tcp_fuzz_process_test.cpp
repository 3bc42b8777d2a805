// A structure-aware fuzzer of the command phase against the real server:
// each request starts from a valid payload of its code and is mutated
// (cut, padded, integers and texts replaced by extremes, fields swapped or
// dropped, bytes overwritten). Every request must get one well-formed reply
// of its code's kind, or none where the protocol sends none; the server must
// stay up and answering, its memory bounded, and the rows of a base the
// fuzz cannot name unchanged.
//
// VELMAR_FUZZ_SEED (decimal), VELMAR_FUZZ_REQUESTS (per client) and
// VELMAR_FUZZ_CLIENTS (fuzzing at once) size a run; a failure
// prints the seed, the request's index, its code and payload in hex, and the
// requests just before it.

#include <sys/types.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "process/tcp_process.h"

namespace vel {
namespace {

uint64_t EnvNumber(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

// The resident size of a process in KiB; 0 when it cannot be read.
int64_t RssKiB(pid_t pid) { return testing::ProcStatusBytes(pid, "VmRSS") / 1024; }

// One field of a request payload, kept apart so that a mutation can aim at
// a field of a given kind.
struct Field {
  enum class K { I64, I16, U8, Text, Raw } k;
  int64_t i = 0;
  Bytes b;
  bool fixed = false;  // left as it is by the mutations that replace a value
};
using Fields = std::vector<Field>;

Field I64(int64_t v) { return {Field::K::I64, v, {}}; }
Field I16(int16_t v) { return {Field::K::I16, v, {}}; }
Field U8(uint8_t v) { return {Field::K::U8, v, {}}; }
Field Txt(std::string_view s) { return {Field::K::Text, 0, Bytes(s.begin(), s.end())}; }
Field RawF(Bytes b) { return {Field::K::Raw, 0, std::move(b)}; }

Bytes Encode(const Fields& fs) {
  TcpFields out;
  for (const Field& f : fs) switch (f.k) {
      case Field::K::I64: out.Int(f.i); break;
      case Field::K::I16: out.Int16(static_cast<int16_t>(f.i)); break;
      case Field::K::U8: out.Byte(static_cast<uint8_t>(f.i)); break;
      case Field::K::Text: out.Blob(f.b); break;
      case Field::K::Raw: out.Raw(f.b); break;
    }
  return Bytes(out.bytes().begin(), out.bytes().end());
}

// What a code answers on success; the flagged ones need a permission.
enum class Reply { Ack, Data, None, End };
struct Code {
  uint8_t code;
  Reply reply;
  bool flagged;
  bool packet;
};
constexpr Code kCodes[] = {
    {1, Reply::Ack, true, true},    {2, Reply::Ack, false, true},   {3, Reply::Data, false, true},
    {4, Reply::Data, false, false}, {5, Reply::Ack, true, true},    {6, Reply::Ack, true, true},
    {7, Reply::Ack, false, true},   {8, Reply::Ack, true, true},    {9, Reply::Ack, true, true},
    {10, Reply::Ack, true, true},   {11, Reply::Data, false, true}, {12, Reply::Data, false, true},
    {13, Reply::Data, false, false}, {14, Reply::Data, false, true}, {15, Reply::Ack, true, true},
    {16, Reply::Ack, true, true},   {17, Reply::Ack, true, true},   {18, Reply::Data, false, false},
    {19, Reply::Data, false, true}, {20, Reply::Ack, true, true},   {21, Reply::Data, false, true},
    {22, Reply::Data, false, true}, {23, Reply::Data, false, true}, {24, Reply::Data, false, true},
    {25, Reply::Data, false, true}, {26, Reply::Ack, true, true},   {27, Reply::Ack, true, true},
    {28, Reply::Data, true, true},  {29, Reply::Data, true, true},  {30, Reply::Data, false, true},
    {31, Reply::Data, false, true}, {32, Reply::Ack, true, true},   {33, Reply::Data, false, true},
    {34, Reply::Data, false, true}, {35, Reply::Data, false, false}, {36, Reply::Ack, true, true},
    {37, Reply::Data, false, true}, {38, Reply::Ack, false, true},  {39, Reply::Ack, false, true},
    {40, Reply::Data, false, true}, {41, Reply::Ack, false, true},  {42, Reply::Ack, false, true},
    {43, Reply::Data, false, true}, {44, Reply::Data, false, true}, {45, Reply::Ack, false, true},
    {46, Reply::Ack, false, true},  {60, Reply::Data, false, true}, {50, Reply::None, false, false},
    {0, Reply::End, false, false},
};
constexpr uint8_t kUnknownCodes[] = {47, 48, 53, 59, 61, 99, 128, 201, 255};
// An unknown code: its reply ends every fuzzed request, so that a reply of
// the wrong kind or length shows as bytes before it.
constexpr uint8_t kSentinel = 200;

constexpr std::string_view kFuzzBase = "fz";  // the base the fuzz works on
constexpr std::string_view kKeptBase = "kp";  // rows no fuzzed request can reach
constexpr int64_t kKeptRows = 300;

class Fuzzer {
 public:
  Fuzzer(uint64_t seed, std::string cp, std::string group) : rnd_(seed), cp_(std::move(cp)), group_(std::move(group)) {}

  uint64_t Next() { return rnd_(); }
  size_t Pick(size_t n) { return static_cast<size_t>(rnd_() % n); }
  bool OneIn(size_t n) { return Pick(n) == 0; }

  int64_t SomeTime() {
    static constexpr int64_t kTimes[] = {0, 100, 1000, 5000, kTimeMin, kTimeMax, -1};
    return OneIn(3) ? kTimes[Pick(std::size(kTimes))] : static_cast<int64_t>(Pick(10000));
  }
  int64_t SomeSeries() { return OneIn(6) ? static_cast<int64_t>(Pick(12)) : 1 + static_cast<int64_t>(Pick(3)); }
  std::string SomeBase() {
    static constexpr std::string_view kBases[] = {"fz", "fz2", "fz3", "fz4"};
    return std::string(kBases[Pick(std::size(kBases))]);
  }

  // A tagged value of every kind, maps nested up to `depth`.
  void Value(Fields& f, int depth) {
    int tag = static_cast<int>(Pick(7));
    if (tag == 5 && depth <= 0) tag = 0;
    switch (tag) {
      case 0: f.push_back(I64(0)); f.push_back(Txt("v")); break;
      case 1: f.push_back(I64(1)); f.push_back(I64(42)); break;
      case 2: f.push_back(I64(2)); f.push_back(RawF(Bytes{0x3f, 0xf8, 0, 0, 0, 0, 0, 0})); break;
      case 3: f.push_back(I64(3)); f.push_back(U8(1)); break;
      case 4: f.push_back(I64(4)); f.push_back(U8(7)); break;
      case 5: {
        const int n = static_cast<int>(Pick(3));
        f.push_back(I64(5));
        f.push_back(I64(n));
        for (int i = 0; i < n; ++i) {
          f.push_back(Txt("k" + std::to_string(i)));
          Value(f, depth - 1);
        }
        break;
      }
      case 6: f.push_back(I64(6)); f.push_back(I64(3)); f.push_back(RawF(Bytes{1, 2, 3})); break;
    }
  }

  // A row of a row block (codes 29, 32): class 0, 1 or, rarely, 2.
  void Row(Fields& f) {
    const int64_t series = SomeSeries();
    const uint8_t cls = OneIn(10) ? 2 : series == 2 ? 1 : 0;
    f.push_back(I64(series));
    f.push_back(U8(cls));
    f.push_back(I64(SomeTime()));
    if (cls == 0) f.push_back(RawF(Bytes{0, 0, 0, 0, 0, 0, 0, 9}));
    if (cls == 1) f.push_back(Txt("blob"));
    f.push_back(RawF(Bytes{0, 0, 0, 0xc0}));
  }

  // A valid payload of the code, aimed at the fuzz's own base.
  Fields Template(uint8_t code) {
    Fields f;
    const int64_t h = OneIn(4) ? 1 + static_cast<int64_t>(Pick(4)) : 1;
    auto texts = [&](std::initializer_list<std::string_view> l) {
      for (auto s : l) f.push_back(Txt(s));
    };
    switch (code) {
      case 1:
        texts({SomeBase(), "", ""});
        f.back().fixed = true;  // a client's base path is its choice: none outside the test's folder
        texts({OneIn(8) ? "" : "mem_fs", "64MB"});
        f.push_back(U8(static_cast<uint8_t>(Pick(3))));
        texts({OneIn(2) ? "" : "1h"});
        f.push_back(U8(0));
        f.push_back(U8(static_cast<uint8_t>(Pick(2))));
        texts({"1m", "1m"});
        break;
      case 2: f.push_back(I64(h)); texts({SomeBase()}); break;
      case 3: case 5: case 11: case 36: case 43: case 60: texts({SomeBase()}); break;
      case 6:
        texts({SomeBase(), OneIn(2) ? "" : SomeBase(), "comment", ""});
        f.back().fixed = true;
        texts({OneIn(2) ? "" : "32MB"});
        f.push_back(U8(static_cast<uint8_t>(Pick(3))));
        texts({"1h"});
        f.push_back(U8(0));
        f.push_back(U8(1));
        texts({"2m", "1m"});
        break;
      case 7: f.push_back(I64(OneIn(8) ? 1 : 2 + static_cast<int64_t>(Pick(3)))); break;
      case 8: case 10: {
        static constexpr int64_t kTypes[] = {0, 4, 9, 10, 12, 19, 20, 21, 28, 29, -1};
        texts({kFuzzBase});
        f.push_back(I64(code == 8 ? 4 + static_cast<int64_t>(Pick(12)) : SomeSeries()));
        texts({"s"});
        f.push_back(I64(kTypes[Pick(std::size(kTypes))]));
        f.push_back(U8(0));
        texts({""});
        f.push_back(U8(static_cast<uint8_t>(Pick(3))));
        texts({OneIn(2) ? "" : "10s"});
        break;
      }
      case 9: case 34: texts({kFuzzBase}); f.push_back(I64(code == 9 ? 4 + static_cast<int64_t>(Pick(12)) : SomeSeries())); break;
      case 12: texts({kFuzzBase, "temp"}); break;
      case 14: case 16: texts({OneIn(4) ? "reader" : "fzu"}); if (code == 16) f.back() = Txt("fzu"); break;
      case 15: case 17:
        texts({"fzu"});
        if (code == 17) texts({OneIn(2) ? "fzu" : "fzv"});
        texts({"pw", "name"});
        for (int i = 0; i < 7; ++i) f.push_back(U8(static_cast<uint8_t>(Pick(2))));
        texts({"*"});
        if (OneIn(2)) texts({"tok" + std::to_string(Pick(4))});
        break;
      case 19: {
        static constexpr std::string_view kProps[] = {"cpu", "port", "read_cache_size", "address", "db_path",
                                                      "looping", "web_client_api", "baseAutoRepair", "nope"};
        texts({kProps[Pick(std::size(kProps))]});
        break;
      }
      case 20:
        switch (Pick(5)) {
          case 0: texts({"read_cache_size"}); f.push_back(I64(100)); break;
          case 1: texts({"looping"}); f.push_back(U8(1)); texts({""}); break;
          case 2: texts({"web_client_api", "", ""}); f.push_back(I64(0)); f.push_back(U8(0)); texts({"10s"}); break;
          case 3: texts({"baseAutoRepair"}); f.push_back(U8(0)); break;
          case 4: texts({"cpu"}); f.push_back(I64(0)); break;
        }
        break;
      case 21: case 33: f.push_back(I64(h)); f.push_back(I64(SomeSeries())); break;
      case 22: case 27: case 30: f.push_back(I64(h)); f.push_back(I64(SomeSeries())); f.push_back(I64(SomeTime())); break;
      case 23: case 24:
        f.push_back(I64(h));
        texts({cp_});
        f.push_back(U8(static_cast<uint8_t>(1 + Pick(2))));
        f.push_back(I64(1 + static_cast<int64_t>(Pick(20))));
        if (code == 24) {
          f.push_back(I64(SomeTime()));
          f.push_back(I64(OneIn(2) ? kTimeMax : SomeTime()));
          f.push_back(I16(OneIn(2) ? 0 : static_cast<int16_t>(Pick(100))));
        }
        break;
      case 25:
        f.push_back(I64(h));
        f.push_back(I64(SomeSeries()));
        f.push_back(U8(static_cast<uint8_t>(1 + Pick(2))));
        f.push_back(I64(static_cast<int64_t>(Pick(30))));
        f.push_back(I64(OneIn(2) ? kTimeMin : SomeTime()));
        f.push_back(I64(OneIn(2) ? kTimeMax : SomeTime()));
        f.push_back(I16(OneIn(2) ? 0 : static_cast<int16_t>(Pick(100))));
        break;
      case 26: {
        const int64_t s = SomeSeries();
        f.push_back(I64(h));
        f.push_back(I64(s));
        f.push_back(U8(s == 2 ? 1 : 0));
        f.push_back(I64(SomeTime()));
        if (s == 2) texts({"blob"});
        else f.push_back(RawF(Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
        f.push_back(RawF(Bytes{0, 0, 0, 0xc0}));
        break;
      }
      case 28: f.push_back(I64(h)); f.push_back(I64(SomeSeries())); f.push_back(I64(SomeTime())); f.push_back(I64(SomeTime())); break;
      case 29: case 32: {
        f.push_back(I64(h));
        const size_t n = Pick(6);
        for (size_t i = 0; i < n; ++i) Row(f);
        break;
      }
      case 31:
        f.push_back(I64(h));
        f.push_back(I64(SomeSeries()));
        f.push_back(I64(OneIn(2) ? kTimeMin : SomeTime()));
        f.push_back(I64(OneIn(2) ? kTimeMax : SomeTime()));
        f.push_back(I64(static_cast<int64_t>(Pick(32))));
        break;
      // Transit keys come from a few: every set publishes the base's whole
      // table in its event, so junk keys or huge values would swell each
      // queued event and hide any other growth of the resident size.
      case 37: case 39: texts({kFuzzBase, OneIn(2) ? "k" : "m"}); f.back().fixed = true; break;
      case 38: texts({kFuzzBase, OneIn(2) ? "k" : "m"}); f.back().fixed = true; Value(f, 3); break;
      case 40: texts({kFuzzBase, "g", "c"}); break;
      case 41: texts({kFuzzBase, group_, "g2", "c2"}); break;
      case 42: case 44: texts({kFuzzBase, OneIn(6) ? "gx" : group_}); break;
      case 45: case 46: {
        texts({kFuzzBase, group_});
        const int64_t n = static_cast<int64_t>(Pick(4));
        f.push_back(I64(n));
        for (int64_t i = 0; i < n; ++i) {
          if (code == 45) f.push_back(I64(SomeSeries()));
          else texts({"l" + std::to_string(Pick(100000000))});
        }
        break;
      }
    }
    return f;
  }

  int64_t Extreme() {
    static constexpr int64_t kInts[] = {0, -1, 1, kTimeMin, kTimeMax, kTimeMin + 1, kTimeMax - 1,
                                        0x7fffffff, 0x80000000, 1LL << 40, 255, 256, 10000, 10001, -10000};
    return OneIn(4) ? static_cast<int64_t>(Next()) : kInts[Pick(std::size(kInts))];
  }
  Bytes Junk(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(Next());
    return b;
  }
  Bytes SomeText() {
    switch (Pick(8)) {
      case 0: return {};
      case 1: return Bytes{0};
      case 2: return Bytes(1 + Pick(OneIn(4) && !small_ ? 300000 : 3000), 'a');
      case 3: return Bytes{'a', 0, 'b'};
      case 4: return Bytes{0xff, 0xfe, 0xc0, 0x80, 0xed, 0xa0, 0x80};
      case 5: return Bytes{'a', '/', '.', '.', '/', 'x'};  // a path, yet inside the server's folder
      case 6: return Bytes{'f', 'z', '/', '*', ';', ':', '\\'};
      default: {
        Bytes b = Junk(Pick(40));
        if (!b.empty() && b[0] == '/') b[0] = 'j';  // no absolute path where a field slid into a path's place
        return b;
      }
    }
  }

  // Mutates a template in one to three steps; now and then leaves it valid.
  Bytes Mutate(Fields f, uint8_t code) {
    small_ = code == 38;
    if (OneIn(8)) return Encode(f);
    const size_t steps = 1 + Pick(3);
    Bytes raw;
    bool encoded = false;
    for (size_t s = 0; s < steps; ++s) {
      const size_t op = Pick(encoded ? 3 : 9);
      if (!encoded && op >= 3) {
        if (f.empty()) f.push_back(I64(Extreme()));
        Field& x = f[Pick(f.size())];
        if (x.fixed && op != 6 && op != 7) continue;
        switch (op) {
          case 3: case 4:  // a field's value replaced by an extreme
            if (x.k == Field::K::Text) x.b = SomeText();
            else if (x.k == Field::K::Raw) x.b = Junk(Pick(x.b.size() + 2));
            else x.i = Extreme();
            break;
          case 5:  // another kind in its place
            if (x.k == Field::K::Text) x = I64(Extreme());
            else x = OneIn(2) ? Txt("x") : RawF(Bytes{0xff, 0xff, 0xff, 0xff});
            break;
          case 6: f.erase(f.begin() + static_cast<ptrdiff_t>(Pick(f.size()))); break;
          case 7: f.insert(f.begin() + static_cast<ptrdiff_t>(Pick(f.size() + 1)), x); break;
          case 8:  // a text whose length lies
            if (x.k == Field::K::Text) {
              static constexpr uint32_t kLens[] = {0x7fffffff, 0x80000000, 0xffffffff, 1 << 20, 100};
              const uint32_t n = kLens[Pick(std::size(kLens))];
              x = RawF(Concat({Be32(n), x.b}));
            } else {
              x.i = Extreme();
            }
            break;
        }
        continue;
      }
      if (!encoded) raw = Encode(f), encoded = true;
      switch (op) {
        case 0: raw.resize(Pick(raw.size() + 1)); break;
        case 1: { Bytes j = Junk(1 + Pick(OneIn(8) ? 5000 : 40)); raw.insert(raw.end(), j.begin(), j.end()); break; }
        case 2:
          for (size_t k = Pick(4) + 1; k > 0 && !raw.empty(); --k) raw[Pick(raw.size())] = static_cast<uint8_t>(Next());
          break;
      }
    }
    if (!encoded) raw = Encode(f);
    if (raw.size() > static_cast<size_t>(kMaxPacket) - 64) raw.resize(static_cast<size_t>(kMaxPacket) - 64);
    return raw;
  }

  // A 38 whose value nests maps deeper than any decoder should follow.
  Bytes DeepValue() {
    TcpFields f;
    f.Text(kFuzzBase).Text("k");
    const size_t depth = 50 + Pick(30000);
    for (size_t i = 0; i < depth; ++i) f.Int(5).Int(1).Text("k");
    f.Int(1).Int(1);
    return Bytes(f.bytes().begin(), f.bytes().end());
  }

 private:
  std::mt19937_64 rnd_;
  std::string cp_, group_;
  bool small_ = false;  // no huge texts
};

struct Sent {
  uint8_t code;
  Bytes payload;
};

class TcpFuzz : public TcpProcess {
 protected:
  // A small quarantine, so that the resident size shows what the server
  // holds rather than what AddressSanitizer keeps of what it freed.
  testing::Env Extra() const override { return {{"ASAN_OPTIONS", testing::SmallQuarantine()}}; }

  // The fuzz base with series 1 (LINT), 2 (STRING), 3 (REAL), some rows and
  // handle 1, on c; each step may fail where the fuzz left it done.
  void FuzzBase(TcpClient& c) {
    (void)c.CallAck(1, BaseFields(kFuzzBase));
    (void)c.CallAck(8, SeriesFields(kFuzzBase, 1, "temp", kLINT));
    (void)c.CallAck(8, SeriesFields(kFuzzBase, 2, "text", kSTRING));
    (void)c.CallAck(8, SeriesFields(kFuzzBase, 3, "real", 9));
    (void)c.CallAck(2, Open(1, kFuzzBase));
    (void)c.CallAck(32, Block(1, 1, 100, 20));
  }

  // Puts back what the fuzz may have changed of the server's settings
  // (a processor limit of 1 would slow the rest of the run; a limit below 1
  // leaves the one in force).
  void RestoreProps(TcpClient& c) {
    (void)c.CallAck(20, TcpFields().Text("cpu").Int(std::max(1u, std::thread::hardware_concurrency())));
    (void)c.CallAck(20, TcpFields().Text("read_cache_size").Int(100));
    (void)c.CallAck(20, TcpFields().Text("looping").Byte(1).Text(""));
    (void)c.CallAck(20, TcpFields().Text("web_client_api").Text("").Int(0).Bool(false).Text("60s"));
  }

  // Removes what the fuzz made beyond its own base, users and group: every
  // base but the two, every user but the two, every group but `gid`. What
  // a client asks to keep (a base in memory takes megabytes) would else
  // grow with the run and hide a leak.
  void Sweep(TcpClient& c, const std::string& gid) {
    std::vector<std::string> bases, users, groups;
    if (Result<TcpReply> r = c.CallData(4); IsData(r)) {
      TcpFieldReader rd(r->payload);
      for (auto n = rd.Int().value_or(0); n > 0; --n) {
        auto name = rd.Text();
        (void)rd.Text(), (void)rd.Text(), (void)rd.Int(), (void)rd.Byte(), (void)rd.Text(), (void)rd.Text();
        (void)rd.Text(), (void)rd.Byte(), (void)rd.Byte(), (void)rd.Text(), (void)rd.Text();
        if (!name) break;
        if (*name != kFuzzBase && *name != kKeptBase) bases.emplace_back(*name);
      }
    }
    if (Result<TcpReply> r = c.CallData(13); IsData(r)) {
      TcpFieldReader rd(r->payload);
      for (auto n = rd.Int().value_or(0); n > 0; --n) {
        auto login = rd.Text();
        (void)rd.Text();
        for (int i = 0; i < 7; ++i) (void)rd.Byte();
        (void)rd.Text();
        if (!login) break;
        if (*login != "admin" && *login != "reader") users.emplace_back(*login);
      }
    }
    if (Result<TcpReply> r = c.CallData(43, Name(kFuzzBase)); IsData(r)) {
      TcpFieldReader rd(r->payload);
      for (auto n = rd.Int().value_or(0); n > 0; --n) {
        auto id = rd.Text();
        (void)rd.Text(), (void)rd.Text();
        if (!id) break;
        if (*id != gid) groups.emplace_back(*id);
      }
    }
    for (const std::string& b : bases) (void)c.CallAck(5, Name(b));
    for (const std::string& u : users) (void)c.CallAck(16, Name(u));
    for (const std::string& g : groups) (void)c.CallAck(42, testing::Key(kFuzzBase, g));
  }

  std::string Fuzz(int k, uint64_t seed, uint64_t requests, const std::string& cp, const std::string& gid,
                   std::map<std::string, uint64_t>* seen);
  void Rude(Fuzzer& fz);
};

// Reads one reply of a fuzzed request and then the sentinel's: the reply's
// kind into `what` ("ack", "data", "error <text>"), false with the reason
// when the bytes are not one well-formed reply followed by the sentinel.
bool ReadReply(TcpClient& c, Reply want, bool sentinel, std::string& what) {
  const Bytes tail = ErrorBytes("unknown packet");
  auto type = c.ReadExact(1);
  if (!type) return what = "no reply: " + type.error().Text(), false;
  Bytes rest;  // bytes read past an empty error reply
  if ((*type)[0] == 0 && want == Reply::Ack) {
    what = "ack";
  } else if ((*type)[0] <= 1) {
    auto len = c.ReadExact(4);
    if (!len) return what = "reply cut: " + len.error().Text(), false;
    const uint32_t n = LoadBE32(len->data());
    if ((*type)[0] == 1 && sentinel && (*len)[0] == 1) {
      what = "error ";  // the empty text: the byte 1 alone, then the sentinel
      rest = *len;
    } else {
      if (n > (1u << 30)) return what = "reply length " + std::to_string(n), false;
      auto body = c.ReadExact(n);
      if (!body) return what = "reply body cut: " + body.error().Text(), false;
      if ((*type)[0] == 0) {
        what = "data";
      } else {
        if (n < 4 || LoadBE32(body->data()) != n - 4)
          return what = "malformed error reply " + Hex(*body), false;
        what = "error " + std::string(body->begin() + 4, body->end());
      }
    }
  } else {
    return what = "reply type " + std::to_string((*type)[0]), false;
  }
  if (!sentinel) return true;
  auto more = c.ReadExact(tail.size() - rest.size());
  if (!more) return what += "; no sentinel reply: " + more.error().Text(), false;
  rest.insert(rest.end(), more->begin(), more->end());
  if (rest != tail) return what += "; then " + Hex(rest) + " in place of the sentinel's reply", false;
  return true;
}

// One fuzzing client: its own connections as "admin" and as "reader", its
// own random stream. Returns what went wrong, empty when nothing did.
std::string TcpFuzz::Fuzz(int k, uint64_t seed, uint64_t requests, const std::string& cp, const std::string& gid,
                          std::map<std::string, uint64_t>* seen) {
  Fuzzer fz(seed + static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL, cp, gid);
  // VELMAR_FUZZ_CODES: the codes to send, comma-separated (all when unset).
  std::vector<Code> codes(std::begin(kCodes), std::end(kCodes));
  if (const char* v = std::getenv("VELMAR_FUZZ_CODES")) {
    std::set<int> only;
    std::istringstream in(v);
    for (std::string item; std::getline(in, item, ',');) only.insert(std::atoi(item.c_str()));
    std::erase_if(codes, [&](const Code& c) { return !only.contains(c.code); });
    if (codes.empty()) return "VELMAR_FUZZ_CODES names no known code";
  }
  std::string adminUid, readerUid;
  TcpClient admin = Admin(&adminUid), reader = As("reader", &readerUid);
  FuzzBase(admin);
  std::deque<Sent> recent;
  auto fail = [&](uint64_t i, const std::string& why) {
    std::ostringstream o;
    o << "client " << k << ": " << why << "\nseed " << seed << " (VELMAR_FUZZ_SEED), request " << i << "\n";
    for (const Sent& sent : recent) o << "  code " << int(sent.code) << " payload " << Hex(sent.payload) << "\n";
    return o.str();
  };

  for (uint64_t i = 0; i < requests; ++i) {
    if (i % 50 == 0) {
      if (::kill(server->pid(), 0) != 0) return fail(i, "the server is gone");
      TcpClient fresh = Admin();
      if (!fresh.connected() || !IsData(fresh.CallData(4))) return fail(i, "a fresh login is not served");
      FuzzBase(admin);
      RestoreProps(admin);
      if (k == 0 && i % 500 == 0) Sweep(admin, gid);
      if (fz.OneIn(2)) Rude(fz);
    }
    // Now and then a few requests go in one write, so that packets end
    // anywhere in the server's read buffer; each still gets its reply, in order.
    struct Planned {
      Code cmd;
      bool unknown, denied;
    };
    std::vector<Planned> plan;
    const size_t batch = fz.OneIn(20) ? 2 + fz.Pick(4) : 1;
    for (size_t tries = 0; plan.size() < batch && tries < 100; ++tries) {
      const bool unknown = fz.OneIn(40);
      const Code cmd = unknown ? Code{kUnknownCodes[fz.Pick(std::size(kUnknownCodes))], Reply::Data, false, false}
                               : codes[fz.Pick(codes.size())];
      // What drops the buffered bytes or ends the connection goes alone.
      if (batch > 1 && (unknown || (cmd.reply != Reply::Ack && cmd.reply != Reply::Data))) continue;
      // A tenth of the flagged requests come from the user without rights.
      plan.push_back({cmd, unknown, batch == 1 && cmd.flagged && fz.OneIn(10)});
    }
    if (plan.empty()) continue;
    const bool denied = plan[0].denied;
    TcpClient& c = denied ? reader : admin;
    Bytes wire;
    for (const Planned& p : plan) {
      Bytes payload;
      if (p.cmd.packet)
        payload = p.cmd.code == 38 && fz.OneIn(30) ? fz.DeepValue() : fz.Mutate(fz.Template(p.cmd.code), p.cmd.code);
      recent.push_back({p.cmd.code, payload});
      if (recent.size() > 6) recent.pop_front();
      wire.push_back(p.cmd.code);
      if (p.cmd.packet) wire = Concat({wire, Be32(static_cast<uint32_t>(payload.size())), payload});
    }
    const Planned& last = plan.back();
    // An unknown code drops what the server has buffered: the sentinel
    // would be lost with it.
    const bool sentinel = !last.unknown && last.cmd.reply != Reply::End;
    if (sentinel) wire.push_back(kSentinel);
    if (Error e = c.Write(wire)) return fail(i, "write: " + e.Text());

    if (last.cmd.reply == Reply::End) {
      if (!c.WaitClosed()) return fail(i, "code 0 did not end the connection");
      // Half the time the session is taken back with its handles.
      std::string& uid = denied ? readerUid : adminUid;
      bool resumed = false;
      if (fz.OneIn(2)) {
        TcpClient r = Connect();
        Result<TcpReply> rr = r.Resume(uid);
        if (IsAck(rr)) {
          c = std::move(r);
          resumed = true;
        } else if (!IsError(rr, "#17002 session busy other connection") && !IsError(rr, "#17001 invalid session")) {
          return fail(i, "a resume answered " + std::string(IsAck(rr).message()));
        }
      }
      if (seen) ++(*seen)[resumed ? "0 resumed" : "0 logged in again"];
      if (!resumed) c = As(denied ? "reader" : "admin", &uid);
      if (!denied) FuzzBase(admin);
      continue;
    }
    if (last.cmd.reply == Reply::None) {
      if (auto r = Receives(c, ErrorBytes("unknown packet")); !r) return fail(i, r.message());
      continue;
    }
    for (size_t j = 0; j < plan.size(); ++j) {
      const Planned& p = plan[j];
      std::string what;
      if (!ReadReply(c, p.unknown ? Reply::Data : p.cmd.reply, sentinel && j + 1 == plan.size(), what))
        return fail(i, what + "\n" + server->Err());
      if (p.unknown && what != "error unknown packet") return fail(i, "an unknown code answered " + what);
      if (p.denied && what != "error #13006 permission denied") return fail(i, "a refused code answered " + what);
      if (seen) ++(*seen)[std::to_string(p.cmd.code) + " " + what.substr(0, 400)];
    }
  }
  return "";
}

// A throwaway connection that breaks the framing or the login phase in a
// way with no reply to check; the server must only outlive it.
void TcpFuzz::Rude(Fuzzer& fz) {
  TcpClient c = Connect();
  Bytes wire;
  switch (fz.Pick(5)) {
    case 0:  // a login-phase packet of any type and length
      wire = Concat({Bytes{static_cast<uint8_t>(fz.OneIn(2) ? fz.Pick(3) : fz.Next())},
                     Be32(static_cast<uint32_t>(fz.OneIn(2) ? fz.Pick(300) : fz.Next())), fz.Junk(fz.Pick(300))});
      break;
    case 1:  // a command whose length has its top bit set: the rest reads as codes
    case 2:  // a length past the packet limit
    case 3: {  // a packet cut short
      if (c.Login("admin", kAdminPassword).ok()) {
        const uint32_t len = fz.Pick(3) == 0 ? 0x80000000u | static_cast<uint32_t>(fz.Next())
                             : fz.OneIn(2)   ? static_cast<uint32_t>(kMaxPacket) + 1 + static_cast<uint32_t>(fz.Pick(1 << 20))
                                             : 100 + static_cast<uint32_t>(fz.Pick(1000));
        wire = Concat({Bytes{static_cast<uint8_t>(1 + fz.Pick(60))}, Be32(len), fz.Junk(fz.Pick(100))});
      }
      break;
    }
    default:  // noise after a login
      if (c.Login("admin", kAdminPassword).ok()) {
        wire = fz.Junk(1 + fz.Pick(2000));
        for (uint8_t& x : wire)
          if (x == 0 || x == 36 || x == 5 || x == 16 || x == 17 || x == 20 || x == 9 || x == 6) x = 50;  // no end, no repairs, users or settings
      }
      break;
  }
  (void)c.Write(wire);
}

TEST_F(TcpFuzz, RandomRequestsNeverBringTheServerDown) {
  const uint64_t seed = EnvNumber("VELMAR_FUZZ_SEED", 20261218);
  const uint64_t requests = EnvNumber("VELMAR_FUZZ_REQUESTS", 3000);
  const int clients = static_cast<int>(std::clamp<uint64_t>(EnvNumber("VELMAR_FUZZ_CLIENTS", 2), 1, 16));
  const uint64_t summary = EnvNumber("VELMAR_FUZZ_SUMMARY", 0);

  // The kept base: rows the fuzz cannot name, read back at the end.
  TcpClient steady = Admin();
  ASSERT_TRUE(IsAck(steady.CallAck(1, BaseFields(kKeptBase))));
  ASSERT_TRUE(IsAck(steady.CallAck(8, SeriesFields(kKeptBase, 1, "temp", kLINT))));
  ASSERT_TRUE(IsAck(steady.CallAck(2, Open(9, kKeptBase))));
  ASSERT_TRUE(IsAck(steady.CallAck(32, Block(9, 1, 1000, kKeptRows))));
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < kKeptRows; ++i) kept.push_back(1000 + 10 * i);

  TcpClient admin = Admin();
  FuzzBase(admin);
  Result<TcpReply> b = admin.CallData(21, HandleSeries(1, 1));
  ASSERT_TRUE(IsData(b));
  TcpFieldReader br(b->payload);
  (void)br.Int(), (void)br.Int(), (void)br.Int();
  auto cp = br.Text();
  ASSERT_TRUE(cp);
  Result<TcpReply> g = admin.CallData(40, TcpFields().Text(kFuzzBase).Text("g").Text(""));
  ASSERT_TRUE(IsData(g));
  auto gid = TcpFieldReader(g->payload).Text();
  ASSERT_TRUE(gid);
  const std::string cpText(*cp), gidText(*gid);
  const int64_t rssStart = RssKiB(server->pid());

  std::vector<std::string> failures(static_cast<size_t>(clients));
  std::vector<std::map<std::string, uint64_t>> seen(static_cast<size_t>(clients));
  std::atomic<bool> done = false;
  std::atomic<int64_t> rssPeak = rssStart;
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      failures[static_cast<size_t>(k)] = Fuzz(k, seed, requests, cpText, gidText, summary ? &seen[static_cast<size_t>(k)] : nullptr);
    });
  // Meanwhile the kept rows stay served and the resident size is sampled.
  std::string steadyFailure;
  std::thread watch([&] {
    while (!done.load()) {
      Result<TcpReply> last = steady.CallData(33, HandleSeries(9, 1));
      if (!IsData(last) || ParsePoint(last->payload) != Expected(1000 + 10 * (kKeptRows - 1))) {
        steadyFailure = "the kept base's newest row is not served: " + std::string(IsData(last).message());
        return;
      }
      rssPeak = std::max(rssPeak.load(), RssKiB(server->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  watch.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(steadyFailure, "");

  ASSERT_TRUE(server->Running()) << server->Err();
  Paged p;
  ASSERT_TRUE(ReadAllPages(steady, 9, 1, 1, p));
  EXPECT_EQ(p.times, kept);
  rssPeak = std::max(rssPeak.load(), RssKiB(server->pid()));
  // Every request is under 1 MiB and nothing is held between them but
  // small records: a server that keeps what it read grows past this.
  EXPECT_LT(rssPeak - rssStart, 512 * 1024) << "resident KiB from " << rssStart << " to " << rssPeak;
  if (summary) {
    std::map<std::string, uint64_t> all;
    for (const auto& m : seen)
      for (const auto& [key, n] : m) all[key] += n;
    for (const auto& [key, n] : all) std::cout << n << "\t" << key << "\n";
    std::cout << "resident KiB from " << rssStart << " to " << rssPeak << "\n";
  }
}

}  // namespace
}  // namespace vel
