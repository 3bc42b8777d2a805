#pragma once
// MessagePack form of values, keeping integer width and signedness both ways.
// Writing: every integer in the fixed width of its kind (i64 as 0xd3 and 8
// bytes, u8 as 0xcc and 1 byte, ...), f32 as 0xca, f64 as 0xcb, texts as str,
// byte lists and the 8-byte raw value as bin, maps with their keys in order.
// Reading: fixints as i8, 0xcc..0xcf as u8..u64, 0xd0..0xd3 as i8..i64, str
// as text, bin as a byte list; map keys must be texts; extension types are
// refused.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack/pack.hpp>

#include "common/error.h"
#include "common/value.h"

namespace vel::store {

// The packer for forms of our own: msgpack-cxx appending to a caller's
// string, which must outlive the packer.
struct MsgpackSink {
  std::string* s;
  void write(const char* p, size_t n) { s->append(p, n); }
};
using MsgpackPacker = msgpack::packer<MsgpackSink>;

// The most bytes of a str or bin and entries of a map or array.
inline constexpr uint64_t kMsgpackMaxLen = std::numeric_limits<uint32_t>::max();
// The error of a value over that bound.
Error MsgpackTooLong();
// Packs s as str; false (nothing written) when it is too long.
bool PackMsgpackStr(MsgpackPacker& pk, std::string_view s);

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
