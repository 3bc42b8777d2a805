#pragma once
// The command line of the load programs: "--name value" or "--name=value"
// for texts and whole numbers, "--name" alone for flags.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vel::bench {

// Where each option's value goes, by its name without "--".
struct LoadArgs {
  std::map<std::string, std::string*> texts;
  std::map<std::string, int64_t*> numbers;  // decimal, not negative
  std::map<std::string, bool*> flags;
};

// Fills the targets of a from argv[1..]; the complaint about the first bad
// argument, or nullopt when every one was taken. Options not given keep
// their values. Given a usage text, "-h" or "--help" prints it on stdout
// and ends the program with status 0.
inline std::optional<std::string> ParseLoadArgs(int argc, char** argv, const LoadArgs& a,
                                                std::string_view usage = {}) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!usage.empty() && (arg == "-h" || arg == "--help")) {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::exit(0);
    }
    if (!arg.starts_with("--")) return "unexpected argument " + std::string(arg);
    arg.remove_prefix(2);
    if (auto f = a.flags.find(std::string(arg)); f != a.flags.end()) {
      *f->second = true;
      continue;
    }
    std::string name(arg), value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "--" + name + " needs a value";
    }
    if (auto t = a.texts.find(name); t != a.texts.end()) {
      *t->second = value;
    } else if (auto n = a.numbers.find(name); n != a.numbers.end()) {
      char* end = nullptr;
      const long long v = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || v < 0) return "bad value for --" + name + ": " + value;
      *n->second = v;
    } else {
      return "unknown option --" + name;
    }
  }
  return std::nullopt;
}

}  // namespace vel::bench
