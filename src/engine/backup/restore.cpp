#include "engine/backup/restore.h"

#include <algorithm>
#include <array>
#include <thread>
#include <unordered_map>

#include "common/disk.h"
#include "common/duration.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/logger.h"
#include "common/path.h"
#include "engine/backup/backup_file.h"
#include "engine/backup/task_status.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"

namespace vel::engine {

namespace {

constexpr int64_t kReadAhead = 1'000'000;
constexpr int64_t kCheckBuffer = 1 << 20;
constexpr int64_t kTickRows = 1000;
// Rows between two yields: a yield per row would cap the restore far below
// the speed of the row writes.
constexpr int64_t kYieldRows = 64;

Result<int64_t> Lifetime(const SectionHead& h) {
  if (h.Lt.empty()) return int64_t{0};
  return ParseDuration(h.Lt);
}

// What a section asks of the base, checked without changing it. made holds
// the classes of the series earlier sections would add.
Error CheckDefinition(Quillbase& q, const SectionHead& h, std::unordered_map<int64_t, uint8_t>& made) {
  if (IsReservedId(h.Id)) return errs::SeriesInvalidId;
  if (Result<int64_t> lt = Lifetime(h); !lt) return lt.error();
  if (SeriesPtr s = QuillbaseInternals::Series(q).LoadSeries(h.Id)) return s->Class == h.Class ? Error() : ErrSeriesTypeConflict;
  if (auto it = made.find(h.Id); it != made.end()) return it->second == h.Class ? Error() : ErrSeriesTypeConflict;
  Result<uint8_t> cls = ValidSeriesType(h.Type);
  if (!cls) return cls.error();
  if (*cls != h.Class) return ErrSeriesTypeConflict;
  made.emplace(h.Id, h.Class);
  return {};
}

// The series the base may still be given. From its start a series holds
// two blocks (its write block and its record's in the series table); the
// base's first block, the series table's write block and the last block
// the size limit leaves are not theirs. A file that asks for more is
// refused before anything is made, so that what a file claims costs the
// base no more than its own size limit allows.
int64_t SeriesRoom(Quillbase& q) {
  const int64_t bs = q.GetBlockSize();
  const int64_t limit = QuillbaseInternals::GetBlockList(q).SizeLimit();
  if (bs <= 0 || limit <= 0) return 0;
  return std::max<int64_t>((limit / bs - 3) / 2 - q.SeriesLen(), 0);
}

// The records of a section fill it exactly.
Error CheckRecords(BackupReader& r, const SectionHead& h) {
  if (h.Class > ClassBlob || h.DataLen < 0) return ErrInvalidBackupFormat;
  if (h.DataLen > r.Left()) return ErrEOF;
  switch (RecordFormOf(h.Type, h.Class)) {
    case RecordForm::None:
      return h.DataLen == 0 ? Error() : ErrInvalidBackupFormat;
    case RecordForm::Fixed:
      if (h.DataLen % kFixedRecordBytes != 0) return ErrInvalidBackupFormat;
      return r.Skip(h.DataLen);
    case RecordForm::Variable:
      for (int64_t left = h.DataLen; left > 0;) {
        if (left < kVariableRecordBytes) return ErrInvalidBackupFormat;
        if (Error e = r.Skip(8)) return e;
        Result<uint32_t> n = r.getLength(left - kVariableRecordBytes);
        if (!n) return n.error();
        if (Error e = r.Skip(int64_t{*n} + 4)) return e;
        left -= kVariableRecordBytes + *n;
      }
      return {};
  }
  return {};
}

Error ReadVersion(BackupReader& r) {
  Result<int64_t> v = r.getInt64();
  if (!v) return v.error();
  return *v == backupVersion ? Error() : ErrInvalidFileFormat;
}

// The section's series in the base: a known one as it is, an unknown one
// created with the file's definition.
Error ApplyDefinition(Quillbase& q, const SectionHead& h) {
  if (SeriesPtr s = QuillbaseInternals::Series(q).LoadSeries(h.Id)) return s->Class == h.Class ? Error() : ErrSeriesTypeConflict;
  Result<int64_t> lt = Lifetime(h);
  if (!lt) return lt.error();
  return q.CreateSeries(DefinitionOf(h, *lt));
}

class RestoreRun {
 public:
  RestoreRun(Quillbase& q, RunCommands& cmds, const RunOptions& opt, TaskReporter& rep, BackupReader& r)
      : q_(q), cmds_(cmds), opt_(opt), rep_(rep), r_(r), order_(q.Converter().Order) {}

  int64_t Run() {
    if (Error e = ReadVersion(r_)) return rep_.Fail(e);
    // Only the end of the file where a section would begin ends the run
    // well: a file cut inside a head is an error.
    while (r_.Left() > 0) {
      SectionHead h;
      bool commentFailed = false;
      if (Error e = r_.ReadSectionHead(h, commentFailed)) {
        if (commentFailed) rep_.SendError(e);
        return rep_.Fail(e);
      }
      if (Error e = ApplyDefinition(q_, h)) return rep_.Fail(e);
      if (std::optional<int64_t> end = rows(h)) return *end;
      rep_.Tick(r_.GetPercent().percent);
    }
    return rep_.Done();
  }

