#pragma once
// The legacy registry file "bases.json" of the main folder: one JSON object
// {"List": {<base name>: <base record in its JSON form>, ...}}. The registry
// of bases imports it into the store at start-up and then deletes it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/base/base.h"

namespace vel::engine {

inline constexpr std::string_view kLegacyBasesFile = "bases.json";
// Taken in place of the file when the file vanished after it was seen.
inline constexpr std::string_view kLegacyBasesOld = "bases.json.old";

// One record of the file; props.Name is the key it was listed under.
struct LegacyBaseT {
  std::string name;
  BasePropsT props;
};

// Decodes the file's text. The records come in ascending order of their
// names; a missing or null "List" holds none. Errors: the JSON reader's, a
// text naming what is not an object, or the record decoder's wrapped with
// `legacy base "<name>"`.
Result<std::vector<LegacyBaseT>> DecodeLegacyBases(std::string_view json);

struct LegacyBasesFile {
  std::string path;  // the file that was read, to delete after the import
  std::vector<LegacyBaseT> bases;
};

// Reads and decodes mainPath + "bases.json" (mainPath ends in "/"). nullopt
// when there is no such file. When the file vanishes between the existence
// test and the read, "bases.json.old" is renamed to "bases.json" and read
// instead (nullopt when it is absent too). A read error other than the file's
// absence, or a failed rename, is logged (ERROR) and returned; a decode error
// is returned. Nothing is deleted here.
Result<std::optional<LegacyBasesFile>> ReadLegacyBases(std::string_view mainPath);

// Deletes the file once its records are in the store; a failure is logged
// (ERROR) and otherwise ignored.
void DeleteLegacyBases(const std::string& path);

}  // namespace vel::engine
