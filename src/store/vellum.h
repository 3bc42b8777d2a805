#pragma once
// The configuration store: a folder tree of collections, one file per
// document named by its key, with a document cache and a name-list cache.
//
// Locks: every change of a document file or folder, together with the cache
// updates that belong to it, runs under the store's write lock; every file
// read or folder listing, together with the cache fill that follows it, runs
// under the read lock; cache locks are always taken inside. Reads served from
// the cache take no store lock. So the caches never go back to older content
// and a cached name list never misses a written name or keeps a deleted one.
//
// Writes are crash safe: the new bytes go to "__$t_." + key in the same
// folder, are flushed and renamed over the document. Such temporary names are
// never listed as documents.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "store/cache.h"
#include "store/options.h"
#include "store/record.h"

namespace vel::store {

class InsertT;
class SelectT;
class UpdateT;
class RemoveT;

using DocPtr = std::shared_ptr<const ValueMap>;
using NameList = std::shared_ptr<const std::vector<std::string>>;

// The value of the document cache under a document's file path.
struct CacheDocItemT {
  std::shared_ptr<const std::string> raw;  // the file's bytes (sealed when encrypted)
  DocPtr doc;                              // decoded; null while only raw is known
};

// Prefix of temporary document names.
inline constexpr std::string_view kTempPrefix = "__$t_.";
inline constexpr int kCacheSize = 1000;

// File modes of the store (documents and folders; subject to the umask).
// Sealed collections (OptionsInstT::Encryption) hold user records whose
// stored hashes answer a login: only the server's own user may read them.
struct Conf {
  mode_t FileModeRO = 0444;  // declared; no file is made with it
  mode_t FileMode = 0644;
  mode_t DirMode = 0755;
  mode_t SealedFileMode = 0600;
  mode_t SealedDirMode = 0700;
};
inline constexpr Conf DefaultConfig{};

class VellumT {
 public:
  // Root = the path up to its last "/" ("" when there is none), name = the
  // rest. An empty path, an empty name or a NUL byte: IncorrectBaseName.
  // Nothing on disk is touched. The handle is meant to live for the process.
  static Result<std::unique_ptr<VellumT>> Open(std::string_view path, OptionsT options);

  VellumT(const VellumT&) = delete;
  VellumT& operator=(const VellumT&) = delete;

  const std::string& path() const { return root_; }
  const std::string& name() const { return name_; }
  const OptionsT& options() const { return options_; }

  // The folder of a collection: root + "/" + path (one leading "/" and every
  // trailing "/" dropped). Refused with "invalid collection path: <path>"
  // unless the rest is one or more components, none empty, "." or "..",
  // holding "\" or NUL, so that no collection lies outside the root.
  Result<std::string> calcPath(std::string_view collection) const;

  // The decoded document F + "/" + K, shared with the cache: never changed,
  // callers copy it to modify. Errors: the file system's (ENOENT for a missing
  // document), "empty document", the cipher's, the decoder's; nothing is
  // cached on failure. Thread safe.
  Result<DocPtr> GetDocument(std::string_view key, std::string_view folder, const OptionsInstT& o);

  // Encodes (indented when o.Ident), seals when o.Encryption, and replaces the
  // file F + "/" + K crash-safely. The folder must exist. An encoding failure
  // leaves the file and the caches untouched. Thread safe.
  Error PutDocument(std::string_view key, std::string_view folder, const DocRef& d,
                    const OptionsInstT& o);

  // Names of the folder's entries that are not folders (nor temporary
  // documents), ascending by bytes. A missing folder gives an error that
  // Is(FolderNotFound) with the file system's text on a second line.
  static Result<std::vector<std::string>> getFileList(const std::string& folder);

  // Removes a collection folder (or a document) with everything below it, by
  // collection path as calcPath takes it (so never the root or anything
  // outside it). Missing is no error. Both caches drop the path and
  // everything below it.
  Error RM(std::string_view path);

  InsertT NewInsert();
  SelectT NewSelect();
  UpdateT NewUpdate();
  RemoveT NewRemove();

