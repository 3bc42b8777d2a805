#pragma once
// The registry of bases: the server's one list of the bases it knows, by
// name, kept in the collection "bases" of the configuration store its
// surroundings name (BasesOptions::env). It creates, renames or moves, and removes bases with their
// files and records, and hands them out to users: Connect counts a user and
// opens the base's engine for the first one, Disconnect drops a user and
// closes the engine after the last one.
//
// The registry owns every BaseT for the life of the process; callers get
// shared references and keep no copy of their own.
//
// Locks, in the order they nest: the registry's lock (every operation, Get
// and GetList included), then a base's lock, then its status lock, then the
// event hub's. Connect and Disconnect hold the base's lock alone while the
// engine opens (its quick check after an unclean stop included) or closes,
// so calls on other bases go on; Remove and Move, which take the base's lock
// under the registry's, answer BaseBusy meanwhile. A check or repair holds
// the base's lock and status bit 3 (busy) without the registry's lock; while
// it runs, Connect gives BaseBusy and Remove, Move and Dispose leave the base
// alone.
// Nothing waits for a base's lock while holding the registry's: Connect and
// Disconnect give the registry's lock up while they wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/base/base.h"
#include "engine/base/engine.h"
#include "engine/base/engine_options.h"
#include "engine/registry/base_leases.h"

namespace vel {
class EventSystemT;
namespace store {
class VellumT;
}
}  // namespace vel

namespace vel::engine {

using BasePtr = std::shared_ptr<BaseT>;

// How the registry opens and closes the engine of a base. Each is called with
// the registry's lock and the base's lock held.
struct EngineOps {
  // Makes and opens the engine of the record and sets it as the record's
  // engine (SetDb); the label names the caller for the open's debug line.
  // On failure the registry clears the record's engine reference.
  std::function<Error(BaseT& b, std::string_view label)> open;
  // Closes the record's open engine. The registry logs an error and drops
  // the engine reference itself (Dispose keeps it).
  std::function<Error(BaseT& b)> close;
  // The record has an engine whose block store is open.
  std::function<bool(BaseT& b)> isOpen;
  // The record keeps an engine whose close failed: it holds acknowledged
  // rows that are not on the disk, and closing it again writes them back.
  // Empty: never.
  std::function<bool(BaseT& b)> held;
};

// The engine of the storage engine (Quillbase); options, when given, gives
// the options of each open (the check hooks, the surroundings).
EngineOps QuillbaseOps(std::function<EngineOptions()> options = {});

struct BasesOptions {
  // Members left empty take the real engine's.
  EngineOps engine;
  // The surroundings (settings, main folder, store, the records' hub),
  // handed on to every record and every open of an engine. Empty: no
  // settings (Add refuses with BrokenConfigData), the working folder, no
  // store, no events.
  EngineEnv env;
  // Free bytes of the file system holding the folder, blocks reserved for
  // the superuser included; 0 when it cannot be examined. Empty: statvfs.
  std::function<uint64_t(const std::string& folder)> freeDisk;
  // Bytes of memory a new "mem_fs" base may claim. Empty: free, buffered
  // and reclaimable memory of the machine.
  std::function<uint64_t()> freeMemory;
  // rename(2) with its errno on failure (0 on success), so that tests can
  // make one rename fail. Empty: the OS's.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Called after each step of a move and of Init's completion or undoing of
  // one (the step named); true ends the move or Init there at once, as a
  // kill would, so that tests can see what the next start makes of it.
  // Empty: never.
  std::function<bool(std::string_view step)> stopMove;
  // Bases the idle holds may keep open at once; 0: BaseLeasesT::BoundFromEnv.
  size_t leaseBound = 0;
};

class BasesT {
 public:
  BasesT();
  explicit BasesT(BasesOptions opt);
  BasesT(const BasesT&) = delete;
  BasesT& operator=(const BasesT&) = delete;

