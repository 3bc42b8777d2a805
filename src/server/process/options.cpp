/*
 * Parses command-line options into a table of named entries and turns the server's table into
 * plain settings. Options are defined first, Parse then overwrites their values from left to
 * right, and the getters read whatever the table holds at that moment. Each entry keeps its
 * default beside its current value, so the usage text stays the same after parsing. The debug
 * number is split separately into the logger's global settings.
 */
#include "server/process/options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/logger.h"
#include "common/quote.h"
#include "engine/base/base.h"

namespace vel::server {
namespace {

// Decimal with an optional sign; from_chars alone refuses "+".
Error ParseInteger(std::string_view s, int64_t& out) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // Once "+" is removed, "+-1" would pass as -1, so a second sign is refused here.
  if (s.empty() || (plus && s.front() == '-')) return Error::Text("parse error");
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  if (ec == std::errc::result_out_of_range) return Error::Text("value out of range");
  // Leftover characters make the text bad: "1.5" stops at the point with p short of the end.
  if (ec != std::errc() || p != end) return Error::Text("parse error");
  return {};
}

}  // namespace

int ExitStatusOf(ParseOutcome o) { return o == ParseOutcome::Help ? 0 : 2; }

void OptionSetT::AddText(std::string name, std::string def, std::string usage, Check check) {
  Opt o;
  o.name = std::move(name);
  o.kind = OptionKind::Text;
  o.usage = std::move(usage);
  // Parsing changes text alone; textDef stays for Usage.
  o.text = o.textDef = std::move(def);
  o.check = std::move(check);
  define(std::move(o));
}

void OptionSetT::AddInteger(std::string name, int64_t def, std::string usage) {
  Opt o;
  o.name = std::move(name);
  o.kind = OptionKind::Integer;
  o.usage = std::move(usage);
  o.num = o.numDef = def;
  define(std::move(o));
}

void OptionSetT::define(Opt o) {
  // Replacing in place keeps names unique, which find relies on as it returns the first match. The
  // passed mark is reset too.
  if (Opt* old = find(o.name)) {
    *old = std::move(o);
    return;
  }
  opts_.push_back(std::move(o));
}

OptionSetT::Opt* OptionSetT::find(std::string_view name) {
  for (Opt& o : opts_)
    if (o.name == name) return &o;
  return nullptr;
}

const OptionSetT::Opt* OptionSetT::find(std::string_view name) const {
  return const_cast<OptionSetT*>(this)->find(name);
}

// The value is stored after it has been accepted, so a refused one leaves the previous value and
// the passed mark alone. A repeated option overwrites the earlier value.
Error OptionSetT::set(Opt& o, std::string_view value) {
  if (o.kind == OptionKind::Integer) {
    int64_t n = 0;
    if (Error e = ParseInteger(value, n)) return e;
    o.num = n;
  } else {
    if (o.check)
      if (Error e = o.check(value)) return e;
    o.text.assign(value);
  }
  o.passed = true;
  return {};
}

ParseOutcome OptionSetT::Parse(std::span<const std::string> args, std::string& complaint) {
  complaint.clear();
  rest_.clear();
  // Joins the complaint, a line break and the usage text, and gives Bad for the caller to return.
  auto bad = [&](std::string text) {
    complaint = std::move(text);
    complaint += '\n';
    complaint += Usage();
    return ParseOutcome::Bad;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // Stops at an empty argument, a lone "-" or a word without a dash, leaving i on it so that it
    // becomes the first of the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        // Steps over "--" so that it does not land in the rest.
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad("bad flag syntax: " + std::string(s));

    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so "-cfg=./a=b.json" gives the value "./a=b.json". The flag
    // hasValue tells "-cfg=", an empty value, from "-cfg", which takes the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Opt* o = find(name);
    if (!o) {
      // Reached after the lookup failed, so an option defined as h or help takes precedence over
      // the built-in help.
      if (name == "h" || name == "help") {
        complaint = Usage();
        return ParseOutcome::Help;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // The next argument is taken even if it starts with a dash: "-cfg -debug" sets cfg to
      // "-debug".
      value = args[++i];
    }
    if (Error e = set(*o, value)) {
      std::string text = "invalid value ";
      AppendQuoted(text, value);
      text += " for flag -" + std::string(name) + ": " + e.Text();
      return bad(std::move(text));
    }
  }
  // When all arguments were options, i equals args.size() and the rest is empty. After Help or Bad
  // it is empty too, from the clear at the top.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::Proceed;
}

std::string OptionSetT::TextValue(std::string_view name) const {
  const Opt* o = find(name);
  return o ? o->text : std::string();
}

int64_t OptionSetT::IntValue(std::string_view name) const {
  const Opt* o = find(name);
  return o ? o->num : 0;
}

bool OptionSetT::Passed(std::string_view name) const {
  const Opt* o = find(name);
  return o && o->passed;
}

std::string OptionSetT::Usage() const {
  std::vector<const Opt*> sorted;
  sorted.reserve(opts_.size());
  // Sorting pointers leaves opts_ in definition order and copies no entries.
  for (const Opt& o : opts_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Opt* a, const Opt* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Opt* o : sorted) {
    out += "  -" + o->name;
    out += o->kind == OptionKind::Integer ? " int" : " string";
    out += "\n    \t" + o->usage;
    if (o->kind == OptionKind::Integer && o->numDef != 0) {
      out += " (default " + std::to_string(o->numDef) + ")";
    } else if (o->kind == OptionKind::Text && !o->textDef.empty()) {
      out += " (default ";
      AppendQuoted(out, o->textDef);
      out += ")";
    }
    out += '\n';
  }
  return out;
}

// The file name is appended as it is, so mainPath must end in "/".
OptionSetT ServerOptionSet(std::string program, std::string_view mainPath) {
  OptionSetT s(std::move(program));
  s.AddText("cfg", std::string(mainPath) + "config.db.json", "configuration file");
  s.AddInteger("cpu", 1, "CPU count");
  // A limit that does not parse would make every base without its own
  // limit fail to open; refuse it here, where the operator sees it.
  s.AddText("size", std::string(engine::kDefaultSizeDB), "max base size",
            [](std::string_view v) -> Error {
              Result<int64_t> n = engine::ParseSizeLimit(v);
              return n ? Error() : n.error();
            });
  s.AddInteger("debug", 0, "extend log to debug");
  s.AddInteger("tp", 7777, "tcp port");
  return s;
}

// The names must match those in ServerOptionSet: an unknown one silently gives an empty text or 0.
// Before Parse this returns the defaults.
ServerOptionsT ServerOptionsOf(const OptionSetT& set) {
  ServerOptionsT o;
  o.cfg = set.TextValue("cfg");
  o.cpu = set.IntValue("cpu");
  o.size = set.TextValue("size");
  o.debug = set.IntValue("debug");
  o.tp = set.IntValue("tp");
  o.cpuPassed = set.Passed("cpu");
  o.tpPassed = set.Passed("tp");
  return o;
}

DebugSettingsT DebugFor(int64_t n) {
  if (n <= 0) return {};
  if (n < 10) return {true, n, false};
  // The last digit is the level: 13 gives level 3 and 10 gives level 0, both with writing to the
  // file.
  return {true, n % 10, true};
}

void ApplyDebug(int64_t n) {
  const DebugSettingsT d = DebugFor(n);
  // Three separate stores, so a logger already running could see a mix of old and new settings.
  logger::DebugMode.store(d.mode);
  logger::DebugLevel.store(d.level);
  logger::DebugWrite.store(d.write);
}

}  // namespace vel::server
