#pragma once
// The static files of the browser clients below the main folder's
// "client/": which file a path names, and the checks that keep every
// served file inside that folder.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::web {

// The path segments of a cleaned URL path: "/" gives one empty segment,
// "/a/b" gives a and b, "/a/" gives a and an empty one.
std::vector<std::string> PathSegments(std::string_view path);

// The entry the router serves for a static path: for a first segment
// "analytic" (any case) client/analytic/ + the rest when it exists, else its
// index.html; otherwise client/ + the first segment when it exists, else
// client/index.html. clientRoot ends in "/".
std::string StaticTarget(const std::string& clientRoot, const std::vector<std::string>& segments);

struct StaticFileT {
  std::string path;  // the real path of the file
  uint64_t size = 0;
  std::time_t mtime = 0;
};

// The file to send for an entry: a folder gives its index.html. nullopt
// when it does not exist, is not a regular file, or lies outside clientRoot
// once every symlink is resolved.
std::optional<StaticFileT> OpenStatic(const std::string& clientRoot, const std::string& entry);

// The content type by extension (".js" is "text/javascript").
std::string_view ContentTypeOf(std::string_view path);

// One byte range of a "Range: bytes=..." header against the file size:
// nullopt when the header is not a single satisfiable range (the caller
// then sends the whole file, or 416 when unsatisfiable is set).
struct ByteRangeT {
  uint64_t first = 0, length = 0;
};
std::optional<ByteRangeT> ParseRange(std::string_view header, uint64_t size, bool& unsatisfiable);

}  // namespace vel::web