  // Loads the records of the collection "bases" (a collection that does not
  // exist yet is empty) and imports the main folder's "bases.json" whenever that
  // file exists: records whose names the store does not hold yet are
  // inserted, and the file is deleted once every record is in the store (an
  // import stopped by an error keeps the file, so the next start finishes
  // it and no base is lost). A stored record without uid gets one and is
  // written back. Records whose name is not one plain name (ValidName) are
  // logged and left out. Every record starts closed, with status 0, "fs_mp"
  // for an empty fs_type and the lifetime of a type-2 retention parsed (0
  // when its text does not parse). Stops at the first error of the store,
  // of decoding or of reading the legacy file, and returns it. Call once,
  // before any other operation. Before the legacy import, a move a crash cut
  // short (see Move) is finished or undone; an unreadable record of it, or
  // a file it cannot put in place, is returned (the record is kept).
  Error Init();

  // Makes, stores and registers a new base from the properties (the
  // caller's copy is not registered: fetch the record with Get). The record
  // gets a new uid, status 0, a data size of 200 when 0 and "fs_mp" when
  // fs_type is empty. The folder is cleaned; an empty or "." folder (or one
  // beginning with "./" or ".\") lies below the configuration's db_path in a
  // folder named after the base. The block file with its info block is
  // written before the record is stored; when writing it or storing the
  // record fails, the block file made here is deleted again. Publishes no
  // event: callers announce the new base. Errors, checked in this order:
  // BrokenConfigData (no configuration), IncorrectBaseName (a name that is
  // empty or fails ValidName), IncorrectNewBaseProperties (data_size outside
  // 1..kMaxDataSize), BaseInvalidPath (the path rule on the final folder,
  // or the executable's or working folder), BaseAlreadyExist,
  // ErrInvalidFsType (fs_type not "fs", "fs_mp" or "mem_fs"), the size
  // syntax's error for db_size, BaseNoFreeDiskSpace (less free
  // space than the size limit or 5 MiB; for "mem_fs" a limit above the
  // memory the machine has free), BaseFilesAlreadyExist (the ".db" or ".p0"
  // file exists), the file system's or the store's error.
  Error Add(const BasePropsT& props);

  // Removes a closed, unheld base: its tag groups, its files (the block file
  // or parts, ".dmi", ".bmi", ".lock", ".srd", ".sbt"; never a file of
  // another base), its record, and a "mem_fs" base's memory file. A leftover
  // open engine is closed first. BaseNotFound, BaseInUsed (connections
  // left), BaseBusy (a check or repair runs), or the first failing delete
  // (logged; the rest of the files and the record stay) or the store's
  // error (the base stays registered).
  Error Remove(std::string_view name);

  // Renames a closed base, moves it to another folder, or both, under the
  // registry's lock: the block file or parts, ".bmi", ".dmi", ".srd", the
  // open marker ".lock" and the incremental-backup state ".sbt" (a "mem_fs"
  // base's memory file in place of the block file), the stored record
  // (re-keyed when the name changes) and, for a new name, the tag groups.
  // A base keeps its backup state, and a later base of the old name starts
  // without one. Any failure puts the files, the record and the tag groups
  // back as they were (a rename back that fails is logged).
  // IncorrectBaseName (new name empty or failing ValidName),
  // BaseInvalidPath (the folder fails the path rule, or is empty while the
  // record names one), BaseAlreadyExist (the new name is taken), BaseNotFound,
  // BaseCannotByMoved (open or held), BaseBusy (a check or repair runs),
  // BaseFilesAlreadyExist (a file of the new name exists in the new
  // folder), the file system's or the store's error.
  // The move is first written down in the main folder's "bases.move"
  // (synced), and that record is deleted when the move is done or put back:
  // after a crash, Init finishes the move when the record of the new name
  // (of the new folder, for a move that keeps the name) was stored, and
  // undoes it otherwise.
  Error Move(std::string_view oldName, std::string_view newName, std::string_view newPath);

  // The record of exactly that name, or BaseNotFound.
  Result<BasePtr> Get(std::string_view name);
  // Every record, in no fixed order.
  std::vector<BasePtr> GetList();

