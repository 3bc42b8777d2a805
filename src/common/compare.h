#pragma once
// Order of typed values for the minimum and maximum calculators and the
// thinning of reads.

#include "common/value.h"

namespace vel {

// Only bool, the eight integer kinds and both float kinds compare; a and b
// must be of the same kind (an i16 never equals an i32). Any other case is
// false for all three, so Equal of two equal texts is false. NaN is false
// against everything; false < true. Thread safe; no allocation.
bool Equal(const Value& a, const Value& b);
bool Less(const Value& a, const Value& b);
bool More(const Value& a, const Value& b);

}  // namespace vel
