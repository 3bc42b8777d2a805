/*
 * Answers which files belong to a base by walking the kBaseFiles table. BaseFilePaths filters the
 * rows through Takes, builds fixed names from the stem without looking at the disk, and has
 * PartFiles list the folder for a row made of parts. PartFiles and IsBaseFileSuffix both judge
 * numbers with PartNumber, so a listing and a suffix test agree on what a part is.
 */
#include "engine/file/base_files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vel::engine {

namespace {

bool Takes(const BaseFileKind& k, uint8_t use, std::string_view fsType) {
  if ((k.uses & use) == 0) return false;
  return k.fsType.empty() || fsType == kAnyFs || k.fsType == fsType;
}

}  // namespace

std::optional<uint64_t> PartNumber(std::string_view digits) {
  // Eighteen digits stay below 10^18, so the loop cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Result<std::vector<std::string>> PartFiles(const std::string& folder, const std::string& name) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return Error::Errno(errno, "open " + folder);
  std::vector<std::pair<uint64_t, std::string>> parts;
  const std::string head = name + ".p";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view f = e->d_name;
    if (!f.starts_with(head)) continue;
    // For name "a", the file "a.pump.p0" passes the prefix test, but its rest "ump.p0" is refused
    // here.
    if (std::optional<uint64_t> n = PartNumber(f.substr(head.size()))) parts.emplace_back(*n, std::string(f));
  }
  ::closedir(d);
  // Pairs sort by number first, so part 2 comes before part 10, which sorting by name would
  // reverse.
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (auto& p : parts) out.push_back(folder + "/" + p.second);
  return out;
}

std::vector<std::string> BaseFilePaths(const std::string& folder, const std::string& name, uint8_t use,
                                       std::string_view fsType, Error* listErr) {
  const std::string stem = folder + "/" + name;
  std::vector<std::string> out;
  for (const BaseFileKind& k : kBaseFiles) {
    if (!Takes(k, use, fsType)) continue;
    if (!k.parts) {
      out.push_back(stem + std::string(k.suffix));
      continue;
    }
    Result<std::vector<std::string>> parts = PartFiles(folder, name);
    if (!parts) {
      // The loop goes on after a failed listing, so the fixed names of later rows are still
      // returned.
      if (listErr) *listErr = parts.error();
      continue;
    }
    out.insert(out.end(), std::make_move_iterator(parts->begin()), std::make_move_iterator(parts->end()));
  }
  return out;
}

bool IsBaseFileSuffix(std::string_view suffix, uint8_t use) {
  for (const BaseFileKind& k : kBaseFiles) {
    if ((k.uses & use) == 0) continue;
    if (k.parts ? suffix.starts_with(k.suffix) && PartNumber(suffix.substr(k.suffix.size())) : suffix == k.suffix)
      return true;
  }
  return false;
}

std::string FirstBlockFile(const std::string& stem, std::string_view fsType) {
  for (const BaseFileKind& k : kBaseFiles) {
    // Without the empty test, an empty fsType would match the ".bmi" row.
    if (k.fsType.empty() || k.fsType != fsType) continue;
    return stem + std::string(k.suffix) + (k.parts ? "0" : "");
  }
  return {};
}

}  // namespace vel::engine
