#pragma once
// MessagePack form of values, keeping integer width and signedness both ways.
// Writing: every integer in the fixed width of its kind (i64 as 0xd3 and 8
// bytes, u8 as 0xcc and 1 byte, ...), f32 as 0xca, f64 as 0xcb, texts as str,
// byte lists and the 8-byte raw value as bin, maps with their keys in order.
// Reading: fixints as i8, 0xcc..0xcf as u8..u64, 0xd0..0xd3 as i8..i64, str
// as text, bin as a byte list; map keys must be texts; extension types are
// refused.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace vel::store {

// Appends v. Texts and byte lists longer than 2^32 - 1 bytes and maps and lists
// of more entries give an error (nothing sensible is written then).
Error AppendMsgpack(std::string& out, const Value& v);
// Appends the header of a map of n entries; the caller writes n key/value pairs.
void AppendMsgpackMapHeader(std::string& out, uint32_t n);
void AppendMsgpackText(std::string& out, std::string_view s);

// Reads exactly one value from `in`: truncated input, trailing bytes, nesting
// deeper than maxDepth and every unknown or unsupported format byte fail with
// a "msgpack: ..." error. Lengths are checked against the input before
// anything is allocated.
Result<Value> DecodeMsgpack(std::string_view in, int maxDepth = 128);

}  // namespace vel::store