 private:
  std::optional<int64_t> rows(const SectionHead& h) {
    const RecordForm form = RecordFormOf(h.Type, h.Class);
    if (form == RecordForm::None) {
      if (h.DataLen != 0) return rep_.Fail(ErrInvalidBackupFormat);
      return std::nullopt;
    }
    const int64_t startAt = r_.Consumed();
    while (r_.Consumed() - startAt < h.DataLen) {
      if (working_ && count_ % kTickRows == 0) {
        const BufReaderT::Progress pg = r_.GetPercent();
        VLOG_DEBUG("restore task:", pg.percent, ShortDur(pg.remaining.count()));
        rep_.Tick(pg.percent);
      }
      std::optional<std::string> c = working_ ? cmds_.Poll() : cmds_.PollFor(opt_.pauseWait);
      if (c) {
        const RunCommand cmd = ParseRunCommand(*c);
        if (cmd == RunCommand::Stop) rep_.Tick(r_.GetPercent().percent);
        if (rep_.Obey(cmd, working_)) return RunStopped;
      }
      if (!working_) continue;
      const int64_t left = h.DataLen - (r_.Consumed() - startAt);
      if (Error e = form == RecordForm::Fixed ? fixedRow(h.Id) : blobRow(h.Id, left)) return rep_.Fail(e);
      if (++count_ % kYieldRows == 0) std::this_thread::yield();
    }
    return std::nullopt;
  }

  Error fixedRow(int64_t id) {
    std::array<uint8_t, kFixedRecordBytes> rec;
    if (Error e = r_.Read(rec)) return e;
    const uint8_t* v = rec.data() + 8;
    // A number the converter stores back as these very 8 bytes.
    const uint64_t bits = order_ == ByteOrder::BigEndian ? LoadBE64(v) : LoadLE64(v);
    Quality q;
    std::copy_n(rec.data() + 16, 4, q.begin());
    Result<RowBlockPtr> b = q_.Add(id, static_cast<int64_t>(LoadBE64(rec.data())), Value::U64(bits), q);
    return b ? Error() : b.error();
  }

  // left: bytes of the section still to come, which bound the value.
  Error blobRow(int64_t id, int64_t left) {
    Result<int64_t> t = r_.getInt64();
    if (!t) return t.error();
    Result<uint32_t> n = r_.getLength(left - kVariableRecordBytes);
    if (!n) return n.error();
    Bytes v(*n);
    if (Error e = r_.Read(v)) return e;
    Quality q;
    if (Error e = r_.Read(q)) return e;
    Result<RowBlockPtr> b = q_.Add(id, *t, Value::Blob(std::move(v)), q);
    return b ? Error() : b.error();
  }

  Quillbase& q_;
  RunCommands& cmds_;
  const RunOptions& opt_;
  TaskReporter& rep_;
  BackupReader& r_;
  const ByteOrder order_;
  bool working_ = true;
  int64_t count_ = 0;  // rows restored in the run
};

}  // namespace

Error CheckBackupFile(int fd, Quillbase& q, bool& commentFailed) {
  commentFailed = false;
  BackupReader r;
  if (Error e = r.Open(fd, kCheckBuffer)) return e;
  if (Error e = ReadVersion(r)) return e;
  // A section at a time: what is kept across sections is the classes of
  // the new series, at most as many as the base can take.
  std::unordered_map<int64_t, uint8_t> made;
  const int64_t room = SeriesRoom(q);
  while (r.Left() > 0) {
    SectionHead h;
    if (Error e = r.ReadSectionHead(h, commentFailed)) return e;
    if (Error e = CheckRecords(r, h)) return e;
    if (Error e = CheckDefinition(q, h, made)) return e;
    if (static_cast<int64_t>(made.size()) > room) return ErrBackupTooManySeries;
  }
  return {};
}

int64_t Restore(std::shared_ptr<Engine> db, const RestoreParams& p, RunCommands& cmds, RunOutput& out,
                const RunOptions& opt) {
  std::shared_ptr<Quillbase> q = QuillbaseOf(std::move(db));
  TaskReporter rep(opt.hub, p.taskId, out);
  if (!q || q->IsClose()) return rep.Fail(errs::BaseNotOpened);
  rep.Status("Start");
  Result<std::string> folder = BackupFolder(p.folder, opt.places);
  if (!folder) return rep.Fail(folder.error());
  if (Error e = CheckBackupName(p.fileName)) return rep.Fail(e);
  const std::string path = CleanPath(*folder + "/" + p.fileName);
  if (!ValidPath(path)) return rep.Fail(errs::IncorrectTaskBackupName);
  Result<bool> exists = IsExistsFile(path);
  if (!exists) return rep.Fail(exists.error());
  if (!*exists) return rep.Fail(ErrFileNotExist);
  Result<SideFd> fd = OpenBackupFile(path, false, BaseStems(QuillbaseInternals::Path(*q), opt.places), opt.places);
  if (!fd) return rep.Fail(fd.error());

  bool commentFailed = false;
  if (Error e = CheckBackupFile(fd->get(), *q, commentFailed)) {
    if (commentFailed) rep.SendError(e);
    return rep.Fail(e);
  }
  BackupReader r;
  if (Error e = r.Open(fd->get(), kReadAhead)) return rep.Fail(e);
  return RestoreRun(*q, cmds, opt, rep, r).Run();
}

}  // namespace vel::engine
