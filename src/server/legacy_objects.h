#pragma once
// The legacy task and schedule files "db.tl" and "db.sl" of earlier
// installations, imported once into an empty collection and then deleted.
// Both share one frame:
//   0  one byte, ignored (a packet's type byte)
//   1  payload length L, 4 bytes big-endian signed
//   5  L bytes of payload, read with the TideBufT readers
// The payload is a record count (8 bytes) and the records; tasks.h and
// schedules.h read their own records.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "store/record.h"

namespace vel::store {
class VellumT;
}  // namespace vel::store

namespace vel::server {

inline constexpr std::string_view kLegacyTaskFile = "db.tl";
inline constexpr std::string_view kLegacyScheduleFile = "db.sl";

// The payload of the file at path: empty when L is 0 or negative. Errors:
// the OS error of open or read; ErrEOF wrapped with the path for a file
// shorter than 5 or 5 + L bytes (the size is checked before L bytes are
// allocated).
Result<Bytes> ReadLegacyFrame(const std::string& path);

// Inserts every document into the collection, in order. On a failure the
// documents inserted before it are removed again (so the collection is as
// empty as before and the next start imports the file afresh) and the
// failure is returned.
// keys[i] is the document name of docs[i].
Error InsertAllOrNone(store::VellumT& db, const std::string& collection, std::span<const store::DocRef> docs,
                      std::span<const std::string> keys);

// Deletes the imported file; a failure is logged on the ERROR logger.
void DeleteLegacyFile(const std::string& path);

}  // namespace vel::server
