#pragma once
// The backup file and the incremental-backup state file ".sbt".
//
// Backup file, all integers big-endian, lengths unsigned 32-bit with their
// top bit clear:
//   version i64 = 1
//   per series, in the run's order, to the end of the file:
//     u32 N, name | u32 M, comment | class u8 | type i64 | id i64 |
//     retention type u8 | u32 T, lifetime text |
//     first time i64 | last time i64 | data length D i64 | D bytes of records
//   records, fixed form (rows):    time i64, 8 value bytes, 4 quality bytes
//            variable form (blob): time i64, u32 V, V value bytes, 4 quality
// A section's three closing fields stay zero until its rows are written.
//
// ".sbt": no header; 16-byte pairs (series id i64, time i64) telling the next
// incremental backup where to start each series.

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>

#include "common/buff_reader.h"
#include "common/error.h"
#include "common/value.h"
#include "engine/series/rec.h"
#include "engine/series/series.h"

namespace vel::engine {

inline constexpr int64_t backupVersion = 1;
// Range type of an incremental backup, which keeps ".sbt".
inline constexpr int64_t BackupNextRange = 1;

inline constexpr Sentinel ErrInvalidBackupFormat{"invalid backup file format"};
inline constexpr Sentinel ErrInvalidFileFormat{"invalid file format"};
inline constexpr Sentinel ErrFileNotExist{"file not exist"};
inline constexpr Sentinel ErrSeriesTypeConflict{"series type conflict"};
inline constexpr Sentinel ErrBackupTooManySeries{"backup file holds more series than the base can take"};

inline constexpr int64_t kFixedRecordBytes = 20;
inline constexpr int64_t kVariableRecordBytes = 16;  // without the value
inline constexpr int64_t kSectionTailBytes = 24;
inline constexpr int64_t kMaxBackupLength = std::numeric_limits<int32_t>::max();

enum class RecordForm : uint8_t { None, Fixed, Variable };
// No records for a type outside 0..28; otherwise the variable form for the
// blob class and the fixed form for rows (by class rather than by type, so a
// series whose class disagrees with its type is still written as it reads).
RecordForm RecordFormOf(int64_t type, uint8_t cls);

struct SectionHead {
  std::string Name;
  std::string Comment;
  uint8_t Class = ClassRows;
  int64_t Type = 0;
  int64_t Id = 0;
  uint8_t LoopType = 0;
  std::string Lt;
  int64_t First = 0;
  int64_t Last = 0;
  int64_t DataLen = 0;  // bytes of records
};

// The head of a series' section (closing fields zero), and the definition
// a restore gives a series from one (lifetime: the lifetime text parsed).
SectionHead HeadOf(const SeriesT& s);
SeriesT DefinitionOf(const SectionHead& h, int64_t lifetime);

// Appends the head up to and with the lifetime text. ErrInvalidBackupFormat
// for a text longer than kMaxBackupLength (out unchanged).
Error AppendSectionHead(std::string& out, const SectionHead& h);
// The three closing fields.
void EncodeSectionTail(uint8_t* out24, int64_t first, int64_t last, int64_t dataLen);
// Appends one record; the variable form's value is at most
// kMaxBackupLength bytes (the caller's to check).
void AppendFixedRecord(std::string& out, int64_t t, const Raw8& v, const Quality& q);
void AppendVariableRecord(std::string& out, int64_t t, std::span<const uint8_t> v, const Quality& q);

// Sequential reads of a backup file, bounded by what the file holds:
// nothing is allocated for a length the file cannot hold. One task's.
class BackupReader {
 public:
  // Reads fd (owned by the caller, open while the reader is used) from its
  // start through a buffer of bufSize bytes; CreateStream's errors.
  Error Open(int fd, int64_t bufSize);

  int64_t Size() const { return size_; }
  int64_t Consumed() const { return consumed_; }
  int64_t Left() const { return size_ - consumed_; }
  BufReaderT::Progress GetPercent() const { return r_.GetPercent(); }

  // Fills out whole; ErrEOF, nothing consumed, when fewer bytes are left.
  Error Read(std::span<uint8_t> out);
  Error Skip(int64_t n);
  Result<int64_t> getInt64();
  Result<uint8_t> getByte();
  // A length: ErrInvalidBackupFormat with its top bit set or above limit,
  // ErrEOF when the file holds fewer bytes after it.
  Result<uint32_t> getLength(int64_t limit = kMaxBackupLength);
  // A length and that many bytes.
  Error getBytesArray(std::string& out, int64_t limit = kMaxBackupLength);
  // One section head. commentFailed is set when the comment could not be
  // read; an error in any field ends the head.
  Error ReadSectionHead(SectionHead& h, bool& commentFailed);

 private:
  BufReaderT r_;
  int64_t size_ = 0;
  int64_t consumed_ = 0;
};

using SbtPairs = std::map<int64_t, int64_t>;  // series id -> time
// The pairs of a ".sbt" file; none when it cannot be read. A cut last pair
// is dropped.
SbtPairs ReadSbt(const std::string& path);
// Replaces the file whole (a temporary file renamed over it), ascending ids.
Error WriteSbt(const std::string& path, const SbtPairs& pairs);

}  // namespace vel::engine
