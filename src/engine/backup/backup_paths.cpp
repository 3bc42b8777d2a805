/*
 * Expands the name templates of a backup and decides whether the resulting file may be used. A run
 * expands and checks the folder, checks the name, makes the folder and then opens the file, each
 * step relying on the one before. Protected files are recognised twice: by path text before
 * opening, and by device and inode afterwards, which also catches a hard link under another name.
 * Truncation comes last, so a refused file keeps its content.
 */
#include "engine/backup/backup_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

#include "common/config.h"
#include "common/errors.h"
#include "common/path.h"
#include "engine/file/base_files.h"
#include "engine/registry/bases.h"

namespace vel::engine {

namespace {

constexpr std::array<std::string_view, 12> kMonths{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + with.size())) {
    s.replace(i, what.size(), with);
  }
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// "/srv/db" gives "/srv" and "db", "/db" gives "/" and "db", and a bare "db" gives "." and "db".
std::pair<std::string, std::string> SplitStem(const std::string& stem) {
  const size_t slash = stem.rfind('/');
  if (slash == std::string::npos) return {".", stem};
  return {slash == 0 ? "/" : stem.substr(0, slash), stem.substr(slash + 1)};
}

// Inode numbers are unique only within one file system, so the device belongs to the identity.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

void AddFileId(const std::string& path, std::vector<FileId>& ids) {
  struct stat st;
  // stat follows links, so a linked file is recorded as its target. A path that cannot be examined
  // adds nothing.
  if (::stat(path.c_str(), &st) == 0) ids.push_back({st.st_dev, st.st_ino});
}

// Device and inode of every existing file of the stems' bases.
std::vector<FileId> BaseFileIds(std::span<const std::string> stems) {
  std::vector<FileId> ids;
  for (const std::string& stem : stems) {
    // System calls end a path at a NUL and would look at a different, shorter one.
    if (HasNul(stem)) continue;
    const auto [folder, name] = SplitStem(stem);
    for (const std::string& f : BaseFilePaths(folder, name, kFileGuarded, kAnyFs)) AddFileId(f, ids);
  }
  return ids;
}

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return p;
  return CleanPath(std::string(buf) + "/" + p);
}

// Where a folder really lies: its longest existing ancestor with every
// symbolic link resolved, then the components still to be made.
std::string RealFolder(const std::string& clean) {
  // With "/a" a link to "/x" and "b/c" not made yet, "/a/b/c" and "/a/b" fail to resolve, rest
  // grows to "/b/c", and "/a" gives "/x/b/c".
  std::string have = clean;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(have.c_str(), buf) != nullptr) return CleanPath(std::string(buf) + rest);
    const size_t slash = have.rfind('/');
    // No component below the root resolved, so there is no link to follow and the path stands as
    // given.
    if (slash == std::string::npos || slash == 0) return clean;
    rest = have.substr(slash) + rest;
    have.resize(slash);
  }
}

// The configuration store's folder, resolved; empty without a main folder.
std::string StoreFolder(const std::string& main) {
  if (main.empty()) return {};
  // The name is joined without a separator, so main has to end in a slash: "/srv/" gives
  // "/srv/cfg".
  return RealFolder(Absolute(CleanPath(main + "cfg")));
}

bool Within(const std::string& path, const std::string& folder) {
  // The slash test keeps siblings apart: "/srv/cfg/a" lies within "/srv/cfg", "/srv/cfg2" does
  // not. An empty folder contains nothing.
  return !folder.empty() && (path == folder || (path.starts_with(folder) && path[folder.size()] == '/'));
}

// The server's own files kept outside the store: the configuration file and
// the installation's user key file.
std::vector<FileId> ServerFileIds(const BackupPlaces& places) {
  std::vector<FileId> ids;
  if (!places.configPath.empty() && !HasNul(places.configPath)) AddFileId(places.configPath, ids);
  if (!places.mainPath.empty() && !HasNul(places.mainPath)) AddFileId(places.mainPath + "udl.key", ids);
  return ids;
}

}  // namespace

BackupPlaces PlacesOf(BasesT& reg) {
  const EngineEnv& env = reg.Env();
  const CfgT* cfg = env.Settings();
  // The result keeps a pointer to reg, which must outlive it. Without settings the configuration
  // path is empty and ServerFileIds passes over it.
  return BackupPlaces{env.mainPath, cfg ? cfg->ConfigPath() : std::string(), &reg};
}

NameTime LocalNameTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, while NameTime holds the calendar year and months
  // 1 to 12.
  return NameTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

