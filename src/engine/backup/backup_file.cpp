/*
 * Turns series definitions, records and ".sbt" pairs into their big-endian bytes and back. The
 * writing side appends to a string the caller owns and puts on disk; the closing fields of a
 * section are encoded apart, because their values are known only after its records. The reading
 * side must be opened first, and then passes everything through one bounded Read, whose count of
 * consumed bytes lets lengths be checked before memory is taken for them.
 */
#include "engine/backup/backup_file.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "common/config.h"
#include "common/endian.h"
#include "common/file_util.h"

namespace vel::engine {

namespace {

void PutU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  StoreBE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

// The cast keeps the bit pattern, so negative times survive: -1 becomes eight 0xFF bytes and
// getInt64 casts it back.
void PutI64(std::string& out, int64_t v) {
  uint8_t b[8];
  StoreBE64(b, static_cast<uint64_t>(v));
  out.append(reinterpret_cast<const char*>(b), 8);
}

// The size is cut to 32 bits here, so AppendSectionHead tests each text with Fits first. "abc"
// becomes 00 00 00 03 61 62 63.
void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

bool Fits(std::string_view s) { return static_cast<int64_t>(s.size()) <= kMaxBackupLength; }

// Lets reads of differing types share one error check per field; out keeps its value when the read
// failed.
template <class T>
Error Into(Result<T> r, T& out) {
  if (!r) return r.error();
  out = *r;
  return {};
}

// Appends n bytes and returns where they start: records are stored in place.
uint8_t* Grow(std::string& out, size_t n) {
  const size_t at = out.size();
  // The resize may move the buffer, so the returned pointer holds only until out is next changed.
  out.resize(at + n);
  return reinterpret_cast<uint8_t*>(out.data()) + at;
}

}  // namespace

RecordForm RecordFormOf(int64_t type, uint8_t cls) {
  if (type < 0 || type > 28) return RecordForm::None;
  return cls == ClassBlob ? RecordForm::Variable : RecordForm::Fixed;
}

SectionHead HeadOf(const SeriesT& s) {
  SectionHead h;
  h.Name = s.Name;
  h.Comment = s.Comment;
  h.Class = s.Class;
  h.Type = s.Type;
  h.Id = s.Id;
  h.LoopType = s.Looping.Type;
  h.Lt = s.Looping.Lt;
  return h;
}

SeriesT DefinitionOf(const SectionHead& h, int64_t lifetime) {
  SeriesT s;
  s.Name = h.Name;
  s.Class = h.Class;
  s.Type = h.Type;
  s.Id = h.Id;
  s.Comment = h.Comment;
  // The head carries the lifetime only as text, hence the parsed number comes from the caller.
  s.Looping = LoopingT{h.LoopType, h.Lt, lifetime};
  return s;
}

Error AppendSectionHead(std::string& out, const SectionHead& h) {
  // All three texts are tested before the first byte is appended, which is what leaves out
  // unchanged on failure.
  if (!Fits(h.Name) || !Fits(h.Comment) || !Fits(h.Lt)) return ErrInvalidBackupFormat;
  PutText(out, h.Name);
  PutText(out, h.Comment);
  out.push_back(static_cast<char>(h.Class));
  PutI64(out, h.Type);
  PutI64(out, h.Id);
  out.push_back(static_cast<char>(h.LoopType));
  PutText(out, h.Lt);
  return {};
}

void EncodeSectionTail(uint8_t* out24, int64_t first, int64_t last, int64_t dataLen) {
  StoreBE64(out24, static_cast<uint64_t>(first));
  StoreBE64(out24 + 8, static_cast<uint64_t>(last));
  StoreBE64(out24 + 16, static_cast<uint64_t>(dataLen));
}

void AppendFixedRecord(std::string& out, int64_t t, const Raw8& v, const Quality& q) {
  uint8_t* p = Grow(out, kFixedRecordBytes);
  StoreBE64(p, static_cast<uint64_t>(t));
  // Value and quality bytes are copied as they stand; only the time is put in big-endian order.
  std::memcpy(p + 8, v.data(), 8);
  std::memcpy(p + 16, q.data(), 4);
}

void AppendVariableRecord(std::string& out, int64_t t, std::span<const uint8_t> v, const Quality& q) {
  // A value of 3 bytes takes 16 + 3 = 19: time at 0, length at 8, value at 12, quality at 15.
  uint8_t* p = Grow(out, kVariableRecordBytes + v.size());
  StoreBE64(p, static_cast<uint64_t>(t));
  StoreBE32(p + 8, static_cast<uint32_t>(v.size()));
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!v.empty()) std::memcpy(p + 12, v.data(), v.size());
  std::memcpy(p + 12 + v.size(), q.data(), 4);
}

