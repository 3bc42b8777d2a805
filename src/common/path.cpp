/*
 * Cleans paths as text and applies the folder and name rules. ValidPath joins the pieces: it
 * refuses NUL, makes the path absolute, cleans it, and looks its first folder up in invalidLinux
 * through searchInList. The working folder is the one thing asked of the OS.
 */
#include "common/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vel {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of out that ".." may not cut into: the root, or leading "../"s.
  size_t floor = out.size();

  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        // For "/a/.." the last "/" is at 0, below the floor of 1, so the root stays; for "a/.."
        // there is none, and out becomes empty.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor keeps this ".." from being removed by a later one: "../.." stays
        // whole.
        floor = out.size();
      }
      continue;
    }
    // A rooted out of length 1 is just "/", which already separates.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int64_t searchInList(std::span<const std::string_view> list, std::string_view lex) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string_view e = list[i];
    const size_t star = e.find('*');
    const bool hit = star == std::string_view::npos ? e == lex : lex.starts_with(e.substr(0, star));
    if (hit) return static_cast<int64_t>(i);
  }
  return -1;
}

bool ValidPath(std::string_view path) {
  if (HasNul(path)) return false;
  std::string abs;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // ERANGE means the buffer was too small; it doubles until one above 1 MiB has failed too.
      if (errno != ERANGE || buf.size() > (1u << 20)) return false;
      buf.resize(buf.size() * 2);
    }
    abs = buf.data();
    abs.push_back('/');
  }
  abs.append(path);
  const std::string clean = CleanPath(abs);
  // clean starts with "/"; the first folder runs to the next "/".
  std::string_view first(clean);
  // For "/" this leaves an empty name, which matches no entry.
  first.remove_prefix(1);
  first = first.substr(0, first.find('/'));
  return searchInList(invalidLinux, first) < 0;
}

bool ValidName(std::string_view name) {
  if (name.starts_with('.')) return false;
  // The length of 6 is given so that the NUL counts as one of the refused characters instead of
  // ending the text.
  return name.find_first_of(std::string_view("/\\*;:\0", 6)) == std::string_view::npos;
}

}  // namespace vel
