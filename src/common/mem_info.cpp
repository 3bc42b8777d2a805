/*
 * Loads the whole file, then cuts it into lines of name, colon, number and unit, storing the
 * numbers of five wanted names in bytes.
 */
#include "common/mem_info.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "common/file_util.h"

namespace vel {

Result<MemInfo> ReadMemInfo(const std::string& path) {
  auto file = ReadWholeFile(path);
  if (!file.ok()) return file.error();
  const std::string& text = *file;

  MemInfo m;
  bool haveTotal = false;
  struct Field {
    std::string_view name;
    uint64_t* dst;
  };
  // Names are compared whole, so "SwapCached" does not land in Cached.
  const Field fields[] = {{"MemTotal", &m.MemTotal}, {"MemFree", &m.MemFree},
                          {"Buffers", &m.Buffers},   {"Cached", &m.Cached},
                          {"SReclaimable", &m.SReclaimable}};
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // Advances before any continue below, so the loop ends; a last line without a line feed takes
    // all that is left.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view num = line.substr(colon + 1);
    while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
    for (const Field& f : fields) {
      if (f.name != name) continue;
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      // A number that is malformed or too big for 64 bits leaves its field unchanged, and for
      // MemTotal also leaves haveTotal false.
      if (ec != std::errc()) break;
      // Values are in kB unless no unit follows.
      const std::string_view unit(end, static_cast<size_t>(num.data() + num.size() - end));
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      // "16000 kB" gives 16384000; a product that would overflow becomes kMax instead of wrapping.
      const bool kb = unit.find("kB") != std::string_view::npos;
      *f.dst = !kb ? v : (v > kMax / 1024 ? kMax : v * 1024);
      if (f.dst == &m.MemTotal) haveTotal = true;
      break;
    }
  }
  // A flag rather than a test for zero, so "MemTotal: 0 kB" counts as found.
  if (!haveTotal) return Error::Text("meminfo: MemTotal not found in " + path);
  return m;
}

}  // namespace vel