// --- reading ---------------------------------------------------------------

Error BackupReader::Open(int fd, int64_t bufSize) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Errno(errno, "stat");
  // The size is taken once, so bytes added to the file later stay beyond Left().
  size_ = static_cast<int64_t>(st.st_size);
  consumed_ = 0;
  return r_.CreateStream(fd, bufSize);
}

Error BackupReader::Read(std::span<uint8_t> out) {
  if (static_cast<int64_t>(out.size()) > Left()) return ErrEOF;
  if (Error e = r_.Read(out)) return e;
  consumed_ += static_cast<int64_t>(out.size());
  return {};
}

// Reads and discards, so the buffered stream and consumed_ stay in step. Skipping 150000 bytes
// takes reads of 65536, 65536 and 18928.
Error BackupReader::Skip(int64_t n) {
  if (n > Left()) return ErrEOF;
  std::array<uint8_t, 64 * 1024> scratch;
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(scratch.size())));
    if (Error e = Read(std::span(scratch.data(), k))) return e;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

Result<int64_t> BackupReader::getInt64() {
  uint8_t b[8];
  if (Error e = Read(b)) return e;
  return static_cast<int64_t>(LoadBE64(b));
}

Result<uint8_t> BackupReader::getByte() {
  uint8_t b[1];
  if (Error e = Read(b)) return e;
  return b[0];
}

Result<uint32_t> BackupReader::getLength(int64_t limit) {
  uint8_t b[4];
  if (Error e = Read(b)) return e;
  const uint32_t n = LoadBE32(b);
  // The format is judged before the remaining size: 0x80000000 is a format error even in a short
  // file, while 100 with 40 bytes left is ErrEOF.
  if ((n & 0x80000000u) != 0 || n > limit) return ErrInvalidBackupFormat;
  if (n > Left()) return ErrEOF;
  return n;
}

Error BackupReader::getBytesArray(std::string& out, int64_t limit) {
  Result<uint32_t> n = getLength(limit);
  if (!n) return n.error();
  out.resize(*n);
  return Read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

// The order of fields must match AppendSectionHead followed by EncodeSectionTail. On success the
// reader stands at the first record byte.
Error BackupReader::ReadSectionHead(SectionHead& h, bool& commentFailed) {
  commentFailed = false;
  if (Error e = getBytesArray(h.Name)) return e;
  if (Error e = getBytesArray(h.Comment)) {
    commentFailed = true;
    return e;
  }
  if (Error e = Into(getByte(), h.Class)) return e;
  if (Error e = Into(getInt64(), h.Type)) return e;
  if (Error e = Into(getInt64(), h.Id)) return e;
  if (Error e = Into(getByte(), h.LoopType)) return e;
  if (Error e = getBytesArray(h.Lt)) return e;
  for (int64_t* f : {&h.First, &h.Last, &h.DataLen}) {
    if (Error e = Into(getInt64(), *f)) return e;
  }
  return {};
}

// --- ".sbt" ----------------------------------------------------------------

SbtPairs ReadSbt(const std::string& path) {
  SbtPairs pairs;
  Result<std::string> data = ReadWholeFile(path);
  // Without pairs an incremental run starts every series at its first row.
  if (!data) return pairs;
  const auto* p = reinterpret_cast<const uint8_t*>(data->data());
  // A file of 40 bytes gives pairs at 0 and 16; the 8 bytes left are ignored. For a repeated id
  // the later pair wins.
  for (size_t i = 0; i + 16 <= data->size(); i += 16) {
    pairs[static_cast<int64_t>(LoadBE64(p + i))] = static_cast<int64_t>(LoadBE64(p + i + 8));
  }
  return pairs;
}

Error WriteSbt(const std::string& path, const SbtPairs& pairs) {
  std::string data;
  data.reserve(pairs.size() * 16);
  for (const auto& [id, t] : pairs) {
    PutI64(data, id);
    PutI64(data, t);
  }
  return WriteFileAtomic(path, data, DefaultConfig.FileMode);
}

}  // namespace vel::engine
