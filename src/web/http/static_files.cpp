/*
 * Finds the file for a URL path and works out how to send it. PathSegments splits the path,
 * StaticTarget picks an entry under clientRoot with index.html as the fallback, and OpenStatic
 * resolves that entry to a real, regular file inside the root. StaticTarget tests only for
 * existence, so its result has to go through OpenStatic before it is served. ContentTypeOf and
 * ParseRange then supply the type and the byte range for the reply.
 */
#include "web/http/static_files.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "common/path.h"

namespace vel::web {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  // stat would stop at a NUL and test a shorter name than p holds.
  return !HasNul(p) && ::stat(p.c_str(), &st) == 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, hence the unsigned step.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> RealPath(const std::string& p) {
  if (HasNul(p)) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<uint64_t> Digits(std::string_view s) {
  // Nineteen digits stay below 2^64, so v cannot overflow; a longer number is refused even if it
  // has leading zeros.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::vector<std::string> PathSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segs;
  for (;;) {
    const size_t at = path.find('/');
    segs.emplace_back(path.substr(0, at));
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return segs;
}

std::string StaticTarget(const std::string& clientRoot, const std::vector<std::string>& segments) {
  const std::string first = segments.empty() ? std::string() : segments[0];
  if (Lower(first) == "analytic") {
    std::string rest;
    for (size_t i = 1; i < segments.size(); ++i) {
      if (i > 1) rest += '/';
      rest += segments[i];
    }
    const std::string base = clientRoot + "analytic/";
    if (!rest.empty() && Exists(base + rest)) return base + rest;
    return base + "index.html";
  }
  // Just the first segment counts here: for /a/b the entry tested is clientRoot + a. The path /
  // gives clientRoot itself, for which OpenStatic takes index.html.
  if (Exists(clientRoot + first)) return clientRoot + first;
  return clientRoot + "index.html";
}

std::optional<StaticFileT> OpenStatic(const std::string& clientRoot, const std::string& entry) {
  const auto root = RealPath(clientRoot);
  auto real = RealPath(entry);
  if (!root || !real) return std::nullopt;
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  // A folder's index.html may itself be a symlink, so it is resolved and measured anew before the
  // checks below.
  if (S_ISDIR(st.st_mode)) {
    real = RealPath(*real + "/index.html");
    if (!real || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The real root ends without a slash, so the next character must be one: with root /srv/client,
  // the prefix alone would also accept /srv/client2/x.
  if (real->compare(0, root->size(), *root) != 0 || (real->size() > root->size() && (*real)[root->size()] != '/'))
    return std::nullopt;
  return StaticFileT{*real, static_cast<uint64_t>(st.st_size), st.st_mtime};
}

std::string_view ContentTypeOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript"},            {".mjs", "text/javascript"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},  {".webp", "image/webp"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".wasm", "application/wasm"},
      {".map", "application/json"},          {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: /a.b/readme has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  const std::string ext = Lower(path.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::optional<ByteRangeT> ParseRange(std::string_view h, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return std::nullopt;
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    auto n = Digits(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // For 1000 bytes, -200 gives first 800 and length 200, and -5000 gives all 1000 from 0.
    const uint64_t len = std::min(*n, size);
    return ByteRangeT{size - len, len};
  }
  auto first = Digits(a);
  if (!first) return std::nullopt;
  // True for every start when size is 0, so size - 1 below cannot wrap.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = Digits(b);
    if (!l || *l < *first) return std::nullopt;
    // For 1000 bytes, 900-5000 ends at 999 and has length 100; 500-400 was turned away above, and
    // the whole file is sent.
    last = std::min(*l, size - 1);
  }
  return ByteRangeT{*first, last - *first + 1};
}

}  // namespace vel::web