  // Building blocks of the requests. `folder` is a calcPath result, keys are
  // checked by the caller. Each takes the lock it documents.

  // The folder's names: the cached list, else a listing (read lock) that is
  // then cached. The list is the caller's own: it never changes.
  Result<NameList> Names(const std::string& folder);
  // Write lock: makes missing folders (0755), fails with "document key:<K>
  // exist" when the key is taken, writes. On failure the folders it made are
  // removed again.
  Error CreateDocument(const std::string& folder, std::string_view key, std::string raw);
  // Write lock: writes raw under newKey (with transactional, a leftover
  // temporary file is removed first) and, when newKey differs from oldKey,
  // fails first with "pk <K> value already exist" when newKey is taken, and
  // removes oldKey after the write. Any failure leaves the old document.
  Error ReplaceDocument(const std::string& folder, std::string_view oldKey, std::string_view newKey,
                        std::string raw, bool transactional);
  // Write lock: unlinks the document (never a folder) and drops it from both
  // caches.
  Error DeleteDocument(const std::string& folder, std::string_view key);

  CacheT<CacheDocItemT>& CacheDocument() { return docs_; }
  CacheT<NameList>& CacheFileList() { return lists_; }

  // What the handle has done since it was made, for measurements: documents
  // asked for (GetDocument, cache hits included), document files read,
  // folder listings made and document files written.
  struct IoCountsT {
    uint64_t docGets = 0, fileReads = 0, listings = 0, writes = 0;
  };
  IoCountsT IoCounts() const;

 private:
  VellumT(std::string root, std::string name, OptionsT options);

  // True when the folder (a calcPath result) is a sealed collection's.
  bool sealedFolder(const std::string& folder) const;
  // The rest under the write lock. listName: append a new name to a cached
  // list of the folder. A sealed collection's document is written with
  // SealedFileMode, and its folder is brought to SealedDirMode first (a
  // store made before kept it open to everyone).
  Error writeLocked(const std::string& folder, std::string_view key, std::string raw,
                    bool listName = true);
  void addName(const std::string& folder, std::string_view key);
  void dropName(const std::string& folder, std::string_view key);
  void renameName(const std::string& folder, std::string_view from, std::string_view to);

  std::string root_;
  std::string name_;
  std::string cdPath_;  // always empty
  OptionsT options_;
  CacheT<NameList> lists_{kCacheSize};
  CacheT<CacheDocItemT> docs_{kCacheSize};
  std::shared_mutex mu_;
  std::atomic<uint64_t> docGets_{0}, fileReads_{0}, listings_{0}, writes_{0};
};

// Refuses a key that is empty, holds "/", "\" or NUL, is "." or "..", or
// (unless allowTemp) begins with the temporary prefix:
// "invalid document key: <quoted key>".
Error CheckKey(std::string_view key, bool allowTemp = false);
// The part of CheckKey that keeps a name inside its folder (empty, ".", "..",
// "/" or NUL refused); the document primitives apply it to every name.
Error CheckFileName(std::string_view key);

// Encoding plus sealing, and opening plus decoding, as the collection's
// options say. DecodeDocument fails on empty input with "empty document".
Result<std::string> EncodeDocument(const DocRef& d, const OptionsInstT& o);
Result<ValueMap> DecodeDocument(std::string_view raw, const OptionsInstT& o);

// Status query (links followed): true when present; false with no error when the
// file system says it does not exist; false with the error otherwise.
Result<bool> IsExistsFile(const std::string& path);

// Value semantics make a copy deep; kept as named operations for the callers
// that must not touch a shared document.
Value deepCopy(const Value& v);
ValueMap DeepCopyMap(const ValueMap& m);

// AES-GCM under the raw key bytes: 12-byte random nonce | ciphertext | tag.
Result<std::string> EncryptAES(std::string_view key, std::string_view plain);
Result<std::string> DecryptAES(std::string_view key, std::string_view sealed);

}  // namespace vel::store