std::string NameGenerator(std::string_view tmpl, std::string_view baseName, const NameTime& t) {
  std::string s(tmpl);
  ReplaceAll(s, "%y", std::to_string(t.Year));
  // The clamp keeps the index inside kMonths: month 0 reads as January, 13 as December.
  const size_t m = static_cast<size_t>(std::clamp(t.Month, 1, 12) - 1);
  ReplaceAll(s, "%m", kMonths[m]);
  ReplaceAll(s, "%d", std::to_string(t.Day));
  // Hour 7, minute 5 becomes "07_05"; the day above is not padded.
  ReplaceAll(s, "%t", TwoDigits(t.Hour) + "_" + TwoDigits(t.Minute));
  // The base name goes in last, so a "%d" or "%y" inside it stays literal.
  ReplaceAll(s, "%base", baseName);
  return s;
}

// The resolved path serves only the checks; the caller gets the cleaned path as it was given. NUL
// is refused first, since the system calls would stop at it.
Result<std::string> BackupFolder(std::string_view folder, const BackupPlaces& places) {
  if (HasNul(folder)) return errs::IncorrectTaskBackupPath;
  std::string clean = CleanPath(folder);
  if (!ValidPath(clean)) return errs::IncorrectTaskBackupPath;
  // A link must not lead the folder where the path rule forbids, nor into
  // the configuration store, whose documents a backup would overwrite.
  const std::string real = RealFolder(Absolute(clean));
  if (!ValidPath(real) || Within(real, StoreFolder(places.mainPath))) return errs::IncorrectTaskBackupPath;
  return clean;
}

Error CheckBackupName(std::string_view name) {
  if (name.empty() || !ValidName(name)) return errs::IncorrectTaskBackupName;
  return {};
}

Error MakeBackupFolder(const std::string& folder) {
  if (HasNul(folder)) return Error::Errno(EINVAL, "mkdir");
  // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b", where the search ends and
  // the whole path is used.
  for (size_t j = folder.find('/', 1);; j = folder.find('/', j + 1)) {
    const std::string part = folder.substr(0, j);
    if (::mkdir(part.c_str(), DefaultConfig.DirMode) != 0 && errno != EEXIST)
      return Error::Errno(errno, "mkdir " + part);
    if (j == std::string::npos) break;
  }
  struct stat st;
  // EEXIST above is also what a plain file of that name gives, so the last component is checked to
  // be a directory.
  if (::stat(folder.c_str(), &st) != 0) return Error::Errno(errno, "mkdir " + folder);
  if (!S_ISDIR(st.st_mode)) return Error::Errno(ENOTDIR, "mkdir " + folder);
  return {};
}

std::vector<std::string> BaseStems(std::string_view own, const BackupPlaces& places) {
  std::vector<std::string> stems{std::string(own)};
  if (places.bases) {
    for (const BasePtr& b : places.bases->GetList()) stems.push_back(b->Stem());
  }
  for (std::string& s : stems) {
    // Stems are compared with absolute paths as plain text, so relative ones are completed with
    // the main folder.
    if (!s.empty() && s[0] != '/') s = CleanPath(places.mainPath + s);
  }
  return stems;
}

bool IsBaseFile(std::string_view path, std::span<const std::string> stems) {
  const std::string p = CleanPath(path);
  for (const std::string& stem : stems) {
    // Something must follow the dot: for stem "/srv/db", "/srv/db.x" goes on to the suffix test,
    // while "/srv/db." and "/srv/db2.x" do not.
    if (p.size() <= stem.size() + 1 || !p.starts_with(stem) || p[stem.size()] != '.') continue;
    if (IsBaseFileSuffix(std::string_view(p).substr(stem.size()), kFileGuarded)) return true;
  }
  return false;
}

Result<SideFd> OpenBackupFile(const std::string& path, bool write, std::span<const std::string> stems,
                              const BackupPlaces& places) {
  if (HasNul(path)) return Error::Errno(EINVAL, "open " + path);
  if (IsBaseFile(path, stems)) return errs::IncorrectTaskBackupName;
  // O_NONBLOCK: opening a FIFO must not hang the run; regular files ignore it.
  const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Opened without O_TRUNC, because the checks below need the open file and must come before
  // anything is erased. O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  SideFd fd(::open(path.c_str(), flags, DefaultConfig.FileMode));
  if (!fd.open()) return Error::Errno(errno, "open " + path);
  struct stat st;
  // Asking the descriptor instead of the path examines the very file that will be written, even if
  // the name is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error::Errno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return errs::IncorrectTaskBackupName;
  const FileId self{st.st_dev, st.st_ino};
  for (const FileId& id : BaseFileIds(stems)) {
    if (id == self) return errs::IncorrectTaskBackupName;
  }
  for (const FileId& id : ServerFileIds(places)) {
    if (id == self) return errs::IncorrectTaskBackupName;
  }
  if (write) {
    if (Error e = SideTruncate(fd.get(), 0)) return e;
  }
  return fd;
}

}  // namespace vel::engine
