#include "engine/backup/backup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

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

constexpr int64_t kNsPerMs = 1'000'000;

// A given time in ms as the series stores it.
int64_t ToStored(int64_t ms, const SeriesT& s) {
  if (s.ViewTimeMod != 0) return ms;
  int64_t ns;
  if (__builtin_mul_overflow(ms, kNsPerMs, &ns)) return ms > 0 ? kMaxTime : kMinTime;
  return ns;
}

// A stored time in ms, rounded down.
int64_t ToMs(int64_t t, const SeriesT& s) {
  if (s.ViewTimeMod != 0) return t;
  return t / kNsPerMs - (t % kNsPerMs < 0 ? 1 : 0);
}

Error WriteAt(int fd, const void* data, size_t n, int64_t off) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "write");
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// One run over one open file.
class BackupRun {
 public:
  BackupRun(Quillbase& q, const BackupParams& p, RunCommands& cmds, const RunOptions& opt, TaskReporter& rep,
            int fd)
      : q_(q), p_(p), cmds_(cmds), opt_(opt), rep_(rep), fd_(fd) {
    limit_ = 2 * QuillbaseInternals::GetBlockList(q).GetBlockDataSize();
    buf_.reserve(static_cast<size_t>(limit_ * kFixedRecordBytes));
  }

  // The version word and every section; a final state when the run ended
  // early, none when it is to be completed.
  std::optional<int64_t> Write(const SbtPairs& sbt, SbtPairs& noted) {
    uint8_t v[8];
    StoreBE64(v, static_cast<uint64_t>(backupVersion));
    if (Error e = append(v, sizeof v)) return rep_.Fail(e);
    const size_t n = p_.series.size();
    for (size_t k = 0; k < n; ++k) {
      const int64_t pct = static_cast<int64_t>(k * 100 / n);
      rep_.Tick(pct);
      VLOG_DEBUG("backup task:", pct);
      if (std::optional<int64_t> end = section(p_.series[k], sbt, noted)) return end;
    }
    return std::nullopt;
  }

  int64_t LatestMs() const { return latestMs_; }

 private:
  Error append(const void* data, size_t n) {
    if (Error e = WriteAt(fd_, data, n, end_)) return e;
    end_ += static_cast<int64_t>(n);
    return {};
  }

  std::optional<int64_t> section(const SeriesT& s, const SbtPairs& sbt, SbtPairs& noted) {
    const SectionHead h = HeadOf(s);
    buf_.clear();
    if (Error e = AppendSectionHead(buf_, h)) return rep_.Fail(e);
    const int64_t tailAt = end_ + static_cast<int64_t>(buf_.size());
    buf_.append(kSectionTailBytes, '\0');
    if (Error e = append(buf_.data(), buf_.size())) return rep_.Fail(e);

    const BlockIndexPtr idx = QuillbaseInternals::GetBlockIndex(q_, s.Id);
    if (!idx) return std::nullopt;
    const auto [min, max] = idx->Read([](const BlockIndexFields& f) { return std::pair{f.Min, f.Max}; });
    // A series made but never written has nothing to read from.
    if (min > max) return std::nullopt;

    const bool next = p_.rangeType == BackupNextRange;
    int64_t start = min, stop = max;
    if (next) {
      // A series without a pair (empty at the last run, made or listed
      // since) has never been written: from its first row.
      if (auto it = sbt.find(s.Id); it != sbt.end()) start = it->second;
    } else if (const int64_t g = ToStored(p_.start, s); p_.start > 0 && g > min) {
      start = g;
    }
    if (const int64_t g = ToStored(p_.end, s); p_.end > 0 && g < max) stop = g;

    Tail t;
    if (RecordFormOf(s.Type, s.Class) != RecordForm::None) {
      if (std::optional<int64_t> end = records(s, start, stop, t)) return end;
    }
    if (t.wrote) {
      latestMs_ = std::max(latestMs_, ToMs(t.last, s));
      if (next) noted[s.Id] = t.last;
    }
    uint8_t tail[kSectionTailBytes];
    EncodeSectionTail(tail, t.first, t.last, t.dataLen);
    if (Error e = WriteAt(fd_, tail, sizeof tail, tailAt)) return rep_.Fail(e);
    return std::nullopt;
  }

  struct Tail {
    int64_t first = 0, last = 0, dataLen = 0;
    bool wrote = false;
  };

