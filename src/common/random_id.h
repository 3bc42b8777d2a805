#pragma once
// Random decimal identifiers from a cryptographically secure source.
// Thread safe: the source is shared by all callers.

#include <string>
#include <string_view>

namespace vel {

// `prefix` followed by a uniform random number in [0, 99999999], without
// leading zeros (about 26.6 bits). Not unique: a caller that needs
// uniqueness checks the ids in use and draws again. Too weak for secrets;
// use GenSessionKey for those.
std::string GenSUid(std::string_view prefix);

// `prefix` followed by exactly `digits` uniform random decimal digits
// (leading zeros kept), for secrets such as session keys: 19 digits carry
// over 63 bits, 39 digits over 129 bits. `digits` <= 0 gives the prefix.
std::string GenSessionKey(std::string_view prefix, int digits);

}  // namespace vel
