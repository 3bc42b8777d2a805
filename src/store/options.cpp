/*
 * Computes a collection's options by copying the defaults and laying the matching table entries
 * over them, one path component after another.
 */
#include "store/options.h"

namespace vel::store {

OptionsInstT OptionsT::CalcOption(std::string_view collection) const {
  OptionsInstT r = Opt;
  std::string key;
  size_t prefixLen = 0;  // length of the passed components, each with its "/"
  size_t i = 0;
  for (;;) {
    size_t j = collection.find('/', i);
    const std::string_view c = collection.substr(i, j == std::string_view::npos ? j : j - i);
    // For "sealed/open" the first pass looks up "sealed"; the second has prefixLen 7 and looks up
    // "sealed/open".
    key.assign(collection.substr(0, prefixLen));
    key.append(c);
    auto it = Direct.find(key);
    if (it == Direct.end()) {
      key.assign("*/");
      key.append(c);
      it = Direct.find(key);
    }
    if (it != Direct.end()) {
      const OptionsInstT& o = it->second;
      if (!o.PK.empty()) r.PK = o.PK;
      if (!o.Tag.empty()) r.Tag = o.Tag;
      if (!o.SecureKey.empty()) r.SecureKey = o.SecureKey;
      // Copied even when false, so that a deeper entry can switch encryption off again.
      r.Encryption = o.Encryption;
      if (o.Encoder) r.Encoder = o.Encoder;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
    prefixLen = i;
  }
  return r;
}

}  // namespace vel::store