  // The section's records, page by page from the point of start.
  std::optional<int64_t> records(const SeriesT& s, int64_t start, int64_t stop, Tail& t) {
    RecordPointerT cp;
    {
      ReadResult at;
      Error e = q_.Read(ReadQuery::Point(s.Id, start), at);
      // Every row deleted since the series was written: nothing to write.
      if (e && e.Is(errs::DataEmptyData)) return std::nullopt;
      if (e) return rep_.Fail(e);
      cp = at.point;
    }
    const bool fixed = RecordFormOf(s.Type, s.Class) == RecordForm::Fixed;
    bool working = true, firstPage = true, finished = false, haveFirst = false;
    while (!finished) {
      std::optional<std::string> c = working ? cmds_.Poll() : cmds_.PollFor(opt_.pauseWait);
      if (c && rep_.Obey(ParseRunCommand(*c), working)) return RunStopped;
      if (!working) continue;

      ReadResult got;
      // Over the whole time axis: the row the point of start names is
      // written even when it lies before start (a start between two blocks,
      // or between two blob values), and the end is found row by row below.
      if (Error e = q_.Read(ReadQuery::FromPoint(cp, {.limit = limit_, .direction = toMax}), got)) {
        return rep_.Fail(e);
      }
      RecWitchCP& page = got.rows;
      buf_.clear();
      if (page.Recs && !page.Recs->empty()) {
        const RecList& recs = *page.Recs;
        if (!haveFirst) t.first = recs.front().Time;
        haveFirst = true;
        // A later page starts with the row its point names, written already.
        for (size_t i = firstPage ? 0 : 1; i < recs.size(); ++i) {
          const RecT& r = recs[i];
          if (r.Time > stop) {
            finished = true;
            break;
          }
          if (fixed) {
            const Raw8* v = r.Value.If<Raw8>();
            if (!v) continue;
            AppendFixedRecord(buf_, r.Time, *v, r.Q);
          } else {
            const Bytes* v = r.Value.If<Bytes>();
            if (!v || static_cast<int64_t>(v->size()) > kMaxBackupLength) continue;
            AppendVariableRecord(buf_, r.Time, *v, r.Q);
          }
          t.last = r.Time;
          t.wrote = true;
        }
      }
      if (!page.HasContinuation || !page.EndCP) finished = true;
      if (!buf_.empty()) {
        if (Error e = append(buf_.data(), buf_.size())) return rep_.Fail(e);
        t.dataLen += static_cast<int64_t>(buf_.size());
      }
      if (page.EndCP) cp = *page.EndCP;
      firstPage = false;
      if (!finished) std::this_thread::yield();
    }
    return std::nullopt;
  }

  Quillbase& q_;
  const BackupParams& p_;
  RunCommands& cmds_;
  const RunOptions& opt_;
  TaskReporter& rep_;
  const int fd_;
  int64_t limit_ = 0;
  int64_t end_ = 0;       // file size written so far
  int64_t latestMs_ = 0;  // the run's latest row time, ms for ns series
  std::string buf_;       // one page of records (or one section head)
};

}  // namespace

int64_t Backup(std::shared_ptr<Engine> db, const BackupParams& p, RunCommands& cmds, RunOutput& out,
               const RunOptions& opt) {
  std::shared_ptr<Quillbase> q = QuillbaseOf(std::move(db));
  TaskReporter rep(opt.hub, p.taskId, out);
  if (!q || q->IsClose()) return rep.Fail(errs::BaseNotOpened);
  const bool next = p.rangeType == BackupNextRange;
  const std::string sbtPath = QuillbaseInternals::Path(*q) + ".sbt";
  const SbtPairs sbt = next ? ReadSbt(sbtPath) : SbtPairs{};

  rep.Status("Start");
  const NameTime now = opt.clock ? opt.clock() : LocalNameTime();
  const std::string base = QuillbaseInternals::DB(*q).Name();
  Result<std::string> folder = BackupFolder(NameGenerator(p.folder, base, now), opt.places);
  if (!folder) return rep.Fail(folder.error());
  const std::string name = NameGenerator(p.fileName, base, now);
  if (Error e = CheckBackupName(name)) return rep.Fail(e);
  const std::string path = CleanPath(*folder + "/" + name);
  if (!ValidPath(path)) return rep.Fail(errs::IncorrectTaskBackupName);
  if (Error e = MakeBackupFolder(*folder)) return rep.Fail(e);
  Result<SideFd> fd = OpenBackupFile(path, true, BaseStems(QuillbaseInternals::Path(*q), opt.places), opt.places);
  if (!fd) return rep.Fail(fd.error());

  // Pairs of series this run does not write keep their place.
  SbtPairs noted = sbt;
  BackupRun run(*q, p, cmds, opt, rep, fd->get());
  if (std::optional<int64_t> end = run.Write(sbt, noted)) return *end;
  if (Error e = fd->Close()) return rep.Fail(e);

  rep.Result(run.LatestMs());
  std::this_thread::yield();
  if (next) {
    if (Error e = WriteSbt(sbtPath, noted)) VLOG_WARNING("backup task:", sbtPath, e);
  }
  return rep.Done();
}

}  // namespace vel::engine
