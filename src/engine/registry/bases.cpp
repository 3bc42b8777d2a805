#include "engine/registry/bases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "common/file_ops.h"
#include "common/config.h"
#include "common/disk.h"
#include "common/duration.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/mem_info.h"
#include "common/path.h"
#include "common/quote.h"
#include "common/random_id.h"
#include "engine/base/quillbase.h"
#include "engine/file/base_files.h"
#include "engine/file/block_layout.h"
#include "engine/file/fs.h"
#include "engine/file/info_block.h"
#include "engine/file/memory_fs.h"
#include "engine/registry/base_groups.h"
#include "engine/registry/base_move.h"
#include "engine/registry/legacy_bases.h"
#include "store/project.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::engine {

EngineOps QuillbaseOps(std::function<EngineOptions()> options) {
  return EngineOps{
      [options = std::move(options)](BaseT& b, std::string_view label) {
        return Quillbase::Open(b, label, options ? options() : EngineOptions{});
      },
      [](BaseT& b) -> Error {
        std::shared_ptr<Quillbase> db = QuillbaseOf(b);
        if (!db) return errs::BaseNotOpened;
        return db->Close();
      },
      [](BaseT& b) { return b.IsOpen(); },
      [](BaseT& b) {
        std::shared_ptr<Quillbase> db = QuillbaseOf(b);
        return db && db->CloseFailed();
      },
  };
}

BasesT& Bases = *new BasesT();  // never destroyed: see the header

namespace {

constexpr std::string_view kCollection = "bases";
constexpr std::string_view kMemFs = "mem_fs";
bool PlainName(std::string_view name) { return !name.empty() && ValidName(name); }

bool Exists(const std::string& path) {
  Result<bool> r = IsExistsFile(path);
  return r.ok() && *r;
}

// The absolute, cleaned form of p (a relative p against the working folder).
Result<std::string> AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return Error::Errno(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return CleanPath(buf + "/" + p);
}

// mkdir -p with the default folder mode.
Error MakeFolder(const std::string& folder) {
  if (HasNul(folder)) return Error::Errno(EINVAL, "mkdir");
  std::string part;
  size_t i = 0;
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    part = folder.substr(0, j);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (::mkdir(part.c_str(), DefaultConfig.DirMode) != 0 && errno != EEXIST)
      return Error::Errno(errno, "mkdir " + part);
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Error::Errno(errno, "mkdir " + folder);
  if (!S_ISDIR(st.st_mode)) return Error::Errno(ENOTDIR, "mkdir " + folder);
  return {};
}

// Every file of base `name` in the folder, of any file system, whether
// there or not.
std::vector<std::string> FilesOfBase(const std::string& folder, const std::string& name) {
  return BaseFilePaths(folder, name, kFileRemoved, kAnyFs);
}

Error RemoveFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (Fops().Unlink(f.c_str()) == 0 || errno == ENOENT) continue;
    Error e = Error::Errno(errno, "remove " + f);
    VLOG_ERROR(e);
    return e;
  }
  return {};
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// The block file of base `name` (plain or in parts) holds no block after
// its info block: what a create stopped before its record leaves. A file
// whose info block cannot tell its block size holds data unless it is
// shorter than the fields that would.
bool HoldsNoBlocks(const std::string& folder, const std::string& name) {
  const std::string plain = FirstBlockFile(folder + "/" + name, "fs");
  int64_t total = SizeOf(plain);
  std::string head = plain;
  if (Result<std::vector<std::string>> parts = PartFiles(folder, name); parts) {
    for (const std::string& f : *parts) total += SizeOf(f);
    if (!Exists(plain) && !parts->empty()) head = parts->front();
  }
  constexpr int64_t kDataSizeEnd = 24;  // version, type, rows per block
  if (total < kDataSizeEnd) return true;
  uint8_t b[kDataSizeEnd];
  FILE* f = std::fopen(head.c_str(), "rb");
  if (!f) return false;
  const size_t got = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (got != sizeof b) return false;
  const auto rows = static_cast<int64_t>(LoadBE64(b + 16));
  return rows >= 1 && rows <= kMaxDataSize && total <= BlockSizeOf(rows);
}

