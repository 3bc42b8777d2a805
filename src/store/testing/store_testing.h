#pragma once
// Test helpers of the store's tests: a small record type and a snapshot of a
// folder tree, to show that a failed request changes nothing on disk.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "store/record.h"

namespace vel::store::testing {

struct TaskRec {
  int64_t ID = 0;
  std::string Name;
  uint8_t Kind = 0;
  std::vector<std::string> Tags;
  std::string Note;  // never stored

  static std::span<const FieldInfo> Fields() {
    static constexpr FieldInfo f[] = {
        Field<&TaskRec::ID>("ID", "id"),
        Field<&TaskRec::Name>("Name", "name"),
        Field<&TaskRec::Kind>("Kind", "kind"),
        Field<&TaskRec::Tags>("Tags", "tags"),
        Field<&TaskRec::Note>("Note", "-", "-"),
    };
    return f;
  }
};

// Every entry below root, by relative path: folders as "<path>/" with no
// content, files with their bytes and mode.
inline std::map<std::string, std::string> Tree(const std::string& root, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dirPath.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    ::lstat((root + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[r + "/"] = "";
      out.merge(Tree(root, r));
    } else {
      auto content = ReadWholeFile(root + "/" + r);
      out[r] = std::to_string(st.st_mode & 07777) + ":" + (content ? *content : std::string("?"));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace vel::store::testing
