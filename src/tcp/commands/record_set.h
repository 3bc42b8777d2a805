#pragma once
// The replies of the TCP reads: the record set of the range reads (codes
// 23, 24 and 25) and the values of single rows, framed by the series' class.
//
// Record set payload: start point (text, "" for none), end point (text),
// continuation (bool), count (int), then per row time (int), value, quality
// (raw 4 bytes). A value of class 0 is 8 raw bytes, of class 1 a blob
// (4-byte big-endian length, then the bytes).

#include <cstdint>
#include <span>

#include "common/convert.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/tide_buf.h"
#include "common/value.h"
#include "engine/base/read_query.h"
#include "engine/series/rec.h"

namespace vel::tcp {

// Appends a value as class cls frames it. Class 0 (any cls but 1): the raw 8
// bytes as they are; a number, bool or float as the 8 bytes the converter
// gives it in the base's byte order (a float32 widened to a double); a
// one-character text (CHAR read with a decoder) as that byte's number; other
// texts and byte lists as their first 8 bytes, zero-padded. Class 1: a byte
// list or text as a blob of its bytes, other values as a blob of the 8 bytes
// class 0 would write. karo::InvalidType for a value no form takes (nothing
// is appended then).
Error AppendValue(TideBufT& pkt, const Value& v, uint8_t cls, const ConvertT& conv);

// Bytes AppendValue writes for v (an upper bound for values it refuses).
size_t ValueSize(const Value& v, uint8_t cls);

// Encodes r as a record set into a new data-reply packet sized to fit it
// exactly, so a page of rows costs one allocation at most (none once the
// packet pool holds a buffer that large). When ctx is given, its error is
// tested before the first row and every 64 rows after it, and ends the
// encoding with that error (ErrDeadlineExceeded, ErrCanceled). An error of
// AppendValue ends it too. After an error pkt holds no packet to send.
// Does not take or free the rows: the caller drops r's list.
Error EncodeRecordSet(const engine::RecWitchCP& r, uint8_t cls, const ConvertT& conv, const engine::Deadline* ctx,
                      TideBufT& pkt);
// The same with the rows of stored (a read's ReadParams::stored, 20 bytes a
// row) after r's own: in a class-0 set each row's bytes as they are, the
// bytes r would give for the row with its value as Kind::Raw8.
Error EncodeRecordSet(const engine::RecWitchCP& r, std::span<const uint8_t> stored, uint8_t cls,
                      const ConvertT& conv, const engine::Deadline* ctx, TideBufT& pkt);
// The class-0 record set of stored rows alone (r's list empty, not looked
// at) in two pieces: pkt the packet up to the rows, its length short of
// them, and the rows stored's bytes as they are, to be sent after it
// (ConnT::SendPacket(pkt, stored)): no row is copied. ctx's error is tested
// once, before the rows (nothing in pkt then).
Error EncodeRecordSetHead(const engine::RecWitchCP& r, std::span<const uint8_t> stored, const engine::Deadline* ctx,
                          TideBufT& pkt);

}  // namespace vel::tcp
