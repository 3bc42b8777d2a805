#pragma once
// The command-line options of the server and the parser that reads them.
//
// Syntax: "-name value", "-name=value", or the same with two dashes.
// Parsing stops at the first argument that is not an option ("-" alone and
// anything not starting with "-"), or after "--", which is consumed; the
// arguments from there on are kept as the rest and otherwise ignored.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vel::server {

enum class OptionKind : uint8_t { Text, Integer };

// What Parse found. Help and Bad end the process (statuses 0 and 2) after
// the complaint and usage have been printed on the error output.
enum class ParseOutcome : uint8_t { Proceed, Help, Bad };

// Exit status for a parse that does not proceed: 0 after help, 2 otherwise.
int ExitStatusOf(ParseOutcome o);

// A set of named options with defaults. Not thread safe; built and parsed
// once by the process entry.
class OptionSetT {
 public:
  // Checks a text value beyond its kind; an error makes the value bad.
  using Check = std::function<Error(std::string_view)>;

  explicit OptionSetT(std::string program) : program_(std::move(program)) {}

  // Defines an option; a name defined twice replaces the first definition.
  void AddText(std::string name, std::string def, std::string usage, Check check = {});
  void AddInteger(std::string name, int64_t def, std::string usage);

  // Parses args (without the program name). On Help or Bad, `complaint`
  // receives the text to print on the error output: the complaint (none for
  // help) followed by Usage(). The options h and help, when not defined,
  // ask for help with any value. An integer is decimal with an optional
  // sign and must fit 64 bits. Values parsed before a failure stay set.
  ParseOutcome Parse(std::span<const std::string> args, std::string& complaint);

  // The value of a defined option (its default unless given); an undefined
  // name gives the empty text or 0.
  std::string TextValue(std::string_view name) const;
  int64_t IntValue(std::string_view name) const;
  // Whether the option appeared on the command line, whatever its value.
  bool Passed(std::string_view name) const;
  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and, in the order of the names, per option the
  // line "  -<name> <kind>" and the line "    \t<usage>", followed by
  // " (default <value>)" unless the default is the zero value (a text
  // default in double quotes).
  std::string Usage() const;

 private:
  struct Opt {
    std::string name;
    OptionKind kind = OptionKind::Text;
    std::string usage;
    std::string text, textDef;
    int64_t num = 0, numDef = 0;
    Check check;
    bool passed = false;
  };
  Opt* find(std::string_view name);
  const Opt* find(std::string_view name) const;
  void define(Opt o);
  Error set(Opt& o, std::string_view value);

  std::string program_;
  std::vector<Opt> opts_;  // in definition order; Usage sorts
  std::vector<std::string> rest_;
};

// The options of the server, parsed.
struct ServerOptionsT {
  std::string cfg;    // path of the configuration file
  int64_t cpu = 1;    // applied only when cpuPassed
  std::string size;   // the default base size limit, always applied
  int64_t debug = 0;  // see DebugFor
  int64_t tp = 7777;  // TCP port, applied only when tpPassed
  bool cpuPassed = false;
  bool tpPassed = false;
};

// The server's option table: cfg (default mainPath + "config.db.json"),
// cpu (1), size ("500gb"; a value must parse as a size limit), debug (0)
// and tp (7777).
OptionSetT ServerOptionSet(std::string program, std::string_view mainPath);

// The values of a parsed server option set.
ServerOptionsT ServerOptionsOf(const OptionSetT& set);

// The three debug settings of the loggers for the debug option n: off for
// n <= 0; on with level n for 1..9; from 10 on, on with level n % 10 and
// DEBUG lines written to the log file too.
struct DebugSettingsT {
  bool mode = false;
  int64_t level = 0;
  bool write = false;
  bool operator==(const DebugSettingsT&) const = default;
};
DebugSettingsT DebugFor(int64_t n);

// Sets the logger globals from DebugFor(n); call before the loggers start.
void ApplyDebug(int64_t n);

}  // namespace vel::server
