#pragma once
// The series file ".srd" of old bases, which the full repair also writes:
// the side-file version word 3, then records of a 4-byte length (587 from
// the writer) and this payload, integers big-endian:
//
//     0   8  Id              272  255  Comment, zero padded
//     8   1  Class           527    1  deleted flag (non-zero: deleted)
//     9   8  Type            528    8  ViewTimeMod
//    17 255  Name, zero      536    1  Looping.Type
//            padded          537   50  Looping.Lt, zero padded
//
// Texts are cut at their field's size and read up to their first zero byte.
// The record carries neither transit values nor the lifetime in ns.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "engine/series/series.h"

namespace vel::engine {

inline constexpr size_t kSrdPayloadLen = 587;
inline constexpr size_t kSrdRecordLen = 4 + kSrdPayloadLen;
// A payload must hold every field up to and including the deleted flag.
inline constexpr size_t kSrdMinPayload = 528;

// Fills s from a payload: Id, Class, Type, Name, Comment, deleted, and of the
// later fields each one that fits completely in what is left; a field that
// does not fit reads as 0 or "" and the next one is read from the same
// position. Lifetime and transit values are cleared. IncorrectSeriesFormat
// for a payload shorter than kSrdMinPayload, leaving s as it was.
Error decodeSRD(std::span<const uint8_t> payload, SeriesT& s);

// Appends the kSrdRecordLen bytes of s's record (length and payload).
void encodeSRD(const SeriesT& s, std::string& out);

}  // namespace vel::engine