Error InsertRecord(store::VellumT* db, const BasePropsT& p) {
  store::InsertT req = db ? db->NewInsert() : store::InsertT();
  return req.To(std::string(kCollection)).Insert(store::DocRef(p));
}

// Rewrites the stored record of oldName (re-keyed when p.Name differs).
Error RewriteRecord(store::VellumT* db, std::string_view oldName, const BasePropsT& p) {
  store::UpdateT req = db ? db->NewUpdate() : store::UpdateT();
  return req.To(std::string(kCollection))
      .PKs({std::string(oldName)})
      .FieldSet(store::RecordToMap(store::DocRef(p)))
      .Strict(false)
      .Transaction(true)
      .Replace({"looping", "transit_values"})
      .Update();
}

struct RenameStep {
  std::string from, to;
};

// Makes the renames in a folder durable. A failure is logged only: the
// move record still tells the next start what to finish or undo.
void SyncMoved(const std::string& folder) {
  if (HasNul(folder)) return;
  if (Error e = SyncFolder(folder)) VLOG_WARNING("base move:", e.Text());
}

}  // namespace

// --- construction ---

store::VellumT* BasesT::Store() const { return opt_.env.store ? opt_.env.store->DB.get() : nullptr; }

std::string BasesT::MoveRecordPath() const { return opt_.env.mainPath + std::string(kMoveRecordFile); }

void BasesT::SetCheckHooks(BaseCheckHooks hooks) {
  std::lock_guard lk(hooksMu_);
  checks_ = std::move(hooks);
}

BasesT::BasesT() : BasesT(BasesOptions{}) {}

BasesT::BasesT(BasesOptions opt) : opt_(std::move(opt)), leases_(std::make_unique<BaseLeasesT>(*this, opt_.leaseBound ? opt_.leaseBound : BaseLeasesT::BoundFromEnv())) {
  EngineOps real = QuillbaseOps([this] {
    EngineOptions o;
    o.env = opt_.env;
    std::lock_guard lk(hooksMu_);
    o.checks = checks_;
    return o;
  });
  if (!opt_.engine.open) opt_.engine.open = std::move(real.open);
  if (!opt_.engine.close) opt_.engine.close = std::move(real.close);
  if (!opt_.engine.isOpen) opt_.engine.isOpen = std::move(real.isOpen);
  if (!opt_.engine.held) opt_.engine.held = std::move(real.held);
}

uint64_t BasesT::FreeDisk(const std::string& folder) const {
  return opt_.freeDisk ? opt_.freeDisk(folder) : DiskUsage(folder).Free();
}

uint64_t BasesT::FreeMemory() const {
  if (opt_.freeMemory) return opt_.freeMemory();
  Result<MemInfo> m = ReadMemInfo();
  // Without figures there is nothing to hold the limit against; the memory
  // file still only takes what is written.
  if (!m) return std::numeric_limits<uint64_t>::max();
  return m->MemFree + m->Buffers + m->Cached + m->SReclaimable;
}

