#pragma once
// The row forms for writers of whole pages: the web form of a row (RecWebT,
// rec.h), the same bytes as WriteWebRow, and the row's own form (AppendJson,
// the HTTP range query's), each laid out in place or in scratch kept
// between rows, so a page costs no allocation per row and no writer call
// per field.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "common/value.h"

namespace vel::engine {

// Room WriteFixedWebRow may take.
inline constexpr size_t kMaxFixedWebRow = 160;
// The same bytes into p for a value of a fixed size (none, bool, integers,
// finite floats, the raw 8 bytes); the end of them, or null with nothing
// meant for any other value.
char* WriteFixedWebRow(char* p, int64_t time, int32_t nsOfTime, const vel::Value& v, uint32_t q);

void WriteWebRow(JsonWriter& w, int64_t time, int32_t nsOfTime, const vel::Value& v, uint32_t q,
                 std::string& scratch);

// Bytes a row holding v takes at most in either JSON form of a row (about,
// for texts, whose escapes may take more).
size_t JsonRoom(const vel::Value& v);

struct RecT;
// Room WriteFixedRec may take.
inline constexpr size_t kMaxFixedRec = 160;
// AppendJson's bytes into p for a value of a fixed size (none, bool,
// integers, floats, non-finite ones included, the raw 8 bytes); the end of
// them, or null with nothing meant for a text, bytes, a map or a list.
char* WriteFixedRec(char* p, const RecT& r);

}  // namespace vel::engine