  // Counts one more user of the base, opening its engine for the first.
  // The session key is not used: the status event goes to every observer.
  // IncorrectBaseName (unknown name), BaseBusy (a check or repair runs), or
  // the open's error (the base keeps no engine and its count is unchanged).
  // An engine a failed close kept is closed first; its failure is returned
  // and the engine kept.
  Error Connect(std::string_view name, int64_t sessionKey, std::string_view label);
  // Drops one user; after the last one the engine is closed and bit 0 is
  // cleared with a status event to every observer, while users remain the
  // status goes to that session only. A close that fails is logged and
  // returned: the engine, with the rows it could not write, stays with the
  // record (bit 0 stays) for the next close, connect or the stop. A
  // disconnect without a user is logged (WARNING) and leaves the count at 0.
  // BaseNotFound for an unknown name.
  Error Disconnect(std::string_view name, int64_t sessionKey);

  // Shutdown: closes every open engine, and every engine a failed close
  // kept, except those of bases a check or repair holds, waiting for an
  // open or close in flight. Counts, status bits and engine references stay
  // as they are. Each failure is logged; the first is returned.
  Error Dispose();

  // The idle holds of bases taken by callers without a session (HTTP
  // range queries). Remove, Move and RepairBase give their base's idle
  // hold back first (EndIdleUse), so an idle hold never blocks them; not
  // under the registry's or a base's lock.
  BaseLeasesT& Leases() { return *leases_; }
  void EndIdleUse(std::string_view name) { leases_->EndIdle(name); }

  // Replaces the surroundings (BasesOptions::env); before Init, as the
  // server does at start, for the process-wide registry.
  void SetEnv(EngineEnv env) { opt_.env = std::move(env); }
  const EngineEnv& Env() const { return opt_.env; }
  // Replaces BasesOptions::stopMove, before Init (whose completion of a
  // move cut short has steps too).
  void SetStopMove(std::function<bool(std::string_view step)> stop) { opt_.stopMove = std::move(stop); }

  // The check and repair every open of this registry's engines is given
  // (Quillbase::Open); set before the first open. Empty members: the
  // engine's defaults (no check, no repair).
  void SetCheckHooks(BaseCheckHooks hooks);

 private:
  using List = std::map<std::string, BasePtr, std::less<>>;

  BasePtr Find(std::string_view name) const;
  // Under the registry's lock (lk): the base of that name with its lock
  // taken (the caller adopts it), or null for an unknown name and, when
  // stopAtBusy, for a base a check or repair holds (busy set). The wait for
  // a base's lock is done with lk given up, then the name is looked up again.
  BasePtr FindLocked(std::unique_lock<std::mutex>& lk, std::string_view name, bool stopAtBusy, bool& busy);
  BasePtr NewRecord(BasePropsT props) const;
  Error ImportLegacy();
  Error RecoverMove();
  bool StopMove(std::string_view step) const { return opt_.stopMove && opt_.stopMove(step); }
  uint64_t FreeDisk(const std::string& folder) const;
  uint64_t FreeMemory() const;
  int Rename(const std::string& from, const std::string& to) const;
  // The record keeps an engine whose close failed (EngineOps::held).
  bool held(BaseT& b) const;
  Error DeleteFiles(const BaseT& b) const;
  // The configuration store, or null.
  store::VellumT* Store() const;
  std::string MoveRecordPath() const;

  BasesOptions opt_;
  std::mutex mu_;
  List list_;
  std::mutex hooksMu_;
  BaseCheckHooks checks_;
  // Last: its reaper stops before anything else of the registry goes.
  std::unique_ptr<BaseLeasesT> leases_;
};

// The process-wide registry; never destroyed, so that exit does not run the
// engines' destructors behind a shutdown that already closed them. A global
// because every session and task of the server shares this one list; the
// start hands it its surroundings (SetEnv).
extern BasesT& Bases;

}  // namespace vel::engine
