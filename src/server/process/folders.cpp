/*
 * Works out the main folder and the log root as texts ending in "/", and creates folders along
 * with their parents. GetDefPath and GetLogPath read the environment and pass the values to
 * MainFolderOf and LogRootOf, which depend on their arguments alone. Only MakeFolders changes the
 * disk.
 */
#include "server/process/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/config.h"
#include "common/path.h"

namespace vel::server {
namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink adds no NUL and cuts a long path silently, so n is the only sign of the length: 256
    // bytes in a buffer of 256 count as cut, and 512 are tried next.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::Errno(errno, "readlink /proc/self/exe");
    // A result that fills the buffer may have been cut: grow and ask again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return Error::Errno(ENAMETOOLONG, "readlink /proc/self/exe");
    buf.resize(buf.size() * 2);
  }
}

std::string MainFolderOf(std::string_view exePath, std::string_view dbRoot) {
  if (!dbRoot.empty()) return WithSlash(std::string(dbRoot));
  const size_t slash = exePath.rfind('/');
  if (slash == std::string_view::npos) return "./";
  if (slash == 0) return "/";
  return WithSlash(std::string(exePath.substr(0, slash)));
}

Result<std::string> GetDefPath() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  return MainFolderOf(*exe, Env("VELMAR_DB_ROOT"));
}

std::string LogRootOf(std::string_view vexRoot) {
  if (vexRoot.empty()) return "./";
  return WithSlash(CleanPath(vexRoot));
}

std::string GetLogPath() { return LogRootOf(Env("VEX_ROOT")); }

Error MakeFolders(const std::string& path) {
  // The search starts at 1 to skip a leading "/": "/a/b" makes "/a", then the whole path once find
  // returns npos.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), DefaultConfig.DirMode) != 0 && errno != EEXIST)
      return Error::Errno(errno, "mkdir " + part);
    if (at == std::string::npos) break;
  }
  // mkdir gives EEXIST for a plain file too, so only this stat tells whether path is a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Errno(errno, "mkdir " + path);
  if (!S_ISDIR(st.st_mode)) return Error::Errno(ENOTDIR, "mkdir " + path);
  return {};
}

}  // namespace vel::server