int BasesT::Rename(const std::string& from, const std::string& to) const {
  if (opt_.rename) return opt_.rename(from, to);
  return Fops().Rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

BasePtr BasesT::Find(std::string_view name) const {
  auto it = list_.find(name);
  return it == list_.end() ? nullptr : it->second;
}

// A record as every registered one starts: closed, status 0, the default
// file system, the retention lifetime parsed.
BasePtr BasesT::NewRecord(BasePropsT p) const {
  if (p.Looping.Type == LoopDuration) {
    Result<int64_t> life = ParseDuration(p.Looping.Lt);
    p.Looping.LifeTime = life ? *life : 0;
  }
  if (p.FsType.empty()) p.FsType = kDefaultFsType;
  p.StatusFlag = 0;
  auto b = std::make_shared<BaseT>(std::move(p));
  b->SetEnv(opt_.env);
  return b;
}

// --- Init ---

Error BasesT::Init() {
  std::lock_guard lk(mu_);
  store::SelectT sel = Store() ? Store()->NewSelect() : store::SelectT();
  Result<store::Recs> docs = sel.From(std::string(kCollection)).Select();
  if (!docs) {
    if (!docs.error().Is(store::FolderNotFound)) return docs.error();
    docs = store::Recs{};
  }
  for (const store::RecT& doc : *docs) {
    Result<BasePropsT> p = BasePropsFromMap(*doc.Data);
    if (!p) return p.error();
    if (p->Name.empty()) p->Name = doc.Id;
    if (!PlainName(p->Name)) {
      VLOG_ERROR("base record", QuoteText(doc.Id), "left out: invalid base name", QuoteText(p->Name));
      continue;
    }
    if (list_.contains(p->Name)) continue;
    BasePtr b = NewRecord(std::move(*p));
    list_.emplace(b->Name(), b);
    if (b->Uid().empty()) {
      if (Error e = b->Update()) return e;
    }
  }
  if (Error e = RecoverMove()) return e;
  return ImportLegacy();
}

// Whenever the legacy file is there: an import that stopped half-way on an
// earlier start must still bring in the records it did not reach.
Error BasesT::ImportLegacy() {
  Result<std::optional<LegacyBasesFile>> file = ReadLegacyBases(opt_.env.mainPath);
  if (!file) return file.error();
  if (!*file) return {};
  bool complete = true;
  for (LegacyBaseT& lb : (*file)->bases) {
    if (!PlainName(lb.name)) {
      VLOG_ERROR("legacy base", QuoteText(lb.name), "left out: invalid base name; bases.json kept");
      complete = false;
      continue;
    }
    if (list_.contains(lb.name)) continue;
    if (lb.props.Uid.empty()) lb.props.Uid = GenSUid("s");
    BasePtr b = NewRecord(std::move(lb.props));
    // Stored as the record reads, so the next start loads the same.
    if (Error e = InsertRecord(Store(), b->Props())) return e;
    list_.emplace(lb.name, std::move(b));
  }
  if (complete) DeleteLegacyBases((*file)->path);
  return {};
}

// --- Add ---

Error BasesT::Add(const BasePropsT& props) {
  std::lock_guard lk(mu_);
  BasePropsT p = props;
  p.StatusFlag = 0;
  const CfgT* cfg = opt_.env.Settings();
  if (!cfg) return errs::BrokenConfigData;
  if (!PlainName(p.Name)) return errs::IncorrectBaseName;
  p.Uid = GenSUid("s");
  if (p.DataSize == 0) p.DataSize = kDefaultDataSize;
  if (p.DataSize < 1 || p.DataSize > kMaxDataSize) return errs::IncorrectNewBaseProperties;

  std::string folder = CleanPath(p.Path);
  // A folder below db_path is judged where it ends up, not by the working
  // folder; db_path itself is not checked when it is set.
  const bool belowDbPath = folder == "." || folder.starts_with(".\\");
  if (belowDbPath) {
    std::string joined = cfg->DbPath();
    if (folder != ".") joined += "/" + folder;
    Result<std::string> abs = AbsPath(CleanPath(joined + "/" + p.Name));
    if (!abs) return abs.error();
    folder = std::move(*abs);
  }
  if (!ValidPath(folder)) return errs::BaseInvalidPath;
  if (Result<std::string> abs = AbsPath(folder);
      !abs || *abs == cfg->RunPath() || *abs == cfg->AppPath() || folder == cfg->RunPath() ||
      folder == cfg->AppPath())
    return errs::BaseInvalidPath;
  p.Path = folder;

  if (list_.contains(p.Name)) return errs::BaseAlreadyExist;
  if (p.FsType.empty()) p.FsType = kDefaultFsType;
  // Known before any folder is made, rather than when the block file opens.
  if (p.FsType != "fs" && p.FsType != "fs_mp" && p.FsType != kMemFs) return ErrInvalidFsType;
  int64_t limit = 0;
  if (!p.DbSize.empty()) {
    Result<int64_t> l = ParseBaseSizeLimit(p.DbSize, p.DataSize);
    if (!l) return l.error();
    limit = *l;
  }

  const bool mem = p.FsType == kMemFs;
  if (!mem) {
    if (Error e = MakeFolder(folder)) return e;
    const uint64_t free = FreeDisk(folder);
    if (free < static_cast<uint64_t>(limit) || free < kMinFreeDisk) return errs::BaseNoFreeDiskSpace;
  } else if (static_cast<uint64_t>(limit) > FreeMemory()) {
    return errs::BaseNoFreeDiskSpace;
  }

  const std::string stem = folder + "/" + p.Name;
  if (Exists(FirstBlockFile(stem, "fs")) || Exists(FirstBlockFile(stem, "fs_mp"))) {
    // No record has the name (checked above): files without blocks are what
    // a create stopped before its record left, and hold nothing to keep.
    if (!HoldsNoBlocks(folder, p.Name)) return errs::BaseFilesAlreadyExist;
    VLOG_WARNING("base", QuoteText(p.Name), "files without a record and without data removed from", folder);
    if (Error e = RemoveFiles(FilesOfBase(folder, p.Name))) return e;
  }

  BaseInterface bi;
  bi.BlockSize = BlockSizeOf(p.DataSize);
  bi.Path = folder;
  bi.Name = p.Name;
  bi.FsType = p.FsType;
  bi.Size = limit;
  if (mem) {
    // A memory file is sized once, at its first open: give it the limit the
    // engine's open will use, and never take over one left from before.
    if (limit == 0) {
      Result<int64_t> fallback = ParseSizeLimit(DefaultDbSize(opt_.env));
      bi.Size = fallback ? *fallback : 0;
    }
    ReleaseMemoryFile(folder, p.Name);
  }
  // Only what this call made goes again on a later failure.
  auto undo = [&] {
    if (mem) ReleaseMemoryFile(folder, p.Name);
    else Fops().Unlink(FirstBlockFile(stem, p.FsType).c_str());
  };

  Result<std::shared_ptr<FS>> fs = bi.OpenFile();
  if (!fs) {
    if (bi.Fs) IgnoreError(bi.Fs->Close(), "the open's own error is the one to report");
    return fs.error();
  }
  const std::vector<uint8_t> info = GenerateInfoBlock(p.DataSize);
  IoResult w = (*fs)->WriteAt(info, 0);
  if (Error e = (*fs)->Close(); e && !w.err) w.err = e;
  if (w.err) {
    undo();
    return w.err;
  }
  if (Error e = InsertRecord(Store(), p)) {
    undo();
    return e;
  }
  BasePtr b = NewRecord(std::move(p));
  b->SetSize(limit);
  list_.emplace(b->Name(), std::move(b));
  return {};
}

// --- Remove ---

Error BasesT::DeleteFiles(const BaseT& b) const {
  return RemoveFiles(FilesOfBase(CleanPath(b.Path()), b.Name()));
}

Error BasesT::Remove(std::string_view name) {
  EndIdleUse(name);
  std::unique_lock lk(mu_);
  // An open or a close in flight holds the base's lock for its file work:
  // wait for it, so the removal that follows a last disconnect is not
  // refused; a running check or repair still makes the base busy.
  bool busy = false;
  BasePtr b = FindLocked(lk, name, true, busy);
  if (busy) return errs::BaseBusy;
  if (!b) return errs::BaseNotFound;
  std::lock_guard bl(*b, std::adopt_lock);
  if (b->GetConnectionsCount() > 0) return errs::BaseInUsed;

  if (opt_.engine.isOpen(*b)) {
    if (Error e = opt_.engine.close(*b)) VLOG_ERROR(e);
    b->ClearDb();
  }
  // A "./" or "db/" folder lies below the main folder, as the engine finds it.
  if (Error e = b->MakePathAbsolute()) return e;
  if (Store()) {
    if (Error e = RemoveTagGroups(*Store(), b->Name())) VLOG_ERROR("tag groups of", QuoteText(b->Name()), "kept:", e);
  }
  if (Error e = DeleteFiles(*b)) return e;
  store::RemoveT req = Store() ? Store()->NewRemove() : store::RemoveT();
  if (Error e = req.From(std::string(kCollection)).PKs({b->Name()}).Remove().err) return e;
  if (b->FsType() == kMemFs) ReleaseMemoryFile(b->Path(), b->Name());
  list_.erase(list_.find(name));
  return {};
}

// --- Move ---

Error BasesT::Move(std::string_view oldName, std::string_view newName, std::string_view newPath) {
  if (!PlainName(newName)) return errs::IncorrectBaseName;
  const std::string folder = CleanPath(newPath);
  if (!ValidPath(folder)) return errs::BaseInvalidPath;

  EndIdleUse(oldName);
  // The whole move runs under the registry's lock: a Connect in between
  // would open the base on half-renamed files.
  std::unique_lock lk(mu_);
  // As for a removal: an open or close in flight is waited for.
  bool busy = false;
  BasePtr b = FindLocked(lk, oldName, true, busy);
  if (busy) return errs::BaseBusy;
  if (!b) return errs::BaseNotFound;
  std::lock_guard bl(*b, std::adopt_lock);
  const bool renamed = newName != oldName;
  if (renamed && list_.contains(newName)) return errs::BaseAlreadyExist;
  // An empty folder is the working folder: files would land wherever the
  // server was started. Only a record that already names no folder keeps it.
  if (newPath.empty() && !b->Path().empty()) return errs::BaseInvalidPath;
  if (opt_.engine.isOpen(*b) || b->GetConnectionsCount() > 0) return errs::BaseCannotByMoved;

  if (Error e = b->MakePathAbsolute()) return e;
  const BasePropsT before = b->Props();
  const std::string oldFolder = CleanPath(before.Path);
  const std::string oldPrefix = oldFolder + "/" + before.Name;
  const std::string newPrefix = folder + "/" + std::string(newName);
  const bool mem = before.FsType == kMemFs;
  // The same place may be written two ways (relative and absolute).
  Result<std::string> absOld = AbsPath(oldPrefix), absNew = AbsPath(newPrefix);
  const bool moves = !(absOld && absNew && *absOld == *absNew);

  if (Error e = MakeFolder(folder)) return e;

  std::vector<RenameStep> steps;
  if (moves) {
    // An "fs" base without its block file moves nothing; a file system
    // this registry does not know neither.
    bool companions = before.FsType == "fs_mp" || mem;
    if (before.FsType == "fs") {
      Result<bool> db = IsExistsFile(FirstBlockFile(oldPrefix, "fs"));
      if (!db) return db.error();
      companions = *db;
    }
    // The open marker moves too, so that a base left unclean is still
    // checked under its new name, and so does the backup state, so that the
    // next backup goes on where the last one ended.
    Error listErr;
    const std::vector<std::string> files = BaseFilePaths(oldFolder, before.Name, kFileMoved, before.FsType, &listErr);
    if (listErr) return listErr;
    if (companions) {
      for (const std::string& f : files)
        if (Exists(f)) steps.push_back({f, newPrefix + f.substr(oldPrefix.size())});
    }
    // rename(2) replaces a file silently; files left in the new place belong
    // to some other base, or to nobody, but are not ours to destroy.
    for (const RenameStep& s : steps)
      if (Exists(s.to)) return errs::BaseFilesAlreadyExist;
  }

  // Written down before the first rename: a crash from here on is finished
  // or undone by the next start (RecoverMove).
  MoveIntentT intent;
  intent.oldName = before.Name;
  intent.newName = std::string(newName);
  intent.oldPath = oldFolder;
  intent.newPath = folder;
  for (const RenameStep& s : steps) intent.files.push_back({s.from, s.to});
  const std::string intentPath = MoveRecordPath();
  if (Error e = WriteMoveIntent(intentPath, intent)) return e;
  // A failed move leaves nothing to finish.
  auto dropIntent = [&] {
    if (Error e = RemoveMoveIntent(intentPath)) VLOG_ERROR(e);
  };
  const Error stopped = Error::Text("move stopped");
  if (StopMove("record of the move")) return stopped;

  size_t done = 0;
  bool memMoved = false;
  auto rollback = [&] {
    for (size_t i = done; i-- > 0;) {
      if (int err = Rename(steps[i].to, steps[i].from))
        VLOG_ERROR(Error::Errno(err, "rename back " + steps[i].to));
    }
    if (memMoved) RenameMemoryFile(folder, newName, oldFolder, before.Name);
    b->Edit([&](BasePropsT& p) {
      p.Name = before.Name;
      p.Path = before.Path;
    });
    SyncMoved(oldFolder);
    dropIntent();
  };

  for (; done < steps.size(); ++done) {
    if (int err = Rename(steps[done].from, steps[done].to)) {
      Error e = Error::Errno(err, "rename " + steps[done].from);
      VLOG_ERROR(e);
      rollback();
      return e;
    }
    if (StopMove("rename " + steps[done].to)) return stopped;
  }
  // The renames reach the disk before the record names the new place.
  if (!steps.empty()) {
    SyncMoved(folder);
    if (folder != oldFolder) SyncMoved(oldFolder);
  }
  if (mem && moves) {
    ReleaseMemoryFile(folder, newName);
    memMoved = RenameMemoryFile(oldFolder, before.Name, folder, newName);
  }

  b->Edit([&](BasePropsT& p) {
    p.Name = std::string(newName);
    p.Path = folder;
  });
  if (renamed && Store()) {
    if (Error e = CopyTagGroups(*Store(), before.Name, newName)) {
      rollback();
      return e;
    }
    if (StopMove("tag groups copied")) return stopped;
  }
  if (Error e = RewriteRecord(Store(), before.Name, b->Props())) {
    if (renamed && Store()) {
      if (Error rm = RemoveTagGroups(*Store(), newName))
        VLOG_ERROR("tag groups copied to", QuoteText(newName), "kept:", rm);
    }
    rollback();
    return e;
  }
  if (StopMove("record rewritten")) return stopped;
  if (renamed) {
    if (Store()) {
      if (Error e = RemoveTagGroups(*Store(), before.Name)) VLOG_ERROR(e);
    }
    if (StopMove("old tag groups removed")) return stopped;
    list_.erase(list_.find(oldName));
    list_.emplace(std::string(newName), b);
  }
  dropIntent();
  if (StopMove("record of the move removed")) return stopped;
  return {};
}

// The move a crash cut short, as its record names it: finished when the
// store holds the base's record at its new place, undone otherwise. A file
// is renamed only when its other name is free, so a step done twice changes
// nothing.
Error BasesT::RecoverMove() {
  const std::string path = MoveRecordPath();
  Result<std::optional<MoveIntentT>> read = ReadMoveIntent(path);
  if (!read) return Error::Wrap("base move not finished", read.error());
  if (!*read) return {};
  const MoveIntentT& m = **read;
  const bool renamed = m.newName != m.oldName;
  const BasePtr oldRec = Find(m.oldName);
  const BasePtr newRec = renamed ? Find(m.newName) : oldRec;
  const bool forward = renamed ? newRec != nullptr : (newRec && CleanPath(newRec->Path()) == m.newPath);
  if (!oldRec && !newRec) {
    VLOG_WARNING("base move of", QuoteText(m.oldName), "to", QuoteText(m.newName), "found without a record; files left");
    return RemoveMoveIntent(path);
  }
  const Error stopped = Error::Text("completion of a base move stopped");
  auto move = [this, &stopped](const std::string& from, const std::string& to) -> Error {
    if (!Exists(from) || Exists(to)) return {};
    if (int err = Rename(from, to)) return Error::Errno(err, "rename " + from);
    if (StopMove("again: rename " + to)) return stopped;
    return {};
  };
  if (forward) {
    for (const MoveIntentT::File& f : m.files) {
      if (Error e = move(f.from, f.to)) return e;
    }
  } else {
    for (size_t i = m.files.size(); i-- > 0;) {
      if (Error e = move(m.files[i].to, m.files[i].from)) return e;
    }
  }
  SyncMoved(m.newPath);
  if (m.newPath != m.oldPath) SyncMoved(m.oldPath);
  if (renamed && Store()) {
    if (forward && oldRec) {
      // Both records: the store was stopped between writing the new one and
      // removing the old.
      store::RemoveT req = Store()->NewRemove();
      if (Error e = req.From(std::string(kCollection)).PKs({m.oldName}).Remove().err) return e;
      if (StopMove("again: old record removed")) return stopped;
    }
    if (Error e = RemoveTagGroups(*Store(), forward ? m.oldName : m.newName)) return e;
    if (StopMove("again: tag groups removed")) return stopped;
  }
  if (renamed && forward && oldRec) list_.erase(list_.find(m.oldName));
  VLOG_WARNING("base move of", QuoteText(m.oldName), "to", QuoteText(m.newName), "cut short by a stop;",
               forward ? "finished" : "undone");
  return RemoveMoveIntent(path);
}

// --- lookups ---

Result<BasePtr> BasesT::Get(std::string_view name) {
  std::lock_guard lk(mu_);
  BasePtr b = Find(name);
  if (!b) return errs::BaseNotFound;
  return b;
}

std::vector<BasePtr> BasesT::GetList() {
  std::lock_guard lk(mu_);
  std::vector<BasePtr> out;
  out.reserve(list_.size());
  for (const auto& [name, b] : list_) out.push_back(b);
  return out;
}

// --- users ---

BasePtr BasesT::FindLocked(std::unique_lock<std::mutex>& lk, std::string_view name, bool stopAtBusy, bool& busy) {
  for (;;) {
    BasePtr b = Find(name);
    if (!b) return nullptr;
    if (stopAtBusy && b->IsStatus(BASE_BUSY)) {
      busy = true;
      return nullptr;
    }
    if (b->TryLock()) return b;
    // The base lock's holder (a check or repair between taking it and
    // setting bit 3) may keep it for long: wait for it without the
    // registry's lock, so every other registry call goes on, then look again.
    lk.unlock();
    { std::lock_guard wait(*b); }
    lk.lock();
  }
}

Error BasesT::Connect(std::string_view name, int64_t sessionKey, std::string_view label) {
  (void)sessionKey;
  std::unique_lock lk(mu_);
  bool busy = false;
  BasePtr b = FindLocked(lk, name, true, busy);
  if (busy) return errs::BaseBusy;
  if (!b) return errs::IncorrectBaseName;
  std::lock_guard bl(*b, std::adopt_lock);
  // The base's lock keeps a removal or a move off it (each takes it under
  // the registry's): the open (files, quick check) runs without the
  // registry's lock, so commands on other bases go on meanwhile.
  lk.unlock();
  if (b->IsStatus(BASE_BUSY)) return errs::BaseBusy;
  if (held(*b)) {
    // Rows a failed close kept go to the disk before the base opens anew.
    if (Error e = opt_.engine.close(*b)) return e;
    b->ClearDb();
  }
  if (!opt_.engine.isOpen(*b)) {
    if (Error e = opt_.engine.open(*b, label)) {
      b->ClearDb();
      return e;
    }
  }
  if (b->GetConnectionsCount() == 0) b->SetStatus(BASE_CONNECTED, NO_ONE);
  b->SendBaseStatus();
  b->ConnectionUp();
  return {};
}

Error BasesT::Disconnect(std::string_view name, int64_t sessionKey) {
  std::unique_lock lk(mu_);
  bool busy = false;
  BasePtr b = FindLocked(lk, name, false, busy);
  if (!b) return errs::BaseNotFound;
  std::lock_guard bl(*b, std::adopt_lock);
  // The close writes back under the base's lock alone, as the open does.
  lk.unlock();
  const int64_t left = b->ConnectionDown();
  if (left < 0) VLOG_WARNING("disconnect of base", QuoteText(b->Name()), "without a connection");
  // Without users left, an engine a failed close kept is closed again: a
  // repeated close must not report success while it holds rows.
  const bool close = left == 0 ? opt_.engine.isOpen(*b) || held(*b) : left < 0 && held(*b);
  if (!close) {
    // Bit 1 is never set in the record: this only sends the status to the
    // one session.
    b->ClearStatus(BASE_HAS_CONNECTION, sessionKey);
    return {};
  }
  if (Error e = opt_.engine.close(*b)) {
    // The engine keeps the rows it could not write; the next close or the
    // stop tries again.
    VLOG_ERROR(e);
    return e;
  }
  b->ClearDb();
  b->ClearStatus(BASE_CONNECTED, ALL);
  return {};
}

Error BasesT::Dispose() {
  VLOG_INFO("disposing bases");
  Error first;
  // An open or close in flight holds the base's lock alone: wait for it.
  for (const BasePtr& b : GetList()) {
    // A running check or repair closes its own engine.
    if (b->IsStatus(BASE_BUSY)) continue;
    std::lock_guard bl(*b);
    if (opt_.engine.isOpen(*b) || held(*b)) {
      if (Error e = opt_.engine.close(*b)) {
        VLOG_ERROR("closing base", QuoteText(b->Name()) + ":", e);
        if (!first) first = e;
      }
    }
  }
  return first;
}

bool BasesT::held(BaseT& b) const { return opt_.engine.held && opt_.engine.held(b); }

}  // namespace vel::engine
