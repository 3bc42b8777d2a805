/*
 * Reads the legacy list of bases from a JSON file under the main path and turns each record into
 * base properties. ReadLegacyBases finds and loads the file, DecodeLegacyBases parses its text,
 * and the path handed back with the result is what DeleteLegacyBases can take to remove it.
 */
#include "engine/registry/legacy_bases.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/disk.h"
#include "common/file_util.h"
#include "common/json_reader.h"
#include "common/logger.h"

namespace vel::engine {

// One bad record fails the whole decode, so a caller never gets a partial list.
Result<std::vector<LegacyBaseT>> DecodeLegacyBases(std::string_view json) {
  Result<Value> root = ParseJson(json);
  if (!root) return root.error();
  const ValueMap* top = root->IfMap();
  if (!top) return Error::Text("bases.json: not an object");
  std::vector<LegacyBaseT> out;
  auto list = top->find("List");
  if (list == top->end() || list->second.empty()) return out;
  const ValueMap* entries = list->second.IfMap();
  if (!entries) return Error::Text("bases.json: \"List\" is not an object");
  out.reserve(entries->size());
  for (const auto& [name, rec] : *entries) {
    const ValueMap* m = rec.IfMap();
    if (!m) return Error::Text("bases.json: legacy base \"" + name + "\" is not an object");
    Result<BasePropsT> p = BasePropsFromMap(*m);
    if (!p) return Error::Wrap("legacy base \"" + name + "\"", p.error());
    // The key in "List" decides the name, over anything the record itself set.
    p->Name = name;
    out.push_back(LegacyBaseT{name, std::move(*p)});
  }
  return out;
}

namespace {

bool Missing(const Error& e) { return e.ErrnoValue() == ENOENT; }

}  // namespace

// An empty optional means no file; a file without entries still yields its path with an empty
// vector.
Result<std::optional<LegacyBasesFile>> ReadLegacyBases(std::string_view mainPath) {
  const std::string path = std::string(mainPath) + std::string(kLegacyBasesFile);
  Result<bool> seen = IsExistsFile(path);
  // A check that itself failed settles nothing, so the read below decides.
  if (seen.ok() && !*seen) return std::optional<LegacyBasesFile>{};

  Result<std::string> text = ReadWholeFile(path);
  if (!text && Missing(text.error())) {
    const std::string old = std::string(mainPath) + std::string(kLegacyBasesOld);
    Result<bool> hasOld = IsExistsFile(old);
    if (!hasOld.ok() || !*hasOld) return std::optional<LegacyBasesFile>{};
    if (::rename(old.c_str(), path.c_str()) != 0) {
      Error e = Error::Errno(errno, "rename " + old);
      VLOG_ERROR(e);
      // The rename's error is only logged; the caller gets the first read's.
      return text.error();
    }
    text = ReadWholeFile(path);
  }
  if (!text) {
    VLOG_ERROR(text.error());
    return text.error();
  }
  Result<std::vector<LegacyBaseT>> bases = DecodeLegacyBases(*text);
  if (!bases) return bases.error();
  return std::optional<LegacyBasesFile>{LegacyBasesFile{path, std::move(*bases)}};
}

// A failed removal is logged and not reported to the caller.
void DeleteLegacyBases(const std::string& path) {
  if (::unlink(path.c_str()) != 0) VLOG_ERROR(Error::Errno(errno, "remove " + path));
}

}  // namespace vel::engine
